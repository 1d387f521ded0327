// Amount normalisation and the text patterns of the screen readers.
// Boost.Regex: std::regex recurses and overflows on long UI dumps.
#include "balances/amounts.hpp"

#include <boost/regex.hpp>

namespace tessaro::balances {

namespace {

// Finds amounts, keywords and greeting names in screen text and rewrites amounts into the stored
// form. The searches return text as written, so an amount still has to pass through
// normalize_amount before it is stored. Each pattern is a function-local static, compiled once on
// first use.
const boost::regex& decimal_amount() {
  // The closing \b rejects "1.234": without it the match would stop at "1.23".
  static const boost::regex re(R"([0-9]+(?:[.,][0-9]+)*[.,][0-9]{1,2}\b)");
  return re;
}

const boost::regex& currency_amount() {
  // Only a number after the mark may contain spaces, as in "€ 1 234,56". Before the mark they end
  // it, so "3 50 €" gives 50.
  static const boost::regex re(
      R"((?:€|eur|usd|\$|£)\s*([0-9][0-9.,\s]*[0-9])|([0-9][0-9.,]*[0-9])\s*(?:€|eur|usd|\$|£))",
      boost::regex::perl | boost::regex::icase);
  return re;
}

bool contains(std::string_view text, const boost::regex& re) {
  return boost::regex_search(text.begin(), text.end(), re);
}

bool is_separator(char c) { return c == '.' || c == ','; }

}  // namespace

std::optional<std::string> normalize_amount(std::string_view raw) {
  std::string kept;
  for (char c : raw) {
    if ((c >= '0' && c <= '9') || is_separator(c)) kept.push_back(c);
  }
  if (kept.empty()) return std::nullopt;
  auto digits_only = [](std::string_view s) {
    std::string out;
    for (char c : s)
      if (!is_separator(c)) out.push_back(c);
    return out;
  };
  // A separator followed by one or two final digits marks the decimals.
  for (std::size_t tail = 1; tail <= 2; ++tail) {
    // Keeps the unsigned sep from wrapping below zero; a lone "5" leaves here and becomes "5.00".
    if (kept.size() < tail + 1) break;
    const std::size_t sep = kept.size() - tail - 1;
    if (!is_separator(kept[sep])) continue;
    bool digits = true;
    for (std::size_t i = sep + 1; i < kept.size(); ++i) digits = digits && !is_separator(kept[i]);
    if (!digits) continue;
    std::string whole = digits_only(kept.substr(0, sep));
    std::string decimals = kept.substr(sep + 1);
    if (decimals.size() < 2) decimals.push_back('0');
    // An amount with nothing before the separator gets a zero: ",5" becomes "0.50".
    return (whole.empty() ? std::string("0") : whole) + "." + decimals;
  }
  std::string whole = digits_only(kept);
  // Reached with separators alone, such as ".".
  if (whole.empty()) return std::nullopt;
  return whole + ".00";
}

std::optional<std::string> first_decimal_amount(std::string_view text) {
  boost::match_results<std::string_view::const_iterator> m;
  if (!boost::regex_search(text.begin(), text.end(), m, decimal_amount())) return std::nullopt;
  return m.str(0);
}

std::optional<std::string> first_currency_amount(std::string_view text) {
  boost::match_results<std::string_view::const_iterator> m;
  if (!boost::regex_search(text.begin(), text.end(), m, currency_amount())) return std::nullopt;
  // Group 1 is a number after the mark, group 2 one before it; a match fills just one.
  return m[1].matched ? m.str(1) : m.str(2);
}

bool has_balance_keyword(std::string_view text) {
  // Stems without word boundaries: "disponibil" covers "disponibile" and "disponibilità".
  static const boost::regex re("saldo|balance|totale|available|disponibil|conto|wallet|fondi",
                               boost::regex::perl | boost::regex::icase);
  return contains(text, re);
}

bool has_user_keyword(std::string_view text) {
  static const boost::regex re("ciao|benvenut|salve|account|profilo|utente|user",
                               boost::regex::perl | boost::regex::icase);
  return contains(text, re);
}

std::optional<std::string> greeting_name(std::string_view text) {
  static const boost::regex re(R"((?:ciao|benvenut\w*|salve)\s+([A-Za-z0-9_.'\-]{2,30}))",
                               boost::regex::perl | boost::regex::icase);
  boost::match_results<std::string_view::const_iterator> m;
  if (!boost::regex_search(text.begin(), text.end(), m, re)) return std::nullopt;
  return m.str(1);
}

}  // namespace tessaro::balances
