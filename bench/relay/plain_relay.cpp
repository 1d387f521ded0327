// The plain TCP relay; see plain_relay.hpp.
#include "plain_relay.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <list>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "harness.hpp"

namespace tessaro::bench {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// One client: a queue of shared chunks and one writer, so a slow client
// never holds up the others.
struct Client {
  // Takes over the accepted socket, so the connection stays open for as long as a shared_ptr to
  // this Client exists, either in the channel's list or in a running write_out.
  explicit Client(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::deque<std::shared_ptr<const std::string>> queue;
  // True while a write_out runs for this client. copy_video starts a new one only when it is
  // false, so two writes never interleave on one socket.
  bool writing = false;
  // Set by write_out when a write fails. The client stays in the list until copy_video meets it
  // while handing out the next chunk.
  bool dead = false;
};

struct Channel {
  // Filled by accept_clients and pruned by copy_video. Both run on the single thread inside
  // io.run(), so the list needs no lock.
  std::list<std::shared_ptr<Client>> clients;
};

// Drains one client's queue and then ends; copy_video starts it again when more arrives. The
// shared_ptr is taken by value, so the client outlives its removal from the list while a write is
// pending.
asio::awaitable<void> write_out(std::shared_ptr<Client> client) {
  client->writing = true;
  while (!client->queue.empty() && !client->dead) {
    // This copy of the pointer keeps the bytes alive until the write has finished. The chunk
    // leaves the queue only afterwards, and chunks pushed meanwhile are picked up by the loop.
    auto chunk = client->queue.front();
    boost::system::error_code ec;
    co_await asio::async_write(client->socket, asio::buffer(*chunk), asio::redirect_error(asio::use_awaitable, ec));
    client->queue.pop_front();
    if (ec) client->dead = true;
  }
  client->writing = false;
}

// The acceptor and channel are held by reference, so they must outlive the coroutine. A client
// that joins gets only chunks read from then on, with nothing replayed, so its first bytes may
// fall in the middle of a frame.
asio::awaitable<void> accept_clients(tcp::acceptor& acceptor, Channel& channel) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true), ec);
    channel.clients.push_back(std::make_shared<Client>(std::move(socket)));
  }
}

// Reads on even when nobody is connected, and the bytes are then discarded. It ends on the first
// read error, which includes the server closing the video socket.
asio::awaitable<void> copy_video(tcp::socket& video, Channel& channel) {
  for (;;) {
    // Each read needs a buffer of its own, because earlier chunks may still sit in client queues.
    // All clients share this one allocation, so another viewer costs a pointer and not a copy.
    auto chunk = std::make_shared<std::string>(64 * 1024, '\0');
    boost::system::error_code ec;
    const std::size_t n =
        co_await video.async_read_some(asio::buffer(*chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    chunk->resize(n);
    std::shared_ptr<const std::string> shared = std::move(chunk);
    for (auto it = channel.clients.begin(); it != channel.clients.end();) {
      auto& client = *it;
      if (client->dead) {
        it = channel.clients.erase(it);
        continue;
      }
      client->queue.push_back(shared);
      if (!client->writing) asio::co_spawn(video.get_executor(), write_out(client), asio::detached);
      ++it;
    }
  }
}

// The newline ends the message for the parent, which reads the pipe byte by byte up to it.
void report(int fd, const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
}

}  // namespace

// Sets up every phone with blocking calls, one after another, and only then starts the coroutines.
// The first failure is kept in `failure`, ends the set-up and is reported instead of "ready".
void run_plain_relay(const std::vector<RelayPhone>& phones, const RelayVideo& video,
                     const std::map<std::string, std::string>& adb_env, const std::string& log_dir, int ready_fd) {
  using testing::Child;
  std::vector<std::unique_ptr<Child>> servers;
  asio::io_context io;
  // Held through pointers so that the references given to the coroutines stay valid as the vectors
  // grow. Nothing is read from or written to the control sockets; they are only kept open.
  std::vector<std::unique_ptr<tcp::socket>> videos, controls;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::unique_ptr<Channel>> channels;
  const std::map<std::string, std::string>& env = adb_env;
  std::string failure;

  // Every listening port is taken first, so that no forward lands on one.
  for (const auto& phone : phones) {
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    const tcp::endpoint listen(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(phone.listen_port));
    boost::system::error_code ec;
    acceptor->open(listen.protocol(), ec);
    // Each step runs only if the one before succeeded, so `ec` still holds the first error when it
    // is reported.
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(listen, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      failure = "listen on " + std::to_string(phone.listen_port) + ": " + ec.message();
      break;
    }
    acceptors.push_back(std::move(acceptor));
    channels.push_back(std::make_unique<Channel>());
  }
  for (std::size_t i = 0; i < phones.size() && failure.empty(); ++i) {
    const auto& phone = phones[i];
    char scid[16];
    // Each phone gets its own id of eight hex digits: index 0 gives 20000000 and index 10 gives
    // 2000000a. The forward below must use the same id, as it is part of the server's socket name.
    std::snprintf(scid, sizeof scid, "%08x", 0x20000000u + static_cast<unsigned>(i));
    std::string command =
        "CLASSPATH=/data/local/tmp/scrcpy-server.jar app_process / com.genymobile.scrcpy.Server 4.1 "
        "tunnel_forward=true audio=false control=true cleanup=false raw_stream=true max_size=" +
        std::to_string(video.max_size) + " max_fps=" + std::to_string(video.max_fps) +
        " video_bit_rate=" + std::to_string(video.bit_rate) + " scid=" + scid;
    // Swaps only the id: "a scid=1 b" becomes "a scid=20000000 b". The search for the end starts
    // at `at + 1` to step over the space before the token. Without a token the command built above
    // stays.
    if (const auto at = phone.server_command.find(" scid="); at != std::string::npos) {
      command = phone.server_command.substr(0, at) + " scid=" + scid;
      const auto rest = phone.server_command.find(' ', at + 1);
      if (rest != std::string::npos) command += phone.server_command.substr(rest);
    }
    // The same server file the service pushed; pushed again so that the
    // relay does not depend on what the service left on the phone.
    auto pushed = testing::run({"adb", "-s", phone.serial, "push", video.server_file, "/data/local/tmp/scrcpy-server.jar"},
                               env);
    if (pushed.status != 0) {
      failure = phone.serial + ": push: " + pushed.output;
      break;
    }
    servers.push_back(std::make_unique<Child>(std::vector<std::string>{"adb", "-s", phone.serial, "shell", command},
                                              env, log_dir + "/relay-server-" + std::to_string(i) + ".log"));
    Child& server = *servers.back();
    if (!testing::wait_until([&] { return server.output().find("INFO: Device:") != std::string::npos; }, 60s)) {
      failure = phone.serial + ": server not ready: " + server.output();
      break;
    }
    const int port = testing::free_port(1);
    auto forward = testing::run({"adb", "-s", phone.serial, "forward", "tcp:" + std::to_string(port),
                                 std::string("localabstract:scrcpy_") + scid},
                                env);
    if (forward.status != 0) {
      failure = phone.serial + ": forward: " + forward.output;
      break;
    }
    // The server prints its ready line before it listens, so a client that
    // connects at once finds nobody there; the service waits half a second too.
    std::this_thread::sleep_for(500ms);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    auto v = std::make_unique<tcp::socket>(io);
    auto c = std::make_unique<tcp::socket>(io);
    boost::system::error_code ec;
    // The order matters: the server takes the first connection as video and the second as control.
    v->connect(endpoint, ec);
    if (!ec) c->connect(endpoint, ec);
    if (ec) {
      failure = phone.serial + ": connect: " + ec.message();
      break;
    }
    videos.push_back(std::move(v));
    controls.push_back(std::move(c));
  }
  if (!failure.empty()) {
    report(ready_fd, "failed: " + failure);
    // _exit runs no destructors, so the Child handles must be released by hand first.
    servers.clear();
    ::_exit(1);
  }
  // Index i means the same phone in all three vectors, since each set-up loop added one entry per
  // phone and any failure has already left the function.
  for (std::size_t i = 0; i < videos.size(); ++i) {
    asio::co_spawn(io, accept_clients(*acceptors[i], *channels[i]), asio::detached);
    asio::co_spawn(io, copy_video(*videos[i], *channels[i]), asio::detached);
  }
  // Armed before "ready" is reported, so a SIGTERM from the parent after that stops the loop and
  // reaches the clean-up. The pending wait also keeps io.run() from returning once every video has
  // ended.
  asio::signal_set stop(io, SIGTERM, SIGINT);
  stop.async_wait([&](auto, int) { io.stop(); });
  report(ready_fd, "ready");
  io.run();
  // The servers' adb shells end with their Child handles.
  servers.clear();
  ::_exit(0);
}

}  // namespace tessaro::bench
