// Small Annex-B helpers: walking NAL units, the send-time SEI unit that
// benchmarks read to measure how long an access unit took to reach them, and
// the extra units (AUD, SEI) some real encoders add.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::sim {

struct NalUnit {
    std::size_t offset;       // of the start code
    std::size_t size;         // start code included
    int type;                 // low 5 bits of the header byte
};

std::vector<NalUnit> split_nal_units(std::string_view annex_b);

// The 16-byte UUID of the user-data-unregistered SEI that carries a send time.
inline constexpr std::string_view SEND_TIME_UUID = "tessaro-sendtime";

// A complete SEI NAL unit (4-byte start code) with the time in nanoseconds,
// emulation prevention applied.
std::string send_time_sei(std::int64_t steady_ns);
// The time from such an SEI NAL unit (start code included); nullopt for any other unit.
std::optional<std::int64_t> parse_send_time_sei(std::string_view nal);

// An access unit delimiter (4-byte start code). Its primary_pic_type says
// which slice types follow: I only for an IDR, I and P otherwise.
std::string access_unit_delimiter(bool keyframe);

// The SEI unit some encoders put before each IDR: user data unregistered
// carrying the encoder's name, as x264 and several phone encoders do.
std::string encoder_info_sei();

// The access unit with nal inserted right before its first slice.
std::string insert_before_first_slice(std::string_view access_unit, std::string_view nal);

}  // namespace tessaro::sim
