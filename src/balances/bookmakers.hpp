// The bookmakers the readers recognise, by a key found in an app's package
// name or a site's host name.
#pragma once

#include <string>
#include <string_view>

namespace tessaro::balances {

// The display name of the first table key (in table order) that occurs in
// the lower-cased text; empty when none does.
std::string bookmaker_from_package(std::string_view text);

}  // namespace tessaro::balances
