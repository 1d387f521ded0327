// The script the DevTools route evaluates in the phone's page: it returns
// {"saldo": the balance text with its currency mark, or null, "site": the
// page's host name}.
#pragma once

#include <string_view>

namespace tessaro::balances {

std::string_view balance_page_script();

}  // namespace tessaro::balances
