// Every public operation takes the phone's own lock and then works through
// the *_locked helpers, which call each other without locking again.
#include "streaming/stream_manager.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "config/settings.hpp"
#include "core/timing.hpp"

namespace tessaro::streaming {

namespace {

const char* const KEY_MAX_SIZE = "max_size";
const char* const KEY_MAX_FPS = "max_fps";
const char* const KEY_BIT_RATE = "bit_rate";

// A missing key and a value that is not an integer both read as absent, so a record with "720" as
// text is passed over instead of throwing.
std::optional<int> int_member(const config::SerialMap& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int>();
}

void fill_absent(StreamOverrides& into, const StreamOverrides& from) {
    if (!into.max_size) into.max_size = from.max_size;
    if (!into.max_fps) into.max_fps = from.max_fps;
    if (!into.bit_rate) into.bit_rate = from.bit_rate;
}

// An override of 0 counts as absent: with a setting of 30, both give 30.
int value_or_setting(const std::optional<int>& value, int setting) { return value && *value != 0 ? *value : setting; }

}  // namespace

// The clamp comes before the cast to std::size_t: a setting of 0 or below gives one permit, where
// a negative number cast directly would become a huge count.
StreamManager::StreamManager(const config::AppSettings& settings, std::shared_ptr<StreamBackend> backend,
                             OverridesStore store, StreamTimings timings)
    : settings_(settings),
      backend_(std::move(backend)),
      store_(std::move(store)),
      timings_(timings),
      start_permits_(static_cast<std::size_t>(std::max(1, settings.stream.max_concurrent_stream_starts))) {
    if (!store_.load) store_.load = [] { return config::load_device_overrides(); };
    if (!store_.save) store_.save = [](const config::SerialMap& map) { return config::save_device_overrides(map); };
    auto loaded = store_.load();
    if (!loaded.ok()) throw std::runtime_error(loaded.error);
    // Later lookups and erasures go by serial key, so content that is not an object is replaced by
    // an empty object.
    overrides_ = loaded.content.is_object() ? std::move(loaded.content) : config::SerialMap::object();
}

std::shared_ptr<DeviceStream> StreamManager::get_stream(const std::string& serial) const {
    const auto it = streams_.find(serial);
    return it == streams_.end() ? nullptr : it->second;
}

// A lock is made on first use and its entry is not erased afterwards, so the reference stays valid
// while coroutines are suspended on it.
core::AsyncMutex& StreamManager::serial_lock(const std::string& serial) {
    auto& lock = locks_[serial];
    if (!lock) lock = std::make_unique<core::AsyncMutex>();
    return *lock;
}

StreamOverrides StreamManager::record_of(const std::string& serial) const {
    const auto it = overrides_.find(serial);
    if (it == overrides_.end() || !it->is_object()) return {};
    return {int_member(*it, KEY_MAX_SIZE), int_member(*it, KEY_MAX_FPS), int_member(*it, KEY_BIT_RATE)};
}

// The serial is taken by value because start_locked refers to it across suspensions; this frame
// keeps both the copy and the lock guard until the start has finished.
core::awaitable<std::shared_ptr<DeviceStream>> StreamManager::start_stream(std::string serial,
                                                                           StreamOverrides overrides) {
    auto guard = co_await serial_lock(serial).lock();
    auto stream = co_await start_locked(serial, overrides);
    co_return stream;
}

core::awaitable<std::shared_ptr<DeviceStream>> StreamManager::start_locked(const std::string& serial,
                                                                           StreamOverrides overrides) {
    // The record outranks the ended stream below: with max_size absent from the call, 1024 in the
    // record and 720 on the old stream, the new one gets 1024.
    fill_absent(overrides, record_of(serial));
    if (auto old = get_stream(serial)) {
        if (old->alive()) co_return old;
        fill_absent(overrides, old->overrides());
        co_await old->stop();
    }
    auto executor = co_await boost::asio::this_coro::executor;
    // Emplaced once and not replaced, so the address passed to the streams stays valid and they
    // share one pool of permits.
    if (!start_semaphore_) start_semaphore_.emplace(executor, start_permits_);
    auto stream = std::make_shared<DeviceStream>(executor, serial, settings_, backend_, &*start_semaphore_, overrides,
                                                 timings_);
    // A zoomed phone's stream restarted by something else (a rotation, the
    // stall watchdog, a reconnection) still knows what to return to.
    if (auto zoomed = pre_zoom_.find(serial); zoomed != pre_zoom_.end()) stream->_pre_zoom = zoomed->second;
    // Entered before the start is awaited, so get_stream and stop_all can find the stream while it
    // is still launching.
    streams_[serial] = stream;
    co_await stream->start();
    co_return stream;
}

core::awaitable<std::shared_ptr<DeviceStream>> StreamManager::restart_stream(std::string serial,
                                                                             StreamOverrides overrides) {
    auto guard = co_await serial_lock(serial).lock();
    if (auto old = get_stream(serial)) {
        // Read before stop_locked drops the stream from the map. Here the old stream outranks the
        // record, unlike in a plain start: 720 on the stream and 1024 in the record give 720.
        fill_absent(overrides, old->overrides());
        co_await stop_locked(serial);
    }
    auto stream = co_await start_locked(serial, overrides);
    co_return stream;
}

core::awaitable<void> StreamManager::stop_stream(std::string serial) {
    auto guard = co_await serial_lock(serial).lock();
    co_await stop_locked(serial);
}

// The local shared_ptr keeps the stream alive through the await and the erase. If stop throws, the
// entry stays in the map.
core::awaitable<void> StreamManager::stop_locked(const std::string& serial) {
    auto stream = get_stream(serial);
    if (!stream) co_return;
    co_await stream->stop();
    // A newer stream may have taken the slot only if someone bypassed the
    // lock; never drop that one.
    if (get_stream(serial) == stream) streams_.erase(serial);
}

core::awaitable<void> StreamManager::stop_all() {
    // Until the map is empty: a stream started while others were being
    // stopped is stopped too, never dropped from the map while it runs.
    // The streams stop side by side: one after another, each waits for its
    // forward removal behind the adb "shell" lock, and a hundred of them
    // outlast the shutdown's limit.
    while (!streams_.empty()) {
        std::vector<std::function<core::awaitable<void>()>> stops;
        for (const auto& [serial, stream] : streams_) {
            // Each task copies the serial, because stop_locked erases the map entry the loop
            // variable refers to. Taking the phone's lock makes the stop wait for an operation
            // already under way.
            stops.push_back([this, serial = serial]() -> core::awaitable<void> {
                auto guard = co_await serial_lock(serial).lock();
                co_await stop_locked(serial);
            });
        }
        auto errors = co_await core::gather(std::move(stops));
        // A stream whose stop threw is still in the map, so looping on without rethrowing could
        // repeat forever.
        for (const auto& error : errors)
            if (error) std::rethrow_exception(error);
    }
}

core::awaitable<StreamParamsResult> StreamManager::set_device_stream_params(std::string serial,
                                                                           StreamOverrides params) {
    auto guard = co_await serial_lock(serial).lock();
    auto result = co_await set_params_locked(serial, params);
    co_return result;
}

core::awaitable<StreamParamsResult> StreamManager::set_params_locked(const std::string& serial,
                                                                    StreamOverrides params) {
    config::SerialMap record = config::SerialMap::object();
    // Starting from a copy of the old record preserves keys other than the three below; an absent
    // parameter removes its key.
    if (const auto it = overrides_.find(serial); it != overrides_.end() && it->is_object()) record = *it;
    const auto store_key = [&record](const char* key, const std::optional<int>& value) {
        if (value) record[key] = *value;
        else record.erase(key);
    };
    store_key(KEY_MAX_SIZE, params.max_size);
    store_key(KEY_MAX_FPS, params.max_fps);
    store_key(KEY_BIT_RATE, params.bit_rate);
    if (record.empty()) overrides_.erase(serial);
    else overrides_[serial] = record;
    // Saved before the stream is touched, so a failed save returns the current stream without
    // restarting it.
    const config::StoreSave saved = store_.save(overrides_);
    if (!saved.ok()) co_return StreamParamsResult{get_stream(serial), saved.error};

    if (auto stream = get_stream(serial)) {
        const auto& global = settings_.stream;
        // An absent parameter counts as unchanged. A given one is compared with the stream's
        // override or, failing that, the global setting: with no max_fps override and a global 30,
        // asking for 30 needs no restart, while 15 does.
        const bool same = (!params.max_size || *params.max_size == value_or_setting(stream->max_size_override, global.max_size)) &&
                          (!params.max_fps || *params.max_fps == value_or_setting(stream->max_fps_override, global.max_fps)) &&
                          (!params.bit_rate || *params.bit_rate == value_or_setting(stream->bit_rate_override, global.bit_rate));
        // A live stream at the wanted values keeps running; the absent ones
        // take the global settings from its next connection attempt.
        if (same && stream->alive()) {
            stream->set_overrides(params);
            co_return StreamParamsResult{stream, {}};
        }
        // This also takes the stream out of the map. Otherwise start_locked would return it if
        // alive, or fill the absent parameters from it instead of leaving them to the global
        // settings.
        co_await stop_locked(serial);
    }
    auto stream = co_await start_locked(serial, params);
    co_return StreamParamsResult{stream, {}};
}

core::awaitable<StreamParamsResult> StreamManager::set_device_zoom(std::string serial) {
    auto guard = co_await serial_lock(serial).lock();
    auto stream = get_stream(serial);
    if (!stream) co_return StreamParamsResult{};
    // Taken before set_params_locked, which changes the stream's overrides or replaces the stream.
    const StreamOverrides before = stream->overrides();
    const StreamOverrides zoom{ZOOM_MAX_SIZE, ZOOM_MAX_FPS, ZOOM_BIT_RATE};
    auto result = co_await set_params_locked(serial, zoom);
    if (result.ok()) {
        pre_zoom_[serial] = before;
        // A stream restarted by set_params_locked was built before pre_zoom_ got this entry, so
        // start_locked could not pass on the new value.
        if (result.stream) result.stream->_pre_zoom = before;
    }
    co_return result;
}

core::awaitable<StreamParamsResult> StreamManager::unset_device_zoom(std::string serial) {
    auto guard = co_await serial_lock(serial).lock();
    auto stream = get_stream(serial);
    if (!stream) co_return StreamParamsResult{};
    if (!stream->_pre_zoom) co_return StreamParamsResult{stream, {}};
    const StreamOverrides before = *stream->_pre_zoom;
    stream->_pre_zoom.reset();
    // Cleared before the parameters are applied: start_locked copies a leftover entry into the new
    // stream, which would then still count as zoomed.
    pre_zoom_.erase(serial);
    auto result = co_await set_params_locked(serial, before);
    co_return result;
}

}  // namespace tessaro::streaming
