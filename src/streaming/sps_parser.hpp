// Reads the picture size and the profile, constraint and level bytes from an
// H.264 sequence parameter set: the video size the input relay maps touches
// to, and the "avc1.PPCCLL" codec string the dashboard's decoder needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro::streaming {

struct SpsInfo {
    int width = 0;   // displayed picture, after frame cropping
    int height = 0;
    std::uint8_t profile_idc = 0;
    std::uint8_t constraint_flags = 0;  // constraint_set0…5 flags and reserved bits, as coded
    std::uint8_t level_idc = 0;
};

// `nal` is one SPS NAL unit, with or without its Annex-B start code.
// Absent when it is not an SPS, is cut short, or holds values no real
// encoder writes.
std::optional<SpsInfo> parse_sps(std::string_view nal);

// "avc1." followed by profile, constraint and level as upper-case hex pairs.
std::string codec_string(const SpsInfo& sps);

}  // namespace tessaro::streaming
