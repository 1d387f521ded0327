// Amount normalisation, the text patterns and the bookmaker table.
#include <gtest/gtest.h>

#include "balances/amounts.hpp"
#include "balances/bookmakers.hpp"

namespace tessaro::balances {
namespace {

// A separator counts as decimal only when one or two digits end the number after it, so "0,5"
// gives 0.50 while the point in "1.234" is dropped as grouping. In "1,2," no digit follows the
// last comma and two characters follow the first, so both go and 12.00 remains. Text without a
// single digit gives nullopt.
TEST(NormalizeAmount, DecimalSeparatorIsTheOneBeforeOneOrTwoFinalDigits) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"1.234,56", "1234.56"},   {"1,234.56", "1234.56"}, {"€ 12,5", "12.50"},
      {"1.234", "1234.00"},      {",5", "0.50"},          {"100", "100.00"},
      {"0,5", "0.50"},           {"12.345.678", "12345678.00"},
      {"1.050,00 EUR", "1050.00"}, {"abc", std::nullopt},  {"", std::nullopt},
      {".,", std::nullopt},      {"1,2,", "12.00"},       {"€ 1 234,56", "1234.56"},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(normalize_amount(raw), expected) << raw;
}

// Both searches return the amount as it is written, separators included; turning it into "1234.56"
// is left to normalize_amount. The currency search needs a mark next to the number, before or
// after it, but no decimals.
TEST(AmountPatterns, DecimalAndCurrencyAmounts) {
  EXPECT_EQ(first_decimal_amount("Saldo 1.234,56 €"), "1.234,56");
  EXPECT_EQ(first_decimal_amount("€ 1.250"), std::nullopt);  // three digits after the point: no decimals
  EXPECT_EQ(first_decimal_amount("Bonus 5,00 e 7,5"), "5,00");

  EXPECT_EQ(first_currency_amount("€ 1.250"), "1.250");
  EXPECT_EQ(first_currency_amount("1.050,00 EUR"), "1.050,00");
  EXPECT_EQ(first_currency_amount("Totale: $ 20"), "20");
  EXPECT_EQ(first_currency_amount("€ 5"), std::nullopt);  // at least two characters
  EXPECT_EQ(first_currency_amount("310,75"), std::nullopt);
}

// Keywords match in either case. A greeting name may hold an underscore, hyphen or apostrophe,
// while the closing exclamation mark is not part of it.
TEST(TextPatterns, KeywordsAndGreetings) {
  EXPECT_TRUE(has_balance_keyword("Saldo disponibile"));
  EXPECT_TRUE(has_balance_keyword("WALLET"));
  EXPECT_FALSE(has_balance_keyword("Deposita"));
  EXPECT_TRUE(has_user_keyword("Il mio Profilo"));
  EXPECT_EQ(greeting_name("Ciao mario_88"), "mario_88");
  EXPECT_EQ(greeting_name("Benvenuta Anna-Maria!"), "Anna-Maria");
  EXPECT_EQ(greeting_name("Salve d'Amico"), "d'Amico");
  EXPECT_EQ(greeting_name("Ciao"), std::nullopt);
}

// Text without a known key gives an empty name rather than an optional.
TEST(Bookmakers, FirstKeyInTableOrderThatTheLowerCasedTextContains) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"com.sisal.games", "Sisal"},
      {"www.snai.it", "SNAI"},
      {"snai.it", "SNAI"},
      {"it.WilliamHill.sports", "William Hill"},
      {"com.example.notes", ""},
      // Both keys occur: the table's order decides (snai before sisal).
      {"sisal-snai-bridge", "SNAI"},
      {"bet365-planetwin", "Bet365"},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(bookmaker_from_package(text), name) << text;
}

}  // namespace
}  // namespace tessaro::balances
