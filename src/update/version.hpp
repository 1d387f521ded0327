// Version texts of the self-update: which of two is newer, and which may
// become part of a file name.
#pragma once

#include <string_view>

namespace tessaro::update {

// Only the dotted pieces made entirely of decimal digits count, in order:
// "1.0-beta" is (1), older than "1.0". A sequence that is a proper prefix of
// the other is the smaller one.
bool is_newer(std::string_view remote, std::string_view local);

// Dotted pieces of ASCII digits and letters ("0.1.110", "2.0.rc1"): the
// only versions that are written into the installer's file name.
bool is_safe_version(std::string_view version);

}  // namespace tessaro::update
