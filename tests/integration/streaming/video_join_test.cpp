// A viewer that joins "/ws/stream/{serial}" in the middle of a 10-second
// keyframe interval decodes cleanly from its very first frame item, gets
// exactly the items a viewer watching all along got from the latest
// keyframe on (no gap, no repeat), and a lite viewer gets that keyframe.
// One phone's encoder puts an AUD and an SEI before each IDR.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "farm_service.hpp"
#include "harness.hpp"
#include "ws_viewer.hpp"

namespace tessaro::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char KEYFRAME = 0x01;

const std::string PING = R"({"type":"ping"})";

bool is_key(const std::string& m) { return !m.empty() && m[0] == KEYFRAME; }

// The frame items among a viewer's messages, without the pings.
std::vector<std::string> frames_of(const std::vector<std::string>& messages) {
  std::vector<std::string> frames;
  std::copy_if(messages.begin(), messages.end(), std::back_inserter(frames), [](const auto& m) { return m != PING; });
  return frames;
}

std::size_t keyframes_in(const std::vector<std::string>& messages) {
  return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), is_key));
}

// The access units of `messages` as one Annex-B file.
fs::path write_h264(const fs::path& file, const std::vector<std::string>& messages) {
  std::ofstream out(file, std::ios::binary);
  for (const auto& m : messages) out.write(m.data() + 1, static_cast<std::streamsize>(m.size() - 1));
  return file;
}

// What ffmpeg complains about while decoding the whole file (empty: clean),
// and how many pictures ffprobe decodes from it.
std::string decode_errors(const fs::path& file) {
  auto r = run({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"});
  return r.status == 0 ? r.output : "exit " + std::to_string(r.status) + ": " + r.output;
}
int decoded_pictures(const fs::path& file) {
  auto r = run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                "stream=nb_read_frames", "-of", "csv=p=0", file.string()});
  return std::atoi(r.output.c_str());
}

TEST(VideoJoin, AViewerJoiningMidIntervalDecodesFromItsFirstItem) {
  FarmService farm(2, {"--keyframe-interval", "10"});
  ASSERT_EQ(farm.error(), "");
  // From the phone's first server start on, as some real encoders do.
  farm.sim_post("/api/phones/" + farm.serial(1) + "/video_units", {{"aud", true}, {"sei", true}});
  ASSERT_TRUE(farm.start_service()) << farm.error();
  const int port = farm.service_port();
  ASSERT_NE(port, 0) << farm.diagnostics();

  for (int phone = 0; phone < 2; ++phone) {
    const std::string serial = farm.serial(phone);
    SCOPED_TRACE(serial);
    auto streaming = [&] {
      auto r = farm.record(serial);
      return r.is_object() && r.value("streaming", false);
    };
    ASSERT_TRUE(wait_until(streaming, 90s)) << farm.diagnostics();

    // A viewer that watches all along; once it has seen a live keyframe,
    // wait into the middle of the interval that keyframe starts.
    WsViewer watcher(port, "/ws/stream/" + serial);
    ASSERT_TRUE(watcher.wait_for_messages(1, 60s)) << watcher.error();
    const std::size_t keys_at_start = keyframes_in(watcher.messages());
    ASSERT_TRUE(wait_until([&] { return keyframes_in(watcher.messages()) > keys_at_start; }, 30s))
        << "no live keyframe within 30 s";
    std::this_thread::sleep_for(4s);
    const std::size_t keys_before_join = keyframes_in(watcher.messages());

    WsViewer joiner(port, "/ws/stream/" + serial);
    WsViewer lite(port, "/ws/stream/" + serial + "?lite=1");
    ASSERT_TRUE(joiner.wait_for_messages(1, 30s)) << joiner.error();
    ASSERT_TRUE(lite.wait_for_messages(1, 30s)) << lite.error();
    // Live items after the replayed ones, before the next keyframe; the
    // lite viewer meanwhile hears nothing for over 2 s.
    std::this_thread::sleep_for(2500ms);
    joiner.stop();
    lite.stop();
    std::this_thread::sleep_for(500ms);  // the watcher gets the joiner's last items too
    watcher.stop();
    ASSERT_EQ(keyframes_in(watcher.messages()), keys_before_join)
        << "a keyframe came while the viewer joined: the join was not mid-interval";

    const auto seen = frames_of(watcher.messages());
    const auto got = frames_of(joiner.messages());
    ASSERT_FALSE(got.empty());
    ASSERT_TRUE(is_key(got.front())) << "the first item is a keyframe";
    EXPECT_EQ(keyframes_in(got), 1u);
    // The watcher's items from its latest keyframe on: the joiner's must be
    // exactly their start.
    const auto last_key = std::find_if(seen.rbegin(), seen.rend(), is_key).base() - 1;
    const std::vector<std::string> group(last_key, seen.end());
    ASSERT_GE(group.size(), got.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), group.begin())) << "a gap or a repeat between replay and live";
    EXPECT_GE(got.size(), 15u) << "at 5 frames a second, 4 s of replay and 2 s of live items";

    const fs::path file = write_h264(farm.home() / (serial + "-joiner.h264"), got);
    EXPECT_EQ(decode_errors(file), "");
    EXPECT_EQ(decoded_pictures(file), static_cast<int>(got.size())) << "one picture per frame item";

    const auto lite_messages = lite.messages();
    const auto lite_items = frames_of(lite_messages);
    ASSERT_EQ(lite_items.size(), 1u) << "lite: the current keyframe only";
    EXPECT_EQ(lite_items.front(), group.front());
    EXPECT_GE(lite_messages.size(), 2u) << "a socket silent for 2 s gets a ping";
  }
}

}  // namespace
}  // namespace tessaro::testing
