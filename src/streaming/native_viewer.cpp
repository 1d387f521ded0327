// The native window of one phone; see native_viewer.hpp.
#include "streaming/native_viewer.hpp"

#include <chrono>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/process.hpp"
#include "logging/log_manager.hpp"

namespace tessaro::streaming {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Waits until the program has ended, at most `limit`; true when it has.
awaitable<bool> ended_within(const std::shared_ptr<core::LineProcess>& viewer, std::chrono::milliseconds limit) {
  // Polls every 50 ms, so a limit of 2 s means about 40 checks, and the service loop stays free
  // between them.
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (viewer->running() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(50ms);
    co_await timer.async_wait(core::use_awaitable);
  }
  // Asked afresh instead of inferred from how the loop ended, so a program that finishes during
  // the last pause still counts as ended.
  co_return !viewer->running();
}

// The window program's output is not the service's business; reading it
// only keeps the program from blocking on a full pipe.
awaitable<void> discard_output(std::shared_ptr<core::LineProcess> viewer) {
  // The by-value pointer keeps the process object alive while this detached loop reads, even after
  // `stop()` has erased the map entry. An empty result ends the loop.
  while (true) {
    auto line = co_await viewer->read_line();
    if (!line) break;
  }
}

}  // namespace

// Defined here, where `LineProcess` is a complete type. Destruction only drops the map's
// references; it does not go through `stop()`.
NativeViewerManager::~NativeViewerManager() = default;

std::optional<fs::path> NativeViewerManager::find_scrcpy(const std::string& adb_path) {
  // The folder of the adb executable: a bare name is the one on the
  // search path, never a file of the working folder.
  std::optional<fs::path> adb = core::find_executable(adb_path);
  // An adb that cannot be found skips the folder step and leaves only the search path. With adb at
  // /opt/tools/adb, the candidates are /opt/tools/scrcpy.exe and then /opt/tools/scrcpy.
  if (adb) {
    std::error_code ec;
    for (const char* name : {"scrcpy.exe", "scrcpy"}) {
      fs::path candidate = adb->parent_path() / name;
      // With the error code passed in, a candidate that cannot be examined counts as no match
      // instead of throwing.
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
  }
  return core::find_executable("scrcpy");
}

std::vector<std::string> NativeViewerManager::arguments(const std::string& serial,
                                                        const NativeViewerOptions& options) {
  // Each flag and its value are separate elements. The default options give --max-size 480,
  // --max-fps 2 and --video-bit-rate 50000.
  std::vector<std::string> args = {"--serial",         serial,
                                   "--max-size",       std::to_string(options.max_size),
                                   "--max-fps",        std::to_string(options.max_fps),
                                   "--video-bit-rate", std::to_string(options.bit_rate),
                                   "--window-title",   "Tessaro - " + serial,
                                   "--show-touches",   "--stay-awake",
                                   "--no-audio"};
  if (!options.video_encoder.empty()) {
    args.push_back("--video-encoder");
    args.push_back(options.video_encoder);
  }
  return args;
}

awaitable<void> NativeViewerManager::start(std::string serial, std::string adb_path, int adb_port,
                                           NativeViewerOptions options) {
  // The old window has to go first: the assignment to `viewers_[serial]` below would overwrite its
  // handle, and `stop()` could no longer reach it. If a later step throws, the phone is left
  // without a window.
  if (is_running(serial)) co_await stop(serial);
  std::optional<fs::path> program = find_scrcpy(adb_path);
  if (!program) throw std::runtime_error("scrcpy.exe non trovato");

  core::ProcessOptions launch;
  launch.argv.push_back(program->string());
  for (auto& arg : arguments(serial, options)) launch.argv.push_back(std::move(arg));
  // scrcpy reads these two variables to run the given adb executable and talk to the adb server on
  // the given port.
  launch.env_add["ADB"] = adb_path;
  launch.env_add["ANDROID_ADB_SERVER_PORT"] = std::to_string(adb_port);

  auto executor = co_await boost::asio::this_coro::executor;
  std::string error;
  std::shared_ptr<core::LineProcess> viewer = co_await core::LineProcess::start(executor, std::move(launch), error);
  // A failed launch comes back as a null pointer with the reason in `error`; the map is not
  // touched, so `is_running()` stays false.
  if (!viewer) {
    logging::logs().error(fmt::format("Errore lancio scrcpy nativo: {}", error), serial);
    throw std::runtime_error(error);
  }
  // Must come before the move on the next line, which leaves `viewer` null.
  boost::asio::co_spawn(executor, discard_output(viewer), boost::asio::detached);
  viewers_[serial] = std::move(viewer);
  logging::logs().success("Finestra scrcpy nativa aperta", serial);
}

awaitable<void> NativeViewerManager::stop(std::string serial) {
  auto found = viewers_.find(serial);
  if (found == viewers_.end()) co_return;
  // The handle is taken and the entry erased before the first wait: other coroutines may change
  // the map meanwhile, so `found` must not be used after it.
  std::shared_ptr<core::LineProcess> viewer = std::move(found->second);
  viewers_.erase(found);
  if (!viewer->running()) co_return;
  try {
    viewer->ask_to_end();
    // The two waits bound the closing to about 3 s: 2 s after the request, then 1 s after the
    // kill.
    const bool ended = co_await ended_within(viewer, 2s);
    if (!ended) {
      viewer->terminate();
      const bool killed = co_await ended_within(viewer, 1s);
      // Caught by the last handler below, so a program that survives the kill yields a warning and
      // the caller sees a normal return.
      if (!killed) throw std::runtime_error("il processo non termina");
    }
  } catch (const boost::system::system_error& e) {
    // A cancellation must reach the caller; other system errors are only logged. This handler has
    // to precede the `std::exception` one, which would catch them as well.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    logging::logs().warn(fmt::format("Errore chiusura scrcpy: {}", e.what()), serial);
  } catch (const std::exception& e) {
    logging::logs().warn(fmt::format("Errore chiusura scrcpy: {}", e.what()), serial);
  }
}

bool NativeViewerManager::is_running(const std::string& serial) {
  auto found = viewers_.find(serial);
  if (found == viewers_.end()) return false;
  if (found->second->running()) return true;
  // The query also tidies up: a finished program loses its entry here, so the next `start()` has
  // nothing to stop.
  viewers_.erase(found);
  return false;
}

}  // namespace tessaro::streaming
