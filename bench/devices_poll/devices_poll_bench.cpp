// What one poll of the adb server and one "devices" push cost with a large
// simulated farm (200 phones by default): wall and CPU time per poll, and the
// time from a finished listing to the push text. Uses the real adb server on
// 5037 (killed before and after). Prints figures; asserts nothing.
//
//   devices_poll_bench [--phones N] [--polls K]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/settings.hpp"
#include "core/process.hpp"
#include "devices/adb_manager.hpp"
#include "web/app.hpp"
#include "web/routes_devices.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tessaro::core::awaitable;

namespace {

// Two readings are subtracted to get the cost of an interval; the totals themselves run from the
// start of the process.
struct CpuTimes {
  double self = 0;      // this process: the service's loop
  double children = 0;  // the adb clients it started (reaped)
};

double seconds_of(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

CpuTimes cpu_now() {
  // RUSAGE_CHILDREN counts a child only once it has been waited for. The farm is also a child of
  // this process, but main reaps it after the figures are printed, so its CPU time stays out of
  // the adb figures.
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return {seconds_of(self.ru_utime) + seconds_of(self.ru_stime),
          seconds_of(children.ru_utime) + seconds_of(children.ru_stime)};
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Blocks the calling thread for up to 60 s, so main uses it only before the io_context runs and
// after it has finished.
tessaro::core::ProcessResult adb(std::vector<std::string> args) {
  tessaro::core::ProcessOptions options;
  options.argv = {"adb"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.timeout = 60s;
  return tessaro::core::run_process_blocking(options);
}

int count_online(const std::string& listing) {
  int online = 0;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line))
    if (line.find("\tdevice") != std::string::npos) ++online;
  return online;
}

// A run of 2n+1 free ports on loopback, starting odd (the phones' adb ports).
int free_port_run(int n) {
  // The step 2n+2 is even, so base stays odd, and it is one more than the run's length, so tries
  // don't overlap. For n=200 a run is 401 ports: 20001 to 20401, then 20403 to 20803.
  for (int base = 20001; base + 2 * n < 60000; base += 2 * n + 2) {
    bool free = true;
    for (int p = base; p <= base + 2 * n && free; ++p) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(p));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // A bind that succeeds shows that the port can be had; the socket is closed at once so that
      // the farm can bind it itself. The first port that fails ends this run.
      free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
    }
    if (free) return base;
  }
  return 0;
}

// Forks and executes the simulator, with its output in sim.log under dir. Returns the child's pid,
// or -1 if the fork failed; main has to end and reap the child.
pid_t start_farm(int phones, int base_port, const fs::path& dir) {
  const std::string log = (dir / "sim.log").string();
  std::vector<std::string> args = {SIM_BINARY,   "--phones",    std::to_string(phones), "--base-port",
                                   std::to_string(base_port), "--adb-port", "5037", "--state-dir",
                                   (dir / "farm").string()};
  pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen(log.c_str(), "w", stdout);
    std::freopen(log.c_str(), "a", stderr);
    // execv wants a null-terminated array of char pointers. They point into args, which stays
    // untouched until the new program replaces this one.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Reached only when execv failed. _Exit keeps the child from going on with the parent's code
    // or running its exit handlers.
    std::_Exit(127);
  }
  return pid;
}

struct Stats {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  // Nearest rank on a sorted copy, so values keep their sampling order. With 10 values, q=0.5
  // gives 0.5*9+0.5=5, the sixth smallest, and q=1 gives 9.5, cut to index 9. No values give 0.
  double pick(double q) const {
    if (values.empty()) return 0;
    auto v = values;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * (v.size() - 1) + 0.5)];
  }
  std::string line(const char* unit) const {
    return fmt::format("median {:8.2f} {}   min {:8.2f}   max {:8.2f}", pick(0.5), unit, pick(0.0), pick(1.0));
  }
};

struct Figures {
  double first_poll_wall_ms = 0;
  CpuTimes first_poll_cpu;
  // One sample per steady poll in each; to_push_ms spans the same time as wall_ms and push_ms
  // together.
  Stats wall_ms, self_cpu_ms, adb_cpu_ms, push_ms, to_push_ms;
  std::size_t push_bytes = 0;
  std::size_t records = 0;
  int online = 0;
};

// Waits on the loop's own timer, so the manager's tasks go on running meanwhile; a blocking sleep
// would stop the very poll being measured.
awaitable<void> pause_ms(int ms) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, std::chrono::milliseconds(ms));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Runs as a coroutine on main's io_context. It holds app and out by reference, so both must live
// until io.run() has returned.
awaitable<void> measure(tessaro::web::App& app, int phones, int polls, Figures& out) {
  auto& adb_manager = *app.adb;

  // The first poll meets every phone for the first time: records are built
  // and the registry is written once per new phone.
  const CpuTimes cpu0 = cpu_now();
  const auto t0 = Clock::now();
  co_await adb_manager.start();
  // After 120 s the wait gives up and the run goes on with the records there are; the printed
  // record count shows the shortfall. Checking every 2 ms sets how finely the first poll is timed.
  const auto limit = Clock::now() + 120s;
  while (adb_manager.devices().size() < static_cast<std::size_t>(phones) && Clock::now() < limit) co_await pause_ms(2);
  out.first_poll_wall_ms = ms_since(t0);
  const CpuTimes cpu1 = cpu_now();
  out.first_poll_cpu = {cpu1.self - cpu0.self, cpu1.children - cpu0.children};
  // Let the poll task finish its first round and go to sleep.
  co_await pause_ms(1000);

  for (int i = 0; i < polls; ++i) {
    const CpuTimes before = cpu_now();
    const auto start = Clock::now();
    // Calls the refresh directly instead of waiting for the poll task, so the readings before and
    // after enclose exactly one poll.
    co_await adb_manager._refresh_devices();
    const auto listed = Clock::now();
    const CpuTimes after = cpu_now();
    // The push: the same object /ws sends every second, as text.
    const std::string text = tessaro::web::devices_message(app).dump();
    const auto pushed = Clock::now();
    out.wall_ms.add(std::chrono::duration<double, std::milli>(listed - start).count());
    // cpu_now() gives seconds: a difference of 0.012 is stored as 12 ms.
    out.self_cpu_ms.add((after.self - before.self) * 1000);
    out.adb_cpu_ms.add((after.children - before.children) * 1000);
    out.push_ms.add(std::chrono::duration<double, std::milli>(pushed - listed).count());
    out.to_push_ms.add(std::chrono::duration<double, std::milli>(pushed - start).count());
    // Overwritten on each round, so the size printed is that of the last push.
    out.push_bytes = text.size();
  }
  out.records = adb_manager.devices().size();
  for (const auto& r : adb_manager.devices())
    if (r.status == tessaro::devices::DeviceStatus::ONLINE) ++out.online;
  // io.run() returns only when no work is left, and the poll task would otherwise sleep for up to
  // an hour.
  co_await adb_manager.stop();
}

}  // namespace

int main(int argc, char** argv) {
  int phones = 200, polls = 10;
  // Options are read as name and value pairs; an unknown name is skipped with its value, and a
  // last word without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--phones") == 0) phones = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--polls") == 0) polls = std::atoi(argv[i + 1]);
  }
  // atoi turns text that is no number into 0, which the clamp raises to 1.
  phones = std::clamp(phones, 1, 1000);
  polls = std::clamp(polls, 1, 1000);

  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char dir_template[] = "/tmp/tessaro-poll-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(dir_template);
  ::setenv("HOME", dir.c_str(), 1);
  // The server's own emulator scan stays off other programs' emulators.
  ::setenv("ADB_LOCAL_TRANSPORT_MAX_PORT", "5553", 1);

  // A server that is already running would keep its old environment; the one started below
  // inherits the variables just set.
  adb({"kill-server"});
  const int base_port = free_port_run(phones);
  const pid_t farm = start_farm(phones, base_port, dir);
  adb({"start-server"});
  const auto ready_by = Clock::now() + 180s;
  int online = 0;
  // Ends as soon as every phone is online, or after 180 s with fewer; the count printed next tells
  // which.
  while (Clock::now() < ready_by && (online = count_online(adb({"devices"}).out)) < phones)
    std::this_thread::sleep_for(500ms);
  fmt::print("devices_poll: {} simulated phones, {} of them listed online by adb\n", phones, online);

  tessaro::config::AppSettings settings;
  settings.adb_path = "adb";
  settings.adb_extra_ports = "";
  // The poll task polls once at start, then sleeps while the bench polls.
  settings.poll_interval_s = 3600;
  // Set by create_app or by the completion handler below; if it is still empty after the run, the
  // figures are printed.
  std::string error;
  auto app = tessaro::web::create_app(settings, &error);
  Figures figures;
  if (app) {
    boost::asio::io_context io;
    // The handler receives the exception that ended measure, or null on success;
    // boost::asio::detached would drop it.
    boost::asio::co_spawn(io, measure(*app, phones, polls, figures), [&](std::exception_ptr e) {
      if (e) error = "the measurement failed";
    });
    io.run();
  } else {
    fmt::print("the application did not build: {}\n", error);
  }

  if (error.empty()) {
    fmt::print("first poll, until every phone has a record (registry written per new phone)\n");
    fmt::print("                          wall {:8.2f} ms   service CPU {:7.2f} ms   adb clients CPU {:7.2f} ms\n",
               figures.first_poll_wall_ms, figures.first_poll_cpu.self * 1000, figures.first_poll_cpu.children * 1000);
    fmt::print("steady poll wall          {}   (3 listings, 0.4 s of it the pauses between them)\n",
               figures.wall_ms.line("ms"));
    fmt::print("steady poll service CPU   {}\n", figures.self_cpu_ms.line("ms"));
    fmt::print("steady poll adb CPU       {}\n", figures.adb_cpu_ms.line("ms"));
    fmt::print("\"devices\" push build      {}   ({} bytes, {} records, {} online)\n", figures.push_ms.line("ms"),
               figures.push_bytes, figures.records, figures.online);
    fmt::print("poll start to push text   {}\n", figures.to_push_ms.line("ms"));
  } else {
    fmt::print("no figures: {}\n", error);
  }

  adb({"kill-server"});
  // fork gives -1 on failure, and kill(-1, ...) would signal every process this user may signal.
  // Waiting for the farm makes sure it has stopped writing to dir before dir is removed.
  if (farm > 0) {
    ::kill(farm, SIGTERM);
    ::waitpid(farm, nullptr, 0);
  }
  // With an error_code, remove_all reports a failure instead of throwing, so leftovers don't
  // change the exit status.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
