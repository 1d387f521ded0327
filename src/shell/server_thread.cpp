/*
 * Runs the web service on a thread of its own and lets the main thread ask for its error or stop
 * it. Both sides meet in one static ServerState, whose mutex guards the service pointer and the
 * error text. The service thread stores its error, drops the shared pointer and then fulfils a
 * promise, which lets _stop_server wait with a time limit.
 */
#include "shell/server_thread.hpp"

#include "shell/startup_log.hpp"
#include "web/service.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace tessaro::shell {

namespace {

// Shared by the main thread and the service thread; each field is written
// whole by one side, the error under a mutex since it is text.
struct ServerState {
  std::thread thread;
  std::shared_future<void> finished;
  std::shared_ptr<web::WebService> server;
  std::mutex mutex;
  std::string error;
};

// Built on first use, which the language makes safe even when two threads arrive together.
ServerState& state() {
  static ServerState s;
  return s;
}

void _server_thread(std::shared_ptr<web::WebService> service, std::promise<void> done) {
  std::string error;
  try {
    error = service->run();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "errore sconosciuto";
  }
  if (!error.empty()) {
    _log("Server crash: " + error);
    std::lock_guard lock(state().mutex);
    state().error = error;
  }
  {
    std::lock_guard lock(state().mutex);
    state().server.reset();
  }
  // Comes last, so whoever sees the future ready also finds the error stored, and the join that
  // follows is short.
  done.set_value();
}

}  // namespace

void start_server_thread(const std::string& bind_host, int port) {
  auto service = std::make_shared<web::WebService>(bind_host, static_cast<uint16_t>(port));
  std::promise<void> done;
  auto& s = state();
  // Set before the thread exists; the future and the thread object are handled by the starting and
  // stopping side only.
  s.finished = done.get_future().share();
  {
    std::lock_guard lock(s.mutex);
    s.server = service;
  }
  s.thread = std::thread(_server_thread, service, std::move(done));
}

std::string server_error() {
  std::lock_guard lock(state().mutex);
  return state().error;
}

void _stop_server(double timeout_s) {
  auto& s = state();
  std::shared_ptr<web::WebService> server;
  {
    std::lock_guard lock(s.mutex);
    // The copy keeps the service alive during request_stop even if its thread drops the shared
    // pointer meanwhile. The lock is released first, so that thread can still take it to finish.
    server = s.server;
  }
  if (server) {
    try {
      server->request_stop();
    } catch (const std::exception& e) {
      _log(std::string("Errore richiesta stop server: ") + e.what());
    }
  }
  // True before the first start and after an earlier stop, which has joined or detached the
  // thread.
  if (!s.thread.joinable()) return;
  const auto limit = std::chrono::duration<double>(timeout_s);
  // std::thread has no join with a time limit, so the future is waited on instead.
  if (s.finished.wait_for(limit) == std::future_status::ready) {
    s.thread.join();
  } else {
    _log("Errore join server thread: il server non si e fermato in tempo");
    s.thread.detach();  // the process exit ends it
  }
}

}  // namespace tessaro::shell
