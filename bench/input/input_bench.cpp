// Input from the dashboard's "/ws" to simulated phones, end to end through
// the service and the real adb on 5037 (killed before and after):
//   - touch messages per second from "/ws" to one phone's control socket;
//   - latency from the WebSocket message to the bytes at the phone (the
//     farm stamps each control message on the monotonic clock this program
//     shares), for one phone and for a broadcast to every phone;
//   - the same tap through the adb fallback (a phone whose scrcpy server
//     cannot start), from the wall clock of the farm's shell log.
// Before measuring, it taps every phone until each one's tap has come in
// over its control socket: a "Canale di controllo attivo" line alone does
// not prove that the server reads the channel.
// Prints figures; asserts nothing. INPUT_BENCH_DEBUG=1 lists the slow taps;
// INPUT_BENCH_TRACE=<file> writes the one-phone taps' and the broadcasts' times
// to the file.
//
//   input_bench [--phones N] [--moves M] [--taps T] [--broadcast-taps B] [--fallback-taps F]
//               [--client-nagle 1]   (leave Nagle on on the bench's WebSocket socket)
//               [--sim-threads N]    (the farm's phone threads; default: the farm's own choice)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "farm_service.hpp"
#include "harness.hpp"
#include "ws_client.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using tessaro::testing::FarmService;
using tessaro::testing::WsClient;

namespace {

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Percentiles {
  std::vector<double> values;
  double pick(double q) const {
    if (values.empty()) return 0;
    auto v = values;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  }
  std::string line(const char* unit) const {
    return fmt::format("p50 {:.2f} {u}  p99 {:.2f} {u}  max {:.2f} {u}  (n={})", pick(0.5), pick(0.99),
                       values.empty() ? 0.0 : *std::max_element(values.begin(), values.end()), values.size(),
                       fmt::arg("u", unit));
  }
};

// The farm's control log entries of one kind ("touch down", "touch move").
std::vector<std::int64_t> control_times(FarmService& farm, const std::string& serial, const std::string& prefix) {
  std::vector<std::int64_t> times;
  json logs = farm.sim_get("/api/phones/" + serial + "/logs");
  if (!logs.is_object()) return times;
  for (const auto& e : logs["control_log"])
    if (e.value("text", "").rfind(prefix, 0) == 0) times.push_back(e.value("monotonic_ns", std::int64_t{0}));
  return times;
}

// The positions of the farm's "touch move" entries, in arrival order.
std::vector<std::pair<int, int>> move_positions(FarmService& farm, const std::string& serial) {
  std::vector<std::pair<int, int>> out;
  json logs = farm.sim_get("/api/phones/" + serial + "/logs");
  if (!logs.is_object()) return out;
  for (const auto& e : logs["control_log"]) {
    const std::string text = e.value("text", "");
    if (text.rfind("touch move", 0) != 0) continue;
    const auto x = text.find(" x=");
    const auto y = text.find(" y=");
    if (x == std::string::npos || y == std::string::npos) continue;
    out.emplace_back(std::atoi(text.c_str() + x + 3), std::atoi(text.c_str() + y + 3));
  }
  return out;
}

std::vector<std::int64_t> shell_times(FarmService& farm, const std::string& serial, const std::string& prefix) {
  std::vector<std::int64_t> times;
  json logs = farm.sim_get("/api/phones/" + serial + "/logs");
  if (!logs.is_object()) return times;
  for (const auto& e : logs["shell_log"])
    if (e.value("command", "").find(prefix) != std::string::npos) times.push_back(e.value("time_ms", std::int64_t{0}));
  return times;
}

void clear_logs(FarmService& farm, const std::vector<std::string>& serials) {
  for (const auto& s : serials) farm.sim_post("/api/phones/" + s + "/clear_logs");
}

int service_port(FarmService& farm) {
  const std::string log = tessaro::testing::read_file(farm.config_dir() / "tessaro.log");
  const std::string marker = "URL finale: http://127.0.0.1:";
  auto at = log.rfind(marker);
  return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + marker.size());
}

// Whether the service logged "Canale di controllo attivo" for the phone.
bool channel_connected(const std::string& log, const std::string& serial) {
  return FarmService::has_line_for(log, serial, "Canale di controllo attivo");
}

std::string tap_command(int x, int y, int w, int h) {
  return json({{"action", "tap"}, {"x", x}, {"y", y}, {"w", w}, {"h", h}}).dump();
}

int arg_value(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int phones = std::max(2, arg_value(argc, argv, "--phones", 100));
  const int moves = arg_value(argc, argv, "--moves", 4000);
  const int taps = arg_value(argc, argv, "--taps", 200);
  const int broadcast_taps = arg_value(argc, argv, "--broadcast-taps", 30);
  const int fallback_taps = arg_value(argc, argv, "--fallback-taps", 20);

  std::vector<std::string> sim_args{"--video-replay"};
  if (const int sim_threads = arg_value(argc, argv, "--sim-threads", 0); sim_threads > 0)
    sim_args.insert(sim_args.end(), {"--threads", std::to_string(sim_threads)});
  FarmService farm(phones, sim_args);
  if (!farm.error().empty()) {
    std::fprintf(stderr, "%s\n", farm.error().c_str());
    return 1;
  }
  // Phone 1 never gets a scrcpy server: its input takes the adb fallback.
  const std::string fallback_serial = farm.serial(1);
  farm.sim_post("/api/phones/" + fallback_serial + "/command_error",
                {{"command", "CLASSPATH"}, {"message", "Aborted"}});
  if (!farm.start_service()) {
    std::fprintf(stderr, "%s\n", farm.error().c_str());
    return 1;
  }
  const int port = service_port(farm);

  std::vector<std::string> streamed;
  for (int i = 0; i < phones; ++i)
    if (i != 1) streamed.push_back(farm.serial(i));
  const auto setup_start = std::chrono::steady_clock::now();
  tessaro::testing::wait_until(
      [&] {
        const std::string log = farm.log_text();
        for (const auto& s : streamed)
          if (!channel_connected(log, s)) return false;
        return true;
      },
      300s);
  WsClient ws(port, "/ws");
  if (!ws.connected()) {
    std::fprintf(stderr, "ws: %s\n", ws.error().c_str());
    return 1;
  }
  ws.set_no_delay(arg_value(argc, argv, "--client-nagle", 0) == 0);

  // The record says "streaming" and the log "Canale di controllo attivo"
  // before the server reads the channel (or when it never will): a phone
  // counts as ready once a broadcast tap came in over its control socket.
  ws.send(json({{"action", "broadcast"}, {"enabled", true}}).dump());
  std::vector<std::string> waiting = streamed;
  const auto ready_limit = std::chrono::steady_clock::now() + 180s;
  while (!waiting.empty() && std::chrono::steady_clock::now() < ready_limit) {
    ws.send(tap_command(1, 1, 272, 600));
    std::this_thread::sleep_for(1s);
    std::vector<std::string> still;
    for (const auto& s : waiting)
      if (control_times(farm, s, "touch down").empty()) still.push_back(s);
    waiting = std::move(still);
  }
  ws.send(json({{"action", "broadcast"}, {"enabled", false}}).dump());
  fmt::print("farm: {} phones, {} with a working control channel after {:.1f} s\n", phones,
             streamed.size() - waiting.size(),
             std::chrono::duration<double>(std::chrono::steady_clock::now() - setup_start).count());
  for (const auto& s : waiting) fmt::print("  {}: no tap came in over its control socket\n", s);
  clear_logs(farm, streamed);

  const std::string one = farm.serial(0);  // 1080x2400, video 272x600
  ws.send(json({{"action", "focus"}, {"serial", one}}).dump());

  // 1. Throughput: one long drag, its moves as fast as the client can
  // write them; each move has its own position, so the farm's log shows
  // which arrived and in which order.
  auto touch = [](const char* action, int x, int y) {
    return json({{"action", "touch"}, {"touch_action", action}, {"x", x}, {"y", y}, {"w", 272}, {"h", 600}}).dump();
  };
  auto move_at = [](int i) { return std::pair<int, int>{i % 272, 100 + (i / 272) % 400}; };
  clear_logs(farm, {one});
  std::this_thread::sleep_for(200ms);
  const std::int64_t first_send = monotonic_ns();
  ws.send(touch("down", 0, 100));
  for (int i = 0; i < moves; ++i) {
    const auto [x, y] = move_at(i);
    ws.send(touch("move", x, y));
  }
  ws.send(touch("up", 0, 100));
  const std::int64_t last_send = monotonic_ns();
  std::vector<std::int64_t> received;
  tessaro::testing::wait_until(
      [&] {
        received = control_times(farm, one, "touch up");
        return !received.empty();
      },
      60s);
  received = control_times(farm, one, "touch move");
  const auto positions = move_positions(farm, one);
  if (received.empty()) {
    fmt::print("touch moves, one phone: none arrived\n");
  } else {
    // Coalescing may drop a waiting move for a newer one of the same
    // pointer; what arrives must still be in the order sent and end with
    // the last move.
    int next = 0;
    bool in_order = true;
    for (const auto& p : positions) {
      while (next < moves && move_at(next) != p) ++next;
      if (next == moves) in_order = false;
      ++next;
    }
    const bool last_arrived = !positions.empty() && positions.back() == move_at(moves - 1);
    const double span_s = static_cast<double>(received.back() - first_send) / 1e9;
    fmt::print(
        "touch moves, one phone: {} sent in {:.3f} s, {} at the control socket, {} coalesced; {}, last move {}; "
        "{:.0f} messages/s\n",
        moves, static_cast<double>(last_send - first_send) / 1e9, received.size(),
        moves - static_cast<int>(received.size()), in_order ? "in the order sent" : "OUT OF ORDER",
        last_arrived ? "delivered" : "MISSING", static_cast<double>(received.size()) / span_s);
  }

  // 2. Tap latency to one phone, taps 10 ms apart.
  clear_logs(farm, {one});
  std::this_thread::sleep_for(200ms);
  std::vector<std::int64_t> sent;
  for (int i = 0; i < taps; ++i) {
    sent.push_back(monotonic_ns());
    ws.send(tap_command(1 + i % 270, 100, 272, 600));
    std::this_thread::sleep_for(10ms);
  }
  tessaro::testing::wait_until(
      [&] {
        received = control_times(farm, one, "touch down");
        return received.size() >= sent.size();
      },
      60s);
  Percentiles single;
  for (std::size_t k = 0; k < std::min(sent.size(), received.size()); ++k)
    single.values.push_back(static_cast<double>(received[k] - sent[k]) / 1e6);
  fmt::print("tap latency, one phone (ws message -> down bytes at the phone): {}\n", single.line("ms"));
  if (const char* trace = std::getenv("INPUT_BENCH_TRACE")) {
    // Per tap: its x, send and arrival on the monotonic clock, and the wall
    // clock's offset, to line the taps up with a packet capture of loopback.
    if (std::FILE* f = std::fopen(trace, "w")) {
      const std::int64_t offset_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count() -
          monotonic_ns();
      std::fprintf(f, "offset_ns %lld\n", static_cast<long long>(offset_ns));
      for (std::size_t k = 0; k < std::min(sent.size(), received.size()); ++k)
        std::fprintf(f, "tap %zu %d %lld %lld\n", k, 1 + static_cast<int>(k % 270), static_cast<long long>(sent[k]),
                     static_cast<long long>(received[k]));
      std::fclose(f);
    }
  }
  if (std::getenv("INPUT_BENCH_DEBUG")) {
    // When the slow taps were sent, from the first tap: a period shows a timer.
    for (std::size_t k = 0; k < single.values.size(); ++k)
      if (single.values[k] > 1.0)
        fmt::print("  slow tap {} sent at +{:.0f} ms: {:.2f} ms\n", k, static_cast<double>(sent[k] - sent[0]) / 1e6,
                   single.values[k]);
  }

  // 3. Broadcast: every streaming phone, taps 200 ms apart.
  ws.send(json({{"action", "broadcast"}, {"enabled", true}}).dump());
  clear_logs(farm, streamed);
  std::this_thread::sleep_for(300ms);
  sent.clear();
  for (int i = 0; i < broadcast_taps; ++i) {
    sent.push_back(monotonic_ns());
    ws.send(tap_command(136, 300, 272, 600));
    std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(2s);
  if (const char* trace = std::getenv("INPUT_BENCH_TRACE")) {
    if (std::FILE* f = std::fopen(trace, "a")) {
      for (std::size_t k = 0; k < sent.size(); ++k)
        std::fprintf(f, "broadcast %zu %lld\n", k, static_cast<long long>(sent[k]));
      std::fclose(f);
    }
  }
  Percentiles each, last;
  std::vector<std::int64_t> last_arrival(sent.size(), 0);
  int complete_phones = 0;
  std::size_t through_adb = 0;
  std::string incomplete;
  for (const auto& s : streamed) {
    const auto times = control_times(farm, s, "touch down");
    through_adb += shell_times(farm, s, "input tap").size();
    if (times.size() >= sent.size()) {
      ++complete_phones;
    } else {
      incomplete += fmt::format("  {}: {} over the channel, {} through adb\n", s, times.size(),
                                shell_times(farm, s, "input tap").size());
    }
    for (std::size_t k = 0; k < std::min(sent.size(), times.size()); ++k) {
      each.values.push_back(static_cast<double>(times[k] - sent[k]) / 1e6);
      last_arrival[k] = std::max(last_arrival[k], times[k]);
    }
  }
  for (std::size_t k = 0; k < sent.size(); ++k)
    if (last_arrival[k]) last.values.push_back(static_cast<double>(last_arrival[k] - sent[k]) / 1e6);
  ws.send(json({{"action", "broadcast"}, {"enabled", false}}).dump());
  fmt::print("tap latency, broadcast to {} phones ({} got every tap over the channel, {} taps went through adb), "
             "per phone: {}\n",
             streamed.size(), complete_phones, through_adb, each.line("ms"));
  fmt::print("tap latency, broadcast, until the last phone: {}\n", last.line("ms"));
  if (!incomplete.empty()) {
    fmt::print("phones that missed broadcast taps on the channel:\n{}", incomplete);
    if (std::getenv("INPUT_BENCH_DEBUG")) fmt::print("{}\n", farm.log_text());
  }

  // 4. The adb fallback: "input tap" on a phone without a control channel.
  ws.send(json({{"action", "focus"}, {"serial", fallback_serial}}).dump());
  clear_logs(farm, {fallback_serial});
  std::this_thread::sleep_for(300ms);
  std::vector<std::int64_t> sent_wall;
  for (int i = 0; i < fallback_taps; ++i) {
    sent_wall.push_back(wall_ms());
    ws.send(tap_command(136, 300, 272, 600));
    std::this_thread::sleep_for(500ms);
  }
  std::vector<std::int64_t> shell;
  tessaro::testing::wait_until(
      [&] {
        shell = shell_times(farm, fallback_serial, "input tap");
        return shell.size() >= sent_wall.size();
      },
      60s);
  Percentiles fallback;
  for (std::size_t k = 0; k < std::min(sent_wall.size(), shell.size()); ++k)
    fallback.values.push_back(static_cast<double>(shell[k] - sent_wall[k]));
  fmt::print("tap latency, adb fallback (ws message -> input tap at the phone, ms clock): {}\n",
             fallback.line("ms"));
  return 0;
}
