// The phones of other PCs' adb servers: one task per PC follows that
// server's pushed listing ("host:track-devices-l") with its own limits and a
// version probe every two seconds, so that a PC that stops answering is seen
// within a few seconds and slows nobody else. An ssh entry first opens its
// OpenSSH tunnel, restarted with back-off whenever it ends.
#include <algorithm>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "config/settings.hpp"
#include "core/timing.hpp"
#include "devices/adb_manager.hpp"
#include "devices/ssh_tunnel.hpp"
#include "logging/log_manager.hpp"

namespace tessaro::devices {

namespace {

using namespace std::chrono_literals;

constexpr auto SERVER_LIMIT = 3s;      // connection and each request
constexpr auto PROBE_EVERY = 2s;       // the liveness probe beside the listing
constexpr auto TUNNEL_LIMIT = 10s;     // ssh until its forward accepts
constexpr auto RETRY_FIRST = 500ms;    // back-off after a loss, doubling
constexpr auto RETRY_MOST = 3s;        // low enough to be back within 10 s
constexpr auto SETTINGS_EVERY = 1s;    // how often the list of PCs is read

std::string unreachable_text(const std::string& pc) { return fmt::format("PC {} non raggiungibile", pc); }

}  // namespace

std::string remote_phone_id(const std::string& pc, const std::string& adb_serial) { return pc + ":" + adb_serial; }

bool AdbManager::is_remote_phone(const std::string& id) const {
  const DeviceState* record = devices_.find(id);
  return record && !record->host.empty();
}

std::optional<PhoneServer> AdbManager::phone_server(const std::string& id) const {
  const DeviceState* record = devices_.find(id);
  if (!record || record->host.empty()) return std::nullopt;
  auto pc = pcs_.find(record->host);
  if (pc == pcs_.end() || !pc->second->reachable || !pc->second->endpoint) return std::nullopt;
  return PhoneServer{record->host, *pc->second->endpoint, record->adb_serial};
}

awaitable<std::vector<std::string>> AdbManager::adb_target_args(std::string id) {
  std::vector<std::string> args;
  if (is_remote_phone(id)) {
    if (auto server = phone_server(id))
      args = adb_args("-H", server->endpoint.host, "-P", std::to_string(server->endpoint.port), "-s",
                      server->adb_serial);
    co_return args;
  }
  args = co_await adb_server_args(id);
  args.push_back("-s");
  args.push_back(std::move(id));
  co_return args;
}

nlohmann::ordered_json AdbManager::pcs_json() const {
  struct Counts {
    int online = 0;
    int total = 0;
  };
  std::map<std::string, Counts> counts;
  for (const auto& record : devices_) {
    auto& c = counts[record.host];
    ++c.total;
    if (record.status == DeviceStatus::ONLINE) ++c.online;
  }
  auto list = nlohmann::ordered_json::array();
  list.push_back({{"name", ""}, {"reachable", last_poll_ok_}, {"error", ""}, {"online", counts[""].online},
                  {"total", counts[""].total}});
  for (const auto& entry : settings_.adb_servers) {
    auto pc = pcs_.find(entry.name);
    const bool known = pc != pcs_.end();
    nlohmann::ordered_json item = entry.to_json();
    item["reachable"] = known && pc->second->reachable;
    item["error"] = known ? pc->second->error : "";
    item["version"] = known ? pc->second->version : 0;
    item["online"] = counts.count(entry.name) ? counts.at(entry.name).online : 0;
    item["total"] = counts.count(entry.name) ? counts.at(entry.name).total : 0;
    list.push_back(std::move(item));
  }
  return list;
}

awaitable<AdbServerProbe> AdbManager::probe_adb_server(config::AdbServerEntry entry) {
  AdbServerProbe probe;
  std::shared_ptr<SshTunnel> tunnel;
  try {
    AdbServerEndpoint endpoint;
    if (!entry.ssh.empty()) {
      tunnel = co_await SshTunnel::open(entry.ssh, TUNNEL_LIMIT);
      endpoint = {"127.0.0.1", tunnel->local_port()};
    } else {
      const auto split = config::split_host_port(entry.address);
      if (!split) throw AdbServerError("indirizzo non valido");
      endpoint = {split->host, split->port};
    }
    probe.version = co_await query_adb_server_version(endpoint, SERVER_LIMIT);
    const std::string listing = co_await query_adb_devices(endpoint, SERVER_LIMIT);
    probe.phones = static_cast<int>(parse_device_listing(listing).size());
    probe.ok = true;
  } catch (const std::exception& e) {
    if (core::is_cancellation(e)) throw;
    probe.error = e.what();
  }
  if (tunnel) co_await tunnel->close();
  co_return probe;
}

void AdbManager::restore_remote_records() {
  for (auto& record : devices_) {
    auto entry = known_.find(record.serial());
    if (entry == known_.end() || !entry->is_object()) continue;
    auto host = entry->find("host");
    auto serial = entry->find("adb_serial");
    if (host == entry->end() || !host->is_string() || host->get<std::string>().empty()) continue;
    record.host = host->get<std::string>();
    record.adb_serial = serial != entry->end() && serial->is_string() ? serial->get<std::string>() : std::string();
  }
}

awaitable<void> AdbManager::remote_loop() {
  while (running_) {
    reconcile_pcs();
    co_await core::sleep(SETTINGS_EVERY);
  }
}

void AdbManager::reconcile_pcs() {
  const auto& wanted = settings_.adb_servers;
  auto retire = [this](std::shared_ptr<RemotePc> pc) {
    pc->stopping = true;
    pc->task.cancel();
    for (auto& record : devices_) {
      if (record.host != pc->entry.name) continue;
      record.status = DeviceStatus::DISCONNECTED;
      record.streaming = false;
      record.error = "non collegato";
      // Its sessions would stream on over the PC's server, unseen.
      if (on_pc_lost_)
        launch([hook = on_pc_lost_, id = record.serial()]() { return hook(id); }, "pc-removed " + record.serial());
    }
    launch(
        [pc]() -> awaitable<void> {
          co_await pc->task.join();
          if (pc->tunnel) co_await pc->tunnel->close();
        },
        "pc-retire");
  };
  for (auto it = pcs_.begin(); it != pcs_.end();) {
    auto same = std::find_if(wanted.begin(), wanted.end(), [&](const config::AdbServerEntry& e) {
      return e == it->second->entry;
    });
    if (same != wanted.end()) {
      ++it;
      continue;
    }
    logs().info(fmt::format("PC {} tolto dalla farm", it->first));
    retire(it->second);
    it = pcs_.erase(it);
  }
  for (const auto& entry : wanted) {
    if (pcs_.count(entry.name)) continue;
    auto pc = std::make_shared<RemotePc>();
    pc->entry = entry;
    pcs_[entry.name] = pc;
    pc->task = core::Task::spawn(*executor_, [this, pc]() { return track_pc(pc); }, "adb-pc " + entry.name);
  }
}

awaitable<void> AdbManager::track_pc(std::shared_ptr<RemotePc> pc) {
  auto retry = std::chrono::duration_cast<core::duration>(RETRY_FIRST);
  while (running_ && !pc->stopping) {
    std::string error;
    try {
      if (!pc->entry.ssh.empty()) {
        if (!pc->tunnel || !pc->tunnel->running()) {
          pc->endpoint.reset();
          if (pc->tunnel) co_await pc->tunnel->close();
          pc->tunnel.reset();
          pc->tunnel = co_await SshTunnel::open(pc->entry.ssh, TUNNEL_LIMIT);
        }
        pc->endpoint = AdbServerEndpoint{"127.0.0.1", pc->tunnel->local_port()};
      } else {
        const auto split = config::split_host_port(pc->entry.address);
        if (!split) throw AdbServerError("indirizzo non valido");
        pc->endpoint = AdbServerEndpoint{split->host, split->port};
      }
      co_await follow_listing(pc);
      error = "connessione al server adb chiusa";
      retry = RETRY_FIRST;  // it was up: the first try again comes soon
    } catch (const std::exception& e) {
      if (core::is_cancellation(e)) throw;
      error = e.what();
    }
    if (!running_ || pc->stopping) break;
    mark_pc_unreachable(*pc, error);
    co_await core::sleep(retry);
    retry = std::min<core::duration>(retry * 2, RETRY_MOST);
  }
}

awaitable<void> AdbManager::follow_listing(std::shared_ptr<RemotePc> pc) {
  const AdbServerEndpoint endpoint = *pc->endpoint;
  const int version = co_await query_adb_server_version(endpoint, SERVER_LIMIT);
  auto socket = co_await connect_adb_server(endpoint, SERVER_LIMIT);
  co_await send_adb_request(*socket, "host:track-devices-l", SERVER_LIMIT);
  // The server sends its whole list at once, then again at every change.
  auto first = co_await core::with_timeout(read_adb_message(*socket), SERVER_LIMIT);
  if (!first) throw AdbServerError("nessuna risposta del server adb (host:track-devices-l)");
  pc->version = version;
  if (!pc->reachable)
    logs().success(fmt::format("PC {} raggiungibile (server adb versione {})", pc->entry.name, version));
  pc->reachable = true;
  pc->error.clear();
  apply_remote_listing(*pc, *first);

  // A pushed listing is silent while nothing changes, so a PC that vanished
  // shows only through a request that gets no answer.
  auto silent = std::make_shared<bool>(false);
  auto ex = co_await boost::asio::this_coro::executor;
  core::Task watchdog = core::Task::spawn(
      ex,
      [socket, endpoint, silent]() -> awaitable<void> {
        while (true) {
          co_await core::sleep(PROBE_EVERY);
          bool answered = true;
          try {
            co_await query_adb_server_version(endpoint, SERVER_LIMIT);
          } catch (const std::exception& e) {
            if (core::is_cancellation(e)) throw;
            answered = false;
          }
          if (answered) continue;
          *silent = true;
          boost::system::error_code ignored;
          socket->close(ignored);
          co_return;
        }
      },
      "adb-pc probe " + pc->entry.name);
  struct EndWatchdog {
    core::Task& task;
    ~EndWatchdog() { task.cancel(); }
  } end_watchdog{watchdog};
  std::string lost;
  try {
    while (true) {
      const std::string text = co_await read_adb_message(*socket);
      apply_remote_listing(*pc, text);
    }
  } catch (const AdbServerError& e) {
    lost = *silent ? "il server adb non risponde" : e.what();
  }
  boost::system::error_code ignored;
  socket->close(ignored);
  co_await boost::asio::this_coro::throw_if_cancelled();
  throw AdbServerError(lost);
}

void AdbManager::apply_remote_listing(RemotePc& pc, const std::string& text) {
  const std::string& name = pc.entry.name;
  std::set<std::string> listed;
  for (const auto& line : parse_device_listing(text)) {
    const std::string id = remote_phone_id(name, line.serial);
    if (!listed.insert(id).second) continue;
    _upsert_device(id, line.state, line.details, DEFAULT_ADB_PORT);
    DeviceState* record = devices_.find(id);
    if (!record) continue;
    record->host = name;
    record->adb_serial = line.serial;
    auto entry = known_.find(id);
    if (entry != known_.end() && entry->is_object() &&
        (entry->value("host", "") != name || entry->value("adb_serial", "") != line.serial)) {
      (*entry)["host"] = name;
      (*entry)["adb_serial"] = line.serial;
      registry_dirty_ = true;
    }
  }
  for (auto& record : devices_) {
    if (record.host != name || listed.count(record.serial())) continue;
    // The listing is the server's whole list: a phone left out is gone from
    // that PC (its server answers, so this is no network fault).
    if (record.status == DeviceStatus::ONLINE || record.status == DeviceStatus::UNAUTHORIZED) {
      record.status = DeviceStatus::DISCONNECTED;
      record.streaming = false;
      record.error = "non collegato";
      logs().warn("Device scomparso da adb devices", record.serial());
    } else if (record.error != "non collegato") {
      record.status = DeviceStatus::OFFLINE;
      record.error = "non rilevato";
    }
  }
  if (registry_dirty_) save_registry();
}

void AdbManager::mark_pc_unreachable(RemotePc& pc, const std::string& error) {
  const std::string text = unreachable_text(pc.entry.name);
  const bool lost_now = pc.reachable;
  if (pc.reachable || pc.error.empty()) logs().warn(fmt::format("{}: {}", text, error));
  pc.reachable = false;
  pc.error = error;
  for (auto& record : devices_) {
    if (record.host != pc.entry.name) continue;
    if (record.status != DeviceStatus::OFFLINE) record.status = DeviceStatus::DISCONNECTED;
    record.streaming = false;
    record.error = text;
    if (lost_now && on_pc_lost_)
      launch([hook = on_pc_lost_, id = record.serial()]() { return hook(id); }, "pc-lost " + record.serial());
  }
}

awaitable<void> AdbManager::stop_pcs() {
  remote_task_.cancel();
  co_await remote_task_.join();
  remote_task_ = {};
  const auto pcs = std::exchange(pcs_, {});
  for (const auto& [name, pc] : pcs) {
    pc->stopping = true;
    pc->task.cancel();
  }
  for (const auto& [name, pc] : pcs) {
    co_await pc->task.join();
    if (pc->tunnel) co_await pc->tunnel->close();
  }
}

}  // namespace tessaro::devices
