// The input relay's adb fallbacks for phones without a live control channel:
// "input tap", "input swipe" and "input keyevent", with the short lock wait
// that keeps a click from queueing behind long shell work.
#include <cmath>
#include <limits>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "devices/adb_manager.hpp"
#include "input/input_relay.hpp"
#include "logging/log_manager.hpp"

namespace tessaro::input {

namespace {

bool is_cancellation(const std::exception& e) {
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system && system->code() == boost::asio::error::operation_aborted;
}

// Whole numbers as integers ("540", not "540.0"); others as the shortest text.
std::string number_text(double value) {
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15)
        return fmt::format("{}", static_cast<long long>(value));
    return fmt::format("{}", value);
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

core::awaitable<void> InputRelay::_adb_tap(std::string serial, double x, double y, std::int64_t width,
                                           std::int64_t height) {
    const auto [sx, sy] = _scale_coords(serial, x, y, width, height);
    std::string command = fmt::format("input tap {} {}", number_text(sx), number_text(sy));
    try {
        auto out = co_await adb_->shell(serial, std::move(command), FALLBACK_TIMEOUT_S, FALLBACK_LOCK_WAIT_S,
                                        devices::LOCK_INPUT);
        (void)out;
        logs().info(fmt::format("Tap via adb fallback ({},{})", number_text(sx), number_text(sy)), serial);
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        logs().warn(fmt::format("Tap fallback fallito: {}", e.what()), serial);
    }
}

core::awaitable<void> InputRelay::_adb_swipe(std::string serial, double x1, double y1, double x2, double y2,
                                             double duration_ms, std::int64_t width, std::int64_t height) {
    const auto [sx1, sy1] = _scale_coords(serial, x1, y1, width, height);
    const auto [sx2, sy2] = _scale_coords(serial, x2, y2, width, height);
    std::string command = fmt::format("input swipe {} {} {} {} {}", number_text(sx1), number_text(sy1),
                                      number_text(sx2), number_text(sy2), number_text(duration_ms));
    try {
        auto out = co_await adb_->shell(serial, std::move(command), FALLBACK_TIMEOUT_S, FALLBACK_LOCK_WAIT_S,
                                        devices::LOCK_INPUT);
        (void)out;
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        logs().warn(fmt::format("Swipe fallback fallito: {}", e.what()), serial);
    }
}

core::awaitable<void> InputRelay::_adb_key(std::string serial, std::int64_t keycode) {
    std::string command = fmt::format("input keyevent {}", keycode);
    auto out = co_await adb_->shell(serial, std::move(command), FALLBACK_TIMEOUT_S, FALLBACK_LOCK_WAIT_S,
                                    devices::LOCK_SHELL);
    (void)out;
}

}  // namespace tessaro::input
