// Running adb commands: the phones' queues and the cap on adb children, the
// choice of the adb server, the key environment, time limits, result triples
// and the detection of phones that adb reports gone.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "config/settings.hpp"
#include "core/json_text.hpp"
#include "core/task.hpp"
#include "core/timing.hpp"
#include "devices/adb_command_line.hpp"
#include "devices/adb_manager.hpp"
#include "logging/log_manager.hpp"

namespace tessaro::devices {

std::map<std::string, int> SERIAL_PORT;

namespace {

using namespace std::chrono_literals;

std::chrono::milliseconds seconds_to_ms(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(std::max(0.0, seconds) * 1000.0));
}

// One lock per category and phone for the whole process (and one per
// category for commands that name no phone): the stream sessions take the
// same ones around their own adb children. Entries live as long as the
// process, so a waiter never outlives its lock.
std::map<std::pair<std::string, std::string>, std::unique_ptr<core::AsyncMutex>>& lock_table() {
  static std::map<std::pair<std::string, std::string>, std::unique_ptr<core::AsyncMutex>> table;
  return table;
}

std::size_t child_limit(const config::AppSettings& settings) {
  return static_cast<std::size_t>(std::max(1, settings.max_concurrent_adb_commands));
}

using core::is_cancellation;

// The texts by which adb says that the phone has gone.
bool reports_gone(const std::string& serial, const std::string& out, const std::string& err) {
  const std::string text = core::to_lower(out + "\n" + err);
  const std::string lowered = core::to_lower(serial);
  return text.find("device '" + lowered + "' not found") != std::string::npos ||
         text.find("device " + lowered + " not found") != std::string::npos ||
         text.find("device offline") != std::string::npos ||
         text.find("no devices/emulators found") != std::string::npos;
}

// The child's result, or why it could not be run; a cancellation of the
// caller passes through.
awaitable<LaunchOutcome> launch_child(AdbExecutor& executor, core::ProcessOptions process) {
  LaunchOutcome outcome;
  try {
    auto op = executor.run(std::move(process));
    outcome.result = co_await std::move(op);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    outcome.failure = e.what();
  }
  co_return outcome;
}

}  // namespace

awaitable<std::optional<LaunchOutcome>> AdbManager::run_stoppable(core::ProcessOptions process, bool killable) {
  // The child runs as a task of its own so that stop() can end it: its
  // cancellation kills the child tree and the caller gets its lock back.
  auto ex = co_await boost::asio::this_coro::executor;
  auto outcome = std::make_shared<std::optional<LaunchOutcome>>();
  auto executor = hooks_.executor;
  auto options = std::make_shared<core::ProcessOptions>(std::move(process));
  core::Task child = core::Task::spawn(
      ex,
      [executor, outcome, options]() -> awaitable<void> {
        auto launched = launch_child(*executor, std::move(*options));
        outcome->emplace(co_await std::move(launched));
      },
      "adb command");
  std::erase_if(commands_, [](const core::Task& t) { return t.done(); });
  if (killable) commands_.push_back(child);
  std::exception_ptr caller_error;
  try {
    co_await child.join();
  } catch (...) {
    caller_error = std::current_exception();
  }
  if (caller_error) {
    // A cancelled caller still waits until the child is killed and reaped.
    child.cancel();
    const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    while (!child.done()) {
      try {
        co_await child.join();
      } catch (const boost::system::system_error&) {
      }
    }
    co_await boost::asio::this_coro::throw_if_cancelled(throws);
    std::rethrow_exception(caller_error);
  }
  co_return std::move(*outcome);
}

void AdbManager::stop_commands() {
  for (auto& command : commands_) command.cancel();
}

awaitable<core::ProcessResult> ProcessAdbExecutor::run(core::ProcessOptions options) {
  co_return co_await core::run_process(std::move(options));
}

core::AsyncMutex& AdbManager::get_adb_cmd_lock(const std::string& priority, const std::string& serial) {
  auto& slot = lock_table()[{priority, serial}];
  if (!slot) slot = std::make_unique<core::AsyncMutex>();
  return *slot;
}

AdbChildCap& AdbManager::child_cap_for(const std::string& phone) {
  AdbChildCap* cap = &child_cap_;
  if (const DeviceState* record = devices_.find(phone); record && !record->host.empty()) {
    auto& pc_cap = pc_child_caps_[record->host];
    if (!pc_cap) pc_cap = std::make_unique<AdbChildCap>(static_cast<std::size_t>(child_limit(settings_)));
    cap = pc_cap.get();
  }
  cap->set_limit(child_limit(settings_));
  return *cap;
}

awaitable<PhoneSlot> AdbManager::phone_slot(std::string serial, std::string priority) {
  PhoneSlot slot;
  slot.turn = co_await get_adb_cmd_lock(priority, serial).lock();
  auto permit = co_await child_cap_for(serial).acquire();
  slot.child = std::move(*permit);
  co_return slot;
}

bool AdbManager::phone_busy(const std::string& serial, const std::string& priority) {
  core::AsyncMutex& lock = get_adb_cmd_lock(priority, serial);
  const AdbChildCap& cap = child_cap_for(serial);
  return lock.locked() || lock.waiting() > 0 || cap.full() || cap.waiting() > 0;
}

awaitable<bool> AdbManager::_adb_port_listening(int port) {
  if (hooks_.port_listening) co_return co_await hooks_.port_listening(port);
  auto ex = co_await boost::asio::this_coro::executor;
  auto socket = std::make_shared<boost::asio::ip::tcp::socket>(ex);
  auto connect = [](std::shared_ptr<boost::asio::ip::tcp::socket> s, int p) -> awaitable<bool> {
    boost::system::error_code ec;
    boost::asio::ip::tcp::endpoint target(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(p));
    co_await s->async_connect(target, boost::asio::redirect_error(core::use_awaitable, ec));
    co_return !ec;
  };
  bool listening = false;
  try {
    listening = (co_await core::with_timeout(connect(socket, port), 300ms)).value_or(false);
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
  }
  boost::system::error_code ignored;
  socket->close(ignored);
  co_return listening;
}

std::vector<int> AdbManager::_adb_ports() const {
  std::vector<int> ports{DEFAULT_ADB_PORT};
  std::string_view rest = settings_.adb_extra_ports;
  while (true) {
    auto comma = rest.find(',');
    std::string entry = core::trim(rest.substr(0, comma));
    bool digits = !entry.empty() && entry.size() <= 9 &&
                  std::all_of(entry.begin(), entry.end(), [](unsigned char c) { return std::isdigit(c); });
    const int port = digits ? std::stoi(entry) : 0;
    // A number beyond the TCP range would wrap round to another port.
    if (port >= 1 && port <= 65535) {
      if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ports;
}

awaitable<std::vector<std::string>> AdbManager::adb_server_args(std::string serial) {
  auto it = SERIAL_PORT.find(serial);
  const int port = it == SERIAL_PORT.end() ? DEFAULT_ADB_PORT : it->second;
  // A port where nothing listens is never passed: "adb -P" would start a
  // second server there that fights the default one for the USB phones.
  std::vector<std::string> args;
  if (port == DEFAULT_ADB_PORT) co_return args;
  // (Awaited on its own line: g++ 12 miscompiles a co_await inside a condition.)
  const bool listening = co_await _adb_port_listening(port);
  if (listening) args = adb_args("-P", std::to_string(port));
  co_return args;
}

void AdbManager::note_gone_phone(const std::string& serial, const std::string& out, const std::string& err) {
  DeviceState* record = devices_.find(serial);
  if (!record || !reports_gone(serial, out, err)) return;
  if (record->status == DeviceStatus::DISCONNECTED || record->status == DeviceStatus::OFFLINE) return;
  record->status = DeviceStatus::DISCONNECTED;
  record->streaming = false;
  logs().warn("Dispositivo segnato offline da ADB", serial);
}

awaitable<AdbResult> AdbManager::adb_command(std::vector<std::string> args, AdbCommandOptions opts) {
  // Another PC's phone: its commands go to that PC's server, queued per
  // phone like every phone's; while the PC is away they fail at once.
  const bool remote = opts.serial && is_remote_phone(*opts.serial);
  if (remote && !phone_server(*opts.serial)) {
    const DeviceState* record = devices_.find(*opts.serial);
    co_return AdbResult{-1, "", fmt::format("PC {} non raggiungibile", record ? record->host : "")};
  }
  // A forward made by another PC's server listens on that PC (on every
  // interface of a server started with -a), where this service cannot reach
  // it through an ssh tunnel, and a removal while the PC is away would leave
  // it there: its sockets are opened over the server's connection instead.
  if (remote && !args.empty() && args[0] == "forward" && !(args.size() >= 2 && args[1] == "--remove"))
    co_return AdbResult{-1, "", "forward non disponibile per i telefoni di un altro PC"};
  // Counted from before the lock wait, so that stop() also waits for the
  // removals queued behind the commands it kills.
  const bool removal = args.size() >= 2 && args[0] == "forward" && args[1] == "--remove";
  struct Counted {
    int* count;
    ~Counted() {
      if (count) --*count;
    }
  } counted{removal ? &removals_in_flight_ : nullptr};
  if (removal) ++removals_in_flight_;
  // "forward [--no-rebind] LOCAL REMOTE" is noted before it runs, so that
  // even a creation cut short is removed at stop().
  std::optional<std::string> created;
  if (args.size() >= 3 && args[0] == "forward" && !removal && args[1] != "--list" && args[1] != "--remove-all") {
    created = args[1] == "--no-rebind" ? args[2] : args[1];
    forwards_made_[*created] = opts.serial.value_or("");
  }
  if (removal) forwards_made_.erase(args[2 < args.size() ? 2 : 1]);
  // Phone work waits for its phone's queue, then for a free adb child, both
  // within `lock_timeout` when given; the adb server's own work waits for
  // neither.
  core::AsyncMutex::Guard guard;
  AdbChildCap::Permit permit;
  if (opts.priority != LOCK_SERVER) {
    std::string phone;
    if (opts.serial) {
      phone = *opts.serial;
    } else if (args.size() >= 2 && args[0] == "-s") {
      phone = args[1];
    }
    core::AsyncMutex& lock = get_adb_cmd_lock(opts.priority, phone);
    const auto started_waiting = std::chrono::steady_clock::now();
    if (opts.lock_timeout) {
      auto got = co_await lock.lock_for(seconds_to_ms(*opts.lock_timeout));
      if (!got) co_return AdbResult{-1, "", "adb lock busy"};
      guard = std::move(*got);
    } else {
      guard = co_await lock.lock();
    }
    AdbChildCap& cap = child_cap_for(phone);
    std::optional<std::chrono::steady_clock::duration> left;
    if (opts.lock_timeout)
      left = seconds_to_ms(*opts.lock_timeout) - (std::chrono::steady_clock::now() - started_waiting);
    // (Named apart from the child below: g++ 12 mixes up same-named
    // variables of a coroutine's scopes.)
    auto free_child = co_await cap.acquire(left);
    if (!free_child) co_return AdbResult{-1, "", "adb lock busy"};
    permit = std::move(*free_child);
  }

  core::ProcessOptions process;
  process.argv.push_back(adb_);
  std::optional<int> port = opts.port;
  if (remote) {
    // (The PC may have gone while this waited for the lock.)
    auto target = co_await adb_target_args(*opts.serial);
    if (target.empty()) co_return AdbResult{-1, "", "PC non raggiungibile"};
    process.argv.insert(process.argv.end(), target.begin(), target.end());
    port = DEFAULT_ADB_PORT;  // no local -P for it
  }
  if (!port && opts.serial) {
    auto it = SERIAL_PORT.find(*opts.serial);
    port = it == SERIAL_PORT.end() ? DEFAULT_ADB_PORT : it->second;
  }
  bool other_server = false;
  if (port && *port != DEFAULT_ADB_PORT) other_server = co_await _adb_port_listening(*port);
  if (other_server) {
    process.argv.push_back("-P");
    process.argv.push_back(std::to_string(*port));
  }
  if (opts.serial && !remote) {
    process.argv.push_back("-s");
    process.argv.push_back(*opts.serial);
  }
  process.argv.insert(process.argv.end(), args.begin(), args.end());
  process.env_add = _adb_env();
  process.timeout = seconds_to_ms(opts.timeout);

  const std::vector<std::string> command_line = process.argv;
  auto child = run_stoppable(std::move(process), !removal);
  std::optional<LaunchOutcome> finished = co_await std::move(child);
  permit.release();
  guard.unlock();
  if (!finished) co_return AdbResult{-1, "", "adb fermato"};
  const LaunchOutcome& launched = *finished;

  const core::ProcessResult& result = launched.result;
  std::string failure = launched.failure;
  // A child that would not start, or whose wait failed (then it was killed),
  // has no exit code worth passing on: both come back as the failure text.
  if (failure.empty() && (result.start_failed || !result.error.empty()))
    failure = result.error.empty() ? "avvio non riuscito" : result.error;
  if (!failure.empty()) {
    logs().error("Errore ADB: " + failure, "", 30.0);
    co_return AdbResult{-1, "", failure};
  }
  if (result.timed_out) {
    logs().warn("Timeout comando ADB: " + loggable_command_line(command_line));
    AdbResult timed_out{-1, "", "timeout"};
    timed_out.timed_out = true;
    co_return timed_out;
  }
  AdbResult out{result.exit_code, core::to_utf8_text(result.out), core::to_utf8_text(result.err)};
  if (created && out.code != 0) forwards_made_.erase(*created);  // the adb server refused it
  if (opts.serial) {
    // Only adb's own failure says so: a shell command may print anything.
    out.phone_gone = out.code != 0 && reports_gone(*opts.serial, out.out, out.err);
    note_gone_phone(*opts.serial, out.out, out.err);
  }
  co_return out;
}

awaitable<PhoneOutcome> AdbManager::shell_outcome(std::string serial, std::string command, double timeout,
                                                 std::string priority) {
  if (!devices_.find(serial)) co_return phone_not_found();
  AdbCommandOptions opts = AdbCommandOptions::for_serial(std::move(serial), timeout);
  opts.priority = std::move(priority);
  auto result = co_await adb_command(adb_args("shell", std::move(command)), std::move(opts));
  co_return outcome_of(result, timeout);
}

awaitable<std::string> AdbManager::shell(std::string serial, std::string command, double timeout,
                                         std::optional<double> lock_timeout, std::string priority) {
  AdbCommandOptions opts;
  opts.serial = std::move(serial);
  opts.timeout = timeout;
  opts.lock_timeout = lock_timeout;
  opts.priority = std::move(priority);
  auto result = co_await adb_command(adb_args("shell", std::move(command)), std::move(opts));
  co_return core::trim(result.out);
}

}  // namespace tessaro::devices
