// An application with a device manager and a stream manager whose sessions
// never get past their first adb command, in a HOME of its own, and a way to
// run one request on the loop where those sessions live.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/event.hpp"
#include "devices/adb_manager.hpp"
#include "scoped_env.hpp"
#include "streaming/stream_manager.hpp"
#include "temp_dir.hpp"
#include "web/app.hpp"

namespace tessaro::web::testing {

// Every adb command waits until the session is stopped.
class SilentBackend : public streaming::StreamBackend {
 public:
  // Nothing in this class sets never_, so a coroutine waiting in adb_exec does not resume by
  // itself and has to be cancelled. The executor must be that of the loop the sessions run on.
  explicit SilentBackend(core::Executor ex) : never_(ex) {}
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

// adb as a program that lists no phone and answers every command with
// nothing: a unit test never reaches the real adb server.
class QuietAdb : public devices::AdbExecutor {
 public:
  core::awaitable<core::ProcessResult> run(core::ProcessOptions) override {
    core::ProcessResult result;
    result.exit_code = 0;
    // The header alone, with exit code 0, reads as a working adb with no phone attached, not as a
    // failed command. The options are ignored, so each command gets this same text.
    result.out = "List of devices attached\n";
    co_return result;
  }
};

// Replaces what the manager would otherwise look up on the machine: adb is reported as present and
// working, no port is listening, no adb is found running and there are no keys. Tests therefore
// give the same result with or without adb installed.
inline devices::AdbManagerHooks quiet_adb_hooks() {
  devices::AdbManagerHooks hooks;
  hooks.executor = std::make_shared<QuietAdb>();
  hooks.port_listening = [](int) -> core::awaitable<bool> { co_return false; };
  hooks.executable_exists = [](const std::string&) { return true; };
  hooks.find_running_adb = [](const std::string&) { return std::string(); };
  hooks.adb_executable_works = [](const std::string&) { return true; };
  hooks.collect_keys = [] { return std::vector<std::string>{}; };
  return hooks;
}

class RouteFixture : public ::testing::Test {
 protected:
  // Builds the app; `register_routes` adds the routes under test.
  template <class Register>
  void build(Register register_routes, config::AppSettings settings = {}) {
    // Set before the application and its managers exist, so that no path is worked out from the
    // real home directory.
    env_.set("HOME", home_.path().string());
    app_ = std::make_shared<App>(std::move(settings));
    // The settings parameter was moved from above, so app_->settings is the one to pass on from
    // here.
    app_->adb = std::make_unique<devices::AdbManager>(app_->settings, quiet_adb_hooks());
    streaming::OverridesStore store;
    store.load = [] { return config::StoreLoad<config::SerialMap>{}; };
    // The map and the counter are updated before the result is returned, so a save that is
    // scripted to fail still shows in both. The error text is read at each save, which lets a test
    // make saving fail after build().
    store.save = [this](const config::SerialMap& map) {
      saved_overrides_ = map;
      ++override_saves_;
      return config::StoreSave{override_save_error_};
    };
    app_->streams = std::make_unique<streaming::StreamManager>(
        app_->settings, std::make_shared<SilentBackend>(io_.get_executor()), store);
    register_routes(*app_);
  }
  // Puts a phone straight into the manager's device list without any adb poll. Call it after
  // build(), which creates the manager.
  void add_phone(const std::string& serial, devices::DeviceStatus status) {
    devices::DeviceState record;
    record.info.serial = serial;
    record.status = status;
    app_->adb->devices().insert(std::move(record));
  }
  // Sessions still waiting in adb_exec are stopped on the loop while the application and the loop
  // both exist; only then is the application dropped. The checks cover a test that never called
  // build().
  void TearDown() override {
    if (app_ && app_->streams) run(app_->streams->stop_all());
    app_.reset();
  }

  // Runs a coroutine to its end on the calling thread by driving the loop one handler at a time.
  // Other coroutines on the loop, such as the sessions, advance meanwhile. An exception thrown by
  // the work comes out of done.get(). Do not call it from a handler of the same loop.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    auto done = boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
    for (int i = 0; i < 100000 && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
      // A result of 0 means that the wait timed out or that the loop ran out of work. Running out
      // stops the context, and it would then run no more handlers without restart(). The wait
      // gives a worker thread time to post its result back.
      if (io_.run_one_for(std::chrono::milliseconds(100)) == 0) io_.restart();
    }
    return done.get();
  }

  HttpResponse request(std::string method, std::string target, std::string body = {}) {
    HttpRequest req;
    req.method = std::move(method);
    // Splits "/api/logs?limit=3" into the path "/api/logs" and the query "limit=3". Without a
    // question mark, substr up to npos takes the whole target. The target itself is moved last,
    // because path and query are both read from it.
    auto question = target.find('?');
    req.path = target.substr(0, question);
    if (question != std::string::npos) req.query = parse_query(std::string_view(target).substr(question + 1));
    req.target = std::move(target);
    req.body = std::move(body);
    req.headers.emplace("Host", "127.0.0.1:8470");
    req.peer_address = "127.0.0.1";
    req.peer_is_loopback = true;
    // The request goes straight to the router, with no socket between. req is a local, which is
    // enough because run() returns only after the handler is done with it.
    return run(app_->router().handle(req));
  }
  HttpResponse post(std::string target, std::string body = {}) {
    return request("POST", std::move(target), std::move(body));
  }
  HttpResponse get(std::string target) { return request("GET", std::move(target)); }

  std::filesystem::path config_dir() const { return home_.path() / ".tessaro"; }

  test_support::TempDir home_{"tessaro-api-routes-"};
  test_support::ScopedEnv env_;
  boost::asio::io_context io_;
  // Declared after io_ so that it is destroyed before the loop its sessions run on.
  std::shared_ptr<App> app_;
  // Starts as {} and not as null, because tests compare an emptied record with an empty object.
  config::SerialMap saved_overrides_ = config::SerialMap::object();
  int override_saves_ = 0;
  std::string override_save_error_;
};

// Keeps the order of the keys, and ordered_json objects are equal only if their members come in
// the same order. Comparisons made through this therefore check the key order of an answer too. A
// body that is not JSON throws and fails the test.
inline nlohmann::ordered_json json_of(const HttpResponse& res) { return nlohmann::ordered_json::parse(res.body); }

}  // namespace tessaro::web::testing
