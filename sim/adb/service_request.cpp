// Service name parsing for host OPEN requests.
#include "adb/service_request.hpp"

#include <charconv>
#include <cstdint>

namespace tessaro::sim::adb {
namespace {

// Turns the service name of a host OPEN into a ServiceRequest and takes an exec command line apart
// into words. parse_service tries the known forms in turn and gives nullopt for a name that fits
// none. streamed_install_size expects words already unquoted, as split_words returns them, so
// quotes around a word do not hide an install. Nothing is kept between calls.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<ServiceRequest> parse_service(std::string_view name) {
    // The host sends the name NUL-terminated.
    if (auto nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);

    if (starts_with(name, "shell:") || starts_with(name, "shell,")) {
        auto colon = name.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        ServiceRequest req{ServiceKind::Shell, std::string(name.substr(colon + 1))};
        auto options = name.substr(5, colon - 5);  // ",v2,TERM=xterm,raw" or ""
        while (!options.empty()) {
            if (options.front() == ',') options.remove_prefix(1);
            auto comma = options.find(',');
            auto opt = options.substr(0, comma);
            if (opt == "v2") req.shell_v2 = true;
            if (opt == "pty") req.pty = true;
            if (comma == std::string_view::npos) break;
            options.remove_prefix(comma);
        }
        return req;
    }
    if (starts_with(name, "exec:")) return ServiceRequest{ServiceKind::Exec, std::string(name.substr(5))};
    if (name == "sync:") return ServiceRequest{ServiceKind::Sync, {}};
    if (starts_with(name, "reboot:")) return ServiceRequest{ServiceKind::Reboot, std::string(name.substr(7))};
    if (starts_with(name, "tcpip:")) return ServiceRequest{ServiceKind::TcpIp, std::string(name.substr(6))};
    if (name == "usb:") return ServiceRequest{ServiceKind::Usb, {}};
    if (starts_with(name, "localabstract:") && name.size() > 14)
        return ServiceRequest{ServiceKind::LocalAbstract, std::string(name.substr(14))};
    return std::nullopt;
}

// in_word is kept apart from word so that '' still yields an empty word while a run of blanks
// yields none. Adjacent pieces join: a'b c'd is the single word "ab cd".
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else if (c == '\'') {
            in_word = true;
            auto end = text.find('\'', i + 1);
            // An unclosed quote takes the rest of the text.
            if (end == std::string_view::npos) end = text.size();
            word.append(text.substr(i + 1, end - i - 1));
            i = end;
        } else if (c == '"') {
            in_word = true;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                word.push_back(text[i]);
            }
        } else if (c == '\\' && i + 1 < text.size()) {
            in_word = true;
            word.push_back(text[++i]);
        } else {
            // A backslash at the very end of the text also lands here and is kept as itself.
            in_word = true;
            word.push_back(c);
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

std::optional<std::uint64_t> streamed_install_size(const std::vector<std::string>& words) {
    if (words.size() < 3 || words[0] != "cmd" || words[1] != "package" || words[2] != "install") return std::nullopt;
    for (std::size_t i = 3; i + 1 < words.size(); ++i) {
        if (words[i] != "-S") continue;
        std::uint64_t size = 0;
        const auto& v = words[i + 1];
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), size);
        // The whole word must be a number that fits: "12x", an empty word and a value beyond 64
        // bits give nullopt, not a partial size.
        if (ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
        return size;
    }
    return std::nullopt;
}

}  // namespace tessaro::sim::adb
