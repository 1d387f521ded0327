// CSV as the balance files and the ledger's export use it: comma-separated,
// fields quoted only when they hold a comma, a quote or a line break.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessaro::balances {

// One field, quoted (inner quotes doubled) only when it must be.
std::string csv_field(std::string_view text);
// The fields joined by commas, ended by CR LF.
std::string csv_line(const std::vector<std::string>& fields);
// Every record of a CSV text (quoted fields may span lines; CR LF or LF;
// a leading byte-order mark is skipped). Empty lines give no record.
std::vector<std::vector<std::string>> parse_csv(std::string_view text);

}  // namespace tessaro::balances
