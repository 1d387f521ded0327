// The screen-dump searches; see screen_dump.hpp.
#include "balances/screen_dump.hpp"

#include <boost/regex.hpp>
#include <cstdlib>
#include <map>

#include "balances/amounts.hpp"
#include "balances/bookmakers.hpp"
#include "core/json_text.hpp"

namespace tessaro::balances {

namespace {

using Match = boost::match_results<std::string_view::const_iterator>;

// Searches a screen dump with regular expressions over its raw text; no XML tree is built, so
// entities in attribute values stay undecoded. hierarchy_of cuts the XML out of a command's
// output. read_dump makes the whole reading: the most frequent package gives the bookmaker, the
// balance comes from node positions first and from the flat list of texts after that, and the user
// name comes from the same list. Nothing is kept between calls but the compiled patterns.
std::vector<std::string> attribute_values(std::string_view dump, const boost::regex& re, bool skip_blank) {
  std::vector<std::string> out;
  for (boost::regex_iterator<std::string_view::const_iterator> it(dump.begin(), dump.end(), re), end; it != end;
       ++it) {
    std::string value = (*it).str(1);
    if (skip_blank && core::trim(value).empty()) continue;
    out.push_back(std::move(value));
  }
  return out;
}

// The normalised first amount of a text: with decimals, else beside a
// currency mark.
std::optional<std::string> amount_in(std::string_view text) {
  // An amount that cannot be normalised does not end the search: the currency form is tried next.
  if (auto a = first_decimal_amount(text)) {
    if (auto n = normalize_amount(*a)) return n;
  }
  if (auto a = first_currency_amount(text)) return normalize_amount(*a);
  return std::nullopt;
}

}  // namespace

std::vector<DumpNode> dump_nodes(std::string_view dump) {
  static const boost::regex tag(R"re(<node\b[^>]*>)re");
  // The blank before the name keeps an attribute that merely ends in "text" from matching.
  static const boost::regex text(R"re(\stext="([^"]*)")re");
  static const boost::regex bounds(R"re(\sbounds="\[(\d+),(\d+)\]\[(\d+),(\d+)\]")re");
  std::vector<DumpNode> nodes;
  for (boost::regex_iterator<std::string_view::const_iterator> it(dump.begin(), dump.end(), tag), end; it != end;
       ++it) {
    // A view of this one tag: both searches below stay inside it, so a node without bounds cannot
    // pick up those of the next node.
    const std::string_view node((*it)[0].first, static_cast<std::size_t>((*it)[0].length()));
    Match t, b;
    if (!boost::regex_search(node.begin(), node.end(), t, text)) continue;
    if (!boost::regex_search(node.begin(), node.end(), b, bounds)) continue;
    DumpNode n;
    n.text = t.str(1);
    n.x1 = std::atoi(b.str(1).c_str());
    n.y1 = std::atoi(b.str(2).c_str());
    n.x2 = std::atoi(b.str(3).c_str());
    n.y2 = std::atoi(b.str(4).c_str());
    nodes.push_back(std::move(n));
  }
  return nodes;
}

std::optional<std::string> saldo_from_position(std::string_view dump) {
  const std::vector<DumpNode> nodes = dump_nodes(dump);
  for (const DumpNode& euro : nodes) {
    if (euro.text.find("€") == std::string::npos && core::to_lower(euro.text).find("eur") == std::string::npos)
      continue;
    if (auto own = first_decimal_amount(euro.text)) {
      if (auto n = normalize_amount(*own)) return n;
    }
    // Centres doubled, so that half pixels compare exactly.
    const long centre2 = static_cast<long>(euro.y1) + euro.y2;
    // A node is on the same row when the centres are at most one euro-node height apart. With the
    // euro at y 100 to 140 the doubled centre is 240 and the limit 80: a node at 110 to 150 gives
    // 260 and passes, one at 150 to 190 gives 340 and does not. A euro node without height counts
    // as one pixel high.
    const long height2 = 2L * std::max(euro.y2 - euro.y1, 1);
    const DumpNode* nearest = nullptr;
    std::optional<std::string> nearest_amount;
    for (const DumpNode& other : nodes) {
      if (other.x1 <= euro.x2) continue;
      if (std::labs(static_cast<long>(other.y1) + other.y2 - centre2) > height2) continue;
      auto amount = first_decimal_amount(other.text);
      if (!amount) continue;
      if (!nearest || other.x1 - euro.x2 < nearest->x1 - euro.x2) {
        nearest = &other;
        nearest_amount = amount;
      }
    }
    if (nearest_amount) {
      if (auto n = normalize_amount(*nearest_amount)) return n;
    }
  }
  return std::nullopt;
}

std::string hierarchy_of(std::string_view output) {
  const auto begin = output.find("<hierarchy");
  const auto last = output.rfind("</hierarchy>");
  // The last test covers a closing tag that stands before the opening one, where the length
  // computed below would wrap around.
  if (begin == std::string_view::npos || last == std::string_view::npos || last < begin) return {};
  return std::string(output.substr(begin, last + std::string_view("</hierarchy>").size() - begin));
}

std::vector<std::string> dump_texts(std::string_view dump) {
  static const boost::regex re(R"re((?:^|\s)text="([^"]+)")re");
  return attribute_values(dump, re, true);
}

std::vector<std::string> dump_packages(std::string_view dump) {
  static const boost::regex re(R"re((?:^|\s)package="([^"]*)")re");
  return attribute_values(dump, re, false);
}

DumpReading read_dump(std::string_view dump) {
  DumpReading reading;
  const std::vector<std::string> texts = dump_texts(dump);
  const std::vector<std::string> packages = dump_packages(dump);

  if (!packages.empty()) {
    // Most frequent package; on a tie the one seen first.
    std::map<std::string, int> counts;
    std::string best;
    int best_count = 0;
    for (const auto& p : packages) {
      // The first package to reach the highest count wins: for a, b, b, a that is b, since the
      // later 2 of a is not greater.
      const int c = ++counts[p];
      if (c > best_count) {
        best_count = c;
        best = p;
      }
    }
    reading.bookmaker = bookmaker_from_package(best);
  }

  reading.saldo = saldo_from_position(dump);
  for (std::size_t i = 0; !reading.saldo && i < texts.size(); ++i) {
    if (!has_balance_keyword(texts[i])) continue;
    // The text with the balance word and the two after it are tried, so "Saldo", "Disponibile",
    // "12,50 €" can yield the amount in the third.
    for (std::size_t j = i; j < texts.size() && j <= i + 2 && !reading.saldo; ++j) reading.saldo = amount_in(texts[j]);
  }
  for (std::size_t i = 0; !reading.saldo && i < texts.size(); ++i) {
    if (auto a = first_currency_amount(texts[i])) reading.saldo = normalize_amount(*a);
  }

  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!has_user_keyword(texts[i])) continue;
    std::string candidate;
    if (auto name = greeting_name(texts[i])) candidate = *name;
    else if (i + 1 < texts.size()) candidate = texts[i + 1];
    candidate = core::trim(candidate);
    // A candidate that looks like a balance or is longer than 40 bytes is passed over, and the
    // search goes on at the next text with a user word.
    if (!candidate.empty() && !has_balance_keyword(candidate) && !first_currency_amount(candidate) &&
        candidate.size() <= 40) {
      reading.username = candidate;
      break;
    }
  }
  return reading;
}

}  // namespace tessaro::balances
