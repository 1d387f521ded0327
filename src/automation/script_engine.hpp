// `ScriptEngine`: the catalogue of ready-made scripts and their run on many
// phones at once, one result per phone. A command script fills its
// templates with shell-quoted parameters; a script that needs logic has a
// handler (script_handlers.cpp) built on the helpers below.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "automation/script.hpp"
#include "automation/script_phones.hpp"
#include "core/asio.hpp"

namespace tessaro::devices {
class AdbManager;
class DeviceMap;
}

namespace tessaro::automation {

// Android key codes the handlers press.
inline constexpr int KEY_HOME = 3;
inline constexpr int KEY_BACK = 4;
inline constexpr int KEY_ENTER = 66;
inline constexpr int KEY_APP_SWITCH = 187;
inline constexpr int KEY_SLEEP = 223;
inline constexpr int KEY_WAKEUP = 224;

// A handler's step that did not succeed: the phone's run fails with
// `outcome.text` ("fallito: …", "scaduto dopo 15 s", "telefono non trovato").
struct PhoneCommandFailed : std::runtime_error {
  explicit PhoneCommandFailed(devices::PhoneOutcome failed)
      : std::runtime_error(failed.text), outcome(std::move(failed)) {}
  devices::PhoneOutcome outcome;
};

class ScriptEngine {
 public:
  // Registers the whole catalogue.
  explicit ScriptEngine(devices::AdbManager& adb);
  explicit ScriptEngine(std::shared_ptr<ScriptPhones> phones);

  const std::vector<Script>& scripts() const { return scripts_; }
  const Script* get(std::string_view script_id) const;
  // [{"categoria", "script": [...]}] in order of first appearance.
  nlohmann::ordered_json catalogo() const;

  // One result per serial in the order given, or a single result (serial
  // empty) when the request itself is refused.
  core::awaitable<std::vector<ScriptResult>> esegui(std::string script_id, std::vector<std::string> serials,
                                                     ScriptParams params);

  // Registers a script; an id seen before is replaced in its place.
  void _aggiungi(Script script);

  // --- helpers of the handlers ----------------------------------------------
  ScriptPhones& phones() { return *phones_; }
  // The command's output; throws PhoneCommandFailed when it did not succeed,
  // which fails the phone's run with the command's outcome.
  core::awaitable<std::string> _shell(const std::string& serial, std::string command, double timeout = 15.0);
  // The command's outcome, for a handler that reads a failure itself.
  core::awaitable<devices::PhoneOutcome> _run(const std::string& serial, std::string command, double timeout = 15.0);
  core::awaitable<void> _tasto(const std::string& serial, int keycode);
  core::awaitable<bool> _schermo_acceso(const std::string& serial);
  core::awaitable<bool> _bloccato(const std::string& serial);
  // Tests `condition` until it holds or `timeout` seconds have passed, then
  // once more.
  core::awaitable<bool> _attendi(std::function<core::awaitable<bool>()> condition, double timeout, double step = 0.3);

 private:
  core::awaitable<ScriptResult> _esegui_su(const Script& script, const std::string& serial, const ScriptParams& params);

  std::shared_ptr<ScriptPhones> phones_;
  std::vector<Script> scripts_;
};

// Masks what a result must never show in the clear: the values of the
// script's "password" parameters and the argument of every "input text".
std::string mask_secrets(std::string text, const Script& script, const ScriptParams& params);

// The phones a run targets, in the device table's order: "singolo" the
// given serial whatever its status (none when empty), "tutti" every online
// phone, anything else the online selected ones.
std::vector<std::string> script_targets(const devices::DeviceMap& devices, std::string_view target,
                                        std::string_view serial);
// The online phones among `serials` (a dashboard's own selection), in the
// device table's order.
std::vector<std::string> script_targets_among(const devices::DeviceMap& devices,
                                              const std::vector<std::string>& serials);

}  // namespace tessaro::automation
