// Follows the frame headers in the bytes a WebSocket client sends, so that a
// message split into endless frames is cut off after a number of them: an
// empty continuation frame carries no payload, so no size limit ever sees
// a message made of them end. No Beast here: the wire format alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessaro::web {

// Frames one message may take. Browsers send a message as one frame; a
// client that splits messages at 4 KiB still fits the 16 MiB message limit.
inline constexpr std::size_t WS_MAX_FRAMES_PER_MESSAGE = 8192;

class WsFrameCounter {
 public:
  explicit WsFrameCounter(std::size_t max_frames_per_message = WS_MAX_FRAMES_PER_MESSAGE)
      : max_frames_(max_frames_per_message) {}

  // The next bytes received; false from the frame that one message has too
  // many of, and ever after.
  bool feed(std::string_view bytes);

 private:
  enum class Part { first_byte, second_byte, length, mask, payload };
  void frame_begins(std::uint8_t first_byte);

  std::size_t max_frames_;
  Part part_ = Part::first_byte;
  std::size_t frames_in_message_ = 0;
  bool too_many_ = false;
  bool final_ = false;
  bool data_frame_ = false;
  bool masked_ = false;
  std::size_t length_bytes_ = 0;  // of the extended length still to come
  std::size_t mask_bytes_ = 0;    // of the mask still to come
  std::uint64_t length_ = 0;      // payload still to skip
};

}  // namespace tessaro::web
