// One request of adb's file sync protocol: its four-letter id, the
// payload's length as little-endian u32, the payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaro::sim::adb::test {

inline std::string sync_request(std::string_view id, std::string_view payload) {
    std::string out(id);
    auto n = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    return out + std::string(payload);
}

}  // namespace tessaro::sim::adb::test
