// The simulated scrcpy server's control-message decoder on any byte stream
// a control socket may carry, message after message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scrcpy/control_message.hpp"

using namespace tessaro::sim::control;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  while (!bytes.empty()) {
    const DecodeResult result = decode_control_message(bytes);
    if (result.status != DecodeStatus::Complete) break;
    if (result.consumed == 0 || result.consumed > bytes.size()) std::abort();
    (void)describe(result.message);
    bytes.remove_prefix(result.consumed);
  }
  return 0;
}
