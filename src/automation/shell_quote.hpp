// Quoting of parameter values for the phone's POSIX shell, and the filling
// of a command template's "{name}" placeholders with quoted values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro::automation {

// Empty -> '' ; only letters, digits and @%+=:,./-_ -> unchanged; anything
// else inside single quotes, an inner ' written as '"'"'. The result is
// always one word to the shell, whatever the value holds.
std::string shell_quote(std::string_view value);

// Replaces every "{name}" of the template by shell_quote(value); the first
// pair of a repeated name wins.
std::string fill_template(std::string_view command,
                          const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace tessaro::automation
