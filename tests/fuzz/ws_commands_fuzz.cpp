// The "/ws" command parser on any text a dashboard may send: whatever the
// message, the command either reaches the target with fields of the right
// kind or is ignored or refused, and nothing escapes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/ws_commands.hpp"

using namespace tessaro;
using core::awaitable;

namespace {

// Accepts everything and checks only what the parser promises its target.
class NullTarget : public web::WsCommandTarget {
 public:
  // Only NaN is unequal to itself, so an infinity passes this check despite the function's name.
  static void finite(double v) {
    if (v != v) std::abort();  // NaN never reaches the target
  }
  void focus(std::string) override {}
  void broadcast(bool) override {}
  // The check runs when the returned awaitable is awaited, not when touch() is called, because an
  // asio coroutine starts suspended. The same holds for the other coroutines here.
  awaitable<void> touch(std::string, double x, double y, double w, double h, double p) override {
    for (double v : {x, y, w, h, p}) finite(v);
    co_return;
  }
  awaitable<void> scroll(double x, double y, double w, double h, double hs, double vs) override {
    for (double v : {x, y, w, h, hs, vs}) finite(v);
    co_return;
  }
  awaitable<void> tap(double x, double y, double w, double h) override {
    for (double v : {x, y, w, h}) finite(v);
    co_return;
  }
  awaitable<void> swipe(double x1, double y1, double x2, double y2, double d, double w, double h) override {
    for (double v : {x1, y1, x2, y2, d, w, h}) finite(v);
    co_return;
  }
  // An int cannot hold NaN, so there is nothing to check; the optional string is accepted whether
  // present or not.
  awaitable<void> keyevent(int, int, std::optional<std::string>) override { co_return; }
  awaitable<void> text(std::string, std::optional<std::string>) override { co_return; }
  awaitable<void> macro_record(bool, std::string) override { co_return; }
  void label(std::string, std::string) override {}
  void label_color(std::string, std::string) override {}
  void order(std::string, int) override {}
  void tags(std::string, std::vector<std::string>) override {}
  void select(std::string, bool) override {}
  void set_played(std::string, bool) override {}
  void reset_played() override {}
  void set_skipped(std::string, bool) override {}
  void reset_skipped() override {}
  awaitable<void> autoclick_start(std::string, int, int, int, int, int) override { co_return; }
  awaitable<void> autoclick_stop(std::string) override { co_return; }
  awaitable<void> start_stream(std::string) override { co_return; }
  awaitable<void> restart_stream(std::string) override { co_return; }
  awaitable<void> stop_stream(std::string) override { co_return; }
  awaitable<void> open_native_viewer(std::string) override { co_return; }
  awaitable<void> close_native_viewer(std::string) override { co_return; }
  awaitable<void> start_all_streams() override { co_return; }
  awaitable<void> screen_on(std::string) override { co_return; }
  awaitable<void> screen_off(std::string) override { co_return; }
  awaitable<void> rotate(std::string) override { co_return; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Copied by length, so zero bytes and invalid UTF-8 within the input reach the parser unchanged,
  // and an empty input becomes an empty message.
  const std::string text(reinterpret_cast<const char*>(data), size);
  boost::asio::io_context io;
  // The coroutine below borrows the target, the text and the flag by reference; they stay valid
  // because io.run() finishes its work before this function returns. A new target for each input
  // also keeps one message from affecting the next.
  NullTarget target;
  bool finished = false;
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        // The outcome is not judged, since a command that is run, ignored or refused is equally
        // acceptable here; what counts is that the await comes back.
        auto outcome = co_await web::handle_ws_text(text, target);
        (void)outcome;
        finished = true;
      },
      [](std::exception_ptr e) {
        // The target's own methods throw nothing themselves, so an exception arriving here points
        // to the parsing side.
        if (e) std::abort();  // the parser never throws
      });
  io.run();
  // Catches a run that ended without the parser handing back an outcome, which the exception check
  // alone would not show.
  if (!finished) std::abort();
  return 0;
}
