// The settings, zoom, order and battery work of the service against the
// simulated farm through the real adb: the phone's scrcpy server is started
// again with the zoom options and then the grid's, a setting is in
// config.json and still there after a restart, a reordering of every phone
// is one write of the order store, and each card gets the phone's battery.
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "arrival_counter.hpp"
#include "farm_service.hpp"

namespace tessaro::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr int PHONES = 8;

HttpResult post_json(FarmService& farm, const std::string& path, const std::string& body) {
  return http_request("POST", "http://127.0.0.1:" + std::to_string(farm.service_port()) + path,
                      {"Content-Type: application/json"}, body);
}

// The scrcpy server command lines the phone has run, oldest first.
std::vector<std::string> server_starts(FarmService& farm, const std::string& serial) {
  std::vector<std::string> starts;
  const json logs = farm.sim_get("/api/phones/" + serial + "/logs");
  for (const auto& entry : logs.value("shell_log", json::array())) {
    const std::string command = entry.value("command", "");
    if (command.find("com.genymobile.scrcpy.Server") != std::string::npos) starts.push_back(command);
  }
  return starts;
}

bool has_options(const std::string& command, const std::vector<std::string>& options) {
  for (const auto& option : options)
    if (command.find(" " + option) == std::string::npos) return false;
  return true;
}

// Waits for a server start after the first `seen` ones that carries the
// options; the matching command line, or empty.
std::string wait_for_start(FarmService& farm, const std::string& serial, std::size_t seen,
                           const std::vector<std::string>& options) {
  std::string found;
  wait_until(
      [&] {
        const auto starts = server_starts(farm, serial);
        for (std::size_t i = seen; i < starts.size(); ++i)
          if (has_options(starts[i], options)) found = starts[i];
        return !found.empty();
      },
      60s);
  return found;
}

using test_support::ArrivalCounter;

class ApiRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    farm_ = std::make_unique<FarmService>(PHONES);
    ASSERT_TRUE(farm_->error().empty()) << farm_->error();
    ASSERT_TRUE(farm_->start_service()) << farm_->error();
    for (int i = 0; i < PHONES; ++i)
      ASSERT_TRUE(farm_->wait_for(farm_->serial(i), "online", "")) << farm_->record(farm_->serial(i)).dump() << farm_->diagnostics();
  }
  void TearDown() override {
    if (farm_) farm_->stop_service();
    farm_.reset();
  }
  std::unique_ptr<FarmService> farm_;
};

TEST_F(ApiRoutes, ZoomRaisesThePhonesStreamAndUnzoomLowersIt) {
  const std::string serial = farm_->serial(2);
  // The supervisor's own start, at the grid's quality (the defaults).
  const std::string grid = wait_for_start(*farm_, serial, 0, {"max_size=600", "max_fps=5"});
  ASSERT_FALSE(grid.empty()) << farm_->diagnostics();
  const std::size_t before = server_starts(*farm_, serial).size();

  const auto zoom = farm_->post("/api/devices/" + serial + "/zoom");
  ASSERT_EQ(zoom.status, 200) << zoom.body;
  // 500000 is the base rate; the hardware encoder is asked for 8000000.
  const std::string zoomed = wait_for_start(*farm_, serial, before, {"max_size=720", "max_fps=15", "video_bit_rate=8000000"});
  EXPECT_FALSE(zoomed.empty()) << farm_->diagnostics();
  const auto overrides = json::parse(read_file(farm_->config_dir() / "device_overrides.json"));
  EXPECT_EQ(overrides[serial], (json{{"max_size", 720}, {"max_fps", 15}, {"bit_rate", 500000}}));

  const std::size_t during = server_starts(*farm_, serial).size();
  const auto unzoom = farm_->post("/api/devices/" + serial + "/unzoom");
  ASSERT_EQ(unzoom.status, 200) << unzoom.body;
  EXPECT_FALSE(wait_for_start(*farm_, serial, during, {"max_size=600", "max_fps=5"}).empty()) << farm_->diagnostics();
  EXPECT_FALSE(json::parse(read_file(farm_->config_dir() / "device_overrides.json")).contains(serial));

  // Another phone was never touched.
  EXPECT_EQ(server_starts(*farm_, farm_->serial(3)).size(), 1u) << farm_->serial(3);
}

TEST_F(ApiRoutes, ASettingIsInConfigJsonAndSurvivesARestart) {
  const auto res = post_json(*farm_, "/api/settings", R"({"grid_columns": 7, "stream": {"max_fps": 9, "max_size": 5000}})");
  ASSERT_EQ(res.status, 200) << res.body;
  const auto file = json::parse(read_file(farm_->config_dir() / "config.json"));
  EXPECT_EQ(file["grid_columns"], 7);
  EXPECT_EQ(file["stream"]["max_fps"], 9);
  EXPECT_EQ(file["stream"]["max_size"], 1920);

  ASSERT_EQ(farm_->stop_service(), 0);
  ASSERT_TRUE(farm_->start_service()) << farm_->error();
  const auto settings = json::parse(farm_->get("/api/settings").body);
  EXPECT_EQ(settings["grid_columns"], 7);
  EXPECT_EQ(settings["stream"]["max_fps"], 9);
  EXPECT_EQ(settings["stream"]["max_size"], 1920);
  EXPECT_FALSE(settings.contains("access_token"));
}

TEST_F(ApiRoutes, ReorderingEveryPhoneIsOneWriteOfTheOrderStore) {
  ArrivalCounter arrivals(farm_->config_dir(), "device_order.json");
  json serials = json::array();
  for (int i = PHONES - 1; i >= 0; --i) serials.push_back(farm_->serial(i));
  const auto batch = post_json(*farm_, "/api/devices/order", json{{"serials", serials}}.dump());
  ASSERT_EQ(batch.status, 200) << batch.body;
  EXPECT_EQ(json::parse(batch.body), (json{{"ok", true}, {"count", PHONES}}));
  EXPECT_EQ(arrivals.count(), 1);
  EXPECT_EQ(farm_->record(farm_->serial(PHONES - 1))["order"], 1);
  EXPECT_EQ(farm_->record(farm_->serial(0))["order"], PHONES);

  // The same reordering one card at a time, as an older page sends it.
  for (int i = 0; i < PHONES; ++i) {
    const auto one = farm_->post("/api/devices/" + farm_->serial(i) + "/order?order=" + std::to_string(i + 1));
    ASSERT_EQ(one.status, 200) << one.body;
  }
  EXPECT_TRUE(wait_until([&] { return arrivals.count() >= 2; }, 10s));
  std::this_thread::sleep_for(3s);  // longer than the longest coalescing wait
  EXPECT_EQ(arrivals.count(), 2);
  const auto file = json::parse(read_file(farm_->config_dir() / "device_order.json"));
  EXPECT_EQ(file[farm_->serial(0)], 1);
  EXPECT_EQ(file[farm_->serial(PHONES - 1)], PHONES);
}

TEST_F(ApiRoutes, EachCardGetsItsPhonesBatteryAndARereadAMinuteLater) {
  ASSERT_TRUE(wait_until(
      [&] {
        for (int i = 0; i < PHONES; ++i)
          if (farm_->record(farm_->serial(i))["battery_level"] == -1) return false;
        return true;
      },
      60s))
      << farm_->devices().dump();
  const auto record = farm_->record(farm_->serial(0));
  EXPECT_EQ(record["battery_level"], 87);
  EXPECT_DOUBLE_EQ(record["battery_temperature"].get<double>(), 31.0);  // the phone says 310
  EXPECT_EQ(record["battery_stale"], false);

  // The phone's level changes; its card follows at the next read.
  const std::string serial = farm_->serial(4);
  farm_->adb({"-s", serial, "shell", "dumpsys", "battery", "set", "level", "42"});
  EXPECT_TRUE(wait_until([&] { return farm_->record(serial)["battery_level"] == 42; }, 90s))
      << farm_->record(serial).dump();
  EXPECT_EQ(farm_->record(farm_->serial(5))["battery_level"], 87);
}

}  // namespace
}  // namespace tessaro::testing
