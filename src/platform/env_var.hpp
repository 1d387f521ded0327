// One variable of this process's environment, as UTF-8 on every system: on
// Windows the narrow environment is in the ANSI code page (a profile folder
// such as C:\Users\Łukasz does not survive it), so it is read wide.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaro::platform {

// The variable's value; nullopt when it is not set (an empty value is "").
std::optional<std::string> env_var(std::string_view name);

}  // namespace tessaro::platform
