// One simulated phone: its profile, screen state, settings, packages, files
// (sandboxed inside its state folder), the logs the inspection API shows, the
// fault flags, and the hooks the transport and the scrcpy server plug into.
// Everything here lives on the phone's own thread (the farm spreads its
// phones over --threads loops); others reach it by posting to that loop.
#pragma once

#include "phone/sim_stream.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::sim {

struct ShellIo;

// How the phone's video encoder shapes the stream; a scrcpy server reads it when it starts.
struct EncoderTraits {
    // The IDR period: the real server asks MediaCodec for one every 10 s.
    double keyframe_interval_s = 10.0;
    // Some encoders start every access unit with an AUD (NAL type 9) ...
    bool access_unit_delimiters = false;
    // ... or put an SEI (type 6) between the parameter sets and each IDR.
    bool sei_before_idr = false;
};

inline constexpr double MIN_KEYFRAME_INTERVAL_S = 0.1;
inline constexpr double MAX_KEYFRAME_INTERVAL_S = 600.0;

struct PhoneProfile {
    std::string serial;          // e.g. "emulator-5554"
    std::string product;         // banner ro.product.name, e.g. "beyond1ltexx"
    std::string model;           // banner ro.product.model, e.g. "SM_G973F"
    std::string device;          // banner ro.product.device, e.g. "beyond1"
    std::string manufacturer = "samsung";
    int width = 1080;            // physical size, natural (portrait) orientation
    int height = 2400;
    int density = 420;
    std::string android_release = "13";
    int sdk = 33;
    std::string pin;             // empty = no lock screen
    std::string install_result = "Success";  // or "Failure [INSTALL_FAILED_...]"
    int battery_level = 87;
    std::filesystem::path ui_fixture;  // uiautomator XML; empty = built-in default
    std::filesystem::path page_fixture;  // DevTools page; empty = by serial or built-in
    EncoderTraits encoder;
};

enum class Wakefulness { Awake, Asleep };

struct ScreenState {
    Wakefulness wakefulness = Wakefulness::Awake;
    bool locked = false;         // the lock screen is showing
    bool swiped_up = false;      // lock screen: the swipe that reveals the PIN pad happened
    std::string pin_entry;       // digits typed on the PIN pad so far
    // Like Android's keyguard: every fifth wrong PIN in a row locks the pad
    // for 30 s, and a PIN entered meanwhile is not even checked.
    int failed_pin_attempts = 0;
    std::int64_t pin_lockout_until_ns = 0;  // steady clock
    int rotation = 0;            // 0..3, quarter turns
    int brightness = 128;        // 0..255
    float window_animation_scale = 1.0f;
    float transition_animation_scale = 1.0f;
    float animator_duration_scale = 1.0f;
    std::optional<std::pair<int, int>> size_override;  // wm size WxH
    std::optional<int> density_override;               // wm density N
};

struct ShellLogEntry {
    std::uint64_t id;            // increasing; a running command shows exit_code -1
    std::int64_t time_ms;        // wall clock, ms since the epoch
    std::string command;
    int exit_code;
};

struct ControlLogEntry {
    std::int64_t monotonic_ns;   // receive time on the steady clock
    std::string text;            // decoded, human readable
    std::string raw_hex;
};

struct PushedFile {
    std::int64_t time_ms;
    std::string path;            // phone path
    std::uint64_t size;
    std::uint32_t mode;
};

struct InstalledPackage {
    std::int64_t time_ms;
    std::string package;
    std::uint64_t size;
    std::string result;          // the line `pm install` answered
    std::int64_t started_ms = 0;  // when the install began (time_ms is its end)
};

struct TouchMarker {
    int x, y;                    // physical screen coordinates
    std::int64_t monotonic_ns;
};

// Faults injected through the inspection API. Command faults match when the
// command text starts with the given prefix (e.g. "dumpsys power"); the
// prefix "*" matches every command.
struct Faults {
    std::map<std::string, int> slow_commands;          // prefix -> extra delay in ms
    std::set<std::string> hanging_commands;            // prefix -> never completes
    std::map<std::string, std::string> command_errors; // prefix -> stderr text, exit 1 ("error: device offline")
    bool video_stalled = false;                        // the scrcpy server stops sending frames
    bool hardware_encoder_fails = false;               // "Capture/encoding error" unless OMX.google.h264.encoder
    bool monkey_crashes = false;                       // monkey reports a "// CRASH" of the package
};

// A scrcpy server the phone is running, registered by the server itself.
struct ScrcpyServerHandle {
    std::string scid;            // 8 hex digits
    std::function<void()> kill;  // ends the server and its sockets
    // Closes the control socket only; the video goes on. False when the server has none.
    std::function<bool()> drop_control;
};

struct PackageInfo {
    std::string name;
    bool system = false;         // false = third party (pm list packages -3)
    std::set<std::string> granted_permissions;
};

class Phone {
public:
    // Keeps all state in state_dir: the phone's files under state_dir/"fs",
    // its settings in "settings.json", its installed apps in "packages.json".
    // Loads what an earlier run left there.
    Phone(PhoneProfile profile, std::filesystem::path state_dir);

    PhoneProfile profile;
    std::filesystem::path state_dir;
    std::filesystem::path storage_root;  // the phone's "/" on the host

    ScreenState screen;
    Faults faults;

    // ---- settings (settings get/put), persisted on each change ----
    // namespace is "system", "secure" or "global".
    std::optional<std::string> get_setting(std::string_view ns, std::string_view key) const;
    void put_setting(std::string_view ns, std::string_view key, std::string_view value);
    bool delete_setting(std::string_view ns, std::string_view key);
    const std::map<std::string, std::string>* settings_namespace(std::string_view ns) const;

    // ---- sandboxed files ----
    // Maps a phone path (absolute, or relative to "/") inside storage_root;
    // nullopt when it would leave it (.., symlinks pointing out).
    std::optional<std::filesystem::path> host_path(std::string_view phone_path) const;
    std::optional<std::string> read_file(std::string_view phone_path) const;
    bool write_file(std::string_view phone_path, std::string_view data, bool append = false);
    // For the sync service: records the push and writes the file.
    bool push_file(std::string_view phone_path, std::string_view data, std::uint32_t mode);
    // The phone's storage is finite like a real one: past the quota, writes
    // fail with "No space left on device" instead of filling the host's disk.
    std::uint64_t storage_bytes = 0;                // what storage_root holds now
    std::uint64_t storage_quota = 2ull << 30;       // 2 GiB
    static constexpr std::uint64_t MAX_FILE_BYTES = 256ull << 20;

    // ---- packages (persisted in state_dir/"packages.json") ----
    std::map<std::string, PackageInfo> packages;
    bool uninstall_package(std::string_view package);
    void save_packages() const;
    // Answers like `pm install`: the profile's install_result. On success the
    // package joins the list. An empty name takes a generated one.
    std::string install_package(std::string package, std::uint64_t size);
    // The same, taking the time a phone takes (tools_packages.cpp): about
    // 1-3 s for a small APK, more with size; the record keeps its start.
    awaitable<std::string> install_package_in_time(std::string package, std::uint64_t size, std::int64_t started_ms);

    // ---- apps ----
    std::string foreground_package = "com.sec.android.app.launcher";
    std::set<std::string> running_packages;

    // ---- radios ----
    bool wifi_enabled = true;
    bool data_enabled = true;
    bool stay_awake = false;     // svc power stayon
    // The phone's Wi-Fi address: set by the farm to a loopback address of
    // its own (127.1.0.0/16), where adbd listens once in TCP mode, so that
    // "adb connect" reaches it there; stable per serial otherwise.
    std::string wlan_ip;
    std::string wlan_address() const;

    // ---- logcat buffer ----
    struct LogcatEntry {
        std::int64_t time_ms;
        char level;              // V D I W E F
        std::string tag, message;
    };
    std::vector<LogcatEntry> logcat;
    void log_event(char level, std::string_view tag, std::string_view message);

    // ---- input applied to the screen ----
    // Android keycodes: 26 POWER toggles, 223 SLEEP, 224 WAKEUP, 66 ENTER
    // completes a PIN on the lock screen, 67 DEL erases a PIN digit, 82 MENU.
    void apply_key(int keycode);
    // action: 0 down, 1 up, 2 move (Android MotionEvent). Physical coordinates.
    void apply_touch(int action, int x, int y);
    void apply_tap(int x, int y);
    void apply_swipe(int x1, int y1, int x2, int y2);
    void apply_text(std::string_view text);
    void apply_scroll(int x, int y, float hscroll, float vscroll);

    std::string typed_text;                 // text typed while unlocked
    std::vector<TouchMarker> touch_markers; // pruned after TOUCH_MARKER_KEEP_NS
    static constexpr std::int64_t TOUCH_MARKER_KEEP_NS = 5'000'000'000;
    void prune_touch_markers(std::int64_t now_ns);

    // The size the display shows now: override if set, rotated when the
    // rotation is a quarter turn.
    std::pair<int, int> display_size() const;
    int display_density() const;
    bool awake() const { return screen.wakefulness == Wakefulness::Awake; }
    // The lock screen shows once the phone wakes; false without a PIN.
    bool showing_lockscreen() const { return screen.locked; }

    // ---- inspection logs ----
    std::vector<ShellLogEntry> shell_log;   // oldest entries dropped past LOG_LIMIT
    static constexpr std::size_t LOG_LIMIT = 5000;
    std::vector<ControlLogEntry> control_log;
    std::vector<PushedFile> pushed_files;
    std::vector<InstalledPackage> installed_packages;
    void record_control(std::string text, std::string_view raw_bytes);

    // ---- hooks ----
    // localabstract socket name -> accept handler (scrcpy_xxxxxxxx, chrome_devtools_remote).
    std::map<std::string, std::function<void(std::shared_ptr<SimStream>)>> localabstract;
    // The shell hands the `app_process ... com.genymobile.scrcpy.Server 4.1 k=v...`
    // command line to this; args are the words after the class name.
    std::function<awaitable<int>(Phone&, std::vector<std::string> args, ShellIo&)> scrcpy_launcher;
    std::map<std::string, ScrcpyServerHandle> scrcpy_servers;  // by scid
    // `reboot` in the shell and the reboot: service call this (the farm takes
    // the phone away and brings it back).
    std::function<void()> on_reboot;
    // The tcpip:PORT service (PORT > 0) and usb: (0) call this once they have
    // answered: the farm restarts the phone's adbd in that mode.
    std::function<void(int port)> on_adb_mode;
    // Called after any change the screen shows (wake, lock, touch, rotation).
    std::function<void()> on_screen_change;
    std::uint64_t screen_version = 0;  // bumped with every such change
    // Bumps screen_version and calls on_screen_change; for code that changes
    // `screen` directly (the apply_* functions and settings do it themselves).
    void screen_changed();

    std::int64_t boot_monotonic_ns;  // for uptime
    std::uint64_t next_shell_id = 1;
    void reset_after_reboot();       // screen back to locked/awake, running apps cleared

    nlohmann::ordered_json to_json() const;          // summary for the phone list
    nlohmann::ordered_json logs_to_json() const;     // shell/control/pushed/installed

private:
    std::map<std::string, std::map<std::string, std::string>> settings_;
    void load_settings();
    void sync_screen_from_settings(std::string_view changed_key = {});
    void load_packages();
    void save_settings() const;
    std::optional<std::pair<int, int>> touch_down_;
};

std::int64_t monotonic_ns();
// A stable 16-hex-digit identifier derived from seed (android_id, addresses).
std::string fmt_hex_id(std::string_view seed);
std::int64_t wall_ms();

}  // namespace tessaro::sim
