// Version k of every store the service writes, so that a reader can tell
// which complete version a file holds (or that it holds none).
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "balances/balance_files.hpp"
#include "balances/csv_text.hpp"

namespace tessaro::stores_test {

// The files, in the order the writer saves them.
inline const std::vector<std::string> STORE_FILES{
    "labels.json",          "label_colors.json", "device_order.json",   "tags.json",
    "known.json",           "played.json",       "skipped.json",        "device_overrides.json",
    "config.json",          "balances_state.json", "balances.csv",      "saldi_ledger.csv"};

// Enough phones that a save takes a few system calls' worth of bytes, so
// that kills land inside writes as well as between them.
inline constexpr int PHONES = 60;

inline std::string serial_of(int i) { return "emulator-" + std::to_string(5554 + 2 * i); }

// "#rrggbb" of the low 24 bits of n.
inline std::string colour_of(long n) {
  static const char* digits = "0123456789abcdef";
  std::string text = "#";
  for (int shift = 20; shift >= 0; shift -= 4) text += digits[(n >> shift) & 0xf];
  return text;
}

// The JSON content of `file` at version k (config.json: only the member the
// writer changes, "adb_extra_ports", is compared).
inline nlohmann::ordered_json content_of(const std::string& file, long k) {
  using nlohmann::ordered_json;
  ordered_json j = file == "played.json" || file == "skipped.json" ? ordered_json::array() : ordered_json::object();
  for (int i = 0; i < PHONES; ++i) {
    const std::string s = serial_of(i);
    const std::string v = std::to_string(k);
    if (file == "labels.json") j[s] = "Banco " + std::to_string(i) + " · v" + v;
    else if (file == "label_colors.json") j[s] = colour_of(k * PHONES + i);
    else if (file == "device_order.json") j[s] = static_cast<int>(k) * 100 + i;
    else if (file == "tags.json") j[s] = ordered_json::array({"v" + v, "gruppo-" + std::to_string(i % 4)});
    else if (file == "known.json")
      j[s] = ordered_json{{"model", "Pixel 7"}, {"product", "panther"}, {"transport_id", std::to_string(i + 1)},
                          {"usb_port", "1-" + std::to_string(i)}, {"label", "v" + v}, {"tags", ordered_json::array()},
                          {"last_seen", static_cast<double>(k)}};
    else if (file == "played.json" || file == "skipped.json") j.push_back(s + "-v" + v);
    else if (file == "device_overrides.json") j[s] = ordered_json{{"max_fps", 1 + i % 60}, {"bit_rate", 1000000 + k}};
    else if (file == "balances_state.json")
      j[s] = ordered_json{{"saldo", v + ".50"}, {"bookmaker", "SNAI"}, {"username", "utente" + std::to_string(i)},
                          {"nome", "Banco " + std::to_string(i)}, {"timestamp", "v" + v}};
  }
  if (file == "played.json" || file == "skipped.json") {
    std::vector<std::string> sorted = j.get<std::vector<std::string>>();
    std::sort(sorted.begin(), sorted.end());
    j = sorted;
  }
  if (file == "config.json") j["adb_extra_ports"] = std::to_string(10000 + k % 50000);
  return j;
}

// The balance rows of version k: every phone's for the ledger snapshot;
// one row for the history, which gains a row at each version.
inline std::vector<balances::BalanceRow> balance_rows_of(const std::string& file, long k) {
  std::vector<balances::BalanceRow> rows;
  const int phones = file == "balances.csv" ? 1 : PHONES;
  for (int i = 0; i < phones; ++i)
    rows.push_back({"v" + std::to_string(k), serial_of(i), "Banco " + std::to_string(i), "SNAI",
                    "utente" + std::to_string(i), std::to_string(k) + ".50"});
  return rows;
}

inline std::string balance_row_line(const balances::BalanceRow& r) {
  return balances::csv_line({r.timestamp, r.serial, r.nome, r.bookmaker, r.username, r.saldo});
}

// The version a CSV file holds: the ledger snapshot is version k's rows
// alone; the history is its header and whole rows of rising versions (a
// writer that was killed between files may skip one), the last being k.
inline std::optional<long> csv_version_of(const std::string& file, const std::string& text) {
  const auto lines_of = [](const std::string& t) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = t.find("\r\n", start)) != std::string::npos; start = end + 2)
      lines.push_back(t.substr(start, end + 2 - start));
    return std::pair{lines, start == t.size()};
  };
  const auto [lines, whole] = lines_of(text);
  if (!whole || lines.size() < 2) return std::nullopt;
  const auto version_in = [](const std::string& line, std::size_t after) -> std::optional<long> {
    try {
      return std::stol(line.substr(after));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  if (file == "saldi_ledger.csv") {
    const auto comma = lines[1].rfind(',');
    const auto k = comma == std::string::npos ? std::nullopt : version_in(lines[1], comma + 1);
    if (!k) return std::nullopt;
    std::string expected = balances::csv_line({"nickname", "bookmaker", "saldo"});
    for (const auto& row : balance_rows_of(file, *k)) expected += balances::csv_line(balances::ledger_fields(row));
    return expected == text ? k : std::nullopt;
  }
  if (lines[0] != balances::csv_line({"timestamp", "serial", "nome", "bookmaker", "username", "saldo"}))
    return std::nullopt;
  long previous = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto k = version_in(lines[i], 1);  // the line starts "v<k>,"
    if (!k || *k <= previous || lines[i] != balance_row_line(balance_rows_of(file, *k)[0])) return std::nullopt;
    previous = *k;
  }
  return previous;
}

// The version a parsed file holds, when it is one of them.
inline std::optional<long> version_of(const std::string& file, const nlohmann::ordered_json& parsed) {
  long k = -1;
  try {
    if (file == "config.json") {
      k = std::stol(parsed.at("adb_extra_ports").get<std::string>()) - 10000;
      return k >= 0 ? std::optional<long>(k) : std::nullopt;  // the other members are the service's
    }
    if (file == "played.json" || file == "skipped.json") {
      const std::string first = parsed.at(0).get<std::string>();
      k = std::stol(first.substr(first.rfind("-v") + 2));
    } else if (file == "device_order.json") {
      k = parsed.at(serial_of(0)).get<int>() / 100;
    } else if (file == "known.json") {
      k = static_cast<long>(parsed.at(serial_of(0)).at("last_seen").get<double>());
    } else if (file == "tags.json") {
      k = std::stol(parsed.at(serial_of(0)).at(0).get<std::string>().substr(1));
    } else if (file == "labels.json") {
      const std::string label = parsed.at(serial_of(0)).get<std::string>();
      k = std::stol(label.substr(label.rfind('v') + 1));
    } else if (file == "label_colors.json") {
      k = std::stol(parsed.at(serial_of(0)).get<std::string>().substr(1), nullptr, 16) / PHONES;
    } else if (file == "device_overrides.json") {
      k = parsed.at(serial_of(0)).at("bit_rate").get<long>() - 1000000;
    } else if (file == "balances_state.json") {
      k = std::stol(parsed.at(serial_of(0)).at("timestamp").get<std::string>().substr(1));
    } else {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (content_of(file, k) != parsed) return std::nullopt;
  return k;
}

}  // namespace tessaro::stores_test
