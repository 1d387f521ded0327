// Farm PCs, end to end through the service and Debian's adb servers in
// network namespaces (one service run):
//   1. broadcast taps to 99 phones of one farm PC, per phone and until the
//      last phone, from the "/ws" message to the bytes at the phone (the
//      farms stamp each control message on the monotonic clock this
//      program shares);
//   2. the same 99 phones spread over three PCs of 33 (the settings'
//      adb_servers changed while the service runs);
//   3. one of the three PCs unplugged (link down): the time until its phones
//      are marked, the other PCs' broadcast latency meanwhile, and after the
//      link is back the time until its phones stream and take taps again;
//   4. a soak: that PC's link flapping (down 4 s, up until its phones
//      stream), with the service's descriptors, children and threads and
//      the forwards on every PC before and after.
// Prints figures; asserts nothing. Needs root (namespaces).
//
//   pcs_bench [--phones N] [--broadcast-taps B] [--flaps F]
//             [--stream-starts S]   (stream sessions starting at once; default the setting's 4)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "farm_pcs.hpp"
#include "farm_service.hpp"
#include "harness.hpp"
#include "ws_client.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using tessaro::testing::FarmPcs;
using tessaro::testing::FarmService;
using tessaro::testing::PcSpec;
using tessaro::testing::WsClient;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Percentiles {
  std::vector<double> values;
  double pick(double q) const {
    if (values.empty()) return 0;
    auto v = values;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  }
  std::string line() const {
    return fmt::format("p50 {:.2f} ms  p99 {:.2f} ms  max {:.2f} ms  (n={})", pick(0.5), pick(0.99),
                       values.empty() ? 0.0 : *std::max_element(values.begin(), values.end()), values.size());
  }
};

struct Phone {
  std::string pc;
  std::string serial;  // on its PC
  std::string id() const { return pc + ":" + serial; }
};

std::vector<Phone> phones_of(const std::string& pc, int count) {
  std::vector<Phone> out;
  for (int i = 0; i < count; ++i) out.push_back({pc, "emulator-" + std::to_string(5554 + 2 * i)});
  return out;
}

std::vector<std::int64_t> touch_downs(FarmPcs& pcs, const Phone& phone) {
  std::vector<std::int64_t> times;
  json logs = pcs.sim_get(phone.pc, "/api/phones/" + phone.serial + "/logs");
  if (!logs.is_object()) return times;
  for (const auto& e : logs["control_log"])
    if (e.value("text", "").rfind("touch down", 0) == 0) times.push_back(e.value("monotonic_ns", std::int64_t{0}));
  return times;
}

std::string tap_command(int x, int y) {
  return json({{"action", "tap"}, {"x", x}, {"y", y}, {"w", 272}, {"h", 600}}).dump();
}

int arg_value(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The touch downs of many phones, one request per PC.
std::map<std::string, std::size_t> touch_down_counts(FarmPcs& pcs, const std::vector<Phone>& phones) {
  std::map<std::string, std::vector<const Phone*>> by_pc;
  for (const auto& p : phones) by_pc[p.pc].push_back(&p);
  std::map<std::string, std::size_t> counts;
  for (const auto& [pc, list] : by_pc) {
    std::vector<std::string> paths;
    for (const Phone* p : list) paths.push_back("/api/phones/" + p->serial + "/logs");
    const auto answers = pcs.sim_get_many(pc, paths);
    for (std::size_t i = 0; i < list.size(); ++i) {
      std::size_t n = 0;
      if (answers[i].is_object() && answers[i].contains("control_log"))
        for (const auto& e : answers[i]["control_log"]) n += e.value("text", "").rfind("touch down", 0) == 0;
      counts[list[i]->id()] = n;
    }
  }
  return counts;
}

// Taps every phone, 200 ms apart, until each one's tap has come in over its
// control socket; the time from the call.
double wait_ready(WsClient& ws, FarmPcs& pcs, const std::vector<Phone>& phones, std::chrono::seconds limit) {
  const auto start = Clock::now();
  std::vector<Phone> waiting = phones;
  const auto before = touch_down_counts(pcs, phones);
  while (!waiting.empty() && Clock::now() - start < limit) {
    ws.send(tap_command(1, 1));
    std::this_thread::sleep_for(200ms);
    const auto now = touch_down_counts(pcs, waiting);
    std::vector<Phone> still;
    for (const auto& p : waiting)
      if (now.at(p.id()) <= before.at(p.id())) still.push_back(p);
    waiting = std::move(still);
  }
  for (const auto& p : waiting) fmt::print("  {}: no tap came in over its control socket\n", p.id());
  return seconds_since(start);
}

// Broadcast taps 200 ms apart; per-phone latency and until the last phone.
void broadcast(const char* title, WsClient& ws, FarmPcs& pcs, const std::vector<Phone>& phones, int taps) {
  std::map<std::string, std::size_t> before;
  for (const auto& p : phones) before[p.id()] = touch_downs(pcs, p).size();
  std::vector<std::int64_t> sent;
  for (int i = 0; i < taps; ++i) {
    sent.push_back(monotonic_ns());
    ws.send(tap_command(136, 300));
    std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(2s);
  Percentiles each, last;
  std::vector<std::int64_t> last_arrival(sent.size(), 0);
  int complete = 0;
  for (const auto& p : phones) {
    auto times = touch_downs(pcs, p);
    times.erase(times.begin(), times.begin() + static_cast<long>(std::min(before[p.id()], times.size())));
    if (times.size() >= sent.size()) ++complete;
    for (std::size_t k = 0; k < std::min(sent.size(), times.size()); ++k) {
      each.values.push_back(static_cast<double>(times[k] - sent[k]) / 1e6);
      last_arrival[k] = std::max(last_arrival[k], times[k]);
    }
  }
  for (std::size_t k = 0; k < sent.size(); ++k)
    if (last_arrival[k]) last.values.push_back(static_cast<double>(last_arrival[k] - sent[k]) / 1e6);
  fmt::print("{}: {} of {} phones got every tap\n  per phone:          {}\n  until the last phone: {}\n", title,
             complete, phones.size(), each.line(), last.line());
}

bool all_streaming(FarmService& farm, const std::vector<Phone>& phones) {
  std::map<std::string, bool> seen;
  for (const auto& r : farm.devices())
    seen[r.value("serial", "")] = r.value("status", "") == "online" && r.value("streaming", false);
  for (const auto& p : phones)
    if (!seen[p.id()]) return false;
  return true;
}

bool all_marked(FarmService& farm, const std::vector<Phone>& phones, const std::string& error) {
  std::map<std::string, std::string> seen;
  for (const auto& r : farm.devices()) seen[r.value("serial", "")] = r.value("error", "");
  for (const auto& p : phones)
    if (seen[p.id()] != error) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int total = std::max(3, arg_value(argc, argv, "--phones", 99));
  const int third = total / 3;
  const int taps = arg_value(argc, argv, "--broadcast-taps", 30);
  const std::vector<std::string> sim_args{"--video-replay"};
  // Each real phone works on its own device: the farm's threads grow with
  // the phones, the same per phone in both set-ups.
  auto threads = [](int phones) { return std::max(1, phones / 8); };

  FarmService farm(1);
  FarmPcs pcs({{"PC-1", 3 * third, false, threads(3 * third), sim_args},
               {"PC-2", third, false, threads(third), sim_args},
               {"PC-3", third, false, threads(third), sim_args},
               {"PC-4", third, false, threads(third), sim_args}});
  if (!farm.error().empty() || !pcs.error().empty()) {
    std::fprintf(stderr, "%s\n%s\n", farm.error().c_str(), pcs.diagnostics().c_str());
    return 1;
  }
  const json servers = pcs.adb_servers();
  farm.set_service_env("TESSARO_ADB_SERVERS", json::array({servers[0]}).dump());
  farm.set_service_env("TESSARO_SSH_CONFIG", pcs.ssh_config());
  if (const int starts = arg_value(argc, argv, "--stream-starts", 0); starts > 0)
    farm.set_service_env("TESSARO_STREAM", json({{"max_concurrent_stream_starts", starts}}).dump());
  if (!farm.start_service()) {
    std::fprintf(stderr, "%s\n", farm.error().c_str());
    return 1;
  }
  WsClient ws(farm.service_port(), "/ws");
  if (!ws.connected()) {
    std::fprintf(stderr, "ws: %s\n", ws.error().c_str());
    return 1;
  }
  ws.send(json({{"action", "broadcast"}, {"enabled", true}}).dump());

  // 1. One PC with every phone.
  const auto one_pc = phones_of("PC-1", 3 * third);
  tessaro::testing::wait_until([&] { return all_streaming(farm, one_pc); }, 300s);
  fmt::print("1 PC x {}: control channels ready after {:.1f} s\n", one_pc.size(),
             wait_ready(ws, pcs, one_pc, 180s));
  broadcast(fmt::format("broadcast, 1 PC x {}", one_pc.size()).c_str(), ws, pcs, one_pc, taps);

  // 2. The same number of phones on three PCs.
  const json three = json::array({servers[1], servers[2], servers[3]});
  auto result = tessaro::testing::http_request(
      "POST", fmt::format("http://127.0.0.1:{}/api/settings", farm.service_port()), {"Content-Type: application/json"},
      json({{"adb_servers", three}}).dump());
  if (result.status != 200) {
    std::fprintf(stderr, "settings: %ld %s\n", result.status, result.body.c_str());
    return 1;
  }
  std::vector<Phone> spread, pc2, pc3, pc4 = phones_of("PC-4", third);
  pc2 = phones_of("PC-2", third);
  pc3 = phones_of("PC-3", third);
  for (const auto* list : {&pc2, &pc3, &pc4}) spread.insert(spread.end(), list->begin(), list->end());
  tessaro::testing::wait_until([&] { return all_streaming(farm, spread); }, 300s);
  fmt::print("3 PCs x {}: control channels ready after {:.1f} s\n", third, wait_ready(ws, pcs, spread, 180s));
  broadcast(fmt::format("broadcast, 3 PCs x {}", third).c_str(), ws, pcs, spread, taps);

  // 3. PC-4 unplugged, then back.
  std::vector<Phone> others = pc2;
  others.insert(others.end(), pc3.begin(), pc3.end());
  const auto down = Clock::now();
  pcs.set_link("PC-4", false);
  tessaro::testing::wait_until([&] { return all_marked(farm, pc4, "PC PC-4 non raggiungibile"); }, 60s);
  fmt::print("PC-4 link down: its {} phones marked \"PC PC-4 non raggiungibile\" after {:.2f} s\n", pc4.size(),
             seconds_since(down));
  broadcast("broadcast while PC-4 is down, PC-2 and PC-3", ws, pcs, others, taps);
  const auto up = Clock::now();
  pcs.set_link("PC-4", true);
  tessaro::testing::wait_until([&] { return all_streaming(farm, pc4); }, 120s);
  fmt::print("PC-4 link up: its phones streaming again after {:.2f} s\n", seconds_since(up));
  wait_ready(ws, pcs, pc4, 60s);
  fmt::print("PC-4 link up: every phone took a tap over its channel after {:.2f} s\n", seconds_since(up));
  broadcast("broadcast after PC-4 is back, PC-2 and PC-3", ws, pcs, others, taps);
  ws.send(json({{"action", "broadcast"}, {"enabled", false}}).dump());

  // 4. The link flapping.
  const int flaps = arg_value(argc, argv, "--flaps", 10);
  const int service = farm.service_pid();
  auto threads_of = [](int pid) {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  };
  auto forwards = [&] {
    int n = 0;
    for (const char* pc : {"PC-1", "PC-2", "PC-3", "PC-4"}) {
      const auto listing = pcs.adb_on(pc, {"forward", "--list"}).output;
      n += static_cast<int>(std::count(listing.begin(), listing.end(), '\n')) - (listing == "\n" ? 1 : 0);
    }
    return n;
  };
  std::this_thread::sleep_for(3s);
  const int fds_before = tessaro::testing::descriptor_count(service);
  const auto children_before = tessaro::testing::child_processes(service).size();
  const int threads_before = threads_of(service);
  Percentiles back;
  int failed = 0;
  for (int i = 0; i < flaps; ++i) {
    pcs.set_link("PC-4", false);
    std::this_thread::sleep_for(4s);
    const auto t = Clock::now();
    pcs.set_link("PC-4", true);
    if (tessaro::testing::wait_until([&] { return all_streaming(farm, pc4); }, 60s))
      back.values.push_back(seconds_since(t) * 1000.0);
    else
      ++failed;
  }
  std::this_thread::sleep_for(5s);
  fmt::print("soak, PC-4's link down 4 s and up {} times: streaming again {} ({} never)\n", flaps, back.line(), failed);
  fmt::print("  service descriptors {} -> {}, children {} -> {}, threads {} -> {}, forwards on the PCs: {}\n",
             fds_before, tessaro::testing::descriptor_count(service), children_before,
             tessaro::testing::child_processes(service).size(), threads_before, threads_of(service), forwards());
  return 0;
}
