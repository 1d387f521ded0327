// Live-video relay benchmark: a simulated farm of N phones in its
// pre-encoded replay mode, each access unit stamped with its send time, is
// watched by M viewers per phone, first through the service's
// "/ws/stream/{serial}", then through a plain TCP relay of the same raw
// bytes in the same run. Prints, for both, CPU seconds per second of video,
// resident memory, frames dropped for viewers that keep up, and the latency
// from the simulator's write to the viewer's read (p50, p99). A third
// column, in the same run: the service again, with a second farm whose phones
// are listed by another adb server (`adb -a -P PORT nodaemon server`, as a
// farm PC runs it) that the service reaches through the settings'
// adb_servers: its video crosses that server's connection (host:transport).
// Asserts nothing.
//
//   relay_bench [--phones N] [--viewers M] [--fps F] [--bit-rate B] [--seconds S]
//   e.g. relay_bench --phones 100 --viewers 2; relay_bench --phones 25 --viewers 10
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "frame_viewers.hpp"
#include "harness.hpp"
#include "plain_relay.hpp"

namespace tessaro::bench {
namespace {

using namespace std::chrono_literals;
using testing::Child;

struct Options {
  int phones = 25;
  int viewers = 2;
  int fps = 15;
  int bit_rate = 500000;
  int max_size = 600;
  int seconds = 10;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (name == "--phones") o.phones = value;
    else if (name == "--viewers") o.viewers = value;
    else if (name == "--fps") o.fps = value;
    else if (name == "--bit-rate") o.bit_rate = value;
    else if (name == "--max-size") o.max_size = value;
    else if (name == "--seconds") o.seconds = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      std::exit(2);
    }
  }
  return o;
}

// utime + stime of a process, in seconds.
double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A line of /proc/<pid>/status in MiB ("VmRSS", "VmHWM").
double status_mib(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  return 0;
}

struct Figures {
  double cpu_per_s = 0;
  double rss_mib = 0;
  double peak_rss_mib = 0;
  long frames = 0;
  long dropped = 0;
  int phones_with_video = 0;
  long fewest_per_phone = 0, most_per_phone = 0;  // distinct frames of one phone in the window
  double p50_ms = 0, p99_ms = 0;
  std::string error;
};

// Watches `pid` while the viewers read for `seconds`, then sums up the
// frames stamped inside the window (a frame in flight at its end is left out).
Figures measure(int pid, const std::vector<ViewerTarget>& targets, int phones, int seconds) {
  Figures f;
  FrameViewers viewers(targets);
  const bool connected =
      testing::wait_until([&] { return viewers.connected() == static_cast<int>(targets.size()); }, 120s);
  if (!connected) {
    f.error = fmt::format("only {} of {} viewers connected", viewers.connected(), targets.size());
    return f;
  }
  // A session counts as streaming once launched, but waits for its turn
  // among the starts: measure only once every viewer gets video.
  const bool flowing = testing::wait_until(
      [&] {
        const auto so_far = viewers.arrivals();
        return std::all_of(so_far.begin(), so_far.end(), [](const auto& a) { return !a.empty(); });
      },
      300s);
  if (!flowing) f.error = "some viewers got no video within 300 s";
  std::this_thread::sleep_for(2s);  // warm-up
  const std::int64_t t0 = steady_ns();
  const double cpu0 = cpu_seconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu1 = cpu_seconds(pid);
  const std::int64_t t1 = steady_ns();
  f.rss_mib = status_mib(pid, "VmRSS");
  f.peak_rss_mib = status_mib(pid, "VmHWM");
  std::this_thread::sleep_for(1s);  // the last frames of the window arrive
  const auto arrivals = viewers.arrivals();
  f.cpu_per_s = (cpu1 - cpu0) / (static_cast<double>(t1 - t0) / 1e9);

  std::vector<std::set<std::int64_t>> seen_by_phone(phones);
  std::vector<long> own(arrivals.size(), 0);
  std::vector<double> latencies;
  for (std::size_t v = 0; v < arrivals.size(); ++v)
    for (const auto& a : arrivals[v]) {
      if (a.sent_ns < t0 || a.sent_ns > t1) continue;
      seen_by_phone[targets[v].phone].insert(a.sent_ns);
      ++own[v];
      latencies.push_back(static_cast<double>(a.received_ns - a.sent_ns) / 1e6);
    }
  // A frame that one viewer of a phone got and another did not was dropped
  // for the other.
  for (std::size_t v = 0; v < arrivals.size(); ++v) {
    f.frames += own[v];
    f.dropped += static_cast<long>(seen_by_phone[targets[v].phone].size()) - own[v];
  }
  for (const auto& seen : seen_by_phone) {
    const long n = static_cast<long>(seen.size());
    if (n > 0) ++f.phones_with_video;
    if (&seen == &seen_by_phone.front() || n < f.fewest_per_phone) f.fewest_per_phone = n;
    f.most_per_phone = std::max(f.most_per_phone, n);
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    f.p50_ms = latencies[latencies.size() / 2];
    f.p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  return f;
}

int served_port(const std::filesystem::path& startup_log) {
  const std::string log = testing::read_file(startup_log);
  const std::string marker = "URL finale: http://127.0.0.1:";
  const auto at = log.rfind(marker);
  return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + marker.size());
}

std::vector<std::string> streaming_serials(int port) {
  auto answer = nlohmann::json::parse(testing::http_get(fmt::format("http://127.0.0.1:{}/api/devices", port)).body,
                                      nullptr, false);
  std::vector<std::string> serials;
  if (!answer.is_object() || !answer["data"].is_array()) return serials;
  for (const auto& r : answer["data"])
    if (r.value("streaming", false)) serials.push_back(r.value("serial", ""));
  return serials;
}

void print_row(const char* name, const std::string& service, const std::string& relay,
               const std::string& remote = "") {
  fmt::print("{:<48}{:>18}{:>18}{:>22}\n", name, service, relay, remote);
}

// A phone id as a path segment: ':' (remote ids "PC-2:serial") encoded.
std::string testing_path_segment(const std::string& id) {
  std::string out;
  for (char c : id) out += c == ':' ? std::string("%3A") : std::string(1, c);
  return out;
}

int run(const Options& o) {
  testing::TempDir home;
  // A private adb server, so that services of other runs on this machine
  // (which use the default one) neither see nor stream this farm.
  const int adb_port = testing::free_port(1);
  const std::map<std::string, std::string> adb_env = {{"HOME", home.path().string()},
                                                       {"ANDROID_ADB_SERVER_PORT", std::to_string(adb_port)}};

  const int run_start = testing::free_port(2 * o.phones + 2);
  const int base = run_start % 2 == 0 ? run_start + 1 : run_start;
  const int api = base + 2 * o.phones - 1;
  Child sim({testing::sim_binary(), "--phones", std::to_string(o.phones), "--base-port", std::to_string(base),
             "--api-port", std::to_string(api), "--adb-port", std::to_string(adb_port), "--state-dir",
             (home.path() / "farm").string(), "--video-replay", "--send-time-sei"},
            {}, home.path() / "sim.log");
  if (!testing::wait_until([&] { return sim.output().find("tessaro-sim ready") != std::string::npos; }, 120s)) {
    std::fprintf(stderr, "the simulator did not start:\n%s\n", sim.output().c_str());
    return 1;
  }

  const std::string stream_env = fmt::format(R"({{"max_fps": {}, "bit_rate": {}, "max_size": {}}})", o.fps,
                                             o.bit_rate, o.max_size);
  int port = 0;
  std::vector<std::string> serials;
  // The service with these settings, once every phone streams.
  auto start_service = [&](const std::string& adb_servers, const std::string& prefix) -> std::unique_ptr<Child> {
    std::error_code ignored;
    std::filesystem::remove(home.path() / ".tessaro" / "tessaro.log", ignored);
    auto child = std::make_unique<Child>(
        std::vector<std::string>{testing::tessaro_binary()},
        std::map<std::string, std::string>{{"HOME", home.path().string()},
                                           {"TESSARO_BROWSER", "none"},
                                           {"TESSARO_PORT", std::to_string(testing::free_port(3))},
                                           {"TESSARO_STREAM", stream_env},
                                           {"TESSARO_ADB_EXTRA_PORTS", ""},
                                           {"TESSARO_ADB_SERVERS", adb_servers},
                                           {"ANDROID_ADB_SERVER_PORT", std::to_string(adb_port)},
                                           {"ADB_LOCAL_TRANSPORT_MAX_PORT", "5553"},
                                           {"DISPLAY", ""},
                                           {"WAYLAND_DISPLAY", ""}},
        home.path() / "service.txt");
    port = 0;
    const bool streaming = testing::wait_until(
        [&] {
          if (!port) port = served_port(home.path() / ".tessaro" / "tessaro.log");
          if (!port) return false;
          serials = streaming_serials(port);
          std::erase_if(serials, [&](const std::string& id) { return id.rfind(prefix, 0) != 0; });
          return static_cast<int>(serials.size()) == o.phones;
        },
        300s);
    if (!streaming) {
      std::fprintf(stderr, "only %zu of %d phones streaming\n%s\n", serials.size(), o.phones,
                   child->output().c_str());
      return nullptr;
    }
    return child;
  };
  auto service = start_service("[]", "");
  if (!service) return 1;

  std::vector<ViewerTarget> ws_targets;
  for (int p = 0; p < o.phones; ++p)
    for (int v = 0; v < o.viewers; ++v) ws_targets.push_back({p, port, "/ws/stream/" + serials[p]});
  const Figures service_figures = measure(service->pid(), ws_targets, o.phones, o.seconds);

  // The relay runs each phone's server exactly as the service last did
  // (the service scales the bit rate to the picture size and frame rate).
  std::map<std::string, std::string> service_commands;
  for (const auto& serial : serials) {
    auto logs = nlohmann::json::parse(
        testing::http_get(fmt::format("http://127.0.0.1:{}/api/phones/{}/logs", api, serial)).body, nullptr, false);
    if (!logs.is_object() || !logs["shell_log"].is_array()) continue;
    for (const auto& entry : logs["shell_log"]) {
      const std::string command = entry.value("command", "");
      if (command.find("app_process") != std::string::npos) service_commands[serial] = command;
    }
  }
  std::string sample_command = service_commands.empty() ? std::string() : service_commands.begin()->second;

  // The service leaves.
  service->signal(SIGTERM);
  if (!service->wait(30s)) service->signal(SIGKILL);
  service.reset();

  std::vector<RelayPhone> relay_phones;
  const int listen_base = testing::free_port(o.phones);
  for (int p = 0; p < o.phones; ++p)
    relay_phones.push_back({serials[p], listen_base + p, service_commands[serials[p]]});
  int ready_pipe[2];
  if (::pipe(ready_pipe) != 0) return 1;
  const pid_t relay = ::fork();
  if (relay == 0) {
    ::close(ready_pipe[0]);
    const auto server_file = std::filesystem::path(testing::tessaro_binary()).parent_path() / "tools" / "scrcpy-server";
    run_plain_relay(relay_phones, {o.max_size, o.fps, o.bit_rate, server_file.string()}, adb_env, home.path().string(), ready_pipe[1]);
  }
  ::close(ready_pipe[1]);
  std::string ready;
  char c = 0;
  while (::read(ready_pipe[0], &c, 1) == 1 && c != '\n') ready.push_back(c);
  ::close(ready_pipe[0]);
  Figures relay_figures;
  if (ready == "ready") {
    std::vector<ViewerTarget> tcp_targets;
    for (int p = 0; p < o.phones; ++p)
      for (int v = 0; v < o.viewers; ++v) tcp_targets.push_back({p, relay_phones[p].listen_port, ""});
    relay_figures = measure(relay, tcp_targets, o.phones, o.seconds);
  } else {
    relay_figures.error = ready;
  }
  ::kill(relay, SIGTERM);
  int status = 0;
  ::waitpid(relay, &status, 0);
  sim.signal(SIGTERM);
  sim.wait(30s);

  // The same farm behind another adb server, reached as a farm PC.
  Figures remote_figures;
  {
    testing::TempDir remote_home;
    const int remote_adb = testing::free_port(1);
    Child remote_server({"adb", "-a", "-P", std::to_string(remote_adb), "nodaemon", "server"},
                        {{"HOME", remote_home.path().string()}, {"ADB_LOCAL_TRANSPORT_MAX_PORT", "5553"}},
                        remote_home.path() / "adb.txt");
    testing::wait_until(
        [&] {
          return testing::run({"adb", "-H", "127.0.0.1", "-P", std::to_string(remote_adb), "version"},
                              {{"HOME", remote_home.path().string()}})
                     .status == 0;
        },
        15s);
    // Ports of its own: the local server still retries the first farm's.
    const int remote_run = testing::free_port(2 * o.phones + 2);
    const int remote_base = remote_run % 2 == 0 ? remote_run + 1 : remote_run;
    Child remote_sim({testing::sim_binary(), "--phones", std::to_string(o.phones), "--base-port",
                      std::to_string(remote_base), "--api-port", std::to_string(remote_base + 2 * o.phones - 1),
                      "--adb-port", std::to_string(remote_adb), "--state-dir",
                      (remote_home.path() / "farm").string(), "--video-replay", "--send-time-sei"},
                     {}, remote_home.path() / "sim.log");
    testing::wait_until([&] { return remote_sim.output().find("tessaro-sim ready") != std::string::npos; }, 120s);
    service = start_service(fmt::format(R"([{{"name": "PC-2", "address": "127.0.0.1:{}"}}])", remote_adb), "PC-2:");
    if (service) {
      std::vector<ViewerTarget> remote_targets;
      for (int p = 0; p < o.phones; ++p)
        for (int v = 0; v < o.viewers; ++v)
          remote_targets.push_back({p, port, "/ws/stream/" + testing_path_segment(serials[p])});
      remote_figures = measure(service->pid(), remote_targets, o.phones, o.seconds);
      service->signal(SIGTERM);
      if (!service->wait(30s)) service->signal(SIGKILL);
      service.reset();
    } else {
      remote_figures.error = "the phones behind the other adb server did not all stream";
    }
    remote_sim.signal(SIGTERM);
    remote_sim.wait(30s);
  }
  testing::run({"adb", "kill-server"}, adb_env);

  fmt::print("relay bench: {} phones x {} viewers, {} fps, {} bit/s, max_size {}, {} s measured\n", o.phones,
             o.viewers, o.fps, o.bit_rate, o.max_size, o.seconds);
  if (!sample_command.empty()) fmt::print("server command: {}\n", sample_command);
  for (const Figures* f : std::initializer_list<const Figures*>{&service_figures, &relay_figures, &remote_figures})
    if (!f->error.empty())
      fmt::print("  ({}: {})\n",
                 f == &service_figures ? "service" : f == &relay_figures ? "plain relay" : "remote adb server",
                 f->error);
  const Figures* all[] = {&service_figures, &relay_figures, &remote_figures};
  auto row = [&](const char* name, auto cell) { print_row(name, cell(*all[0]), cell(*all[1]), cell(*all[2])); };
  const long expected = static_cast<long>(o.fps) * o.seconds * o.phones * o.viewers;
  print_row("", "service /ws/stream", "plain TCP relay", "via remote adb server");
  row("CPU s per s of video (all phones)", [](const Figures& f) { return fmt::format("{:.3f}", f.cpu_per_s); });
  row("RSS MiB (peak)", [](const Figures& f) { return fmt::format("{:.1f} ({:.1f})", f.rss_mib, f.peak_rss_mib); });
  row("frames received (all viewers)", [](const Figures& f) { return std::to_string(f.frames); });
  // What the farm's frame rate promises; less here than above means frames
  // missing for every viewer of a phone (lost before the fan-out).
  row("frames expected (fps x s x viewers)", [&](const Figures&) { return std::to_string(expected); });
  row("phones with video in the window", [](const Figures& f) { return std::to_string(f.phones_with_video); });
  row("frames of one phone (fewest / most)",
      [](const Figures& f) { return fmt::format("{} / {}", f.fewest_per_phone, f.most_per_phone); });
  row("frames dropped (a phone's other viewers got them)", [](const Figures& f) { return std::to_string(f.dropped); });
  row("added latency p50 ms", [](const Figures& f) { return fmt::format("{:.2f}", f.p50_ms); });
  row("added latency p99 ms", [](const Figures& f) { return fmt::format("{:.2f}", f.p99_ms); });
  return 0;
}

}  // namespace
}  // namespace tessaro::bench

int main(int argc, char** argv) { return tessaro::bench::run(tessaro::bench::parse_options(argc, argv)); }
