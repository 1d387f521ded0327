// The balance reads; see account_reader.hpp.
#include "balances/account_reader.hpp"

#include <chrono>
#include <ctime>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "balances/amounts.hpp"
#include "balances/bookmakers.hpp"
#include "balances/devtools_client.hpp"
#include "balances/page_script.hpp"
#include "balances/screen_dump.hpp"
#include "core/json_text.hpp"
#include "core/timing.hpp"
#include "devices/adb_manager.hpp"
#include "devices/adb_server_client.hpp"
#include "devices/remote_pcs.hpp"
#include "logging/log_manager.hpp"

namespace tessaro::balances {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using logging::logs;

namespace {

// Reads a betting balance from a phone by two routes. _saldo_via_cdp picks a free local port and
// forwards it over adb to Chrome's DevTools socket, then exchange runs a script in the open page;
// read_account_info turns to a uiautomator dump when that gives no saldo. Automatic reads enter
// through _schedule_balance_read, use the DevTools route alone and report through on_auto_read
// instead of on_read. Two maps keyed by serial hold the start time and the task of each phone's
// latest automatic read.
awaitable<bool> connects_within(int port, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<asio::ip::tcp::socket>(ex);
  auto connect = [](std::shared_ptr<asio::ip::tcp::socket> s, int p) -> awaitable<bool> {
    asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), static_cast<unsigned short>(p));
    auto [e] = co_await s->async_connect(target, asio::as_tuple(core::use_awaitable));
    co_return !e;
  };
  auto connected = co_await core::with_timeout(connect(socket, port), limit);
  boost::system::error_code ignored;
  socket->close(ignored);
  // A refusal and an expired limit both come back as false, which choose_port takes for a free
  // port.
  co_return connected.value_or(false);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The saldo and bookmaker of a page script's answer; empty when the answer
// has neither.
AccountInfo from_page_value(const nlohmann::json& value) {
  AccountInfo info;
  if (!value.is_object()) return info;
  const std::string saldo = value.contains("saldo") && value["saldo"].is_string() ? value["saldo"].get<std::string>() : "";
  std::string site = value.contains("site") && value["site"].is_string() ? value["site"].get<std::string>() : "";
  if (saldo.empty() && site.empty()) return info;
  if (!saldo.empty()) {
    // The text may hold more than the number: "Saldo € 1.234,56" gives "1.234,56", then "1234.56".
    // Text without decimals leaves saldo absent.
    if (auto amount = first_decimal_amount(saldo)) info.saldo = normalize_amount(*amount);
  }
  for (auto at = site.find("www."); at != std::string::npos; at = site.find("www.")) site.erase(at, 4);
  if (!site.empty()) info.bookmaker = bookmaker_from_package(site);
  return info;
}

}  // namespace

BalanceReader::BalanceReader(devices::AdbManager& adb, ReaderHooks hooks) : adb_(adb), hooks_(std::move(hooks)) {}

BalanceReader::~BalanceReader() { cancel_auto_reads(); }

double BalanceReader::wall_clock() const { return hooks_.wall_clock ? hooks_.wall_clock() : core::wall_clock_seconds(); }

awaitable<std::optional<int>> BalanceReader::choose_port() {
  static thread_local std::mt19937 random{std::random_device{}()};
  // The 20 draws from 601 ports may repeat; if each one hits a busy port the caller gets nullopt
  // and makes no forward.
  for (int attempt = 0; attempt < PORT_DRAWS; ++attempt) {
    const int port = hooks_.draw_port ? hooks_.draw_port()
                                      : std::uniform_int_distribution<int>(PORT_FIRST, PORT_LAST)(random);
    bool busy = false;
    if (hooks_.port_in_use) busy = co_await hooks_.port_in_use(port);
    else busy = co_await connects_within(port, 200ms);
    if (!busy) co_return port;
  }
  co_return std::nullopt;
}

BalanceReader::DevtoolsCalls BalanceReader::calls_through_forward(int port) const {
  DevtoolsCalls calls;
  calls.targets = [this, port]() { return hooks_.get_targets ? hooks_.get_targets(port) : devtools_get_targets(port); };
  calls.request = [this, port](std::string ws_url, std::string request, int id) {
    return hooks_.request ? hooks_.request(port, std::move(ws_url), std::move(request), id)
                          : devtools_request(port, std::move(ws_url), std::move(request), id);
  };
  return calls;
}

awaitable<AccountInfo> BalanceReader::exchange(DevtoolsCalls calls) {
  const std::string body = co_await calls.targets();
  if (body.empty()) co_return AccountInfo{};
  const auto targets = nlohmann::json::parse(body, nullptr, false);
  if (!targets.is_array()) co_return AccountInfo{};
  std::string ws_url;
  bool found = false;
  for (const auto& target : targets) {
    if (!target.is_object()) continue;
    const auto type = target.find("type");
    const auto url = target.find("url");
    if (type == target.end() || url == target.end() || !type->is_string() || !url->is_string()) continue;
    if (*type != "page" || url->get<std::string>().rfind("http", 0) != 0) continue;
    found = true;
    if (auto ws = target.find("webSocketDebuggerUrl"); ws != target.end() && ws->is_string()) ws_url = *ws;
    break;
  }
  if (!found || ws_url.empty()) co_return AccountInfo{};

  nlohmann::ordered_json request = {{"id", 1},
                                    {"method", "Runtime.evaluate"},
                                    {"params", {{"expression", std::string(balance_page_script())}, {"returnByValue", true}}}};
  const std::optional<nlohmann::json> answer = co_await calls.request(ws_url, request.dump(), 1);
  if (!answer) co_return AccountInfo{};
  const nlohmann::json* value = &*answer;
  for (const char* member : {"result", "result", "value"}) {
    if (!value->is_object() || !value->contains(member)) co_return AccountInfo{};
    value = &(*value)[member];
  }
  co_return from_page_value(*value);
}

awaitable<std::optional<int>> BalanceReader::forward_devtools(const std::string& serial) {
  // A free-looking port may still be taken between the check and the
  // forward (another phone's read at the same moment): --no-rebind makes
  // adb refuse a port that a forward already holds instead of silently
  // moving it to this phone, and the read draws another.
  devices::AdbCommandOptions forward = devices::AdbCommandOptions::for_serial(serial, 10.0);
  for (int attempt = 0; attempt < PORT_DRAWS; ++attempt) {
    const std::optional<int> port = co_await choose_port();
    if (!port) co_return std::nullopt;
    auto made = co_await adb_.adb_command(devices::adb_args("forward", "--no-rebind", "tcp:" + std::to_string(*port),
                                                            "localabstract:chrome_devtools_remote"),
                                          forward);
    if (made.code == 0) co_return port;
    const std::string said = made.err.empty() ? made.out : made.err;
    if (said.find("bind") != std::string::npos || said.find("in use") != std::string::npos) continue;
    logs().warn(fmt::format("Saldo via CDP: forward non riuscito ({})", said), serial, 60.0);
    co_return std::nullopt;
  }
  co_return std::nullopt;
}

awaitable<AccountInfo> BalanceReader::saldo_via_phone_server(std::string id) {
  const std::optional<devices::PhoneServer> server = adb_.phone_server(id);
  if (!server) co_return AccountInfo{};  // its PC is not reachable now
  DevtoolsLink link;
  link.host = "localhost";
  link.open = [server = *server]() {
    return devices::open_phone_service(server.endpoint, server.adb_serial, "localabstract:chrome_devtools_remote", 3s);
  };
  DevtoolsCalls calls;
  calls.targets = [link]() { return devtools_get_targets(link); };
  calls.request = [link](std::string ws_url, std::string request, int request_id) {
    return devtools_request(link, std::move(ws_url), std::move(request), request_id);
  };
  AccountInfo info;
  try {
    auto got = co_await core::with_timeout(exchange(std::move(calls)), 10s);
    if (got) info = std::move(*got);
    else logs().warn("Saldo via CDP: DevTools non ha risposto entro 10 s", id, 60.0);
  } catch (const std::exception& e) {
    if (core::is_cancellation(e)) throw;
    info = AccountInfo{};
  }
  if (info.saldo) logs().info(fmt::format("Saldo via CDP/DOM: {} ({})", *info.saldo, info.bookmaker), id);
  co_return info;
}

awaitable<AccountInfo> BalanceReader::_saldo_via_cdp(std::string serial) {
  if (adb_.is_remote_phone(serial)) co_return co_await saldo_via_phone_server(std::move(serial));
  AccountInfo info;
  std::optional<int> port;
  std::string local;
  bool cancelled = false;
  try {
    port = co_await forward_devtools(serial);
    if (!port) co_return info;
    local = "tcp:" + std::to_string(*port);
    // A phone without a browser page answers nothing, which is usual and
    // stays quiet; a DevTools failure says why the reading falls back to
    // the screen dump.
    auto got = co_await core::with_timeout(exchange(calls_through_forward(*port)), 10s);
    if (got) info = std::move(*got);
    else logs().warn("Saldo via CDP: DevTools non ha risposto entro 10 s", serial, 60.0);
  } catch (const std::exception& e) {
    if (core::is_cancellation(e)) cancelled = true;
    else info = AccountInfo{};
  }
  if (!port) {
    // Cancelled before a forward was made: nothing to remove.
    if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    co_return info;
  }
  if (cancelled) {
    // A cancelled task cannot wait any more: the removal runs on its own.
    auto ex = co_await asio::this_coro::executor;
    core::Task::spawn(ex, [adb = &adb_, serial, local]() -> awaitable<void> {
      devices::AdbCommandOptions remove = devices::AdbCommandOptions::for_serial(serial, 5.0);
      co_await adb->adb_command(devices::adb_args("forward", "--remove", local), remove);
    });
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (info.saldo) logs().info(fmt::format("Saldo via CDP/DOM: {} ({})", *info.saldo, info.bookmaker), serial);
  devices::AdbCommandOptions remove = devices::AdbCommandOptions::for_serial(serial, 5.0);
  co_await adb_.adb_command(devices::adb_args("forward", "--remove", local), remove);
  co_return info;
}

awaitable<AccountInfo> BalanceReader::read_account_info(std::string serial, double timeout, std::string priority) {
  AccountInfo info;
  const auto start = std::chrono::steady_clock::now();

  AccountInfo cdp = co_await _saldo_via_cdp(serial);
  // Kept even without a saldo: a bookmaker named by the page takes precedence over one found in
  // the dump.
  if (!cdp.bookmaker.empty()) info.bookmaker = cdp.bookmaker;
  if (cdp.saldo) {
    info.saldo = cdp.saldo;
    info.username = cdp.username;
    logs().info(fmt::format("Saldo {} via CDP in {:.1f}s", *info.saldo, seconds_since(start)), serial);
    if (on_read) co_await on_read(serial, info);
    co_return info;
  }

  std::string dump;
  try {
    // The limit applies to each command, so three commands at 15 s can take 45 s on top of the
    // DevTools attempt.
    devices::AdbCommandOptions opts = devices::AdbCommandOptions::for_serial(serial, timeout);
    opts.priority = priority;
    auto direct = co_await adb_.adb_command(devices::adb_args("shell", "uiautomator dump /dev/stdout"), opts);
    dump = hierarchy_of(direct.out);
    if (dump.empty()) {
      auto saved = co_await adb_.adb_command(devices::adb_args("shell", "uiautomator dump /sdcard/tessaro_ui.xml"), opts);
      // -1: the command did not run to its end (time limit, lock, start).
      if (saved.code == -1) throw std::runtime_error(saved.err);
      auto file = co_await adb_.adb_command(devices::adb_args("shell", "cat /sdcard/tessaro_ui.xml"), opts);
      if (file.code == -1) throw std::runtime_error(file.err);
      dump = file.out;
    }
  } catch (const std::exception& e) {
    if (core::is_cancellation(e)) throw;
    logs().warn(fmt::format("Lettura saldo fallita: {}", e.what()), serial);
    co_return info;
  }
  if (dump.empty()) co_return info;

  DumpReading reading = read_dump(dump);
  if (info.bookmaker.empty() && !reading.bookmaker.empty()) info.bookmaker = reading.bookmaker;
  info.saldo = reading.saldo;
  info.username = reading.username;
  if (info.saldo) {
    logs().info(fmt::format("Saldo {} via uiautomator in {:.1f}s", *info.saldo, seconds_since(start)), serial);
    if (on_read) co_await on_read(serial, info);
  } else {
    logs().warn(fmt::format("Saldo non trovato dopo {:.1f}s (CDP fallito, dump senza importi)", seconds_since(start)),
                serial);
  }
  co_return info;
}

void BalanceReader::_schedule_balance_read(const std::string& serial) {
  if (!executor_ || !adb_.running()) return;
  const devices::DeviceState* record = adb_.get_device(serial);
  if (!record || record->status != devices::DeviceStatus::ONLINE) return;
  const double now = wall_clock();
  if (auto last = last_auto_read_.find(serial);
      last != last_auto_read_.end() && now - last->second < AUTO_READ_SPACING_S)
    return;
  // A read may outlast the spacing; overwriting its entry would lose the handle that
  // cancel_auto_reads needs.
  if (auto running = auto_reads_.find(serial); running != auto_reads_.end() && !running->second.done()) return;
  // Stamped at the start, so a read that fails or finds nothing also uses up the phone's minute:
  // after a start at 100 s the next is possible at 160 s.
  last_auto_read_[serial] = now;
  auto_reads_[serial] = core::Task::spawn(
      *executor_, [this, serial]() { return _auto_read_balance(serial); }, "balance-auto-" + serial);
}

void BalanceReader::cancel_auto_reads() {
  for (auto& [serial, task] : auto_reads_) task.cancel();
}

awaitable<void> BalanceReader::_auto_read_balance(std::string serial) {
  try {
    AccountInfo info = co_await _saldo_via_cdp(serial);
    if (!info.saldo) co_return;
    if (on_auto_read) on_auto_read(serial, info);
    logs().info(fmt::format("Saldo auto: {} ({})", *info.saldo, info.bookmaker.empty() ? "?" : info.bookmaker), serial,
                30.0);
  } catch (const std::exception& e) {
    // Cancellation has to leave the coroutine so that the task does not end as a normal read;
    // other errors stop at the warning.
    if (core::is_cancellation(e)) throw;
    logs().warn(fmt::format("Auto-lettura saldo fallita: {}", e.what()), serial, 60.0);
  }
}

}  // namespace tessaro::balances
