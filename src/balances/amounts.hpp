// Amounts as phones show them ("€ 1.234,56", "1,050.00 EUR") and the one
// form they are stored and sent in: digits, a point, two decimals.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaro::balances {

// "1.234,56", "1,234.56" -> "1234.56"; "€ 12,5" -> "12.50"; "1.234" ->
// "1234.00"; absent when no digit is left. A separator followed by one or
// two final digits is the decimal one; every other is a thousands mark.
std::optional<std::string> normalize_amount(std::string_view raw);

// The first amount with one or two decimals ("1.234,56"), as written.
std::optional<std::string> first_decimal_amount(std::string_view text);

// The number of the first amount beside a currency mark (€, EUR, USD, $, £,
// before or after it), as written; at least two characters.
std::optional<std::string> first_currency_amount(std::string_view text);

// Words next to a balance on betting screens ("Saldo", "Balance", ...).
bool has_balance_keyword(std::string_view text);
// Words next to the account holder's name ("Ciao", "Profilo", ...).
bool has_user_keyword(std::string_view text);
// The name in a greeting such as "Ciao mario_88" or "Benvenuto Luca".
std::optional<std::string> greeting_name(std::string_view text);

}  // namespace tessaro::balances
