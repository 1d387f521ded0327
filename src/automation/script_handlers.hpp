// The scripts that need logic rather than a fixed list of commands.
#pragma once

#include <string>

#include "automation/script.hpp"
#include "core/asio.hpp"

namespace tessaro::automation {

class ScriptEngine;

core::awaitable<ScriptResult> _sblocca_pin(ScriptEngine& e, const std::string& serial, const ScriptParams& params);
core::awaitable<ScriptResult> _blocca(ScriptEngine& e, const std::string& serial, const ScriptParams& params);
core::awaitable<ScriptResult> _info_dispositivo(ScriptEngine& e, const std::string& serial, const ScriptParams& params);
core::awaitable<ScriptResult> _stato_batteria(ScriptEngine& e, const std::string& serial, const ScriptParams& params);
core::awaitable<ScriptResult> _lista_app(ScriptEngine& e, const std::string& serial, const ScriptParams& params);
core::awaitable<ScriptResult> _monkey_test(ScriptEngine& e, const std::string& serial, const ScriptParams& params);
core::awaitable<ScriptResult> _shell_libera(ScriptEngine& e, const std::string& serial, const ScriptParams& params);

// "Storage /data:" style label: padded with spaces to 15 characters.
std::string card_label(const std::string& label);
// The battery figures of a "dumpsys battery" text.
struct BatteryReading {
  std::string level = "?";        // percent, "?" when absent
  std::string temperature = "?";  // degrees with one decimal, "?" when absent
  std::string health = "n/d";
  bool charging = false;
};
BatteryReading read_battery(const std::string& dumpsys_battery);

}  // namespace tessaro::automation
