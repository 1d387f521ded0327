// The frame counter over the bytes a client sends: masked and unmasked
// frames of every length form, control frames between fragments, and bytes
// that arrive one at a time.
#include <gtest/gtest.h>

#include <string>

#include "web/ws_frame_count.hpp"

namespace tessaro::web {
namespace {

// One client frame: masked, with the length in the form its size needs.
std::string frame(bool fin, std::uint8_t opcode, std::size_t length, bool masked = true) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  if (length < 126) {
    out += static_cast<char>(mask_bit | static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    out += static_cast<char>(mask_bit | 126);
    for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift);
  }
  if (masked) out += std::string("\x11\x22\x33\x44", 4);
  out += std::string(length, 'p');
  return out;
}

TEST(WsFrameCounterTest, CountsTheFramesOfEachMessage) {
  constexpr std::size_t MAX = 4;
  struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  const std::string text_start = frame(false, 0x1, 3);
  const std::string empty_continuation = frame(false, 0x0, 0);
  const std::string last = frame(true, 0x0, 2);
  const std::vector<Case> cases = {
      {"a message in as many frames as allowed", text_start + empty_continuation + empty_continuation + last, true},
      {"one frame too many", text_start + empty_continuation + empty_continuation + empty_continuation + last, false},
      {"endless empty continuations", text_start + [&] {
         std::string many;
         for (int i = 0; i < 1000; ++i) many += empty_continuation;
         return many;
       }(), false},
      {"pings between fragments do not count",
       text_start + frame(true, 0x9, 4) + empty_continuation + frame(true, 0xA, 0) + empty_continuation + last, true},
      {"each message counts afresh", [&] {
         std::string many;
         for (int i = 0; i < 50; ++i) many += text_start + empty_continuation + last;
         return many;
       }(), true},
      {"long length forms and unmasked frames",
       frame(false, 0x2, 300) + frame(false, 0x0, 70000) + frame(true, 0x0, 0, false) + frame(true, 0x1, 125), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsFrameCounter whole(MAX);
    EXPECT_EQ(whole.feed(c.bytes), c.accepted);
    WsFrameCounter bytewise(MAX);
    bool accepted = true;
    for (char byte : c.bytes) accepted = bytewise.feed(std::string_view(&byte, 1)) && accepted;
    EXPECT_EQ(accepted, c.accepted) << "fed one byte at a time";
  }
}

}  // namespace
}  // namespace tessaro::web
