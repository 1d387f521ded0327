// The shell_v2 packet framing inside a "shell,v2" stream:
// [id u8][length u32 LE][data]. The phone sends stdout, stderr and the exit
// code; the host sends stdin, close-stdin and window-size changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro::sim::adb {

enum class ShellPacketId : std::uint8_t {
    Stdin = 0,
    Stdout = 1,
    Stderr = 2,
    Exit = 3,
    CloseStdin = 4,
    WindowSizeChange = 5,
};

struct ShellPacket {
    ShellPacketId id;
    std::string data;
};

std::string encode_shell_packet(ShellPacketId id, std::string_view data);
// The exit packet carries the status as one byte.
std::string encode_shell_exit(int exit_code);

// Cuts host packets out of arbitrarily split stream chunks.
class ShellPacketParser {
public:
    void feed(std::string_view bytes);
    std::optional<ShellPacket> next();

private:
    std::string buffer_;
};

}  // namespace tessaro::sim::adb
