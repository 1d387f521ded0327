// Packet framing of the video socket when raw_stream=false.
#include "scrcpy/video_packets.hpp"

#include "video/annex_b.hpp"

namespace tessaro::sim {

namespace {

void put_be(std::string& out, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void packet(std::string& out, std::uint64_t pts_and_flags, std::string_view payload) {
    put_be(out, pts_and_flags, 8);
    put_be(out, payload.size(), 4);
    out += payload;
}

}  // namespace

std::string video_stream_header(std::string_view device_name, int width, int height) {
    std::string out(1, '\0');  // the dummy byte of the forward tunnel
    std::string name(device_name.substr(0, DEVICE_NAME_FIELD_LENGTH - 1));
    name.resize(DEVICE_NAME_FIELD_LENGTH, '\0');
    out += name;
    put_be(out, CODEC_ID_H264, 4);
    put_be(out, static_cast<std::uint32_t>(width), 4);
    put_be(out, static_cast<std::uint32_t>(height), 4);
    return out;
}

std::string video_packets(std::string_view au, bool keyframe, std::int64_t pts_us) {
    // MediaCodec hands the parameter sets over as their own config buffer;
    // whatever else precedes the slice (AUD, SEI) stays with the picture.
    std::string config, picture;
    bool in_picture = false;
    for (const auto& nal : split_nal_units(au)) {
        if (nal.type == 1 || nal.type == 5) in_picture = true;
        const auto bytes = au.substr(nal.offset, nal.size);
        if (!in_picture && (nal.type == 7 || nal.type == 8)) config += bytes;
        else picture += bytes;
    }
    std::string out;
    if (!config.empty()) packet(out, PACKET_FLAG_CONFIG, config);
    const std::uint64_t flags = keyframe ? PACKET_FLAG_KEY_FRAME : 0;
    packet(out, flags | static_cast<std::uint64_t>(pts_us), picture);
    return out;
}

}  // namespace tessaro::sim
