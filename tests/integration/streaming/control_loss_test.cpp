// A phone whose scrcpy server closes its control socket while the video goes
// on, through the service and the real adb: the server takes no second
// control socket and adb's forward accepts connections nobody reads, so the
// service must restart the server, send taps through adb meanwhile, and never
// call a channel active that no server reads.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "farm_service.hpp"
#include "harness.hpp"

namespace tessaro::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The first farm phone: a 1080x2400 screen streamed as 272x600 frames.
constexpr int FRAME_W = 272, FRAME_H = 600;
constexpr int SCREEN_W = 1080, SCREEN_H = 2400;

// The phone's lines of the service log that start a server or open a
// control channel, in order, each reduced to "server" or "control".
std::vector<std::string> session_events(const std::string& log, const std::string& serial) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(serial + " ") == std::string::npos) continue;
    if (line.find("scrcpy-server avviato") != std::string::npos) out.push_back("server");
    if (line.find("Canale di controllo attivo") != std::string::npos) out.push_back("control");
  }
  return out;
}

std::size_t count_of(const std::vector<std::string>& events, const std::string& kind) {
  std::size_t n = 0;
  for (const auto& e : events) n += e == kind;
  return n;
}

class ControlLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(farm_.error().empty()) << farm_.error();
    ASSERT_TRUE(farm_.start_service()) << farm_.diagnostics();
    serial_ = farm_.serial(0);
    ASSERT_TRUE(farm_.wait_for(serial_, "online", "")) << farm_.diagnostics();
    ASSERT_TRUE(wait_until([&] { return controls() >= 1; }, seconds(90))) << farm_.diagnostics();
    ASSERT_EQ(farm_.post("/api/input/focus/" + serial_).status, 200);
  }

  std::size_t controls() const { return count_of(session_events(farm_.log_text(), serial_), "control"); }

  json phone_logs() { return farm_.sim_get("/api/phones/" + serial_ + "/logs"); }

  // Whether the tap at frame point (x, y) reached the phone: as a touch over
  // a control channel, or as adb's "input tap" in physical pixels.
  bool tap_arrived(int x, int y, bool& over_channel) {
    const json logs = phone_logs();
    if (!logs.is_object()) return false;
    const std::string point = fmt::format(" x={} y={} ", x, y);
    for (const auto& entry : logs["control_log"]) {
      const std::string text = entry.value("text", "");
      if (text.rfind("touch up ", 0) == 0 && text.find(point) != std::string::npos) {
        over_channel = true;
        return true;
      }
    }
    const std::string adb = fmt::format("input tap {} {}", x * SCREEN_W / FRAME_W, y * SCREEN_H / FRAME_H);
    for (const auto& entry : logs["shell_log"])
      if (entry.value("command", "").find(adb) != std::string::npos) return true;
    return false;
  }

  // One tap; true when it reached the phone within 5 s of being sent.
  bool tap_reaches_phone(int x, int y, bool& over_channel) {
    const HttpResult answer =
      farm_.post(fmt::format("/api/input/tap?x={}&y={}&w={}&h={}", x, y, FRAME_W, FRAME_H));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return wait_until([&] { return tap_arrived(x, y, over_channel); }, seconds(5));
  }

  std::string phone_log_text() { return phone_logs().dump(1) + "\n" + farm_.diagnostics(); }

  FarmService farm_{1};
  std::string serial_;
};

TEST_F(ControlLoss, DroppedControlSocketStillGetsTapsAndNoChannelIsCalledActiveThatNobodyReads) {
  const json dropped = farm_.sim_post("/api/phones/" + serial_ + "/drop_control");
  ASSERT_FALSE(dropped.is_object() && dropped.contains("error")) << dropped.dump();
  // The close travels from the phone through adb to the service.
  std::this_thread::sleep_for(milliseconds(300));

  // Right after the drop: the channel is gone, so adb carries the tap.
  bool over_channel = false;
  EXPECT_TRUE(tap_reaches_phone(41, 97, over_channel)) << phone_log_text();
  EXPECT_FALSE(over_channel) << "a touch reached a control socket the server had closed";

  // The service restarts the server, whose new channel carries the next tap.
  ASSERT_TRUE(wait_until([&] { return controls() >= 2; }, seconds(30))) << farm_.diagnostics();
  over_channel = false;
  EXPECT_TRUE(tap_reaches_phone(43, 99, over_channel)) << phone_log_text();
  EXPECT_TRUE(over_channel) << phone_log_text();

  const std::string log = farm_.log_text();
  EXPECT_TRUE(FarmService::has_line_for(log, serial_, "Canale di controllo perso: riavvio stream")) << log;
  // Every channel called active is the one control socket of a new server.
  const auto events = session_events(log, serial_);
  std::size_t since_server = 0;
  for (const auto& e : events) {
    since_server = e == "server" ? 0 : since_server + 1;
    EXPECT_LE(since_server, 1u) << "a second channel for one server:\n" << log;
  }
  EXPECT_FALSE(events.empty() || events.front() != "server") << log;
}

}  // namespace
}  // namespace tessaro::testing
