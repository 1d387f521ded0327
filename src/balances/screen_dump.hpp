// Reading a balance, a bookmaker and a user name from a `uiautomator dump`:
// first the amount beside a euro sign, then amounts near balance words, then
// any currency amount.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::balances {

struct DumpNode {
  std::string text;  // verbatim from the dump, possibly empty
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// Every <node ...> with both a text and a bounds="[x1,y1][x2,y2]"
// attribute, in document order.
std::vector<DumpNode> dump_nodes(std::string_view dump);

// The amount in a euro node, or in the nearest node to its right on the
// same row; normalised.
std::optional<std::string> saldo_from_position(std::string_view dump);

// From "<hierarchy" to the end of the last "</hierarchy>"; empty when the
// output holds no whole hierarchy.
std::string hierarchy_of(std::string_view output);

// Non-blank text attributes, and package attributes, in document order.
std::vector<std::string> dump_texts(std::string_view dump);
std::vector<std::string> dump_packages(std::string_view dump);

// What a dump shows. `bookmaker` comes from the most frequent package.
struct DumpReading {
  std::optional<std::string> saldo;
  std::string bookmaker;
  std::string username;
};
DumpReading read_dump(std::string_view dump);

}  // namespace tessaro::balances
