// Builds a Windows command line from separate arguments so that the child's
// C runtime (CommandLineToArgvW rules) splits it back into exactly the same
// arguments: spaces, tabs, quotes and backslashes included.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessaro::platform::win32 {

// One argument, quoted only when it needs it.
std::string quote_argument(std::string_view arg);

// The arguments quoted and joined by single spaces.
std::string join_command_line(const std::vector<std::string>& args);

}  // namespace tessaro::platform::win32
