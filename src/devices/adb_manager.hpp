// `AdbManager`: the one adb worker of the web application. It runs every adb
// command (one at a time per phone and lock category, with at most
// `max_concurrent_adb_commands` children of phone work over the farm),
// tracks the phones that the adb servers list, keeps the user's labelling
// of them, and offers the single-phone operations. The implementation is split by concern:
// adb_runner.cpp (commands, queues, ports), adb_child_cap.cpp (the cap),
// phone_outcome.cpp (what a command came to), adb_keys.cpp (the key
// environment), adb_manager.cpp (stores, start, stop, poll task),
// device_tracker.cpp (one poll), device_labels.cpp, device_operations.cpp.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async_mutex.hpp"
#include "core/asio.hpp"
#include "core/process.hpp"
#include "core/task.hpp"
#include "devices/adb_child_cap.hpp"
#include "devices/adb_command_line.hpp"
#include "devices/device_listing.hpp"
#include "devices/device_state.hpp"
#include "devices/phone_outcome.hpp"
#include "devices/remote_pcs.hpp"

namespace tessaro::config {
struct AppSettings;
class CoalescedSave;
}

namespace tessaro::devices {

using core::awaitable;

// (exit code, standard output, standard error) of one adb command; -1 with
// "adb lock busy", "timeout" or the start error when it did not run to its end.
// A shell command's code is the phone's own exit status (adb's shell protocol).
struct AdbResult {
  int code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
  bool phone_gone = false;  // adb said the phone named by `serial` is not there
};

// Not an aggregate on purpose: g++ 12 destroys a braced temporary such as
// `{.serial = s}` twice when it stands inside a co_await expression, so
// designated initialisers must not compile here. Name a variable and set its
// members, or use for_serial().
struct AdbCommandOptions {
  AdbCommandOptions() = default;
  static AdbCommandOptions for_serial(std::string serial, double timeout = 30.0) {
    AdbCommandOptions opts;
    opts.serial = std::move(serial);
    opts.timeout = timeout;
    return opts;
  }

  std::optional<std::string> serial;
  double timeout = 30.0;
  std::optional<int> port;
  // The wait for the phone's queue and for a free adb child together.
  std::optional<double> lock_timeout;
  // A command that names its phone in its own arguments ("-s SERIAL")
  // instead of in `serial` joins that phone's queue all the same.
  std::string priority = "shell";
};

// Result of a labelling change: the store could not be saved when !ok.
struct SaveOutcome {
  bool ok = true;
  std::string error;
  explicit operator bool() const { return ok; }
};

// Starts one adb child and waits for it: argv, environment and limit in,
// exit code and raw outputs back. Replaced by a scripted fake in tests.
class AdbExecutor {
 public:
  virtual ~AdbExecutor() = default;
  virtual awaitable<core::ProcessResult> run(core::ProcessOptions options) = 0;
};

// The real one, over core::run_process.
class ProcessAdbExecutor : public AdbExecutor {
 public:
  awaitable<core::ProcessResult> run(core::ProcessOptions options) override;
};

// The outside world the manager touches besides the adb children. Every
// member left empty takes the real implementation.
struct AdbManagerHooks {
  std::shared_ptr<AdbExecutor> executor;
  // A TCP connection to 127.0.0.1:port succeeds within 0.3 seconds.
  std::function<awaitable<bool>(int port)> port_listening;
  // Pauses between listings, before reconnects and during restarts.
  std::function<awaitable<void>(std::chrono::milliseconds)> sleep;
  // Wall-clock seconds since the Unix epoch.
  std::function<double()> wall_clock;
  // Whether the adb executable can be found (bare name on PATH, or a file).
  std::function<bool(const std::string&)> executable_exists;
  // Another program's running adb (config::find_running_adb) and the start
  // test (config::adb_executable_works); both may block for seconds.
  std::function<std::string(const std::string& exclude)> find_running_adb;
  std::function<bool(const std::string&)> adb_executable_works;
  // The key files to hand to the adb server (default: _collect_adb_keys).
  std::function<std::vector<std::string>()> collect_keys;
};

// The lock categories in use. A category has one queue per phone: one
// phone's commands of a category run one at a time, other phones' commands
// never wait for them. Commands of "server" (listings, reconnects, the
// server's restart) talk to the adb server only and queue nowhere, so a
// stuck phone can never hold up the tracking of the farm.
inline constexpr const char* LOCK_SHELL = "shell";
inline constexpr const char* LOCK_INPUT = "input";
inline constexpr const char* LOCK_STATE = "state";
inline constexpr const char* LOCK_TRANSFER = "transfer";
inline constexpr const char* LOCK_SERVER = "server";

// A phone's turn in its queue and one of the farm's adb children: held
// around one adb child of phone work started outside adb_command().
struct PhoneSlot {
  core::AsyncMutex::Guard turn;
  AdbChildCap::Permit child;
};

// serial -> port of the adb server that last listed the phone; a serial not
// in it counts as 5037. Process-wide, written by the tracker.
extern std::map<std::string, int> SERIAL_PORT;

// One adb child's result, or why the executor could not run it.
struct LaunchOutcome {
  core::ProcessResult result;
  std::string failure;  // set when the executor itself failed
};

class AdbManager {
 public:
  static constexpr int RECONNECT_MAX_MISSES = 9;
  static constexpr double OFFLINE_RECONNECT_INTERVAL_S = 20.0;
  static constexpr int MAX_KEY_RELOADS = 3;
  static constexpr double MAX_POLL_BACKOFF_S = 60.0;

  // Loads the label, colour, order, tag, played, skipped and registry
  // stores; throws when one of them exists but cannot be parsed (the web
  // application then fails to start). `settings` must outlive the manager.
  explicit AdbManager(config::AppSettings& settings, AdbManagerHooks hooks = {});
  ~AdbManager();
  AdbManager(const AdbManager&) = delete;
  AdbManager& operator=(const AdbManager&) = delete;

  // --- lifecycle -----------------------------------------------------------
  // Shows the registry's phones as offline and launches the poll task on the
  // caller's executor. Does nothing when adb cannot be found.
  awaitable<void> start();
  // Ends the poll task and waits for it; adb commands running at that
  // moment are killed and return (-1, "", "adb fermato"), except forward
  // removals, which it waits for (a few seconds at most): a forward left in
  // the adb server outlives the program. start() may be called again.
  awaitable<void> stop();
  bool running() const { return running_; }
  bool last_poll_ok() const { return last_poll_ok_; }

  // --- runner --------------------------------------------------------------
  // Never throws (except when the calling task is cancelled). g++ 12: build
  // `args` with adb_args(...) or a named vector (a braced list of literals
  // inside a co_await call does not compile).
  awaitable<AdbResult> adb_command(std::vector<std::string> args, AdbCommandOptions opts = {});
  // `adb shell <command>` for the phone; the trimmed standard output, empty
  // or partial when the command failed.
  awaitable<std::string> shell(std::string serial, std::string command, double timeout = 30.0,
                               std::optional<double> lock_timeout = {}, std::string priority = "shell");
  // The process-wide lock of a category, created on first use: without a
  // serial the category's farm-wide queue (for commands that name no phone),
  // with one that phone's queue.
  core::AsyncMutex& get_adb_cmd_lock(const std::string& priority = "shell", const std::string& serial = {});
  // The phone's turn and an adb child, in that order (never the other way
  // round, so no two waits can close a circle). Cancellable.
  awaitable<PhoneSlot> phone_slot(std::string serial, std::string priority = LOCK_SHELL);
  // The phone's queue is taken or waited on, or no adb child is free.
  bool phone_busy(const std::string& serial, const std::string& priority = LOCK_SHELL);
  // The farm-wide cap on adb children of phone work (setting
  // `max_concurrent_adb_commands`, read again at every command).
  AdbChildCap& child_cap() { return child_cap_; }
  // The cap a phone's adb children count against: the local server's, or
  // for another PC's phone that PC's own (same limit), so that commands
  // hanging on a PC that stopped answering never take the local farm's room.
  AdbChildCap& child_cap_for(const std::string& phone);
  // "-P" and the port when the phone's server is not on 5037 and a server
  // listens there; otherwise nothing. Awaitable: the check is a TCP probe.
  awaitable<std::vector<std::string>> adb_server_args(std::string serial);
  // The adb executable every command uses (may switch at run time).
  std::string adb_executable() const { return adb_; }

  awaitable<bool> _adb_port_listening(int port);
  std::vector<int> _adb_ports() const;
  // What an adb child's environment adds to the program's own: ADB_VENDOR_KEYS
  // with every key file found, or nothing when there is none. The search
  // walks home two folders deep, milliseconds on the service loop for every
  // command of a large farm, so its result is kept for KEY_SEARCH_REUSE_S
  // (given hooks.collect_keys, that is asked every time): keys that appear
  // later reach a server started after that.
  static constexpr double KEY_SEARCH_REUSE_S = 30.0;
  std::map<std::string, std::string> _adb_env() const;
  // Key files: ~/.android, ANDROID_SDK_HOME, ANDROID_USER_HOME,
  // ADB_VENDOR_KEYS, the adb executable's folder and its neighbours, then
  // adbkey* one and two folders below home, LOCALAPPDATA and APPDATA.
  std::vector<std::string> _collect_adb_keys() const;

  // --- device map ----------------------------------------------------------
  DeviceMap& devices() { return devices_; }
  const DeviceMap& devices() const { return devices_; }
  DeviceState* device(const std::string& serial) { return devices_.find(serial); }
  DeviceState* get_device(const std::string& serial) { return devices_.find(serial); }

  // --- labelling (each saves its whole store and logs a line) --------------
  SaveOutcome set_label(const std::string& serial, const std::string& label);
  SaveOutcome set_label_color(const std::string& serial, const std::string& color);
  // The order store is written a moment after a burst of changes, once
  // (a failed deferred write is logged); the answer is always a success.
  SaveOutcome set_order(const std::string& serial, int order);
  // Positions 1..N in the given sequence, with one write of the store;
  // repeated serials keep their first position.
  SaveOutcome set_orders(const std::vector<std::string>& serials);
  // Writes a pending order change now (the manager's stop does it too).
  SaveOutcome flush_order();
  SaveOutcome set_tags(const std::string& serial, const std::vector<std::string>& tags);
  // The dashboard's selection lives on the records only; false for an
  // unknown serial.
  bool set_selected(const std::string& serial, bool selected);

  // --- played / not-played marks (device_marks.cpp) -----------------------
  // Each changes the set the tracker copies into the records at every
  // listing, updates the record, saves the store and logs a line.
  SaveOutcome set_played(const std::string& serial, bool played = true);
  SaveOutcome reset_played();
  SaveOutcome set_skipped(const std::string& serial, bool skipped = true);
  SaveOutcome reset_skipped();

  // Called with the serial when a phone turns online (the balance reader
  // schedules an automatic read).
  void set_online_hook(std::function<void(const std::string&)> hook) { on_online_ = std::move(hook); }
  // Run as a task of its own for each phone of a PC that stopped answering
  // (the streams end theirs: their sockets would otherwise sit out TCP's
  // retransmission back-off once the PC is back).
  void set_pc_lost_hook(std::function<awaitable<void>(std::string id)> hook) { on_pc_lost_ = std::move(hook); }

  // --- tracking --------------------------------------------------------------
  // One poll of every adb server; true when at least one answered.
  awaitable<bool> _refresh_devices();
  // Leaves the save of a new registry entry to the listing that called it.
  void _upsert_device(const std::string& serial, const std::string& state_word, const ListingDetails& details,
                      int port);

  // --- other PCs' adb servers (remote_tracker.cpp) -------------------------
  // Each PC of the settings' adb_servers is tracked on its own task with its
  // own limits, from its server's pushed listing; the list is read again
  // every second, so added and removed PCs apply without a restart.
  bool is_remote_phone(const std::string& id) const;
  // Where a remote phone's commands and sockets go; absent for a local
  // phone, and for a remote one whose PC is not reachable now.
  std::optional<PhoneServer> phone_server(const std::string& id) const;
  // The adb arguments that address the phone: "-H host -P port -s serial"
  // for a remote phone, else the local server's arguments and "-s" id.
  // Empty for a remote phone whose PC is not reachable.
  awaitable<std::vector<std::string>> adb_target_args(std::string id);
  // The PCs in settings order: name, how reached, reachable, error, adb
  // version, phones online and in all. The local server comes first, named "".
  nlohmann::ordered_json pcs_json() const;
  // "Prova": the server's version and phone count, or the error, within a
  // few seconds (through a short-lived tunnel for an ssh entry).
  awaitable<AdbServerProbe> probe_adb_server(config::AdbServerEntry entry);

  // --- phones over Wi-Fi (wifi_phones.cpp) ----------------------------------
  // "adb connect ADDRESS" on the local server; the address is kept and
  // connected again, with back-off, whenever its phone is not online.
  // The outcome's text is adb's own answer.
  struct WifiOutcome {
    bool ok = false;
    std::string text;
    bool bad_address = false;  // not "IP:PORT": nothing was tried
  };
  awaitable<WifiOutcome> connect_wifi(std::string address);
  // A USB phone to Wi-Fi: its wlan0 address, "adb tcpip 5555", then
  // connect_wifi(address:5555).
  awaitable<WifiOutcome> switch_to_wifi(std::string serial);
  // Drops the address from those kept connected ("wifi_phones.json") and
  // runs "adb disconnect" on it; not ok when it was not kept.
  awaitable<WifiOutcome> forget_wifi(std::string address);
  const std::map<std::string, double>& wifi_targets() const { return wifi_retry_at_; }

  // --- device operations ---------------------------------------------------
  // `screen_on` of the record changes only when the key press succeeded.
  awaitable<PhoneOutcome> screen_on(std::string serial);
  awaitable<PhoneOutcome> screen_off(std::string serial);
  awaitable<PhoneOutcome> reboot(std::string serial);
  // `adb shell <command>` with its real outcome; an unknown serial runs
  // nothing and is "telefono non trovato".
  awaitable<PhoneOutcome> shell_outcome(std::string serial, std::string command, double timeout = 30.0,
                                        std::string priority = LOCK_SHELL);
  // True when at least one phone is online afterwards.
  awaitable<bool> restart_adb_server();
  // The PNG bytes of the screen, or absent.
  awaitable<std::optional<std::string>> take_screenshot_raw(std::string serial);
  // Battery percentage, -1 when it cannot be read.
  awaitable<int> get_battery(std::string serial);
  // Absent when the phone's wakefulness cannot be told.
  awaitable<std::optional<bool>> _is_screen_on(std::string serial);

 private:
  struct ListingPass;

  awaitable<void> poll_loop();
  // The child of one command; nothing when stop() ended it first.
  awaitable<std::optional<LaunchOutcome>> run_stoppable(core::ProcessOptions process, bool killable);
  void stop_commands();
  awaitable<void> pause(double seconds);
  double now() const;
  // label, colour, order and tags from the maps (falling back to the registry
  // entry when given), played and skipped from the sets.
  DeviceState build_record(const DeviceInfo& info, const nlohmann::ordered_json* registry_entry) const;
  void note_gone_phone(const std::string& serial, const std::string& out, const std::string& err);
  // Up to five listings of one server; false when none succeeded.
  awaitable<bool> list_port(int port, ListingPass& pass);
  void apply_details(const std::string& serial, const ListingDetails& details);
  void count_missing(const std::set<std::string>& seen, const std::set<int>& failed_ports,
                     std::vector<std::string>& reconnect);
  awaitable<void> reconnect_missing(const std::vector<std::string>& reconnect);
  awaitable<void> check_sudden_drop(std::size_t seen_count, bool any_port_failed);
  void log_summary(const std::set<std::string>& seen);
  void registry_pass(const std::set<std::string>& seen);
  void reconnect_offline_listed(const std::set<std::string>& seen);
  void reload_keys_for_unauthorized(const std::set<std::string>& seen);
  void save_registry();
  void launch(std::function<awaitable<void>()> body, std::string name);
  awaitable<std::size_t> count_listed_phones();
  awaitable<void> remote_loop();
  void reconcile_pcs();
  awaitable<void> track_pc(std::shared_ptr<RemotePc> pc);
  awaitable<void> follow_listing(std::shared_ptr<RemotePc> pc);
  void apply_remote_listing(RemotePc& pc, const std::string& text);
  void mark_pc_unreachable(RemotePc& pc, const std::string& error);
  void restore_remote_records();
  awaitable<void> stop_pcs();
  void reconnect_wifi(const std::set<std::string>& seen);
  // At start: the addresses of "wifi_phones.json", due at once.
  void restore_wifi_phones();
  void keep_wifi_target(const std::string& target);
  // `adb get-state` until it says "device" or a few seconds pass; the last answer.
  awaitable<std::string> wait_until_online(std::string target);
  void save_wifi_phones();

  config::AppSettings& settings_;
  AdbManagerHooks hooks_;
  std::string adb_;
  DeviceMap devices_;

  nlohmann::ordered_json labels_;        // serial -> label
  nlohmann::ordered_json label_colors_;  // serial -> colour
  nlohmann::ordered_json order_;         // serial -> integer
  std::unique_ptr<config::CoalescedSave> order_save_;
  nlohmann::ordered_json tags_;          // serial -> [tag]
  std::set<std::string> played_;
  std::set<std::string> skipped_;
  nlohmann::ordered_json known_;         // serial -> registry entry
  bool registry_dirty_ = false;          // known_ has entries not saved yet

  bool running_ = false;
  core::Task poll_task_;
  std::optional<core::Executor> executor_;
  bool last_poll_ok_ = true;
  std::map<std::string, double> last_reconnect_;
  int key_reload_attempts_ = 0;
  std::set<std::string> keys_loaded_;
  // The last key search of _adb_env() and when it ran (now()).
  mutable std::optional<std::vector<std::string>> found_keys_;
  mutable double found_keys_at_ = 0.0;
  std::map<std::string, int> missing_counts_;
  std::size_t last_seen_count_ = 0;
  std::vector<core::Task> background_;
  std::vector<core::Task> commands_;  // children of adb_command() in flight that stop() kills
  int removals_in_flight_ = 0;        // forward removals queued or running
  // Forwards this service asked for and has not removed yet (local -> the
  // phone's serial): stop() removes what is left, such as a forward whose
  // creation a cancelled task left running.
  std::map<std::string, std::string> forwards_made_;
  std::function<void(const std::string&)> on_online_;
  AdbChildCap child_cap_;
  // Other PCs' caps by PC name; never removed, as permits may be out.
  std::map<std::string, std::unique_ptr<AdbChildCap>> pc_child_caps_;
  std::function<awaitable<void>(std::string)> on_pc_lost_;
  // Wi-Fi addresses to keep connected: when the next attempt may run, and
  // the pause after it (doubling to a minute while the phone stays away).
  std::map<std::string, double> wifi_retry_at_;
  std::map<std::string, double> wifi_backoff_;
  // The farm PCs by name, and the task that follows the settings' list.
  std::map<std::string, std::shared_ptr<RemotePc>> pcs_;
  core::Task remote_task_;
};

}  // namespace tessaro::devices
