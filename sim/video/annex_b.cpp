// NAL unit walking, emulation prevention, the send-time SEI and the AUD and
// SEI units of the encoder traits.
#include "video/annex_b.hpp"

namespace tessaro::sim {

namespace {

// Position of the next 3-byte start code (00 00 01) at or after from.
std::size_t find_start_code(std::string_view s, std::size_t from) {
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (std::size_t i = from; i + 2 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return i;
    }
    return std::string_view::npos;
}

// Puts a 3 before any byte of 0 to 3 that follows two zeros, so the payload can't imitate a start
// code: 00 00 01 becomes 00 00 03 01. The count restarts at the inserted byte, so 00 00 00 00
// becomes 00 00 03 00 00.
std::string add_emulation_prevention(std::string_view rbsp) {
    std::string out;
    int zeros = 0;
    for (char c : rbsp) {
        const auto b = static_cast<unsigned char>(c);
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(c);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// The inverse: drops a 3 that follows two zeros and restarts the count, so zeros on either side of
// it aren't added together.
std::string remove_emulation_prevention(std::string_view ebsp) {
    std::string out;
    int zeros = 0;
    for (char c : ebsp) {
        const auto b = static_cast<unsigned char>(c);
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(c);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

}  // namespace

// Each unit runs from its start code to the next one. 00 00 00 01 09 10 00 00 00 01 65 gives
// offset 0, size 6, type 9, then offset 6, size 5, type 5. Bytes before the first start code
// belong to no unit, and input without one gives an empty list.
std::vector<NalUnit> split_nal_units(std::string_view s) {
    std::vector<NalUnit> units;
    std::size_t pos = find_start_code(s, 0);
    while (pos != std::string_view::npos) {
        // A zero byte right before 00 00 01 belongs to a 4-byte start code.
        const std::size_t begin = (pos > 0 && s[pos - 1] == 0) ? pos - 1 : pos;
        const std::size_t header = pos + 3;
        std::size_t next = find_start_code(s, header);
        std::size_t end = next == std::string_view::npos ? s.size() : (s[next - 1] == 0 ? next - 1 : next);
        if (next != std::string_view::npos && end < header) end = header;
        // A start code at the very end has no header byte and gets type 0.
        const int type = header < s.size() ? static_cast<unsigned char>(s[header]) & 0x1f : 0;
        units.push_back({begin, end - begin, type});
        pos = next;
    }
    return units;
}

std::string send_time_sei(std::int64_t steady_ns) {
    std::string payload(SEND_TIME_UUID);
    // Big-endian, most significant byte first, as the parser reads it back.
    for (int shift = 56; shift >= 0; shift -= 8) payload.push_back(static_cast<char>((steady_ns >> shift) & 0xff));
    std::string rbsp;
    rbsp.push_back(5);                                    // payload type: user data unregistered
    rbsp.push_back(static_cast<char>(payload.size()));    // payload size: 24
    rbsp += payload;
    rbsp.push_back(static_cast<char>(0x80));              // rbsp trailing bits
    // The explicit length 5 is needed because the literal starts with zero bytes. Only the payload
    // is escaped; the start code has to stay as it is.
    return std::string("\x00\x00\x00\x01\x06", 5) + add_emulation_prevention(rbsp);
}

std::optional<std::int64_t> parse_send_time_sei(std::string_view nal) {
    const std::size_t sc = find_start_code(nal, 0);
    if (sc == std::string_view::npos || sc + 3 >= nal.size()) return std::nullopt;
    if ((static_cast<unsigned char>(nal[sc + 3]) & 0x1f) != 6) return std::nullopt;
    // Unescape before using fixed offsets, since each inserted 3 shifts the bytes after it.
    const std::string rbsp = remove_emulation_prevention(nal.substr(sc + 4));
    // 26 bytes cover type, size and the 24-byte payload; the trailing bits aren't checked.
    if (rbsp.size() < 2 + 24 || rbsp[0] != 5 || rbsp[1] != 24) return std::nullopt;
    if (std::string_view(rbsp).substr(2, 16) != SEND_TIME_UUID) return std::nullopt;
    std::int64_t value = 0;
    // The time starts at 18: two bytes of type and size, then the 16-byte UUID.
    for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(rbsp[18 + i]);
    return value;
}

std::string access_unit_delimiter(bool keyframe) {
    // primary_pic_type in the top 3 bits (0: I, 1: I and P), then the stop bit.
    return std::string("\x00\x00\x00\x01\x09", 5) + static_cast<char>(keyframe ? 0x10 : 0x30);
}

std::string encoder_info_sei() {
    static constexpr std::string_view UUID = "sim-h264-encoder";
    static constexpr std::string_view TEXT = "tessaro-sim openh264";
    std::string rbsp;
    rbsp.push_back(5);                                               // user data unregistered
    // 16 + 20 = 36. The size is written as a single byte, which works only for payloads below 255.
    rbsp.push_back(static_cast<char>(UUID.size() + TEXT.size()));   // payload size
    rbsp += UUID;
    rbsp += TEXT;
    rbsp.push_back(static_cast<char>(0x80));                         // rbsp trailing bits
    return std::string("\x00\x00\x00\x01\x06", 5) + add_emulation_prevention(rbsp);
}

std::string insert_before_first_slice(std::string_view access_unit, std::string_view nal) {
    for (const auto& unit : split_nal_units(access_unit)) {
        // Types 1 and 5 are non-IDR and IDR slices, so parameter sets stay ahead of the inserted
        // unit. The cut is at the slice's start code, including its leading zero if it has one.
        if (unit.type == 1 || unit.type == 5) {
            std::string out(access_unit.substr(0, unit.offset));
            out += nal;
            out += access_unit.substr(unit.offset);
            return out;
        }
    }
    // Without a slice the unit goes at the end.
    return std::string(access_unit) + std::string(nal);
}

}  // namespace tessaro::sim
