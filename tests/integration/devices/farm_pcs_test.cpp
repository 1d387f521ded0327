// Three farm PCs and the local farm as one farm: PC-2 and PC-3 offer their
// adb servers on the network (`adb -a`), PC-4 only over SSH. Every PC's
// farm starts at emulator-5554, so the ids must tell them apart. Each fault
// (link down, adb server killed, sshd killed, packet loss) hits one PC and
// leaves the others streaming; afterwards nothing is left over and the
// labels of remote phones survive a restart.
#include "farm_pcs.hpp"
#include "farm_service.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

namespace tessaro::testing {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> phones_of(const std::string& pc, int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) ids.push_back(pc + ":emulator-" + std::to_string(5554 + 2 * i));
  return ids;
}

bool streaming(const ordered_json& r) {
  return r.is_object() && r.value("status", "") == "online" && r.value("streaming", false);
}

bool all_streaming(FarmService& f, const std::vector<std::string>& ids) {
  const auto records = f.devices();
  for (const auto& id : ids) {
    bool found = false;
    for (const auto& r : records)
      if (r.value("serial", "") == id) found = streaming(r);
    if (!found) return false;
  }
  return true;
}

bool all_marked(FarmService& f, const std::vector<std::string>& ids, const std::string& error) {
  for (const auto& id : ids) {
    const auto r = f.record(id);
    if (!r.is_object() || r.value("error", "") != error || r.value("streaming", true)) return false;
  }
  return true;
}

std::string path_id(const std::string& id) {
  std::string out;
  for (char c : id) out += c == ':' ? std::string("%3A") : std::string(1, c);
  return out;
}

// Every phone's session has had its first picture.
bool all_have_video(FarmService& f, const std::vector<std::string>& ids) {
  const std::string log = f.log_text();
  for (const auto& id : ids)
    if (!FarmService::has_line_for(log, id, "Stream H264 attivo")) return false;
  return true;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Rig {
  FarmService farm{1};
  FarmPcs pcs{{{"PC-2", 3}, {"PC-3", 3}, {"PC-4", 2, true}}};
  std::vector<std::string> pc2 = phones_of("PC-2", 3), pc3 = phones_of("PC-3", 3), pc4 = phones_of("PC-4", 2);

  std::vector<std::string> all() const {
    std::vector<std::string> ids{farm.serial(0)};
    for (const auto* list : {&pc2, &pc3, &pc4}) ids.insert(ids.end(), list->begin(), list->end());
    return ids;
  }
  std::vector<std::string> all_but(const std::vector<std::string>& left_out) const {
    std::vector<std::string> ids;
    for (const auto& id : all())
      if (std::find(left_out.begin(), left_out.end(), id) == left_out.end()) ids.push_back(id);
    return ids;
  }
  std::string why() { return farm.devices().dump(1) + "\n" + farm.get("/api/pcs").body + "\n" + farm.diagnostics() + pcs.diagnostics(); }
};

TEST(FarmPcs, ThreePcsAndTheLocalFarmAreOneFarmThroughEveryFaultOfOnePc) {
  Rig rig;
  ASSERT_EQ(rig.farm.error(), "");
  ASSERT_EQ(rig.pcs.error(), "") << rig.pcs.diagnostics();
  rig.farm.set_service_env("TESSARO_ADB_SERVERS", rig.pcs.adb_servers().dump());
  rig.farm.set_service_env("TESSARO_SSH_CONFIG", rig.pcs.ssh_config());
  ASSERT_TRUE(rig.farm.start_service()) << rig.farm.error();
  FarmService& f = rig.farm;

  ASSERT_TRUE(wait_until([&] { return all_streaming(f, rig.all()); }, 60s)) << rig.why();
  // One record per phone and PC, each carrying its PC's name.
  std::set<std::string> ids;
  for (const auto& r : f.devices()) {
    ids.insert(r.value("serial", ""));
    const std::string id = r.value("serial", "");
    const auto colon = id.find(':');
    EXPECT_EQ(r.value("host", "?"), id.rfind("PC-", 0) == 0 ? id.substr(0, colon) : "") << id;
  }
  for (const auto& id : rig.all()) EXPECT_TRUE(ids.count(id)) << id;
  const auto pcs = ordered_json::parse(f.get("/api/pcs").body)["pcs"];
  ASSERT_EQ(pcs.size(), 4u) << pcs.dump();
  EXPECT_EQ(pcs[3]["name"], "PC-4");
  EXPECT_EQ(pcs[3]["reachable"], true);
  EXPECT_EQ(pcs[3]["online"], 2);
  EXPECT_EQ(pcs[1]["version"], 41);

  // Commands reach the phone through its own PC: the screenshot of the
  // SSH-only PC's phone, and a label on a phone of PC-2.
  auto shot = f.get("/api/devices/" + path_id(rig.pc4[1]) + "/screenshot");
  EXPECT_EQ(shot.status, 200);
  EXPECT_EQ(shot.body.substr(1, 3), "PNG");
  EXPECT_EQ(f.post("/api/devices/" + path_id(rig.pc2[0]) + "/label?label=Banco%202").status, 200);
  // A bulk shell command reaches every phone of every PC, each through its own.
  auto bulk = f.post("/api/bulk/shell?command=echo%20pronto");
  ASSERT_EQ(bulk.status, 200) << bulk.body;
  const auto answer = ordered_json::parse(bulk.body, nullptr, false);
  for (const auto& id : rig.all()) {
    ASSERT_TRUE(answer["outputs"].contains(id)) << id << " " << bulk.body;
    EXPECT_EQ(answer["results"][id], "ok") << id << " " << bulk.body;
    EXPECT_NE(answer["outputs"][id].dump().find("pronto"), std::string::npos) << id << " " << bulk.body;
  }
  const int service = f.service_pid();
  ASSERT_TRUE(wait_until([&] { return all_have_video(f, rig.all()); }, 30s)) << rig.why();
  std::this_thread::sleep_for(1s);
  const int descriptors_before = descriptor_count(service);
  const std::string sockets_before = run({"ss", "-tanp"}).output;

  // Link down: PC-2's phones are marked within 10 s, everyone else streams
  // on and answers commands meanwhile.
  auto t = Clock::now();
  rig.pcs.set_link("PC-2", false);
  ASSERT_TRUE(wait_until([&] { return all_marked(f, rig.pc2, "PC PC-2 non raggiungibile"); }, 10s)) << rig.why();
  std::printf("PC-2 link down: its phones marked after %.2f s\n", seconds_since(t));
  EXPECT_TRUE(all_streaming(f, rig.all_but(rig.pc2))) << rig.why();
  t = Clock::now();
  EXPECT_EQ(f.get("/api/devices/" + path_id(rig.pc3[0]) + "/screenshot").status, 200);
  EXPECT_LT(seconds_since(t), 5.0) << "a screenshot of another PC's phone waited for the lost PC";
  EXPECT_EQ(f.record(rig.pc2[0]).value("label", ""), "Banco 2");
  t = Clock::now();
  rig.pcs.set_link("PC-2", true);
  ASSERT_TRUE(wait_until([&] { return all_streaming(f, rig.pc2); }, 10s)) << rig.why();
  std::printf("PC-2 link up: streaming again after %.2f s\n", seconds_since(t));

  // The adb server of PC-3 killed and started again: its phones come back
  // once the farm has announced them to the new server.
  rig.pcs.kill_adb("PC-3");
  ASSERT_TRUE(wait_until([&] { return all_marked(f, rig.pc3, "PC PC-3 non raggiungibile"); }, 10s)) << rig.why();
  EXPECT_TRUE(all_streaming(f, rig.all_but(rig.pc3))) << rig.why();
  ASSERT_TRUE(rig.pcs.start_adb("PC-3")) << rig.pcs.diagnostics();
  ASSERT_TRUE(wait_until([&] { return all_streaming(f, rig.pc3); }, 30s)) << rig.why();

  // sshd killed with its sessions: the tunnel ends, the service tries again
  // with back-off until sshd is back.
  rig.pcs.kill_sshd("PC-4");
  ASSERT_TRUE(wait_until([&] { return all_marked(f, rig.pc4, "PC PC-4 non raggiungibile"); }, 10s)) << rig.why();
  EXPECT_TRUE(all_streaming(f, rig.all_but(rig.pc4))) << rig.why();
  ASSERT_TRUE(rig.pcs.start_sshd("PC-4")) << rig.pcs.diagnostics();
  t = Clock::now();
  ASSERT_TRUE(wait_until([&] { return all_streaming(f, rig.pc4); }, 15s)) << rig.why();
  std::printf("PC-4 sshd back: streaming again after %.2f s\n", seconds_since(t));

  // The tunnel itself killed: a new one, and the phones back, within 10 s.
  int tunnel = 0;
  for (const auto& [pid, name] : child_processes(service))
    if (name == "ssh") tunnel = pid;
  ASSERT_NE(tunnel, 0);
  ::kill(tunnel, SIGKILL);
  t = Clock::now();
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& [pid, name] : child_processes(service))
          if (name == "ssh" && pid != tunnel) return all_streaming(f, rig.pc4);
        return false;
      },
      10s))
      << rig.why();
  std::printf("PC-4 tunnel killed: a new one and streaming again after %.2f s\n", seconds_since(t));

  // Heavy packet loss on PC-2, then none: the farm is whole again.
  ASSERT_TRUE(rig.pcs.set_loss("PC-2", 40)) << rig.pcs.diagnostics();
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(all_streaming(f, rig.all_but(rig.pc2))) << rig.why();
  rig.pcs.set_loss("PC-2", 0);
  ASSERT_TRUE(wait_until([&] { return all_streaming(f, rig.all()); }, 20s)) << rig.why();

  // Nothing left over: one ssh child (PC-4's tunnel), the descriptors of
  // the start, and no forward on any PC's server.
  int ssh_children = 0;
  for (const auto& [pid, name] : child_processes(service)) ssh_children += name == "ssh";
  EXPECT_EQ(ssh_children, 1);
  // (Sessions that restarted may still be connecting: they settle.)
  EXPECT_TRUE(wait_until([&] { return descriptor_count(service) <= descriptors_before + 4; }, 20s))
      << "before " << descriptors_before << ", now " << descriptor_count(service) << "\n"
      << sockets_before << "\nnow:\n" << run({"ss", "-tanp"}).output;
  for (const char* pc : {"PC-2", "PC-3", "PC-4"})
    EXPECT_EQ(rig.pcs.adb_on(pc, {"forward", "--list"}).output.find_first_not_of(" \n"), std::string::npos) << pc;

  // A restart keeps the remote phones' labels and ids, and reaps the tunnel.
  ASSERT_EQ(f.stop_service(), 0);
  EXPECT_TRUE(child_processes(service).empty());
  ASSERT_TRUE(f.start_service()) << f.error();
  ASSERT_TRUE(wait_until([&] { return all_streaming(f, rig.all()); }, 60s)) << rig.why();
  EXPECT_EQ(f.record(rig.pc2[0]).value("label", ""), "Banco 2");
}

// A phone of another PC reads its balance from its own page (the third
// phone's "Saldo € 42,15", the first one's page says 87,40) through
// DevTools, over its PC's adb server's connection: no forward is made on
// that server (it would listen on the PC's network), and the read leaves no
// socket behind in the service.
TEST(FarmPcs, AnotherPcsPhoneReadsItsBalanceThroughDevToolsOverItsOwnServer) {
  FarmService f{1};
  FarmPcs pcs{{{"PC-2", 3, false, 1, {"--fixtures", BALANCE_FIXTURES}}}};
  ASSERT_EQ(f.error(), "");
  ASSERT_EQ(pcs.error(), "") << pcs.diagnostics();
  const std::string id = "PC-2:emulator-5558";
  for (const char* serial : {"emulator-5554", "emulator-5558"}) {
    const auto on = pcs.sim_post("PC-2", std::string("/api/phones/") + serial + "/devtools", {{"on", true}});
    ASSERT_EQ(on.value("ok", false), true) << on << pcs.diagnostics();
  }
  f.set_service_env("TESSARO_ADB_SERVERS", pcs.adb_servers().dump());
  ASSERT_TRUE(f.start_service()) << f.error();
  const auto why = [&] { return f.devices().dump(1) + "\n" + f.log_text() + pcs.diagnostics(); };
  ASSERT_TRUE(wait_until([&] { return all_streaming(f, phones_of("PC-2", 3)); }, 60s)) << why();
  std::this_thread::sleep_for(1s);
  const int descriptors_before = descriptor_count(f.service_pid());

  // Chromium may still be loading the page: read until it is there.
  nlohmann::json result;
  const bool read = wait_until(
      [&] {
        const auto answer = http_request("POST", "http://127.0.0.1:" + std::to_string(f.service_port()) + "/api/balances/read",
                                         {"Content-Type: application/json"}, nlohmann::json{{"serials", {id}}}.dump());
        const auto body = nlohmann::json::parse(answer.body, nullptr, false);
        if (!body.is_object() || !body.contains("results") || body["results"].empty()) return false;
        result = body["results"][0];
        return result.value("saldo", nlohmann::json()).is_string();
      },
      60s);
  ASSERT_TRUE(read) << result << why();
  EXPECT_EQ(result["serial"], id);
  EXPECT_EQ(result["saldo"], "42.15") << result;
  EXPECT_EQ(result["bookmaker"], "Eurobet") << result;
  const std::string log = f.log_text();
  EXPECT_TRUE(FarmService::has_line_for(log, id, "Saldo 42.15 via CDP")) << log;
  EXPECT_FALSE(FarmService::has_line_for(log, id, "via uiautomator")) << log;

  EXPECT_EQ(pcs.adb_on("PC-2", {"forward", "--list"}).output.find_first_not_of(" \n"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return descriptor_count(f.service_pid()) <= descriptors_before; }, 10s))
      << "before " << descriptors_before << ", now " << descriptor_count(f.service_pid());
}

}  // namespace
}  // namespace tessaro::testing

namespace tessaro::testing {
namespace {

// Phones that only "adb connect" reaches (the farm does not announce them and
// the server's own scan stays below their ports): added by address, shown
// under that address, and connected again after adb lets them go.
TEST(WifiPhones, APhoneReachedOnlyThroughAdbConnectIsAddedAndConnectedAgainAfterItDrops) {
  FarmService f(2, {"--no-announce"});
  ASSERT_EQ(f.error(), "");
  ASSERT_TRUE(f.start_service()) << f.error();
  const std::string port = std::to_string(std::stoi(f.serial(0).substr(std::string("emulator-").size())) + 1);
  const std::string address = "127.0.0.1:" + port;
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(f.record(address).is_null()) << f.devices().dump(1);

  auto added = f.post("/api/devices/wifi?address=" + address);
  ASSERT_EQ(added.status, 200) << added.body;
  ASSERT_TRUE(wait_until([&] { return streaming(f.record(address)); }, 30s)) << f.devices().dump(1) << f.diagnostics();
  EXPECT_TRUE(f.record(f.serial(1)).is_null()) << "only the phone asked for";

  // adb lets it go; the service connects it again by itself.
  ASSERT_EQ(f.adb({"disconnect", address}).status, 0);
  ASSERT_TRUE(wait_until([&] { return f.record(address).value("status", "") != "online"; }, 10s));
  ASSERT_TRUE(wait_until([&] { return streaming(f.record(address)); }, 20s)) << f.devices().dump(1) << f.diagnostics();

  // Nothing listens there: adb's refusal is the answer.
  auto refused = f.post("/api/devices/wifi?address=127.0.0.1:9");
  EXPECT_EQ(refused.status, 502) << refused.body;
  // Not an address at all: the operator's input is wrong, nothing was tried.
  for (const char* bad : {"127.0.0.1:99999", ":5555"}) {
    EXPECT_EQ(f.post(std::string("/api/devices/wifi?address=") + bad).status, 422) << bad;
  }
}

bool online(FarmService& f, const std::string& id) {
  const auto r = f.record(id);
  return r.is_object() && r.value("status", "") == "online";
}

bool listed_by_adb(FarmService& f, const std::string& serial) {
  return f.adb({"devices"}).output.find(serial + "\tdevice") != std::string::npos;
}

std::string read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "Passa a Wi-Fi" on a phone the farm offers like a USB one: adbd restarts
// in TCP mode, the service connects to the phone's wlan0 address, and that
// address is kept in "wifi_phones.json", connected again after a restart
// until it is forgotten. A phone without Wi-Fi answers why.
TEST(WifiPhones, PassaAWifiConnectsAUsbPhoneAtItsWifiAddressKeptAcrossRestarts) {
  FarmService f(2);
  ASSERT_EQ(f.error(), "");
  ASSERT_TRUE(f.start_service()) << f.error();
  ASSERT_TRUE(wait_until([&] { return online(f, f.serial(0)) && online(f, f.serial(1)); }, 30s))
      << f.devices().dump(1);
  // The farm gives each phone a loopback Wi-Fi address named after its adb port.
  const int adb_port = std::stoi(f.serial(0).substr(std::string("emulator-").size())) + 1;
  const std::string address = "127.1." + std::to_string(adb_port >> 8) + "." + std::to_string(adb_port & 0xff) + ":5555";

  ASSERT_EQ(f.adb({"-s", f.serial(1), "shell", "svc wifi disable"}).status, 0);
  auto no_wifi = f.post("/api/devices/" + f.serial(1) + "/wifi");
  EXPECT_EQ(no_wifi.status, 502) << no_wifi.body;
  EXPECT_NE(no_wifi.body.find("indirizzo Wi-Fi del telefono non trovato"), std::string::npos) << no_wifi.body;

  auto switched = f.post("/api/devices/" + f.serial(0) + "/wifi");
  ASSERT_EQ(switched.status, 200) << switched.body << f.diagnostics();
  const auto answer = nlohmann::json::parse(switched.body);
  EXPECT_TRUE(answer.value("ok", false));
  EXPECT_NE(answer.value("message", "").find("connected to " + address), std::string::npos) << switched.body;
  EXPECT_TRUE(listed_by_adb(f, address)) << f.adb({"devices"}).output;
  ASSERT_TRUE(wait_until([&] { return online(f, address); }, 20s))
      << f.devices().dump(1) << f.diagnostics();
  // Its USB link comes back after adbd's restart, as on a phone with its cable in.
  EXPECT_TRUE(wait_until([&] { return online(f, f.serial(0)); }, 20s));
  EXPECT_EQ(read_file_text(f.config_dir() / "wifi_phones.json"), "[\n  \"" + address + "\"\n]");

  // Let adb forget it too: only the service's own store brings it back.
  ASSERT_EQ(f.stop_service(), 0);
  ASSERT_EQ(f.adb({"disconnect", address}).status, 0);
  ASSERT_FALSE(listed_by_adb(f, address));
  ASSERT_TRUE(f.start_service()) << f.error();
  ASSERT_TRUE(wait_until([&] { return online(f, address); }, 30s))
      << f.devices().dump(1) << f.diagnostics();

  // Forgotten: disconnected, out of the store, and not connected again.
  const std::string url = "http://127.0.0.1:" + std::to_string(f.service_port()) + "/api/devices/wifi?address=" + address;
  auto forgotten = http_request("DELETE", url);
  EXPECT_EQ(forgotten.status, 200) << forgotten.body;
  EXPECT_EQ(read_file_text(f.config_dir() / "wifi_phones.json"), "[]");
  std::this_thread::sleep_for(5s);  // past the first retry
  EXPECT_FALSE(listed_by_adb(f, address)) << f.adb({"devices"}).output;
  EXPECT_EQ(http_request("DELETE", url).status, 404);
}

}  // namespace
}  // namespace tessaro::testing
