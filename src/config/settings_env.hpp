// Environment overrides of the settings: TESSARO_ + the field name in upper
// case (TESSARO_PORT, TESSARO_STREAM, TESSARO_ACCESS_TOKEN, ...).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tessaro::config {

inline constexpr const char* SETTINGS_ENV_PREFIX = "TESSARO_";

// Looks an environment variable up by its exact name.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> process_env(const std::string& name);

// Writes the value of every TESSARO_ variable that is set into `members`
// (the file's JSON object, or an empty object), so that the environment wins
// over the file. Texts are taken as they are; integers, numbers and booleans
// (true/false, 1/0, yes/no, on/off, any case) are converted from text;
// TESSARO_STREAM and TESSARO_LEDGER_ACCOUNT_MAP hold JSON objects: the stream
// object replaces only the members it names, the map replaces the whole map.
// Returns an error text naming the variable when a value cannot be converted,
// or an empty text. Range checks are left to settings_from_json.
std::string apply_env_overrides(nlohmann::json& members, const EnvLookup& env = process_env);

}  // namespace tessaro::config
