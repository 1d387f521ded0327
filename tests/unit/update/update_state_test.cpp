// The progress record is written by the download thread while the loop
// reads it: every read sees whole fields, and copies share one record.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "update/update_state.hpp"

namespace tessaro::update {
namespace {

TEST(UpdateState, ReadersNeverSeeATornFieldWhileTheDownloadWrites) {
  UpdateState state;
  UpdateState loop_side = state;  // the route's copy of the same record
  const std::string long_error(4096, 'e'), other_error(8192, 'o');
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      state.set_error(i % 2 ? long_error : other_error);
      state.set_percent(i % 101);
    }
    done = true;
  });
  int reads = 0;
  while (!done || reads == 0) {
    const auto fields = loop_side.snapshot();
    if (fields.error) {
      ASSERT_TRUE(*fields.error == long_error || *fields.error == other_error);
    }
    ASSERT_GE(fields.percent, 0);
    ASSERT_LE(fields.percent, 100);
    ++reads;
  }
  writer.join();
  EXPECT_EQ(loop_side.percent(), 19999 % 101);
}

TEST(UpdateState, FinishAndReplaceMoveTheStatusAsTheFlowDoes) {
  UpdateState state;
  EXPECT_EQ(state.to_json().dump(),
            R"({"status":"idle","percent":0,"error":null,"version":null,"download_url":null,"silent_args":[],"installer":null})");
  state.begin_download();
  state.set_error("timeout");
  state.finish(true, std::nullopt);
  EXPECT_EQ(state.status(), "ready");
  EXPECT_EQ(state.percent(), 100);
  EXPECT_EQ(state.snapshot().error, "timeout") << "the last attempt's text stays";
  state.finish(false, std::nullopt);
  EXPECT_EQ(state.status(), "error");
  state.replace({});
  EXPECT_EQ(state.status(), "idle");
  EXPECT_FALSE(state.snapshot().error);
}

}  // namespace
}  // namespace tessaro::update
