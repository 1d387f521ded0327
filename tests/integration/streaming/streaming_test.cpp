// The service streams every phone of a simulated farm by itself; viewers on
// "/ws/stream/{serial}" get decodable H.264 access units; faults of the
// phone's scrcpy server end in a reconnection; stopping ends the viewers and
// removes the forward.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "farm_service.hpp"
#include "harness.hpp"
#include "ws_viewer.hpp"

namespace tessaro::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char KEYFRAME = 0x01;
// The service's default stream size; the simulated phones are portrait.
constexpr int DEFAULT_MAX_SIZE = 600;


// The picture size a scrcpy server encodes: the long side limited to
// max_size (itself a multiple of 8), the aspect kept, the long side rounded
// down and the short one to the nearest multiple of 8.
std::pair<int, int> expected_video_size(int width, int height, int max_size) {
  const bool portrait = height >= width;
  const int long_side = portrait ? height : width;
  const int short_side = portrait ? width : height;
  const int limit = max_size / 8 * 8;
  int new_long = long_side, new_short = short_side;
  if (long_side > limit) {
    new_long = limit;
    new_short = static_cast<int>(static_cast<long long>(short_side) * limit / long_side);
  }
  new_long = new_long / 8 * 8;
  new_short = (new_short + 4) / 8 * 8;
  return portrait ? std::pair{new_short, new_long} : std::pair{new_long, new_short};
}

std::pair<int, int> parse_size(const std::string& text) {
  int w = 0, h = 0;
  std::sscanf(text.c_str(), "%dx%d", &w, &h);
  return {w, h};
}

struct Probe {
  int status = -1;
  std::string codec;
  int width = 0, height = 0, frames = 0;
  std::string output;
};

// ffprobe's codec, picture size and decoded frame count of an Annex-B file.
Probe probe_h264(const fs::path& file) {
  Probe p;
  auto r = run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", file.string()});
  p.status = r.status;
  p.output = r.output;
  std::istringstream fields(r.output);
  std::getline(fields, p.codec, ',');
  char comma = 0;
  fields >> p.width >> comma >> p.height >> comma >> p.frames;
  return p;
}

// How many times the phone's shell ran the scrcpy server, and the last such
// command line.
std::pair<int, std::string> server_starts(FarmService& farm, const std::string& serial) {
  auto logs = farm.sim_get("/api/phones/" + serial + "/logs");
  int count = 0;
  std::string last;
  if (logs.is_object() && logs["shell_log"].is_array())
    for (const auto& entry : logs["shell_log"]) {
      const std::string command = entry.value("command", "");
      if (command.find("app_process") == std::string::npos) continue;
      ++count;
      last = command;
    }
  return {count, last};
}

bool every_phone_streaming(FarmService& farm, int phones) {
  auto list = farm.devices();
  if (static_cast<int>(list.size()) < phones) return false;
  return std::all_of(list.begin(), list.end(), [](const auto& r) { return r.value("streaming", false); });
}

std::string forward_list(FarmService& farm) { return farm.adb({"forward", "--list"}).output; }

// One farm and one service for the tests that only watch.
class StreamingViewers : public ::testing::Test {
 protected:
  static constexpr int PHONES = 3;

  static void SetUpTestSuite() {
    farm_ = new FarmService(PHONES);
    if (!farm_->error().empty() || !farm_->start_service()) return;
    port_ = farm_->service_port();
    // The supervisor starts each phone at its first pass after the phone
    // appears; the bound is generous for a loaded machine.
    streaming_ = wait_until([] { return every_phone_streaming(*farm_, PHONES); }, 90s);
  }
  static void TearDownTestSuite() {
    delete farm_;
    farm_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(farm_->error(), "");
    ASSERT_NE(port_, 0) << farm_->diagnostics();
    ASSERT_TRUE(streaming_) << farm_->devices().dump() << farm_->diagnostics();
  }

  static FarmService* farm_;
  static int port_;
  static bool streaming_;
};

FarmService* StreamingViewers::farm_ = nullptr;
int StreamingViewers::port_ = 0;
bool StreamingViewers::streaming_ = false;

TEST_F(StreamingViewers, FrameItemsAreH264AccessUnitsOfTheSimulatorsPicture) {
  for (int i = 0; i < PHONES; ++i) {
    const std::string serial = farm_->serial(i);
    SCOPED_TRACE(serial);
    WsViewer viewer(port_, "/ws/stream/" + serial);
    ASSERT_TRUE(viewer.wait_for_messages(30, 60s)) << viewer.error() << farm_->diagnostics();
    viewer.stop();
    const auto messages = viewer.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front()[0], KEYFRAME) << "the cached keyframe comes first";

    // The replayed group since the latest keyframe leads into the live
    // items, so the whole connection decodes from its first item.
    const fs::path file = farm_->home() / (serial + ".h264");
    int units = 0;
    {
      std::ofstream out(file, std::ios::binary);
      for (const auto& m : messages) {
        if (m.empty() || m[0] == '{') continue;  // a text ping, not a frame item
        out.write(m.data() + 1, static_cast<std::streamsize>(m.size() - 1));
        ++units;
      }
    }
    ASSERT_GE(units, 5);

    const Probe probe = probe_h264(file);
    ASSERT_EQ(probe.status, 0) << probe.output;
    EXPECT_EQ(probe.codec, "h264") << probe.output;
    EXPECT_EQ(probe.frames, units) << "one decoded picture per frame item: " << probe.output;
    auto phone = farm_->sim_get("/api/phones/" + serial);
    const auto [dw, dh] = parse_size(phone.value("display_size", ""));
    const auto [want_w, want_h] = expected_video_size(dw, dh, DEFAULT_MAX_SIZE);
    EXPECT_EQ(probe.width, want_w) << probe.output;
    EXPECT_EQ(probe.height, want_h) << probe.output;
  }
}

TEST_F(StreamingViewers, LiteViewerGetsOnlyKeyframes) {
  const std::string serial = farm_->serial(1);
  struct Case {
    std::string query;
    bool only_keyframes;
  };
  // A lite viewer gets the current keyframe, then pings until the next one.
  for (const Case& c : {Case{"?lite=1", true}, Case{"?lite=true", false}, Case{"", false}}) {
    SCOPED_TRACE(c.query);
    WsViewer viewer(port_, "/ws/stream/" + serial + c.query);
    ASSERT_TRUE(viewer.wait_for_messages(3, 60s)) << viewer.error();
    viewer.stop();
    const auto messages = viewer.messages();
    // Text pings keep a quiet socket alive; only frame items count.
    const bool all_key = std::all_of(messages.begin(), messages.end(), [](const std::string& m) {
      return !m.empty() && (m[0] == KEYFRAME || m[0] == '{');
    });
    EXPECT_EQ(all_key, c.only_keyframes) << messages.size() << " messages";
  }
}

TEST_F(StreamingViewers, HandshakesWithoutAStreamOrFromAForeignOriginGetNoVideo) {
  WsViewer none(port_, "/ws/stream/emulator-1");
  ASSERT_TRUE(none.wait_ended(30s));
  EXPECT_EQ(none.handshake_status(), 101);
  EXPECT_EQ(none.close_code(), 1008);
  EXPECT_EQ(none.close_reason(), "stream non attivo");
  EXPECT_TRUE(none.messages().empty());

  WsViewer foreign(port_, "/ws/stream/" + farm_->serial(0), {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(foreign.wait_ended(30s));
  EXPECT_NE(foreign.handshake_status(), 101);
  EXPECT_TRUE(foreign.messages().empty());

  auto answer = farm_->post("/api/stream/emulator-1/start");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(nlohmann::json::parse(answer.body, nullptr, false).value("error", ""), "dispositivo non online");
}

TEST_F(StreamingViewers, APhoneThatJoinsTheFarmStreamsWithoutBeingAsked) {
  auto added = farm_->sim_post("/api/phones", {{"model", "Late_Phone"}, {"width", 720}, {"height", 1600}});
  ASSERT_TRUE(added.is_object()) << added;
  const std::string serial = added.value("serial", "");
  ASSERT_FALSE(serial.empty()) << added;
  // The supervisor's next pass after the tracker lists it online.
  auto streaming = [&] {
    auto r = farm_->record(serial);
    return r.is_object() && r.value("streaming", false);
  };
  EXPECT_TRUE(wait_until(streaming, 60s))
      << farm_->record(serial).dump() << farm_->diagnostics();
  WsViewer viewer(port_, "/ws/stream/" + serial);
  ASSERT_TRUE(viewer.wait_for_messages(1, 60s)) << viewer.error();
  EXPECT_EQ(viewer.messages().front()[0], KEYFRAME);
}

// Each phone gets one fault; all of them run at once because the stall takes
// the watchdog's full patience (several 30-second periods) to act on.
TEST(StreamingFaults, EachServerFaultEndsInItsReconnection) {
  FarmService farm(4);
  ASSERT_EQ(farm.error(), "");
  ASSERT_TRUE(farm.start_service()) << farm.error();
  const int port = farm.service_port();
  ASSERT_TRUE(wait_until([&] { return every_phone_streaming(farm, 4); }, 90s)) << farm.diagnostics();

  struct Fault {
    std::string serial;
    std::string action;
    nlohmann::json body;
    std::string log_line;  // what the service says about it (empty: nothing fixed)
    bool software_next;    // the next server runs the software encoder
  };
  const std::vector<Fault> faults = {
      {farm.serial(0), "kill_scrcpy", nlohmann::json::object(), "", false},
      {farm.serial(1), "stall_video", {{"on", true}}, "Stream video in stallo: riavvio automatico", false},
      {farm.serial(2), "fail_encoder", {{"on", true}},
       "Encoder hw fallito per " + farm.serial(2) + ", prossimo tentativo con software", true},
  };
  std::map<std::string, int> starts_before;
  for (const auto& f : faults) {
    ASSERT_TRUE(wait_until([&] { return server_starts(farm, f.serial).first >= 1; }, 30s));
    starts_before[f.serial] = server_starts(farm, f.serial).first;
  }
  // Every start from now on fails at once: five in a row end the session.
  const std::string doomed = farm.serial(3);
  farm.sim_post("/api/phones/" + doomed + "/command_error",
                {{"command", "CLASSPATH="}, {"message", "Aborted: app_process"}});
  WsViewer doomed_viewer(port, "/ws/stream/" + doomed);
  ASSERT_TRUE(doomed_viewer.wait_for_messages(1, 30s)) << doomed_viewer.error();
  farm.sim_post("/api/phones/" + doomed + "/kill_scrcpy");
  for (const auto& f : faults) farm.sim_post("/api/phones/" + f.serial + "/" + f.action, f.body);

  for (const auto& f : faults) {
    SCOPED_TRACE(f.action);
    EXPECT_TRUE(wait_until([&] { return server_starts(farm, f.serial).first > starts_before[f.serial]; }, 240s))
        << farm.diagnostics();
    if (!f.log_line.empty()) {
      EXPECT_TRUE(farm.wait_for_log(f.log_line, 30s));
    }
    const std::string command = server_starts(farm, f.serial).second;
    EXPECT_EQ(command.find("video_encoder=OMX.google.h264.encoder") != std::string::npos, f.software_next) << command;
  }

  // The stalled phone's video comes back once the stall is lifted.
  farm.sim_post("/api/phones/" + farm.serial(1) + "/stall_video", {{"on", false}});
  for (const auto& f : faults) {
    SCOPED_TRACE(f.action + ": video again");
    WsViewer viewer(port, "/ws/stream/" + f.serial);
    EXPECT_TRUE(viewer.wait_for_messages(3, 120s))
        << "status " << viewer.handshake_status() << ", close " << viewer.close_code().value_or(0) << " "
        << viewer.close_reason() << ", " << viewer.messages().size() << " messages, " << viewer.error() << "\n"
        << farm.record(f.serial).dump() << "\n" << farm.diagnostics();
  }

  EXPECT_TRUE(farm.wait_for_log("Troppi tentativi falliti, interrompo stream", 240s)) << farm.diagnostics();
  // The end of the session closes its viewers normally.
  ASSERT_TRUE(doomed_viewer.wait_ended(60s));
  EXPECT_EQ(doomed_viewer.close_code(), 1000);
  EXPECT_GE(server_starts(farm, doomed).first, 1 + 5);
}

TEST(StreamingStop, StoppingEndsTheViewersAndRemovesTheForwards) {
  FarmService farm(2);
  ASSERT_EQ(farm.error(), "");
  ASSERT_TRUE(farm.start_service()) << farm.error();
  const int port = farm.service_port();
  ASSERT_TRUE(wait_until([&] { return every_phone_streaming(farm, 2); }, 90s)) << farm.diagnostics();
  const std::string one = farm.serial(0), other = farm.serial(1);

  // The forward of the running session: "<serial> tcp:<port> localabstract:scrcpy_<scid>".
  auto forwards_of = [&](const std::string& serial) {
    std::vector<std::string> found;
    std::istringstream lines(forward_list(farm));
    std::string line;
    while (std::getline(lines, line))
      if (line.rfind(serial + " ", 0) == 0) found.push_back(line);
    return found;
  };
  std::vector<std::string> before;
  ASSERT_TRUE(wait_until([&] { return !(before = forwards_of(one)).empty(); }, 30s)) << forward_list(farm);

  WsViewer one_viewer(port, "/ws/stream/" + one);
  WsViewer other_viewer(port, "/ws/stream/" + other);
  ASSERT_TRUE(one_viewer.wait_for_messages(1, 30s)) << one_viewer.error();
  ASSERT_TRUE(other_viewer.wait_for_messages(1, 30s)) << other_viewer.error();

  auto stopped = farm.post("/api/stream/" + one + "/stop");
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  ASSERT_TRUE(one_viewer.wait_ended(30s));
  EXPECT_EQ(one_viewer.close_code(), 1000);
  // The supervisor may have started a new session since, with its own id;
  // the stopped session's forward is gone.
  for (const auto& line : before) EXPECT_EQ(forward_list(farm).find(line), std::string::npos) << line;

  auto all = farm.post("/api/stream/stop-all");
  EXPECT_EQ(all.status, 200) << all.body;
  ASSERT_TRUE(other_viewer.wait_ended(30s));
  EXPECT_EQ(other_viewer.close_code(), 1000);

  // At shutdown every session stops and leaves no forward behind.
  EXPECT_EQ(farm.stop_service(), 0);
  EXPECT_TRUE(wait_until([&] { return forwards_of(one).empty() && forwards_of(other).empty(); }, 20s))
      << forward_list(farm);
}

}  // namespace
}  // namespace tessaro::testing
