// The input relay's adb fallbacks for phones without a live control channel:
// "input tap", "input swipe" and "input keyevent", with the short lock wait
// that keeps a click from queueing behind long shell work.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/json_text.hpp"
#include "core/task.hpp"
#include "devices/adb_manager.hpp"
#include "input/input_relay.hpp"
#include "logging/log_manager.hpp"

namespace tessaro::input {

namespace {

using core::is_cancellation;

// Whole numbers as integers ("540", not "540.0"); others as the shortest text.
std::string number_text(double value) {
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15)
        return fmt::format("{}", static_cast<long long>(value));
    return fmt::format("{}", value);
}

// Empty when the command ran and succeeded; otherwise what went wrong.
std::string failure_text(const ShellResult& result) {
    if (result.ok()) return {};
    if (!result.err.empty()) return core::trim(result.err);
    if (!result.out.empty()) return core::trim(result.out);
    return fmt::format("exit code {}", result.code);
}

// Runs a tap or swipe command at input priority with the short lock wait.
// Empty when it ran and succeeded; otherwise what went wrong (a cancellation
// is passed on).
core::awaitable<std::string> run_gesture(RelayAdb& adb, std::string serial, std::string command) {
    std::string error;
    try {
        std::string priority = devices::LOCK_INPUT;
        const ShellResult result = co_await adb.shell(std::move(serial), std::move(command),
                                                      InputRelay::FALLBACK_TIMEOUT_S,
                                                      InputRelay::FALLBACK_LOCK_WAIT_S, std::move(priority));
        error = failure_text(result);
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        error = e.what();
    }
    co_return error;
}

}  // namespace

std::pair<double, double> InputRelay::_scale_coords(const std::string& serial, double x, double y,
                                                    std::int64_t width, std::int64_t height) const {
    if (width <= 0 || height <= 0) return {x, y};
    const FrameSize native = streams_->native_size(serial);
    if (native.width <= 0 || native.height <= 0) return {x, y};
    return {std::trunc(x * native.width / static_cast<double>(width)),
            std::trunc(y * native.height / static_cast<double>(height))};
}

core::awaitable<bool> InputRelay::_adb_tap(std::string serial, double x, double y, std::int64_t width,
                                           std::int64_t height) {
    const auto [sx, sy] = _scale_coords(serial, x, y, width, height);
    std::string command = fmt::format("input tap {} {}", number_text(sx), number_text(sy));
    const std::string error = co_await run_gesture(*adb_, serial, std::move(command));
    // A tap dropped at a busy lock or cut by the time limit did not happen:
    // the log must not say it did.
    if (error.empty())
        logs().info(fmt::format("Tap via adb fallback ({},{})", number_text(sx), number_text(sy)), serial);
    else
        logs().warn(fmt::format("Tap fallback fallito: {}", error), serial);
    co_return error.empty();
}

core::awaitable<bool> InputRelay::_adb_swipe(std::string serial, double x1, double y1, double x2, double y2,
                                             double duration_ms, std::int64_t width, std::int64_t height) {
    const auto [sx1, sy1] = _scale_coords(serial, x1, y1, width, height);
    const auto [sx2, sy2] = _scale_coords(serial, x2, y2, width, height);
    std::string command = fmt::format("input swipe {} {} {} {} {}", number_text(sx1), number_text(sy1),
                                      number_text(sx2), number_text(sy2), number_text(duration_ms));
    const std::string error = co_await run_gesture(*adb_, serial, std::move(command));
    if (!error.empty()) logs().warn(fmt::format("Swipe fallback fallito: {}", error), serial);
    co_return error.empty();
}

core::awaitable<bool> InputRelay::_adb_key(std::string serial, std::int64_t keycode) {
    std::string command = fmt::format("input keyevent {}", keycode);
    std::string priority = devices::LOCK_SHELL;
    const ShellResult result = co_await adb_->shell(serial, std::move(command), FALLBACK_TIMEOUT_S,
                                                    FALLBACK_LOCK_WAIT_S, std::move(priority));
    // A key that did not get through is not logged.
    co_return result.ok();
}

}  // namespace tessaro::input
