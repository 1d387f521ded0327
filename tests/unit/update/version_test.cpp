// Version rules: the comparison of the update check, and which version
// texts may become part of the installer's file name.
#include <gtest/gtest.h>

#include "update/version.hpp"

namespace tessaro::update {
namespace {

TEST(IsNewer, ComparesOnlyTheNumericPiecesInOrder) {
  struct Case {
    const char* remote;
    const char* local;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.110", "0.1.109", true},   {"0.1.9", "0.1.109", false},   {"0.2", "0.1.109", true},
      {"0.1.109.1", "0.1.109", true}, {"0.1.109", "0.1.109", false}, {"0.1", "0.1.109", false},
      {"1.0-beta", "1.0", false},     {"1.0", "1.0-beta", true},     {"0.0.0", "0.1.109", false},
      {"", "0.0.0", false},           {"garbage", "0.1.109", false}, {"10.0", "9.99.99", true},
      {"0.1.0110", "0.1.109", true},  {"v1.2", "0.3", true},  // "v1" is no number: (2) against (0, 3)
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer(c.remote, c.local), c.newer) << c.remote << " vs " << c.local;
  }
}

TEST(IsSafeVersion, AcceptsOnlyDottedDigitsAndLetters) {
  for (const char* ok : {"0.1.110", "2", "2.0.rc1", "10.20.30.40"}) EXPECT_TRUE(is_safe_version(ok)) << ok;
  for (const char* bad : {"", ".", "1.", ".1", "1..2", "1.0-beta", "../../etc/x", "1/2", "1\\2", "1 2", "1;rm",
                          "1.0\n", "\"1\"", "1%PATH%", "1$x"}) {
    EXPECT_FALSE(is_safe_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace tessaro::update
