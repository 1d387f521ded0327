// The parser of "adb devices -l" on any text an adb server could print.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "devices/device_listing.hpp"

using namespace tessaro::devices;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& line : parse_device_listing(text)) {
    // A phone line always has both words, neither with blanks in it.
    if (line.serial.empty() || line.state.empty()) std::abort();
    if (line.serial.find_first_of(" \t\r\n") != std::string::npos) std::abort();
    (void)status_from_state_word(line.state);
    if (display_model(line.details.model).find('_') != std::string::npos) std::abort();
  }
  return 0;
}
