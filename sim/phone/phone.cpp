// Phone construction, persisted settings and packages, inspection logs and
// the JSON forms the inspection API serves.
#include "phone/phone.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace tessaro::sim {

// Holds a phone's state in memory and mirrors two parts of it, settings and third-party packages,
// to JSON files. The constructor creates the folders, fills in the built-in packages, then
// overlays what the stores hold; later changes update the map first and then rewrite the whole
// file. Settings also drive the screen: put_setting and delete_setting store, save, copy the
// affected value into screen or the radio flags, and end with screen_changed, which bumps the
// version and runs the hook. The logs stay in memory, and the JSON functions only read.
std::string fmt_hex_id(std::string_view seed);

namespace {

using json = nlohmann::ordered_json;

// Values are strings throughout, as the settings map and settings.json hold them;
// sync_screen_from_settings parses those that drive the screen. android_id and device_name come
// from the profile, so the profile must be set before this runs.
std::map<std::string, std::map<std::string, std::string>> default_settings(const PhoneProfile& p) {
    return {
        {"system",
         {{"screen_brightness", "128"},
          {"screen_brightness_mode", "1"},
          {"screen_off_timeout", "30000"},
          {"accelerometer_rotation", "1"},
          {"user_rotation", "0"}}},
        {"secure",
         {{"android_id", fmt_hex_id(p.serial)},
          {"default_input_method", "com.google.android.inputmethod.latin/com.android.inputmethod.latin.LatinIME"},
          {"location_mode", "3"}}},
        {"global",
         {{"adb_enabled", "1"},
          {"airplane_mode_on", "0"},
          {"animator_duration_scale", "1.0"},
          {"auto_time", "1"},
          {"auto_time_zone", "1"},
          {"device_name", p.model},
          {"mobile_data", "1"},
          {"stay_on_while_plugged_in", "0"},
          {"transition_animation_scale", "1.0"},
          {"wifi_on", "1"},
          {"window_animation_scale", "1.0"}}},
    };
}

// Accepts a string only when stoi consumes all of it: "128" gives 128, "12px" stops after two
// characters and gives nullopt. Empty and out-of-range text makes stoi throw, which also ends in
// nullopt.
std::optional<int> to_int(const std::string& s) {
    try {
        std::size_t used = 0;
        int v = std::stoi(s, &used);
        if (used == s.size()) return v;
    } catch (...) {
    }
    return std::nullopt;
}

// Looser than to_int: stof stops at the first character it can't use, so "0.5x" gives 0.5. The
// fallback applies only when no number can be read or it is out of range.
float to_float(const std::string& s, float fallback) {
    try {
        return std::stof(s);
    } catch (...) {
        return fallback;
    }
}

std::string to_hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type matters: a plain char may be negative for bytes from 0x80 up, and c >> 4
    // would then index before the digits. Byte 0xAF becomes "af".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Writes through a temporary file so that a crash never leaves half a store.
void write_whole(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    {
        // The inner block closes the stream before the rename, so buffered text reaches the
        // temporary file first. The early return on a failed write leaves the previous store in
        // place.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << text;
        if (!f) return;
    }
    std::error_code ec;
    // The error_code overload keeps a failed rename from throwing; the caller isn't told, and the
    // old file remains.
    std::filesystem::rename(tmp, path, ec);
}

// A missing file, malformed JSON and a top-level value that isn't an object all give nullopt, so
// callers can use items() and find() on the result directly and otherwise keep their defaults.
std::optional<json> read_json(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::stringstream ss;
    ss << f.rdbuf();
    // With exceptions switched off, a syntax error comes back as a discarded value, which the next
    // line tests.
    json j = json::parse(ss.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

}  // namespace

std::string fmt_hex_id(std::string_view seed) {
    // FNV-1a: a stable per-phone identifier that looks like an android_id.
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : seed) h = (h ^ c) * 1099511628211ull;
    std::string out(16, '0');
    static const char* digits = "0123456789abcdef";
    // Fills from the right, one hex digit per four bits, so the text is 16 characters long even
    // when the top bits are zero. wlan_address relies on that when it takes the first four.
    for (int i = 15; i >= 0; --i, h >>= 4) out[i] = digits[h & 15];
    return out;
}

// Steady clock: it never jumps when the host's time is adjusted, so it suits uptime, the PIN
// lockout and control log times. Its values have no calendar meaning and can't be compared with
// wall_ms().
std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Milliseconds since the epoch for log entries a person reads. It follows host clock changes, so
// durations belong to monotonic_ns().
std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Phone::Phone(PhoneProfile profile_in, std::filesystem::path state_dir_in)
    : profile(std::move(profile_in)),
      state_dir(std::move(state_dir_in)),
      storage_root(state_dir / "fs"),
      boot_monotonic_ns(monotonic_ns()) {
    // Folder creation reports into ec instead of throwing, so the constructor continues when one
    // can't be made.
    std::error_code ec;
    for (const char* dir : {"sdcard/Download", "sdcard/DCIM", "sdcard/Pictures", "data/local/tmp", "system/bin"})
        std::filesystem::create_directories(storage_root / dir, ec);
    for (const char* name : {"android", "com.android.settings", "com.android.systemui", "com.android.chrome",
                             "com.google.android.gms", "com.sec.android.app.launcher"})
        packages[name] = PackageInfo{name, true, {}};
    // A default third-party app for a phone with no saved list; load_packages drops it again when
    // packages.json supplies one.
    packages["it.snai.sportbet"] = PackageInfo{"it.snai.sportbet", false, {}};
    // Counts what an earlier run left on disk, since the write quota is checked against this
    // counter and not against the disk. Only regular files count; folders and symlinks add
    // nothing.
    for (auto it = std::filesystem::recursive_directory_iterator(storage_root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) storage_bytes += it->file_size(ec);
    // Must follow the built-in entries above: load_packages replaces the third-party part of the
    // map, and load_settings sets screen values directly, without calling the change hook.
    load_settings();
    load_packages();
    screen.locked = !profile.pin.empty();
    running_packages.insert(foreground_package);
    log_event('I', "ActivityManager", "System now ready");
}

// ---- settings ----

void Phone::load_settings() {
    // Starting from the defaults means a key the saved file lacks still has a value. Saved strings
    // then override one by one, while entries of another type are skipped.
    settings_ = default_settings(profile);
    if (auto saved = read_json(state_dir / "settings.json")) {
        for (auto& [ns, entries] : saved->items()) {
            if (!entries.is_object()) continue;
            for (auto& [key, value] : entries.items())
                if (value.is_string()) settings_[ns][key] = value.get<std::string>();
        }
    }
    sync_screen_from_settings();
}

// Applies stored values to the screen, as Android's settings observers do:
// all of them at load, only the changed key afterwards (so that a rotation
// made another way survives an unrelated settings change).
void Phone::sync_screen_from_settings(std::string_view changed) {
    // Reads through get_setting, so the new value must already be in settings_ when this runs. A
    // deleted key yields the fallback, which is how deletion brings the default back to the
    // screen.
    auto value = [&](const char* ns, const char* key, const char* fallback) {
        return get_setting(ns, key).value_or(fallback);
    };
    auto affects = [&](std::string_view key) { return changed.empty() || changed == key; };
    // Unparsable text leaves the current brightness alone, while a number out of range is clamped:
    // "300" becomes 255.
    if (affects("screen_brightness"))
        if (auto v = to_int(value("system", "screen_brightness", "128"))) screen.brightness = std::clamp(*v, 0, 255);
    if (affects("window_animation_scale"))
        screen.window_animation_scale = to_float(value("global", "window_animation_scale", "1"), 1.0f);
    if (affects("transition_animation_scale"))
        screen.transition_animation_scale = to_float(value("global", "transition_animation_scale", "1"), 1.0f);
    if (affects("animator_duration_scale"))
        screen.animator_duration_scale = to_float(value("global", "animator_duration_scale", "1"), 1.0f);
    // Anything other than exactly "0" counts as on, for this flag and the next two.
    if (affects("wifi_on")) wifi_enabled = value("global", "wifi_on", "1") != "0";
    if (affects("mobile_data")) data_enabled = value("global", "mobile_data", "1") != "0";
    if (affects("stay_on_while_plugged_in")) stay_awake = value("global", "stay_on_while_plugged_in", "0") != "0";
    // The remainder of a negative number is negative in C++, so 4 is added and the remainder taken
    // again: -1 gives 3, 5 gives 1. The result stays within 0..3.
    if (affects("user_rotation"))
        if (auto r = to_int(value("system", "user_rotation", "0"))) screen.rotation = ((*r % 4) + 4) % 4;
    // The override is cleared before parsing, so a deleted or malformed value returns the display
    // to the profile's size. "720x1280" sets one; "720" yields a single number and sets none.
    if (affects("display_size_forced")) {
        screen.size_override.reset();
        int w = 0, h = 0;
        if (std::sscanf(value("global", "display_size_forced", "").c_str(), "%dx%d", &w, &h) == 2 && w > 0 && h > 0)
            screen.size_override = std::pair{w, h};
    }
    // Same pattern as the size: an empty, non-numeric, zero or negative value leaves no override
    // and the profile's density applies.
    if (affects("display_density_forced")) {
        screen.density_override.reset();
        if (auto d = to_int(value("global", "display_density_forced", "")); d && *d > 0) screen.density_override = *d;
    }
}

void Phone::save_settings() const {
    json j = json::object();
    for (const auto& [ns, entries] : settings_) {
        json section = json::object();
        for (const auto& [key, value] : entries) section[key] = value;
        j[ns] = std::move(section);
    }
    // write_whole can't create folders, so the state folder has to exist before it opens its
    // temporary file.
    std::error_code ec;
    std::filesystem::create_directories(state_dir, ec);
    write_whole(state_dir / "settings.json", j.dump(2));
}

// Looks up with find rather than operator[], so asking for an unknown namespace or key adds
// nothing. The caller gets a copy.
std::optional<std::string> Phone::get_setting(std::string_view ns, std::string_view key) const {
    auto section = settings_.find(std::string(ns));
    if (section == settings_.end()) return std::nullopt;
    auto it = section->second.find(std::string(key));
    if (it == section->second.end()) return std::nullopt;
    return it->second;
}

// Returns a pointer into the live map, so later puts show through it; an unknown namespace gives
// nullptr.
const std::map<std::string, std::string>* Phone::settings_namespace(std::string_view ns) const {
    auto section = settings_.find(std::string(ns));
    return section == settings_.end() ? nullptr : &section->second;
}

// The order matters: store, then save, then sync, because the sync reads the value back from the
// map, and the hook in screen_changed should see the finished state. An unknown namespace is
// created on the spot.
void Phone::put_setting(std::string_view ns, std::string_view key, std::string_view value) {
    settings_[std::string(ns)][std::string(key)] = std::string(value);
    save_settings();
    sync_screen_from_settings(key);
    screen_changed();
}

// When nothing was erased it returns false before saving, so neither the file nor the screen
// version changes.
bool Phone::delete_setting(std::string_view ns, std::string_view key) {
    auto section = settings_.find(std::string(ns));
    if (section == settings_.end() || section->second.erase(std::string(key)) == 0) return false;
    save_settings();
    sync_screen_from_settings(key);
    screen_changed();
    return true;
}

// ---- packages ----

void Phone::load_packages() {
    auto saved = read_json(state_dir / "packages.json");
    if (!saved) return;
    auto list = saved->find("third_party");
    if (list == saved->end() || !list->is_array()) return;
    // Runs only once a valid saved list is found, so a default app that was uninstalled earlier
    // doesn't return. erase hands back the next iterator, as the erased one is no longer usable.
    for (auto it = packages.begin(); it != packages.end();)
        it = it->second.system ? std::next(it) : packages.erase(it);
    for (const auto& entry : *list) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
        PackageInfo info{entry["name"].get<std::string>(), false, {}};
        if (auto perms = entry.find("granted"); perms != entry.end() && perms->is_array())
            for (const auto& p : *perms)
                if (p.is_string()) info.granted_permissions.insert(p.get<std::string>());
        // Entries without a string name were skipped above; if a name occurs twice, the later
        // entry wins.
        packages[info.name] = std::move(info);
    }
}

// System packages are left out because the constructor adds them on each start; only third-party
// names and their granted permissions are written.
void Phone::save_packages() const {
    json list = json::array();
    for (const auto& [name, info] : packages) {
        if (info.system) continue;
        list.push_back({{"name", name}, {"granted", info.granted_permissions}});
    }
    std::error_code ec;
    std::filesystem::create_directories(state_dir, ec);
    write_whole(state_dir / "packages.json", json{{"third_party", list}}.dump(2));
}

std::string Phone::install_package(std::string package, std::uint64_t size) {
    // The suffix counts install records, failed ones included: with two records already there, the
    // generated name ends in 3.
    if (package.empty()) package = "com.tessaro.sideload" + std::to_string(installed_packages.size() + 1);
    const std::string& result = profile.install_result.empty() ? std::string("Success") : profile.install_result;
    // Each attempt is recorded, whatever its result; only "Success" goes on to change the package
    // map and the file.
    installed_packages.push_back({wall_ms(), package, size, result});
    if (result == "Success") {
        // operator[] reuses an existing entry, so reinstalling keeps the permissions already
        // granted.
        auto& info = packages[package];
        info.name = package;
        save_packages();
        log_event('I', "PackageManager", "Package " + package + " installed");
    }
    return result;
}

// Unknown and system packages are refused with false. Otherwise the app also leaves the running
// set, and if it was in front the launcher takes its place, so no removed package stays in the
// foreground.
bool Phone::uninstall_package(std::string_view package) {
    auto it = packages.find(std::string(package));
    if (it == packages.end() || it->second.system) return false;
    packages.erase(it);
    running_packages.erase(std::string(package));
    if (foreground_package == package) foreground_package = "com.sec.android.app.launcher";
    save_packages();
    return true;
}

// ---- logs ----

void Phone::log_event(char level, std::string_view tag, std::string_view message) {
    logcat.push_back({wall_ms(), level, std::string(tag), std::string(message)});
    // Drops a fifth at once instead of one entry per call, because erasing at the front of a
    // vector shifts the rest: entry 5001 triggers the removal of 1000, leaving 4001.
    if (logcat.size() > LOG_LIMIT) logcat.erase(logcat.begin(), logcat.begin() + LOG_LIMIT / 5);
}

void Phone::record_control(std::string text, std::string_view raw_bytes) {
    control_log.push_back({monotonic_ns(), std::move(text), to_hex(raw_bytes)});
    if (control_log.size() > LOG_LIMIT) control_log.erase(control_log.begin(), control_log.begin() + LOG_LIMIT / 5);
}

// Resets the screen, input, running apps and sockets. Settings, packages, files and logs are not
// touched here, so they outlast the reboot.
void Phone::reset_after_reboot() {
    screen.wakefulness = Wakefulness::Awake;
    screen.locked = !profile.pin.empty();
    screen.swiped_up = false;
    screen.pin_entry.clear();
    touch_markers.clear();
    touch_down_.reset();
    running_packages.clear();
    foreground_package = "com.sec.android.app.launcher";
    running_packages.insert(foreground_package);
    localabstract.clear();
    // Servers die with the phone; kill() lets each close its sockets.
    auto servers = scrcpy_servers;
    // Walks the copy, so a kill() that removes its own entry from scrcpy_servers can't invalidate
    // this loop. The clear() afterwards drops whatever is still registered.
    for (auto& [scid, handle] : servers)
        if (handle.kill) handle.kill();
    scrcpy_servers.clear();
    boot_monotonic_ns = monotonic_ns();
    log_event('I', "ActivityManager", "System now ready");
    screen_changed();
}

void Phone::screen_changed() {
    // The version rises before the hook runs, so the hook already reads the new number. The hook
    // is optional, and calling an empty std::function would throw.
    ++screen_version;
    if (on_screen_change) on_screen_change();
}

std::pair<int, int> Phone::display_size() const {
    // The pair is a local copy, so the swap leaves profile and override as they are. At rotation 1
    // or 3, 1080x2400 is reported as 2400x1080.
    auto [w, h] = screen.size_override.value_or(std::pair{profile.width, profile.height});
    if (screen.rotation % 2 == 1) std::swap(w, h);
    return {w, h};
}

std::string Phone::wlan_address() const {
    if (!wlan_ip.empty()) return wlan_ip;
    unsigned host = 10 + static_cast<unsigned>(std::stoul(fmt_hex_id(profile.serial).substr(0, 4), nullptr, 16) % 240);
    return "127.1.0." + std::to_string(host);
}

int Phone::display_density() const { return screen.density_override.value_or(profile.density); }

// ---- JSON forms ----

json Phone::to_json() const {
    auto [w, h] = display_size();
    json faults_json = {
        {"slow_commands", faults.slow_commands},
        {"hanging_commands", faults.hanging_commands},
        {"command_errors", faults.command_errors},
        {"video_stalled", faults.video_stalled},
        {"hardware_encoder_fails", faults.hardware_encoder_fails},
        {"monkey_crashes", faults.monkey_crashes},
    };
    json encoder = {
        {"keyframe_interval", profile.encoder.keyframe_interval_s},
        {"aud_before_idr", profile.encoder.access_unit_delimiters},
        {"sei_before_idr", profile.encoder.sei_before_idr},
    };
    // Starts as an explicit array, since a default-constructed json is null: with no servers the
    // API then shows [] instead of null.
    json scrcpy = json::array();
    for (const auto& [scid, handle] : scrcpy_servers) scrcpy.push_back(scid);
    // Size, density, wakefulness and the PIN lockout are worked out at the time of the call, so
    // they include overrides and rotation, and the lockout ends by itself once the clock passes
    // its limit.
    return {
        {"serial", profile.serial},
        {"product", profile.product},
        {"model", profile.model},
        {"device", profile.device},
        {"physical_size", std::to_string(profile.width) + "x" + std::to_string(profile.height)},
        {"display_size", std::to_string(w) + "x" + std::to_string(h)},
        {"density", display_density()},
        {"wakefulness", awake() ? "Awake" : "Asleep"},
        {"locked", screen.locked},
        {"failed_pin_attempts", screen.failed_pin_attempts},
        {"pin_locked_out", monotonic_ns() < screen.pin_lockout_until_ns},
        {"rotation", screen.rotation},
        {"brightness", screen.brightness},
        {"foreground_package", foreground_package},
        {"typed_text", typed_text},
        {"touch_markers", [&] {
             json list = json::array();
             for (const auto& m : touch_markers) list.push_back({{"x", m.x}, {"y", m.y}, {"monotonic_ns", m.monotonic_ns}});
             return list;
         }()},
        {"wifi_enabled", wifi_enabled},
        {"data_enabled", data_enabled},
        {"scrcpy_servers", scrcpy},
        {"encoder", encoder},
        {"faults", faults_json},
    };
}

// Copies the four logs whole, in stored order. time_ms is wall time, while the control log's
// monotonic_ns is steady time, so the two can't be ordered against each other directly.
json Phone::logs_to_json() const {
    json shell = json::array();
    for (const auto& e : shell_log)
        shell.push_back({{"time_ms", e.time_ms}, {"command", e.command}, {"exit_code", e.exit_code}});
    json control = json::array();
    for (const auto& e : control_log)
        control.push_back({{"monotonic_ns", e.monotonic_ns}, {"text", e.text}, {"raw_hex", e.raw_hex}});
    json pushed = json::array();
    for (const auto& e : pushed_files)
        pushed.push_back({{"time_ms", e.time_ms}, {"path", e.path}, {"size", e.size}, {"mode", e.mode}});
    json installed = json::array();
    for (const auto& e : installed_packages)
        installed.push_back({{"time_ms", e.time_ms}, {"package", e.package}, {"size", e.size}, {"result", e.result},
                             {"started_ms", e.started_ms}});
    return {{"shell_log", shell}, {"control_log", control}, {"pushed_files", pushed}, {"installed_packages", installed}};
}

}  // namespace tessaro::sim
