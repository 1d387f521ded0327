// The framed form of the video socket (raw_stream=false): a dummy byte, the
// device name, the codec header, and a 12-byte header before each packet,
// with the SPS/PPS sent as a separate config packet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaro::sim {

inline constexpr std::uint32_t CODEC_ID_H264 = 0x68323634;  // "h264"
inline constexpr std::size_t DEVICE_NAME_FIELD_LENGTH = 64;
inline constexpr std::uint64_t PACKET_FLAG_CONFIG = 1ULL << 63;
inline constexpr std::uint64_t PACKET_FLAG_KEY_FRAME = 1ULL << 62;

// Dummy byte, device name (NUL padded to 64 bytes) and codec id, width, height.
std::string video_stream_header(std::string_view device_name, int width, int height);

// The packets of one access unit: a config packet for its SPS/PPS (if any),
// then the picture packet, each behind its pts-and-flags and size header.
std::string video_packets(std::string_view access_unit, bool keyframe, std::int64_t pts_us);

}  // namespace tessaro::sim
