// Pathname expansion over the sandboxed phone files (see glob.hpp).
#include "phone/glob.hpp"

#include "phone/phone_files.hpp"

#include <algorithm>

namespace tessaro::sim::shell {

namespace {

// Matches names against shell patterns and expands a field into the paths it matches on a phone.
// expand_glob walks the field one path component at a time, keeping the candidates found so far,
// and calls glob_match on directory entries for components with a live wildcard. glob_match in
// turn uses match_set for bracket sets. The active flags run alongside the field's text
// throughout, so a component is matched with its offset into them.
bool is_wild(char c) { return c == '*' || c == '?' || c == '['; }

// [abc], [a-z], [!x]: the set at pattern[i] (after '['); advances i past ']'.
bool match_set(std::string_view p, std::size_t& i, char c, bool& valid) {
    std::size_t j = i;
    bool negate = j < p.size() && (p[j] == '!' || p[j] == '^');
    if (negate) ++j;
    bool matched = false;
    // A ']' directly after the opening (or after the negation) is a member, not the end: []a]
    // matches ']' or 'a'.
    bool first = true;
    for (; j < p.size() && (p[j] != ']' || first); ++j, first = false) {
        // A '-' just before the closing bracket is no range, so [a-] matches 'a' or '-'. The jump
        // of two plus the loop's own step passes the whole range.
        if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
            if (c >= p[j] && c <= p[j + 2]) matched = true;
            j += 2;
        } else if (p[j] == c) {
            matched = true;
        }
    }
    valid = j < p.size();
    // Without a closing bracket i stays put, and the caller can treat the '[' as plain text.
    if (valid) i = j + 1;
    return matched != negate;
}

}  // namespace

bool GlobField::has_wildcard() const {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (active[i] && is_wild(text[i])) return true;
    return false;
}

// Walks both strings and remembers only the latest star. On a mismatch it goes back there and lets
// the star take one more character. For a*bc against abxbc, "b" fits but "c" fails on "x", so the
// star grows to "b", then to "bx", after which "bc" matches the rest.
bool glob_match(std::string_view p, const std::vector<bool>& active, std::size_t offset, std::string_view name,
                bool hidden_files) {
    std::size_t pi = 0, ni = 0, star_p = std::string_view::npos, star_n = 0;
    // Positions past the end of active count as quoted.
    auto live = [&](std::size_t k) { return offset + k < active.size() && active[offset + k]; };
    if (hidden_files && !name.empty() && name[0] == '.' && !p.empty() && live(0) && is_wild(p[0])) return false;
    while (ni < name.size()) {
        if (pi < p.size() && live(pi) && p[pi] == '*') {
            star_p = pi++;
            star_n = ni;
            continue;
        }
        if (pi < p.size()) {
            if (live(pi) && p[pi] == '?') {
                ++pi;
                ++ni;
                continue;
            }
            if (live(pi) && p[pi] == '[') {
                std::size_t k = pi + 1;
                bool valid = false;
                bool ok = match_set(p, k, name[ni], valid);
                if (valid && ok) {
                    pi = k;
                    ++ni;
                    continue;
                }
                // An unclosed '[' stands for itself. A closed set that does not match falls
                // through to the star retry below.
                if (!valid && name[ni] == '[') {
                    ++pi;
                    ++ni;
                    continue;
                }
            } else if (p[pi] == name[ni]) {
                ++pi;
                ++ni;
                continue;
            }
        }
        if (star_p == std::string_view::npos) return false;
        pi = star_p + 1;
        ni = ++star_n;
    }
    while (pi < p.size() && live(pi) && p[pi] == '*') ++pi;
    // Trailing stars may match nothing; other leftover pattern text means the name was too short.
    return pi == p.size();
}

std::vector<std::string> expand_glob(const Phone& phone, const std::string& cwd, const GlobField& field) {
    // Returned without looking at the files, so a plain word need not exist.
    if (!field.has_wildcard()) return {field.text};
    const std::string& t = field.text;
    const bool absolute = !t.empty() && t[0] == '/';
    // Candidates are (shown text, phone path) pairs, grown one component at a time.
    std::vector<std::pair<std::string, std::string>> found{{absolute ? "/" : "", absolute ? "/" : cwd}};
    std::size_t i = absolute ? 1 : 0;
    while (i <= t.size() && !found.empty()) {
        std::size_t end = t.find('/', i);
        if (end == std::string::npos) end = t.size();
        std::string_view component(t.data() + i, end - i);
        const bool last = end == t.size();
        std::vector<std::pair<std::string, std::string>> next;
        bool wild = false;
        // Decided per component, so quoted wildcards count as literal text and need no directory
        // listing.
        for (std::size_t k = i; k < end; ++k) wild = wild || (field.active[k] && is_wild(t[k]));
        for (const auto& [shown, path] : found) {
            auto join = [](const std::string& base, std::string_view name) {
                if (base.empty()) return std::string(name);
                return base + (base.back() == '/' ? "" : "/") + std::string(name);
            };
            if (component.empty()) {
                next.emplace_back(shown + (last ? "" : "/"), path);
                continue;
            }
            if (!wild) {
                std::string p = normalize_phone_path("/", join(path, component));
                if (phone_path_exists(phone, p)) next.emplace_back(join(shown, component), p);
                continue;
            }
            auto entries = list_phone_dir(phone, normalize_phone_path("/", path));
            if (!entries) continue;
            for (const auto& e : *entries) {
                // More components follow, so only a directory can lead to a match.
                if (!last && !e.directory) continue;
                if (glob_match(component, field.active, i, e.name))
                    next.emplace_back(join(shown, e.name), normalize_phone_path("/", join(path, e.name)));
            }
        }
        found = std::move(next);
        if (end == t.size()) break;
        i = end + 1;
    }
    std::vector<std::string> out;
    for (auto& [shown, path] : found) out.push_back(std::move(shown));
    std::sort(out.begin(), out.end());
    // Nothing matched, so the field's own text is the result and the list is never empty.
    if (out.empty()) out.push_back(t);
    return out;
}

}  // namespace tessaro::sim::shell
