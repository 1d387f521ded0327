// The web service as the application shell runs it on its server thread:
// builds its own loop and application, listens, serves until asked to
// stop, and runs the application's hooks around that.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>

namespace tessaro::web {

class App;

class WebService {
 public:
  WebService(std::string bind_host, std::uint16_t port);
  ~WebService();

  // Runs once, on the calling thread, until stop is requested: create_app() (which
  // loads its own settings), listen, the startup hook, serving, then the
  // shutdown hook. Returns "" after a normal stop, or the text of the error
  // that ended it (settings load, bind failure, a failing hook).
  std::string run();

  // Thread-safe, and effective also before run() has started; the stop is
  // carried out on the service loop.
  void request_stop();

  // Called on the service loop once the server listens, with the bound
  // port (tests listen on port 0). Set before run().
  void on_listening(std::function<void(std::uint16_t)> callback) { on_listening_ = std::move(callback); }

  // Builds the application instead of create_app() (tests). Set before run().
  void set_app_factory(std::function<std::shared_ptr<App>(std::string* error)> factory) {
    app_factory_ = std::move(factory);
  }

 private:
  struct Running;

  std::string bind_host_;
  std::uint16_t port_;
  std::function<void(std::uint16_t)> on_listening_;
  std::function<std::shared_ptr<App>(std::string* error)> app_factory_;

  std::mutex mutex_;
  bool stop_requested_ = false;
  Running* running_ = nullptr;  // guarded by mutex_; set while run() serves
};

}  // namespace tessaro::web
