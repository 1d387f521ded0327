// Input from the dashboard's channels to simulated phones, through the
// service and the real adb: the exact control messages of a tap, the adb
// fallback when the channel is gone, broadcast to phones of other screen
// sizes, tap macros, and the devices push of "/ws".
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "farm_service.hpp"
#include "harness.hpp"
#include "ws_client.hpp"

namespace tessaro::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// The farm's phones and the video each one streams at the service's default
// 600-pixel limit (long side 600, short side rounded to a multiple of 8).
struct PhoneScreen {
  int width, height;              // physical
  int video_width, video_height;  // the stream's frames
};
const PhoneScreen SCREENS[] = {{1080, 2400, 272, 600}, {1080, 2340, 280, 600}, {720, 1520, 288, 600}};
constexpr int PHONES = 3;

// One touch event as the control socket carries it: type 2, action,
// the mouse pointer id, position, frame size, pressure, action button 1,
// buttons (1 while pressed, 0 on up). Big-endian throughout.
std::string touch_hex(int action, int x, int y, int w, int h) {
  std::string hex = fmt::format("02{:02x}ffffffffffffffff", action);
  auto put = [&hex](std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) hex += fmt::format("{:02x}", (value >> (8 * i)) & 0xFF);
  };
  put(static_cast<std::uint32_t>(x), 4);
  put(static_cast<std::uint32_t>(y), 4);
  put(static_cast<std::uint16_t>(w), 2);
  put(static_cast<std::uint16_t>(h), 2);
  put(action == 1 ? 0 : 0xFFFF, 2);
  put(1, 4);
  put(action == 1 ? 0 : 1, 4);
  return hex;
}

// A touch event the farm decoded: its text and bytes.
struct ReceivedTouch {
  std::string text;
  std::string raw_hex;
  int x = 0, y = 0, w = 0, h = 0;
  bool ignored = false;
};

class InputThroughService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    farm_ = std::make_unique<FarmService>(PHONES);
    if (!farm_->error().empty()) return;
    if (!farm_->start_service()) return;
    port_ = farm_->service_port();
    // Every phone listed before the first test looks at the pushes.
    for (int i = 0; i < PHONES; ++i) farm_->wait_for(farm_->serial(i), "online", "");
  }
  static void TearDownTestSuite() { farm_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(farm_->error().empty()) << farm_->error();
    ASSERT_GT(port_, 0) << farm_->diagnostics();
    ws_ = std::make_unique<WsClient>(port_, "/ws");
    ASSERT_TRUE(ws_->connected()) << ws_->error();
    // Each test starts from single-phone input with nothing focused.
    command({{"action", "broadcast"}, {"enabled", false}});
    command({{"action", "focus"}, {"serial", ""}});
  }

  void command(const json& value) { ASSERT_TRUE(ws_->send(value.dump())); }

  // Every phone online with a stream whose control channel has connected.
  // The record's "streaming" flag turns on before the scrcpy server runs, so
  // the service's own log tells when the channel is there.
  static bool all_streaming() {
    return wait_until(
        [] {
          const std::string log = farm_->log_text();
          for (int i = 0; i < PHONES; ++i) {
            const std::string serial = farm_->serial(i);
            auto r = farm_->record(serial);
            if (!r.is_object() || r.value("status", "") != "online" || !r.value("streaming", false)) return false;
            if (!FarmService::has_line_for(log, serial, "Canale di controllo attivo")) return false;
          }
          return true;
        },
        seconds(90));
  }

  static void clear_logs() {
    for (int i = 0; i < PHONES; ++i) farm_->sim_post("/api/phones/" + farm_->serial(i) + "/clear_logs");
  }

  static std::vector<ReceivedTouch> touches(const std::string& serial) {
    static const std::regex fields(R"(x=(-?\d+) y=(-?\d+) frame=(\d+)x(\d+))");
    std::vector<ReceivedTouch> out;
    json logs = farm_->sim_get("/api/phones/" + serial + "/logs");
    if (!logs.is_object()) return out;
    for (const auto& entry : logs["control_log"]) {
      ReceivedTouch t;
      t.text = entry.value("text", "");
      if (t.text.rfind("touch ", 0) != 0) continue;
      t.raw_hex = entry.value("raw_hex", "");
      std::smatch m;
      if (std::regex_search(t.text, m, fields)) {
        t.x = std::stoi(m[1]);
        t.y = std::stoi(m[2]);
        t.w = std::stoi(m[3]);
        t.h = std::stoi(m[4]);
      }
      t.ignored = t.text.find("(ignored") != std::string::npos;
      out.push_back(std::move(t));
    }
    return out;
  }

  // The touches at one point, in arrival order. The adb server on 5037 is
  // shared, so other services' input may reach these phones too: each test
  // uses points of its own and looks only at them.
  static std::vector<ReceivedTouch> touches_at(const std::string& serial, int x, int y) {
    std::vector<ReceivedTouch> out;
    for (auto& t : touches(serial))
      if (t.x == x && t.y == y) out.push_back(std::move(t));
    return out;
  }

  static bool wait_for_touches(const std::string& serial, int x, int y, std::size_t count) {
    return wait_until([&] { return touches_at(serial, x, y).size() >= count; }, seconds(20));
  }

  static std::string touch_texts(const std::string& serial) {
    std::string text = serial + " received:\n";
    for (const auto& t : touches(serial)) text += "  " + t.text + "\n";
    return text;
  }

  static std::vector<std::string> shell_commands(const std::string& serial) {
    std::vector<std::string> out;
    json logs = farm_->sim_get("/api/phones/" + serial + "/logs");
    if (!logs.is_object()) return out;
    for (const auto& entry : logs["shell_log"]) out.push_back(entry.value("command", ""));
    return out;
  }

  // The next "devices" push, skipping log pushes.
  std::optional<json> next_devices_push() {
    for (int i = 0; i < 1000; ++i) {
      auto text = ws_->receive(seconds(10));
      if (!text) return std::nullopt;
      json message = json::parse(*text, nullptr, false);
      if (message.is_object() && message.value("type", "") == "devices") return message;
    }
    return std::nullopt;
  }

  HttpResult post(const std::string& path) {
    return http_request("POST", "http://127.0.0.1:" + std::to_string(port_) + path);
  }
  HttpResult del(const std::string& path) {
    return http_request("DELETE", "http://127.0.0.1:" + std::to_string(port_) + path);
  }
  json get_json(const std::string& path) {
    return json::parse(http_get("http://127.0.0.1:" + std::to_string(port_) + path).body, nullptr, false);
  }

  static std::unique_ptr<FarmService> farm_;
  static int port_;
  std::unique_ptr<WsClient> ws_;
};

std::unique_ptr<FarmService> InputThroughService::farm_;
int InputThroughService::port_ = 0;

TEST_F(InputThroughService, DevicesPushArrivesAtOnceThenKeepsComingWithFullRecords) {
  // Three pushes in a row, whether or not anything changed in between.
  for (int push = 0; push < 3; ++push) {
    auto message = next_devices_push();
    ASSERT_TRUE(message) << "push " << push;
    ASSERT_TRUE((*message)["data"].is_array());
    EXPECT_GE((*message)["data"].size(), static_cast<std::size_t>(PHONES));
    // The 18 members of the record, the battery's two, native_window, video_stopped and host.
    for (const auto& record : (*message)["data"]) EXPECT_EQ(record.size(), 23u) << record.dump();
    EXPECT_TRUE((*message)["broadcast"].is_boolean());
    EXPECT_TRUE((*message).contains("focused"));
  }
  command({{"action", "broadcast"}, {"enabled", true}});
  command({{"action", "focus"}, {"serial", farm_->serial(1)}});
  const bool seen = wait_until(
      [&] {
        auto message = next_devices_push();
        return message && (*message)["broadcast"] == true && (*message)["focused"] == farm_->serial(1);
      },
      seconds(20));
  EXPECT_TRUE(seen);
}

TEST_F(InputThroughService, TapOnALiveChannelArrivesAsTheExactDownAndUpMessages) {
  ASSERT_TRUE(all_streaming()) << farm_->diagnostics();
  const std::string serial = farm_->serial(0);
  clear_logs();
  // Junk first: the connection's later commands still run.
  ASSERT_TRUE(ws_->send("not json"));
  ASSERT_TRUE(ws_->send(R"([{"action": "tap"}])"));
  command({{"action", "order"}, {"serial", serial}, {"order", "abc"}});
  command({{"action", "focus"}, {"serial", serial}});
  command({{"action", "tap"}, {"x", 101}, {"y", 203}, {"w", 272}, {"h", 600}});
  ASSERT_TRUE(wait_for_touches(serial, 101, 203, 2)) << touch_texts(serial) << farm_->diagnostics();
  const auto received = touches_at(serial, 101, 203);
  ASSERT_EQ(received.size(), 2u) << touch_texts(serial);
  EXPECT_EQ(received[0].raw_hex, touch_hex(0, 101, 203, 272, 600)) << received[0].text;
  EXPECT_EQ(received[1].raw_hex, touch_hex(1, 101, 203, 272, 600)) << received[1].text;
  // Only the focused phone got it (at its own or any mapped point).
  for (int other : {1, 2})
    for (const auto& t : touches(farm_->serial(other)))
      EXPECT_FALSE(t.y == 203 && (t.x == 101 || t.w != 272)) << t.text;
}

TEST_F(InputThroughService, DragArrivesAsDownMovesAndUpInOrder) {
  ASSERT_TRUE(all_streaming()) << farm_->diagnostics();
  const std::string serial = farm_->serial(0);
  clear_logs();
  command({{"action", "focus"}, {"serial", serial}});
  const std::vector<std::pair<std::string, int>> drag = {{"down", 30}, {"move", 31}, {"move", 32}, {"up", 33}};
  for (const auto& [action, x] : drag)
    command({{"action", "touch"}, {"touch_action", action}, {"x", x}, {"y", 77}, {"w", 272}, {"h", 600}});
  ASSERT_TRUE(wait_for_touches(serial, 33, 77, 1)) << touch_texts(serial) << farm_->diagnostics();
  std::vector<std::string> seen;
  for (const auto& t : touches(serial))
    if (t.y == 77) seen.push_back(fmt::format("{} {}", t.text.substr(6, t.text.find(' ', 6) - 6), t.x));
  EXPECT_EQ(seen, (std::vector<std::string>{"down 30", "move 31", "move 32", "up 33"})) << touch_texts(serial);
}

TEST_F(InputThroughService, BroadcastReachesEveryPhoneAtTheMappedPointOfItsOwnVideo) {
  ASSERT_TRUE(all_streaming()) << farm_->diagnostics();
  clear_logs();
  // The REST switch and the "/ws" tap, in phone 1's frame: its centre.
  const HttpResult on = post("/api/input/broadcast?enabled=true");
  ASSERT_EQ(on.status, 200);
  EXPECT_EQ(json::parse(on.body), json({{"ok", true}, {"broadcast", true}}));
  command({{"action", "focus"}, {"serial", farm_->serial(0)}});
  command({{"action", "tap"}, {"x", 136}, {"y", 300}, {"w", 272}, {"h", 600}});
  for (int i = 0; i < PHONES; ++i) {
    const std::string serial = farm_->serial(i);
    const PhoneScreen& screen = SCREENS[i];
    // The centre of every screen, whatever its size, in its own video.
    const int x = screen.video_width / 2, y = screen.video_height / 2;
    EXPECT_TRUE(wait_for_touches(serial, x, y, 2)) << touch_texts(serial);
    for (const auto& t : touches_at(serial, x, y)) {
      EXPECT_FALSE(t.ignored) << t.text;
      EXPECT_EQ(t.w, screen.video_width) << t.text;
      EXPECT_EQ(t.h, screen.video_height) << t.text;
    }
  }
  ASSERT_EQ(post("/api/input/broadcast?enabled=false").status, 200);
}

TEST_F(InputThroughService, RecordedMacroReplaysTheSameTaps) {
  ASSERT_TRUE(all_streaming()) << farm_->diagnostics();
  const std::string serial = farm_->serial(0);
  command({{"action", "focus"}, {"serial", serial}});
  command({{"action", "macro_record"}, {"recording", true}});
  // Two gestures at points that map exactly between the 272x600 video and
  // the 1080x2400 screen.
  for (auto [x, y] : {std::pair{68, 150}, std::pair{204, 450}}) {
    command({{"action", "touch"}, {"touch_action", "down"}, {"x", x}, {"y", y}, {"w", 272}, {"h", 600}});
    command({{"action", "touch"}, {"touch_action", "up"}, {"x", x}, {"y", y}, {"w", 272}, {"h", 600}});
  }
  command({{"action", "macro_record"}, {"recording", false}, {"name", "accesso"}});
  ASSERT_TRUE(wait_until(
      [&] {
        json macros = get_json("/api/macros");
        return macros.is_object() && macros["recording"] == false && macros["macros"] == json::array({"accesso"});
      },
      seconds(20)))
      << get_json("/api/macros").dump();

  clear_logs();
  const HttpResult replay = post("/api/macro/accesso/replay");
  ASSERT_EQ(replay.status, 200);
  EXPECT_EQ(json::parse(replay.body), json({{"ok", true}}));
  for (auto [x, y] : {std::pair{68, 150}, std::pair{204, 450}}) {
    ASSERT_TRUE(wait_for_touches(serial, x, y, 2)) << touch_texts(serial);
    const auto received = touches_at(serial, x, y);
    ASSERT_EQ(received.size(), 2u) << touch_texts(serial);
    EXPECT_EQ(received[0].raw_hex, touch_hex(0, x, y, 272, 600)) << received[0].text;
    EXPECT_EQ(received[1].raw_hex, touch_hex(1, x, y, 272, 600)) << received[1].text;
  }

  ASSERT_EQ(del("/api/macro/accesso").status, 200);
  EXPECT_EQ(get_json("/api/macros")["macros"], json::array());
  EXPECT_EQ(json::parse(post("/api/macro/accesso/replay").body), json({{"ok", false}}));
}

TEST_F(InputThroughService, RestTapAndSwipeInPhysicalPixelsArriveMappedIntoTheVideoAndSayWhetherSent) {
  ASSERT_TRUE(all_streaming()) << farm_->diagnostics();
  const std::string serial = farm_->serial(0);  // 1080x2400, video 272x600
  clear_logs();
  ASSERT_EQ(post("/api/input/focus/" + serial).status, 200);
  const HttpResult tap = post("/api/input/tap?x=540&y=1200");
  EXPECT_EQ(tap.status, 200) << tap.body;
  EXPECT_EQ(json::parse(tap.body, nullptr, false), json({{"ok", true}}));
  ASSERT_TRUE(wait_for_touches(serial, 136, 300, 2)) << touch_texts(serial);
  const auto taps = touches_at(serial, 136, 300);
  EXPECT_EQ(taps[0].raw_hex, touch_hex(0, 136, 300, 272, 600)) << taps[0].text;
  EXPECT_EQ(taps[1].raw_hex, touch_hex(1, 136, 300, 272, 600)) << taps[1].text;

  const HttpResult swipe = post("/api/input/swipe?x1=108&y1=240&x2=972&y2=2160&duration=50");
  EXPECT_EQ(swipe.status, 200) << swipe.body;
  ASSERT_TRUE(wait_for_touches(serial, 244, 540, 2)) << touch_texts(serial);
  const auto start = touches_at(serial, 27, 60);
  ASSERT_EQ(start.size(), 1u) << touch_texts(serial);
  EXPECT_EQ(start[0].raw_hex, touch_hex(0, 27, 60, 272, 600)) << start[0].text;
  for (const auto& t : touches(serial)) EXPECT_FALSE(t.ignored) << t.text;

  // Nothing focused, selected or broadcast: no phone, and the answer says so.
  command({{"action", "focus"}, {"serial", ""}});
  const bool refused = wait_until([&] { return post("/api/input/tap?x=1&y=1").status == 400; }, seconds(5));
  EXPECT_TRUE(refused);
}

// Last: it kills a phone's scrcpy server.
TEST_F(InputThroughService, TapWithoutAChannelArrivesAsAnAdbInputTapInPhysicalPixels) {
  ASSERT_TRUE(all_streaming()) << farm_->diagnostics();
  const std::string serial = farm_->serial(2);
  command({{"action", "focus"}, {"serial", serial}});
  // The server cannot start again: the service notices the lost channel
  // within moments and would otherwise have a new one up in seconds.
  farm_->sim_post("/api/phones/" + serial + "/command_error", {{"command", "CLASSPATH"}, {"message", "Aborted"}});
  farm_->sim_post("/api/phones/" + serial + "/kill_scrcpy");
  clear_logs();
  // (144, 300) in the 288x600 video is the centre of the 720x1520 screen.
  // A tap sent before the service saw the channel go is lost with it; the
  // next one is tried.
  const std::string expected = "input tap 360 760";
  auto arrived = [&] {
    for (const auto& c : shell_commands(serial))
      if (c.find(expected) != std::string::npos) return true;
    return false;
  };
  bool fell_back = false;
  for (int attempt = 0; attempt < 6 && !fell_back; ++attempt) {
    command({{"action", "tap"}, {"x", 144}, {"y", 300}, {"w", 288}, {"h", 600}});
    fell_back = wait_until(arrived, seconds(5));
  }
  std::string seen;
  for (const auto& c : shell_commands(serial)) seen += c + "\n";
  EXPECT_TRUE(fell_back) << seen << farm_->diagnostics();
}

}  // namespace
}  // namespace tessaro::testing
