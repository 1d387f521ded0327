// The stream routes through the router, on a real stream manager whose
// sessions stay in their first adb command (a backend that never answers),
// so that each route's effect on the sessions and the `streaming` flags shows.
#include "web/routes_streams.hpp"

#include <chrono>
#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/event.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "devices/adb_manager.hpp"
#include "streaming/stream_manager.hpp"
#include "web/app.hpp"

namespace tessaro::web {
namespace {

using devices::DeviceStatus;

// Every adb command waits until the session is stopped.
class SilentBackend : public streaming::StreamBackend {
 public:
  // The event is bound to the test's loop and nothing here sets it, so a session that reaches
  // adb_exec stays parked there and no normal wake-up leads to the empty result.
  explicit SilentBackend(core::Executor ex) : never_(ex) {}
  // A filled optional reports the server file as present; the test creates no file of that name.
  std::optional<std::filesystem::path> local_server_file() override { return "scrcpy-server"; }
  core::awaitable<streaming::AdbExecResult> adb_exec(std::string, std::vector<std::string>, double) override {
    co_await never_.wait();
    co_return streaming::AdbExecResult{};
  }
  core::awaitable<bool> is_device_online(std::string) override { co_return true; }
  core::awaitable<streaming::ServerStart> start_server(std::string, std::string) override {
    co_return streaming::ServerStart{nullptr, "non usato"};
  }

 private:
  core::AsyncEvent never_;
};

class StreamRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is redirected before the App is built, so that whatever is resolved from HOME during
    // the test lands in the temporary directory.
    env_.set("HOME", home_.path().string());
    app_ = std::make_shared<App>(config::AppSettings{});
    app_->adb = std::make_unique<devices::AdbManager>(app_->settings);
    // Both callbacks return default-constructed results, so the overrides start empty and a save
    // writes nothing to disk.
    streaming::OverridesStore store;
    store.load = [] { return config::StoreLoad<config::SerialMap>{}; };
    store.save = [](const config::SerialMap&) { return config::StoreSave{}; };
    app_->streams = std::make_unique<streaming::StreamManager>(
        app_->settings, std::make_shared<SilentBackend>(io_.get_executor()), store);
    register_stream_routes(*app_);
    // Two online phones and one offline one; phone-z, used by the tests, is deliberately left out.
    for (const auto& [serial, status] : {std::pair{"phone-a", DeviceStatus::ONLINE},
                                         std::pair{"phone-b", DeviceStatus::OFFLINE},
                                         std::pair{"phone-c", DeviceStatus::ONLINE}}) {
      devices::DeviceState record;
      record.info.serial = serial;
      record.status = status;
      app_->adb->devices().insert(std::move(record));
    }
  }
  void TearDown() override {
    // Sessions are stopped through the route while the loop and the App still exist, because
    // ending a parked coroutine needs the loop to run.
    post("/api/stream/stop-all");
    app_.reset();
  }

  // Runs one request on the test's loop, where the sessions also live.
  HttpResponse post(const std::string& path) {
    HttpRequest req;
    req.method = "POST";
    req.path = req.target = path;
    req.headers.emplace("Host", "127.0.0.1:8470");
    req.peer_address = "127.0.0.1";
    req.peer_is_loopback = true;
    // The handler runs on the loop that this same thread drives, so waiting on the future without
    // running the loop would block for good.
    auto answer = boost::asio::co_spawn(io_, app_->router().handle(req), boost::asio::use_future);
    for (int i = 0; i < 100000 && answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
      // Zero means that the 100 ms passed or that the loop ran out of work; in the second case it
      // is stopped and runs nothing more until restart().
      if (io_.run_one_for(std::chrono::milliseconds(100)) == 0) io_.restart();
    }
    return answer.get();
  }
  // The pointer is dereferenced unchecked, so pass only serials inserted in SetUp.
  devices::DeviceState& phone(const std::string& serial) { return *app_->adb->get_device(serial); }
  // A missing stream and one that has ended both count as no session.
  bool has_session(const std::string& serial) {
    auto stream = app_->streams->get_stream(serial);
    return stream && stream->alive();
  }

  // Declaration order matters: members are destroyed in reverse, so app_ goes before the loop its
  // sessions use, and env_ before the directory HOME names.
  test_support::TempDir home_{"tessaro-routes-"};
  test_support::ScopedEnv env_;
  boost::asio::io_context io_;
  std::shared_ptr<App> app_;
};

TEST_F(StreamRoutes, StartIsRefusedForAPhoneThatIsMissingOrNotOnline) {
  // A known but offline phone and an unknown serial must get the same answer.
  for (const std::string serial : {"phone-b", "phone-z"}) {
    SCOPED_TRACE(serial);
    const HttpResponse answer = post("/api/stream/" + serial + "/start");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(nlohmann::json::parse(answer.body), (nlohmann::json{{"error", "dispositivo non online"}}));
    EXPECT_FALSE(has_session(serial));
  }
  // Only phone-b is checked, since phone-z has no record to read a flag from.
  EXPECT_FALSE(phone("phone-b").streaming);
}

TEST_F(StreamRoutes, StartAndStopOnePhoneSetTheFlagButNotTheBackoff) {
  phone("phone-a").stream_failures = 3;
  phone("phone-a").next_stream_attempt = 50.0;
  EXPECT_EQ(post("/api/stream/phone-a/start").status, 200);
  EXPECT_TRUE(phone("phone-a").streaming);
  EXPECT_TRUE(has_session("phone-a"));
  EXPECT_FALSE(has_session("phone-c"));

  EXPECT_EQ(post("/api/stream/phone-a/stop").status, 200);
  EXPECT_FALSE(phone("phone-a").streaming);
  EXPECT_FALSE(has_session("phone-a"));
  EXPECT_TRUE(phone("phone-a").video_stopped);  // until the operator starts it again
  EXPECT_FALSE(phone("phone-c").video_stopped);
  // The supervisor's back-off belongs to the supervisor and the /ws commands.
  EXPECT_EQ(phone("phone-a").stream_failures, 3);
  EXPECT_DOUBLE_EQ(phone("phone-a").next_stream_attempt, 50.0);

  EXPECT_EQ(post("/api/stream/phone-z/stop").status, 200);
}

TEST_F(StreamRoutes, StartAllTakesTheOnlinePhonesAndStopAllClearsEveryFlag) {
  EXPECT_EQ(post("/api/stream/start-all").status, 200);
  EXPECT_TRUE(phone("phone-a").streaming);
  EXPECT_FALSE(phone("phone-b").streaming);
  EXPECT_TRUE(phone("phone-c").streaming);
  EXPECT_FALSE(has_session("phone-b"));

  phone("phone-b").streaming = true;  // a stale flag is cleared too
  EXPECT_EQ(post("/api/stream/stop-all").status, 200);
  for (const std::string serial : {"phone-a", "phone-b", "phone-c"}) {
    EXPECT_FALSE(phone(serial).streaming) << serial;
    EXPECT_FALSE(has_session(serial)) << serial;
    EXPECT_TRUE(phone(serial).video_stopped) << serial;
  }
  // One phone's start ends its stop only; start-all ends every stop.
  EXPECT_EQ(post("/api/stream/phone-a/start").status, 200);
  EXPECT_FALSE(phone("phone-a").video_stopped);
  EXPECT_TRUE(phone("phone-c").video_stopped);
  EXPECT_EQ(post("/api/stream/start-all").status, 200);
  for (const std::string serial : {"phone-a", "phone-b", "phone-c"}) EXPECT_FALSE(phone(serial).video_stopped) << serial;
}

}  // namespace
}  // namespace tessaro::web
