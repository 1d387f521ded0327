// Environment overrides of the settings, converted from text to JSON members.
#include "config/settings_env.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "platform/env_var.hpp"

namespace tessaro::config {

namespace {

enum class Kind { text, integer, number, boolean, object_map, stream, list };

// The name serves twice: as the JSON key and, in upper case, as the end of the variable name.
struct Field {
  const char* name;
  Kind kind;
};

// Every field of AppSettings, in field order.
constexpr Field FIELDS[] = {
    {"host", Kind::text},
    {"port", Kind::integer},
    {"adb_path", Kind::text},
    {"adb_extra_ports", Kind::text},
    {"adb_servers", Kind::list},
    {"scrcpy_server_path", Kind::text},
    {"update_url", Kind::text},
    {"poll_interval_s", Kind::number},
    {"max_concurrent_installs", Kind::integer},
    {"max_concurrent_adb_commands", Kind::integer},
    {"grid_columns", Kind::integer},
    {"start_with_windows", Kind::boolean},
    {"start_minimized", Kind::boolean},
    {"minimize_to_tray", Kind::boolean},
    {"ledger_sync_url", Kind::text},
    {"ledger_sync_token", Kind::text},
    {"ledger_user_id", Kind::text},
    {"ledger_account_map", Kind::object_map},
    {"ledger_accounts_csv", Kind::text},
    {"stream", Kind::stream},
    {"access_token", Kind::text},
};

std::string upper(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because toupper is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

template <class T>
std::optional<T> parse_whole(const std::string& text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be used up: for an integer, "80a" and "12.5" both stop early and are
  // refused, as is a number too large for T.
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// Converts one variable's text; returns an error text or empty.
std::string convert(const Field& field, const std::string& variable, const std::string& raw,
                    nlohmann::json& members) {
  const std::string text = core::to_lower(core::trim(raw));
  switch (field.kind) {
    case Kind::text:
      members[field.name] = raw;
      return {};
    case Kind::integer:
      if (auto v = parse_whole<std::int64_t>(text)) {
        members[field.name] = *v;
        return {};
      }
      return fmt::format("variabile {}: atteso un numero intero, trovato \"{}\"", variable, raw);
    case Kind::number:
      if (auto v = parse_whole<double>(text)) {
        members[field.name] = *v;
        return {};
      }
      return fmt::format("variabile {}: atteso un numero, trovato \"{}\"", variable, raw);
    case Kind::boolean:
      if (text == "true" || text == "1" || text == "yes" || text == "on") {
        members[field.name] = true;
        return {};
      }
      if (text == "false" || text == "0" || text == "no" || text == "off") {
        members[field.name] = false;
        return {};
      }
      return fmt::format("variabile {}: atteso un valore booleano, trovato \"{}\"", variable, raw);
    case Kind::list: {
      auto parsed = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
      if (!parsed.is_array()) return fmt::format("variabile {}: attesa una lista JSON, trovato \"{}\"", variable, raw);
      members[field.name] = std::move(parsed);
      return {};
    }
    case Kind::object_map:
    case Kind::stream: {
      auto parsed = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
      if (!parsed.is_object())
        return fmt::format("variabile {}: atteso un oggetto JSON, trovato \"{}\"", variable, raw);
      auto& target = members[field.name];
      if (field.kind == Kind::stream && target.is_object()) {
        for (auto& [key, value] : parsed.items()) target[key] = value;
      } else {
        target = std::move(parsed);
      }
      return {};
    }
  }
  return {};
}

}  // namespace

std::optional<std::string> process_env(const std::string& name) {
  return platform::env_var(name);
}

std::string apply_env_overrides(nlohmann::json& members, const EnvLookup& env) {
  if (!members.is_object()) members = nlohmann::json::object();
  for (const auto& field : FIELDS) {
    const std::string variable = SETTINGS_ENV_PREFIX + upper(field.name);
    auto value = env(variable);
    // An empty text from the lookup counts as set: it blanks a text field and is an error for a
    // number.
    if (!value) continue;
    if (auto error = convert(field, variable, *value, members); !error.empty()) return error;
  }
  return {};
}

}  // namespace tessaro::config
