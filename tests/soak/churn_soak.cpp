// Churn soak: a hundred simulated phones behind the real adb, the service
// with its auto-stream supervisor, two dashboards' worth of video viewers and
// a control connection, while the farm's fault API unplugs and replugs
// phones, reboots them, kills their scrcpy servers, stalls their video, drops
// their control sockets, makes them offline or unauthorized, and the adb
// server is killed and started again, at random with a fixed seed.
// Every minute and at the end it prints the service's RSS, descriptors,
// children and threads, the forwards in the adb server and the phones
// streaming; at the end it checks its invariants and exits 1 when one broke.
//   churn_soak [--minutes N] [--phones N] [--seed N]
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "farm_service.hpp"
#include "ws_client.hpp"
#include "ws_viewer.hpp"

using namespace tessaro::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct Options {
  double minutes = 10;
  int phones = 100;
  unsigned seed = 1;
  std::string service_log;  // where the service's whole log goes at the end, for reading a run's timeline
};

struct Sample {
  double minute = 0;
  long rss_kb = 0;
  int fds = 0;
  int children = 0;
  int threads = 0;
  int forwards = 0;
  int streaming = 0;
  int expected = 0;  // phones without a fault, back for 10 s or more
  int expected_streaming = 0;
  int video_ok = 0;  // of those, a new viewer got video within 5 s
  int taps_ok = 0;
  int taps_by_adb = 0;  // of those, through the adb fallback
};

// Set by SIGINT/SIGTERM: the soak ends early, cleans up and reports.
volatile std::sig_atomic_t stop_requested = 0;

long status_value(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

int count_fds(int pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

int count_children(int pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    char state = 0;
    int ppid = 0;
    if (close == std::string::npos || std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid) != 2) continue;
    if (ppid == pid && state != 'Z') ++n;
  }
  return n;
}

int service_pid(const std::string& binary) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmd(entry.path() / "cmdline");
    std::string argv0;
    std::getline(cmd, argv0, '\0');
    if (argv0 == binary) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      int ppid = 0;
      char state = 0;
      if (close != std::string::npos && std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid) == 2 &&
          ppid == getpid())
        return std::stoi(name);
    }
  }
  return 0;
}

// The service's stream forwards (scrcpy's abstract socket) in the adb server.
int scrcpy_forwards(FarmService& f) {
  const auto listed = f.adb({"forward", "--list"});
  int n = 0;
  for (std::size_t at = 0; (at = listed.output.find("localabstract:scrcpy", at)) != std::string::npos; ++at) ++n;
  return n;
}

std::string fmt_problem(double minute, const std::string& serial, const std::string& what) {
  char at[32];
  std::snprintf(at, sizeof at, "%.1f", minute);
  return std::string("min ") + at + " " + serial + ": " + what;
}

// What the soak does to one phone and how it ends.
struct Fault {
  std::string start;
  std::string end;  // "" = the phone recovers by itself (reboot, killed server, dropped control)
  double hold_s = 0;
};

const std::vector<Fault> FAULTS{
    {"unplug", "plug", 4},      {"reboot", "", 0},          {"kill_scrcpy", "", 0},
    {"stall_video", "clear_faults", 8}, {"drop_control", "", 0}, {"offline", "online", 4},
    {"unauthorize", "authorize", 4},
};

struct PhoneState {
  std::optional<Clock::time_point> fault_ends;  // a fault is on until then
  std::string end_action;
  Clock::time_point back_since = Clock::now();  // when its last fault ended
  bool returned = false;                        // waiting to see it stream again
  bool after_adb_restart = false;               // its return is the adb server's
  std::vector<std::unique_ptr<WsViewer>> viewers;
  Clock::time_point viewers_renewed{};  // a viewer whose stream ended is replaced at most once a second
};

class Soak {
 public:
  Soak(Options o) : options_(o), random_(o.seed), farm_(o.phones, {"--video-replay", "--reboot-delay", "3"}) {}

  int run();

 private:
  double minutes_since_start() const { return std::chrono::duration<double>(Clock::now() - started_).count() / 60.0; }
  bool all_streaming(int want, std::chrono::seconds limit);
  // The phones (indices) whose new viewer got no frame within `limit`; the
  // records' "streaming" turns true as a session starts, before its video,
  // and stays true while a lost server is started again, when the viewer
  // hears only pings.
  std::vector<int> without_video(const std::vector<int>& phones, std::chrono::milliseconds limit);
  void refresh_records();
  void keep_viewers();
  void inject_fault();
  void end_due_faults(bool all);
  // Asks the farm to end a phone's fault; a refusal is a problem of the run.
  void end_fault(int i, const std::string& action);
  Sample sample();
  void print(const Sample& s);
  void print_phone_trail(int i);
  int check();

  Options options_;
  std::mt19937 random_;
  FarmService farm_;
  int pid_ = 0;
  Clock::time_point started_;
  std::vector<PhoneState> phones_;
  std::map<std::string, json> records_;
  std::unique_ptr<WsClient> control_;
  std::vector<Sample> samples_;
  // Fault end to frames again: one phone's fault, and every phone at once
  // after an adb server restart.
  std::vector<double> return_times_s_, adb_return_times_s_;
  std::vector<std::string> problems_;
  int faults_made_ = 0;
  int trails_printed_ = 0;
  int adb_restarts_ = 0;
};

void Soak::refresh_records() {
  records_.clear();
  for (const auto& r : farm_.devices()) records_[r.value("serial", "")] = r;
}

bool Soak::all_streaming(int want, std::chrono::seconds limit) {
  return wait_until(
      [&] {
        refresh_records();
        int n = 0;
        for (const auto& [serial, r] : records_) n += r.value("streaming", false) ? 1 : 0;
        return n >= want;
      },
      limit);
}

std::vector<int> Soak::without_video(const std::vector<int>& phones, std::chrono::milliseconds limit) {
  std::vector<std::unique_ptr<WsViewer>> probes;
  for (int i : phones) probes.push_back(std::make_unique<WsViewer>(farm_.service_port(), "/ws/stream/" + farm_.serial(i)));
  std::vector<int> missing;
  const auto deadline = Clock::now() + limit;
  for (std::size_t k = 0; k < phones.size(); ++k) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!probes[k]->wait_for_frames(1, std::max(left, 1ms))) missing.push_back(phones[k]);
  }
  for (auto& probe : probes) probe->stop();
  return missing;
}

void Soak::keep_viewers() {
  // A viewer whose stream ended (the phone went) connects again, as a
  // dashboard tile does.
  const auto now = Clock::now();
  for (int i = 0; i < options_.phones; ++i) {
    if (now - phones_[i].viewers_renewed < 1s) continue;
    phones_[i].viewers_renewed = now;
    auto& viewers = phones_[i].viewers;
    for (auto& v : viewers)
      if (v && v->wait_ended(0ms)) v.reset();
    while (viewers.size() < 2) viewers.push_back(nullptr);
    for (auto& v : viewers)
      if (!v) v = std::make_unique<WsViewer>(farm_.service_port(), "/ws/stream/" + farm_.serial(i));
  }
}

void Soak::inject_fault() {
  std::uniform_int_distribution<int> pick_phone(0, options_.phones - 1);
  std::uniform_int_distribution<int> pick_fault(0, static_cast<int>(FAULTS.size()) - 1);
  const int i = pick_phone(random_);
  PhoneState& p = phones_[i];
  if (p.fault_ends) return;
  const Fault& fault = FAULTS[pick_fault(random_)];
  // A fault may not take (no server to kill between two): the phone is
  // simply judged as back when its hold ends.
  farm_.sim_post("/api/phones/" + farm_.serial(i) + "/" + fault.start);
  ++faults_made_;
  p.end_action = fault.end;
  p.fault_ends = Clock::now() + std::chrono::milliseconds(static_cast<long>(fault.hold_s * 1000));
}

void Soak::end_fault(int i, const std::string& action) {
  // A refused end (a replug whose port is taken) would leave the phone away
  // for good: that is the farm's fault, and it says so.
  const json answer = farm_.sim_post("/api/phones/" + farm_.serial(i) + "/" + action);
  if (answer.is_object() && answer.contains("error"))
    problems_.push_back(fmt_problem(minutes_since_start(), farm_.serial(i),
                                    "il simulatore ha rifiutato " + action + ": " + answer["error"].dump()));
}

void Soak::end_due_faults(bool all) {
  const auto now = Clock::now();
  for (int i = 0; i < options_.phones; ++i) {
    PhoneState& p = phones_[i];
    if (!p.fault_ends || (!all && *p.fault_ends > now)) continue;
    if (!p.end_action.empty()) end_fault(i, p.end_action);
    p.fault_ends.reset();
    p.back_since = now;
    p.returned = true;
    p.after_adb_restart = false;
  }
}

Sample Soak::sample() {
  Sample s;
  s.minute = minutes_since_start();
  s.rss_kb = status_value(pid_, "VmRSS");
  s.threads = static_cast<int>(status_value(pid_, "Threads"));
  s.fds = count_fds(pid_);
  s.children = count_children(pid_);
  s.forwards = scrcpy_forwards(farm_);
  refresh_records();
  const auto now = Clock::now();
  std::vector<int> eligible;
  for (int i = 0; i < options_.phones; ++i) {
    const auto& r = records_[farm_.serial(i)];
    const bool streaming = r.value("streaming", false);
    s.streaming += streaming ? 1 : 0;
    const PhoneState& p = phones_[i];
    if (p.fault_ends || now - p.back_since < 10s) continue;
    ++s.expected;
    if (streaming) {
      ++s.expected_streaming;
      eligible.push_back(i);
    } else {
      problems_.push_back(fmt_problem(s.minute, farm_.serial(i), "non in streaming dopo 10 s: " + r.dump()));
      print_phone_trail(i);
    }
  }
  // Every phone back for 10 s delivers video to a new viewer...
  const auto no_video = without_video(eligible, 5s);
  s.video_ok = static_cast<int>(eligible.size() - no_video.size());
  for (int i : no_video) {
    problems_.push_back(fmt_problem(s.minute, farm_.serial(i), "nessun video in 5 s"));
    print_phone_trail(i);
  }
  // ...and takes a tap on its control channel.
  for (int i : eligible) farm_.sim_post("/api/phones/" + farm_.serial(i) + "/clear_logs");
  for (int i : eligible) {
    control_->send(json({{"action", "focus"}, {"serial", farm_.serial(i)}}).dump());
    control_->send(json({{"action", "tap"}, {"x", 10}, {"y", 20}, {"w", 100}, {"h", 200}}).dump());
  }
  // A tap arrives as the control channel's touch messages or, while the
  // channel is being replaced, through the adb fallback ("input tap").
  auto tapped = [&](int i) {
    const json logs = farm_.sim_get("/api/phones/" + farm_.serial(i) + "/logs");
    if (!logs.is_object()) return false;
    for (const auto& entry : logs["control_log"])
      if (entry.value("text", "").rfind("touch ", 0) == 0) return true;
    for (const auto& entry : logs["shell_log"])
      if (entry.value("command", "").find("input tap") != std::string::npos) {
        ++s.taps_by_adb;
        return true;
      }
    return false;
  };
  std::set<int> waiting(eligible.begin(), eligible.end());
  wait_until(
      [&] {
        for (auto it = waiting.begin(); it != waiting.end();) it = tapped(*it) ? waiting.erase(it) : std::next(it);
        return waiting.empty();
      },
      10s);
  s.taps_ok = static_cast<int>(eligible.size() - waiting.size());
  for (int i : waiting) {
    problems_.push_back(fmt_problem(s.minute, farm_.serial(i), "il tocco non è arrivato"));
    print_phone_trail(i);
  }
  control_->send(json({{"action", "focus"}, {"serial", ""}}).dump());
  return s;
}

void Soak::print_phone_trail(int i) {
  // What a failed check needs to be read from a CI log alone: the service's
  // last lines about the phone and what the phone itself saw. A few phones
  // tell it; more would only slow the samples down.
  constexpr int MAX_TRAILS = 4;
  if (trails_printed_ >= MAX_TRAILS) return;
  ++trails_printed_;
  const std::string serial = farm_.serial(i);
  const std::string log = farm_.log_text();
  std::vector<std::string> lines;
  for (std::size_t from = 0; from < log.size();) {
    std::size_t to = log.find('\n', from);
    if (to == std::string::npos) to = log.size();
    const std::string line = log.substr(from, to - from);
    if (line.find(serial) != std::string::npos) lines.push_back(line);
    from = to + 1;
  }
  std::printf("--- %s: the service's last lines about it ---\n", serial.c_str());
  for (std::size_t k = lines.size() > 15 ? lines.size() - 15 : 0; k < lines.size(); ++k)
    std::printf("  %s\n", lines[k].c_str());
  std::printf("--- %s: the phone's state and logs ---\n  %s\n", serial.c_str(),
              farm_.sim_get("/api/phones/" + serial).dump().substr(0, 6000).c_str());
  const std::string listing = farm_.adb({"devices"}).output;
  const auto at = listing.find(serial);
  std::printf("--- %s: adb lists it as: %s ---\n", serial.c_str(),
              at == std::string::npos ? "(absent)" : listing.substr(at, listing.find('\n', at) - at).c_str());
}

void Soak::print(const Sample& s) {
  std::printf("%6.1f %9.1f %6d %8d %7d %8d %9d/%-3d %5d/%-3d %5d/%-3d %8d\n", s.minute, s.rss_kb / 1024.0, s.fds,
              s.children, s.threads, s.forwards, s.expected_streaming, s.expected, s.video_ok, s.expected_streaming,
              s.taps_ok, s.expected_streaming, s.taps_by_adb);
  std::fflush(stdout);
}

int Soak::run() {
  if (!farm_.error().empty()) {
    std::fprintf(stderr, "farm: %s\n", farm_.error().c_str());
    return 2;
  }
  fs::create_directories(farm_.config_dir());
  // A farm of a hundred phones lets more of them start at once than the
  // default four: all of them come back together after an adb restart.
  std::ofstream(farm_.config_dir() / "config.json") << R"({"stream": {"max_concurrent_stream_starts": 32}})";
  if (!farm_.start_service()) {
    std::fprintf(stderr, "service did not start\n%s\n", farm_.diagnostics().c_str());
    return 2;
  }
  pid_ = service_pid(tessaro_binary());
  phones_.resize(options_.phones);
  if (!all_streaming(options_.phones, 240s)) {
    std::fprintf(stderr, "not every phone streams at the start\n%s\n", farm_.diagnostics().c_str());
    return 2;
  }
  {
    std::vector<int> all(options_.phones);
    for (int i = 0; i < options_.phones; ++i) all[i] = i;
    const bool video = wait_until([&] { return without_video(all, 5s).empty(); }, 240s);
    if (!video) {
      std::fprintf(stderr, "not every phone delivers video at the start\n%s\n", farm_.diagnostics().c_str());
      return 2;
    }
  }
  control_ = std::make_unique<WsClient>(farm_.service_port(), "/ws");
  keep_viewers();
  started_ = Clock::now();
  // Every phone counts as back from the start on: the first row is the
  // baseline, and a phone is judged once it has had 10 s like any return
  // (a loaded machine may take longer than that to start a hundred streams,
  // and their control channels come up after them).
  for (auto& p : phones_) p.back_since = started_;
  std::printf("churn soak: %d phones, %.1f min, seed %u, service pid %d\n", options_.phones, options_.minutes,
              options_.seed, pid_);
  std::printf("%6s %9s %6s %8s %7s %8s %13s %9s %9s %8s\n", "min", "RSS MB", "fds", "children", "threads", "forwards",
              "streaming", "video", "taps", "by adb");
  samples_.push_back(sample());
  print(samples_.back());

  std::exponential_distribution<double> next_fault_s(1.0 / 1.5);  // about 40 faults a minute
  auto next_fault = Clock::now();
  auto next_minute = started_ + 60s;
  const auto run_for = std::chrono::milliseconds(static_cast<long>(options_.minutes * 60000));
  const auto end = started_ + run_for;
  // The first adb server restart early enough that a short run has one too.
  auto next_adb_kill = started_ + std::min<std::chrono::milliseconds>(150s, run_for * 2 / 5);
  while (Clock::now() < end && !stop_requested) {
    if (pid_ == 0 || ::kill(pid_, 0) != 0) {
      problems_.push_back("il servizio è terminato durante il soak");
      break;
    }
    end_due_faults(false);
    // Returning phones: time until a dashboard's viewer gets frames again.
    keep_viewers();
    refresh_records();
    const auto now = Clock::now();
    for (int i = 0; i < options_.phones; ++i) {
      PhoneState& p = phones_[i];
      if (!p.returned || p.fault_ends) continue;
      if (!records_[farm_.serial(i)].value("streaming", false)) continue;
      const bool frames_since = std::any_of(p.viewers.begin(), p.viewers.end(), [&](const auto& v) {
        const auto at = v ? v->last_frame_at() : std::nullopt;
        return at && *at > p.back_since;
      });
      if (frames_since) {
        (p.after_adb_restart ? adb_return_times_s_ : return_times_s_)
            .push_back(std::chrono::duration<double>(now - p.back_since).count());
        p.returned = false;
      }
    }
    if (Clock::now() >= next_fault) {
      inject_fault();
      next_fault = Clock::now() + std::chrono::milliseconds(static_cast<long>(next_fault_s(random_) * 1000));
    }
    if (Clock::now() >= next_adb_kill) {
      // Another program restarts the adb server under the service.
      farm_.adb({"kill-server"});
      farm_.adb({"start-server"});
      ++adb_restarts_;
      const auto at = Clock::now();
      for (auto& p : phones_)
        if (!p.fault_ends) {
          p.back_since = at;
          p.returned = true;
          p.after_adb_restart = true;
        }
      next_adb_kill = at + 150s;
    }
    if (Clock::now() >= next_minute) {
      keep_viewers();
      samples_.push_back(sample());
      print(samples_.back());
      next_minute += 60s;
    }
    std::this_thread::sleep_for(250ms);
  }
  // Every fault ends; every phone must be back and streaming.
  end_due_faults(true);
  for (int i = 0; i < options_.phones; ++i) farm_.sim_post("/api/phones/" + farm_.serial(i) + "/clear_faults");
  all_streaming(options_.phones, 60s);
  std::this_thread::sleep_for(11s);
  keep_viewers();
  samples_.push_back(sample());
  print(samples_.back());
  for (auto& p : phones_) p.viewers.clear();
  control_.reset();
  const auto status = farm_.stop_service();
  if (!status || *status != 0) problems_.push_back("l'arresto del servizio non è andato a buon fine");
  const int left = scrcpy_forwards(farm_);
  if (left != 0) problems_.push_back(std::to_string(left) + " forward rimasti dopo l'arresto");
  if (!options_.service_log.empty()) std::ofstream(options_.service_log) << farm_.log_text();
  return check();
}

int Soak::check() {
  // Warm-up: the first minute; the growth checks compare the end with it.
  const Sample& warm = samples_.size() > 2 ? samples_[1] : samples_.front();
  const Sample& last = samples_.back();
  // RSS slope after warm-up, least squares, MB per minute.
  double slope = 0;
  {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = samples_.size() > 2 ? 1 : 0; i < samples_.size(); ++i) {
      const double x = samples_[i].minute, y = samples_[i].rss_kb / 1024.0;
      n += 1, sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    if (n >= 2 && n * sxx - sx * sx > 0) slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  }
  auto figures = [](std::vector<double> times) {
    std::sort(times.begin(), times.end());
    char text[96];
    if (times.empty()) return std::string("none");
    std::snprintf(text, sizeof text, "%zu, p50 %.1f s, p95 %.1f s, worst %.1f s", times.size(), times[times.size() / 2],
                  times[times.size() * 95 / 100], times.back());
    return std::string(text);
  };
  std::printf("faults: %d, adb server restarts: %d\n", faults_made_, adb_restarts_);
  std::printf("frames again after a phone's fault: %s\n", figures(return_times_s_).c_str());
  std::printf("frames again after an adb server restart (every phone at once): %s\n",
              figures(adb_return_times_s_).c_str());
  std::printf("RSS slope after warm-up: %.2f MB/min\n", slope);
  // Descriptors, children and forwards must not grow: the end (every phone
  // back) stays within what the run already reached after warm-up, with a
  // little slack for what is in flight at a sample, and a session holds at
  // most one child and one forward.
  Sample peak = warm;
  for (std::size_t i = samples_.size() > 2 ? 1 : 0; i + 1 < samples_.size(); ++i) {
    peak.fds = std::max(peak.fds, samples_[i].fds);
    peak.children = std::max(peak.children, samples_[i].children);
    peak.forwards = std::max(peak.forwards, samples_[i].forwards);
  }
  // A short run's warm-up sample may hold far fewer sessions than the end
  // (every phone back): descriptors grow only when they pass both what the
  // run reached and what its sessions may hold (video, control and viewer
  // sockets, the server's pipes).
  constexpr int FDS_PER_SESSION = 6, FDS_OF_THE_SERVICE = 150;
  const int session_budget = FDS_OF_THE_SERVICE + FDS_PER_SESSION * options_.phones;
  if (last.fds > peak.fds + std::max(20, peak.fds / 10) && last.fds > session_budget)
    problems_.push_back("descrittori in crescita: " + std::to_string(peak.fds) + " -> " + std::to_string(last.fds));
  if (last.children > options_.phones + 10)
    problems_.push_back("processi figli in crescita: " + std::to_string(last.children));
  if (last.forwards > options_.phones + 5) problems_.push_back("forward in crescita: " + std::to_string(last.forwards));
  if (slope * std::max(1.0, options_.minutes) > std::max(32.0, 0.15 * warm.rss_kb / 1024.0))
    problems_.push_back("RSS non piatta dopo il riscaldamento");
  if (last.expected_streaming != options_.phones || last.video_ok != options_.phones)
    problems_.push_back("alla fine non tutti i telefoni sono in streaming con video");
  for (const auto& p : problems_) std::printf("PROBLEMA: %s\n", p.c_str());
  std::printf(problems_.empty() ? "churn soak: tutti gli invarianti rispettati\n" : "churn soak: invarianti violati\n");
  return problems_.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--minutes") o.minutes = std::atof(argv[i + 1]);
    else if (flag == "--phones") o.phones = std::atoi(argv[i + 1]);
    else if (flag == "--seed") o.seed = static_cast<unsigned>(std::atol(argv[i + 1]));
    else if (flag == "--service-log") o.service_log = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: churn_soak [--minutes N] [--phones N] [--seed N] [--service-log FILE]\n");
      return 2;
    }
  }
  std::signal(SIGINT, [](int) { stop_requested = 1; });
  std::signal(SIGTERM, [](int) { stop_requested = 1; });
  Soak soak(o);
  return soak.run();
}
