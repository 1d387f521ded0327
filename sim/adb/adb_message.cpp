// ADB wire message encoding and decoding.
#include "adb/adb_message.hpp"
#include "adb/little_endian.hpp"

#include <fmt/format.h>

namespace tessaro::sim::adb {

// Iterating as unsigned char keeps bytes from 0x80 up positive: 0xff followed by 0x01 sums to 256.
// The sum wraps modulo 2^32.
std::uint32_t data_checksum(std::string_view data) {
    std::uint32_t sum = 0;
    for (unsigned char c : data) sum += c;
    return sum;
}

std::string encode_message(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                           std::string_view data) {
    std::string out;
    out.reserve(HEADER_SIZE + data.size());
    put_u32(out, command);
    put_u32(out, arg0);
    put_u32(out, arg1);
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    put_u32(out, data_checksum(data));
    // The magic is the command with every bit flipped: CNXN, 0x4e584e43, gives 0xb1a7b1bc.
    put_u32(out, command ^ 0xffffffffu);
    out.append(data);
    return out;
}

// Only the size and the magic are checked. data_length and data_check are returned as read, so the
// caller must bound the length before allocating, as AdbConnection::run() does.
std::optional<MessageHeader> decode_header(std::string_view bytes) {
    if (bytes.size() < HEADER_SIZE) return std::nullopt;
    MessageHeader h;
    h.command = get_u32(bytes, 0);
    h.arg0 = get_u32(bytes, 4);
    h.arg1 = get_u32(bytes, 8);
    h.data_length = get_u32(bytes, 12);
    h.data_check = get_u32(bytes, 16);
    h.magic = get_u32(bytes, 20);
    if (h.magic != (h.command ^ 0xffffffffu)) return std::nullopt;
    return h;
}

std::string command_name(std::uint32_t command) {
    switch (command) {
    case A_SYNC: return "SYNC";
    case A_CNXN: return "CNXN";
    case A_AUTH: return "AUTH";
    case A_OPEN: return "OPEN";
    case A_OKAY: return "OKAY";
    case A_CLSE: return "CLSE";
    case A_WRTE: return "WRTE";
    case A_STLS: return "STLS";
    default: return fmt::format("0x{:08x}", command);
    }
}

// The feature list is a promise to the host: shell_v2 lets it open shells in packet form, which
// serve_shell() must then handle.
std::string device_banner(std::string_view product, std::string_view model, std::string_view device) {
    return fmt::format("device::ro.product.name={};ro.product.model={};ro.product.device={};features=cmd,shell_v2",
                       product, model, device);
}

}  // namespace tessaro::sim::adb
