// The ADB wire message: a 24-byte little-endian header (command, two
// arguments, payload length, payload byte sum, magic) followed by the payload.
// Pure encode/decode helpers; the connection does the I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro::sim::adb {

constexpr std::uint32_t A_SYNC = 0x434e5953;
constexpr std::uint32_t A_CNXN = 0x4e584e43;
constexpr std::uint32_t A_AUTH = 0x48545541;
constexpr std::uint32_t A_OPEN = 0x4e45504f;
constexpr std::uint32_t A_OKAY = 0x59414b4f;
constexpr std::uint32_t A_CLSE = 0x45534c43;
constexpr std::uint32_t A_WRTE = 0x45545257;
constexpr std::uint32_t A_STLS = 0x534c5453;

// AUTH arg0 values.
constexpr std::uint32_t AUTH_TOKEN = 1;
constexpr std::uint32_t AUTH_SIGNATURE = 2;
constexpr std::uint32_t AUTH_RSAPUBLICKEY = 3;

constexpr std::uint32_t PROTOCOL_VERSION = 0x01000001;
// What the phone announces as its largest payload; the host honours it.
constexpr std::uint32_t DEVICE_MAX_DATA = 0x100000;
constexpr std::size_t HEADER_SIZE = 24;

struct MessageHeader {
    std::uint32_t command = 0;
    std::uint32_t arg0 = 0;
    std::uint32_t arg1 = 0;
    std::uint32_t data_length = 0;
    std::uint32_t data_check = 0;
    std::uint32_t magic = 0;
};

// Plain byte sum, which the host fills for version 0x01000000 peers.
std::uint32_t data_checksum(std::string_view data);

// Header plus payload, ready for the socket.
std::string encode_message(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                           std::string_view data = {});

// Decodes the first 24 bytes; nullopt when the magic does not match the command.
std::optional<MessageHeader> decode_header(std::string_view bytes);

// "CNXN", "WRTE", ... or the hex value for unknown commands (for logs).
std::string command_name(std::uint32_t command);

// The CNXN banner a phone sends: product, model and device properties and the
// features the host may use.
std::string device_banner(std::string_view product, std::string_view model, std::string_view device);

}  // namespace tessaro::sim::adb
