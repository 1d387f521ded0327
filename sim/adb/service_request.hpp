// What a host OPEN asks for: the service name ("shell,v2,TERM=xterm,raw:CMD",
// "exec:ARGS", "sync:", "reboot:", "localabstract:NAME", "tcpip:PORT", "usb:")
// split into a kind
// and its argument.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::sim::adb {

enum class ServiceKind { Shell, Exec, Sync, Reboot, LocalAbstract, TcpIp, Usb };

struct ServiceRequest {
    ServiceKind kind;
    std::string argument;        // the command, the socket name, the reboot target, the TCP port
    bool shell_v2 = false;       // "shell,v2,...": packet framing with exit code
    bool pty = false;            // "shell,...,pty:" (interactive terminal)
};

// nullopt for services the phone does not offer.
std::optional<ServiceRequest> parse_service(std::string_view name);

// Splits an exec argument list into words the way sh does for the simple
// quoting adb uses ('...', "...", backslash); used to recognise
// `cmd package 'install' -S SIZE` before handing anything else to the shell.
std::vector<std::string> split_words(std::string_view text);

// The byte count of `cmd package install ... -S SIZE`; nullopt when the
// words are not a streamed install.
std::optional<std::uint64_t> streamed_install_size(const std::vector<std::string>& words);

}  // namespace tessaro::sim::adb
