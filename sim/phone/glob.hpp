// Pathname expansion (*, ?, [...]) over the phone's own files, as sh does
// for unquoted words; a pattern that matches nothing stays as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessaro::sim {

class Phone;

namespace shell {

// A field with, for each character, whether it may act as a wildcard
// (false for characters that were quoted).
struct GlobField {
    std::string text;
    std::vector<bool> active;
    bool has_wildcard() const;
};

// Matches name against pattern; inactive pattern characters match literally.
// active[offset + i] belongs to pattern[i]. For file names a leading dot only
// matches a literal dot (hidden_files); case patterns match it like any text.
bool glob_match(std::string_view pattern, const std::vector<bool>& active, std::size_t offset, std::string_view name,
                bool hidden_files = true);

// The sorted matches of field (relative to cwd when it is relative), or the
// field's text alone when nothing matches.
std::vector<std::string> expand_glob(const Phone& phone, const std::string& cwd, const GlobField& field);

}  // namespace shell
}  // namespace tessaro::sim
