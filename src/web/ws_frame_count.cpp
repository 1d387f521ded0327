// Counting a WebSocket message's frames; see ws_frame_count.hpp.
#include "web/ws_frame_count.hpp"

#include <algorithm>

namespace tessaro::web {

void WsFrameCounter::frame_begins(std::uint8_t first_byte) {
  final_ = (first_byte & 0x80) != 0;
  // Control frames (ping, pong, close) may come between the frames of a
  // message and belong to none.
  data_frame_ = (first_byte & 0x0F) < 0x8;
  if (!data_frame_) return;
  if (++frames_in_message_ > max_frames_) too_many_ = true;
}

bool WsFrameCounter::feed(std::string_view bytes) {
  std::size_t at = 0;
  while (!too_many_ && at < bytes.size()) {
    const auto byte = static_cast<std::uint8_t>(bytes[at]);
    switch (part_) {
      case Part::first_byte:
        frame_begins(byte);
        ++at;
        part_ = Part::second_byte;
        break;
      case Part::second_byte: {
        ++at;
        masked_ = (byte & 0x80) != 0;
        const std::uint8_t length = byte & 0x7F;
        length_ = length < 126 ? length : 0;
        length_bytes_ = length == 126 ? 2 : length == 127 ? 8 : 0;
        mask_bytes_ = masked_ ? 4 : 0;
        part_ = length_bytes_ ? Part::length : Part::mask;
        break;
      }
      case Part::length:
        ++at;
        length_ = length_ << 8 | byte;
        if (--length_bytes_ == 0) part_ = Part::mask;
        break;
      case Part::mask: {
        const std::size_t take = std::min(mask_bytes_, bytes.size() - at);
        at += take;
        mask_bytes_ -= take;
        if (mask_bytes_ == 0) part_ = Part::payload;
        break;
      }
      case Part::payload: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(length_, bytes.size() - at));
        at += take;
        length_ -= take;
        break;
      }
    }
    // A frame ends once its payload is skipped (at once for an empty one).
    if (part_ == Part::payload && length_ == 0) {
      part_ = Part::first_byte;
      // A final data frame ends its message; a final control frame ends
      // only itself.
      if (final_ && data_frame_) frames_in_message_ = 0;
    }
  }
  return !too_many_;
}

}  // namespace tessaro::web
