// Text, JSON, file and clock helpers.
#include "core/json_text.hpp"

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/file_sync.hpp"

namespace tessaro::core {

std::string json_dump_pretty(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// Thrown out of the parser's callback to stop the parse.
struct NestedTooDeep {};

}  // namespace

template <class Json>
Json parse_outside_json(std::string_view text, OutsideJsonError& error, int max_depth) {
    // The callback sees each container as it opens, with the number of
    // containers around it.
    auto limit = [max_depth](int depth, typename Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= max_depth)
            throw NestedTooDeep{};
        return true;
    };
    try {
        Json value = Json::parse(text, limit, /*allow_exceptions=*/false);
        error = value.is_discarded() ? OutsideJsonError::invalid : OutsideJsonError::none;
        return value;
    } catch (const NestedTooDeep&) {
        error = OutsideJsonError::too_deep;
        return Json(Json::value_t::discarded);
    }
}

template nlohmann::json parse_outside_json<nlohmann::json>(std::string_view, OutsideJsonError&, int);
template nlohmann::ordered_json parse_outside_json<nlohmann::ordered_json>(std::string_view, OutsideJsonError&, int);

namespace {

// Stays in the target's folder so that the rename does not cross file systems. The random part
// keeps concurrent writers apart, and zero padding fixes its length, which
// remove_stale_temporaries() relies on.
std::filesystem::path temp_sibling(const std::filesystem::path& path) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    auto name = path.filename();
    name += fmt::format(".{:016x}.tmp", random());
    return path.parent_path() / name;
}

}  // namespace

bool write_file_atomic(const std::filesystem::path& path, std::string_view content, std::error_code& ec,
                       std::optional<std::filesystem::perms> mode) {
    ec.clear();
    const auto tmp = temp_sibling(path);
    // Takes the code by value since callers pass ec itself; the removal reports into its own
    // variable so that it cannot overwrite the reason.
    auto fail = [&](std::error_code why) {
        ec = why;
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        return false;
    };
    std::FILE* file = platform::open_new_file(tmp, mode.has_value(), ec);
    if (!file) return false;
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    // fflush hands the stdio buffer to the system before the sync. Both must come before the
    // rename, or a crash could leave the final name on incomplete data.
    const bool flushed = written && std::fflush(file) == 0 && platform::sync_file(file);
    // Saved before fclose, which may change errno.
    const int write_errno = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !flushed || !closed)
        return fail(std::error_code(write_errno ? write_errno : EIO, std::generic_category()));
    if (mode) {
        // Set on the temporary file, so the final name never shows the new content with other
        // permissions.
        std::filesystem::permissions(tmp, *mode, std::filesystem::perm_options::replace, ec);
        if (ec) return fail(ec);
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) return fail(ec);
    return true;
}

void remove_stale_temporaries(const std::filesystem::path& path) {
    // The names temp_sibling() makes: "<name>.<16 hex digits>.tmp".
    const std::string prefix = path.filename().string() + ".";
    std::error_code ec;
    // Collected first and deleted afterwards, so the folder does not change while it is being
    // iterated.
    std::vector<std::filesystem::path> stale;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        // 16 digits plus 4 for ".tmp": for "config.json" the prefix has 12 characters and a match
        // has 32. The length test also keeps the substr below in range.
        if (name.size() != prefix.size() + 16 + 4 || name.rfind(prefix, 0) != 0 || !name.ends_with(".tmp")) continue;
        const std::string_view digits = std::string_view(name).substr(prefix.size(), 16);
        if (digits.find_first_not_of("0123456789abcdef") == std::string_view::npos) stale.push_back(entry.path());
    }
    for (const auto& file : stale) std::filesystem::remove(file, ec);
}

std::string local_time_format(std::time_t t, const char* fmt) {
    const std::tm tm = fmt::localtime(t);
    char buffer[256];
    const std::size_t n = std::strftime(buffer, sizeof buffer, fmt, &tm);
    return std::string(buffer, n);
}

double wall_clock_seconds() {
    using namespace std::chrono;
    // The system clock can be adjusted and jump, so differences between two calls are not reliable
    // durations.
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace {
// A fixed list instead of std::isspace, which depends on the locale and is undefined for negative
// char values such as UTF-8 bytes.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::string trim(std::string_view text) {
    // For all-blank text begin reaches end, the second loop does not run and the result is empty.
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

std::string to_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace tessaro::core
