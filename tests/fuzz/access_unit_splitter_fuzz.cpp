// The access-unit splitter on whatever a video socket may carry, cut into
// reads of the sizes the input's first bytes choose, with small bounds so
// that the dropping paths run too.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "streaming/access_unit_splitter.hpp"

using namespace tessaro::streaming;

namespace {

bool starts_with_start_code(std::string_view unit) {
  return unit.substr(0, 3) == std::string_view("\0\0\1", 3) || unit.substr(0, 4) == std::string_view("\0\0\0\1", 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max_unit = 64 + data[0] * 16u;
  const std::size_t read_size = 1 + data[1] % 97;
  std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  CodecCache codec;
  AccessUnitSplitter splitter(codec, max_unit);
  std::vector<FrameItem> frames;
  for (std::size_t at = 0; at < stream.size(); at += read_size) {
    splitter.feed(stream.substr(at, read_size), frames);
    // The bounds hold after every read: a broken server cannot grow memory.
    if (splitter.buffered() > max_unit + read_size + 4) std::abort();
    if (splitter.pending() > 2 * max_unit + read_size + 4) std::abort();
  }
  for (const auto& item : frames) {
    if (!item || item->size() < 2) std::abort();
    if ((*item)[0] != FRAME_FLAG_KEYFRAME && (*item)[0] != FRAME_FLAG_DELTA) std::abort();
    if (!starts_with_start_code(std::string_view(*item).substr(1))) std::abort();
  }
  if (!codec._h264_config.empty() && codec._h264_config != codec._sps + codec._pps) std::abort();
  return 0;
}
