// shell_v2 packet encoding and parsing.
#include "adb/shell_protocol.hpp"

namespace tessaro::sim::adb {

// Frames shell_v2 data as an id byte, a four-byte little-endian length and the data, and cuts such
// packets back out of a byte stream.
std::string encode_shell_packet(ShellPacketId id, std::string_view data) {
    std::string out;
    out.reserve(5 + data.size());
    out.push_back(static_cast<char>(id));
    auto n = static_cast<std::uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    out.append(data);
    return out;
}

// Only the low eight bits are sent, so 256 goes out as 0 and -1 as 255.
std::string encode_shell_exit(int exit_code) {
    return encode_shell_packet(ShellPacketId::Exit, std::string(1, static_cast<char>(exit_code & 0xff)));
}

void ShellPacketParser::feed(std::string_view bytes) { buffer_.append(bytes); }

std::optional<ShellPacket> ShellPacketParser::next() {
    if (buffer_.size() < 5) return std::nullopt;
    std::uint32_t n = 0;
    // The length sits low byte first in bytes 1 to 4: 05 01 00 00 is 261.
    for (int i = 4; i >= 1; --i) n = (n << 8) | static_cast<unsigned char>(buffer_[i]);
    // Nothing is erased before the whole packet is there, so a later feed() can complete it.
    if (buffer_.size() - 5 < n) return std::nullopt;
    ShellPacket p{static_cast<ShellPacketId>(static_cast<unsigned char>(buffer_[0])), buffer_.substr(5, n)};
    buffer_.erase(0, 5 + n);
    return p;
}

}  // namespace tessaro::sim::adb
