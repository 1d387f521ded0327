// SHA-256 against the standard's test vectors, across block boundaries.
#include <gtest/gtest.h>

#include "update/sha256.hpp"
#include "temp_dir.hpp"

namespace tessaro::update {
namespace {

// Feeds each text to Sha256 twice, whole and in pieces, and expects the same lower-case hex digest
// from both. The second test sends a short file through sha256_of_file and compares it with the
// digest of the same text.
TEST(Sha256, MatchesTheStandardVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    Sha256 whole;
    whole.add(c.input);
    EXPECT_EQ(whole.hex_digest(), c.digest) << c.input.size() << " bytes";
    // Fed in uneven pieces, as a download arrives.
    Sha256 pieces;
    // 37 does not divide the 64-byte block, so the cuts drift across block edges. The 56-byte text
    // splits into 37 and 19, and the empty one gets no add at all.
    for (size_t at = 0; at < c.input.size(); at += 37) pieces.add(std::string_view(c.input).substr(at, 37));
    EXPECT_EQ(pieces.hex_digest(), c.digest) << c.input.size() << " bytes in pieces";
  }
}

TEST(Sha256, OfAFileAndOfAMissingOne) {
  test_support::TempDir dir;
  test_support::write_text(dir.path() / "f", "abc");
  EXPECT_EQ(sha256_of_file(dir.path() / "f"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(sha256_of_file(dir.path() / "missing"));
}

}  // namespace
}  // namespace tessaro::update
