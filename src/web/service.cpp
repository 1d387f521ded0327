// The service run loop and its cross-thread stop; see service.hpp.
#include "web/service.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/descriptors.hpp"
#include "web/app.hpp"
#include "web/http_server.hpp"

namespace tessaro::web {
namespace asio = boost::asio;

namespace {

// Connections get at most half of the descriptors the process may open: the
// rest stay for the adb children's pipes and the phones' video sockets.
// Each room shrinks in proportion when the three would not fit.
HttpServerOptions server_options() {
  HttpServerOptions options;
  const std::uint64_t limit = platform::raise_open_file_limit();
  auto rooms = {&options.loopback_room, &options.colleague_room, &options.stranger_room};
  std::uint64_t wanted = 0;
  for (auto* room : rooms) wanted += room->total;
  const std::uint64_t budget = limit == 0 ? wanted : std::clamp<std::uint64_t>(limit / 2, 64, wanted);
  for (auto* room : rooms) {
    room->total = static_cast<std::size_t>(std::max<std::uint64_t>(room->total * budget / wanted, 8));
    room->per_peer = std::min(room->per_peer, room->total);
  }
  return options;
}

}  // namespace

struct WebService::Running {
  asio::io_context& loop;
  // Waits "forever"; cancelling it is the stop signal.
  asio::steady_timer stop_signal;
};

WebService::WebService(std::string bind_host, std::uint16_t port) : bind_host_(std::move(bind_host)), port_(port) {}

WebService::~WebService() = default;

void WebService::request_stop() {
  std::lock_guard lock(mutex_);
  stop_requested_ = true;
  if (running_) asio::post(running_->loop, [running = running_] { running->stop_signal.cancel(); });
}

std::string WebService::run() {
  asio::io_context loop(1);
  std::string error;
  std::shared_ptr<App> app;
  try {
    app = app_factory_ ? app_factory_(&error) : create_app(std::nullopt, &error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!app) return error.empty() ? "applicazione non creata" : error;
  // The service may be reached by the name it was started with ("--host").
  app->allow_host_name(bind_host_);

  {
    HttpServer server(loop.get_executor(), std::shared_ptr<const Router>(app, &app->router()), server_options());
    if (auto failure = server.listen(bind_host_, port_); !failure.empty()) return failure;
    app->listen_host = bind_host_;
    app->listen_port = server.local_port();

    Running running{loop, asio::steady_timer(loop, std::chrono::steady_clock::time_point::max())};
    {
      std::lock_guard lock(mutex_);
      running_ = &running;
    }

    auto body = [&]() -> asio::awaitable<void> {
      if (on_listening_) on_listening_(server.local_port());
      co_await app->startup();
      asio::co_spawn(loop, server.serve(), asio::detached);
      bool already = false;
      {
        std::lock_guard lock(mutex_);
        already = stop_requested_;
      }
      // A stop posted later cancels this wait; one that came before it is
      // seen through the flag. Both run on this loop, so none is missed.
      if (!already) co_await running.stop_signal.async_wait(asio::as_tuple(asio::use_awaitable));
      server.stop();
      co_await app->shutdown();
    };
    asio::co_spawn(loop, body, [&](std::exception_ptr failure) {
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          error = e.what();
        } catch (...) {
          error = "errore sconosciuto";
        }
        server.stop();
      }
      loop.stop();
    });
    loop.run();

    {
      std::lock_guard lock(mutex_);
      running_ = nullptr;
    }
    // Let the closed connections unwind before their objects go away.
    loop.restart();
    loop.run_for(std::chrono::milliseconds(200));
  }
  app.reset();
  return error;
}

}  // namespace tessaro::web
