// Running a script: the request checks, the per-phone runs side by side,
// the order of the results and the log lines; the handlers' helpers.
#include "automation/script_engine.hpp"

#include <boost/regex.hpp>
#include <fmt/format.h>

#include <exception>

#include "automation/script_catalogue.hpp"
#include "automation/shell_quote.hpp"
#include "core/json_text.hpp"
#include "core/task.hpp"
#include "core/timing.hpp"
#include "devices/adb_command_line.hpp"
#include "devices/device_state.hpp"
#include "logging/log_manager.hpp"

namespace tessaro::automation {

namespace {

// Checks a request, runs its script on the chosen phones side by side and returns one result per
// phone. esegui looks the script up, answers with a single refused result when something is
// lacking, and otherwise starts one _esegui_su per serial. That either awaits the script's handler
// or fills and sends its templates in turn. Handlers call back into _shell, _tasto, _attendi and
// the two screen tests, which reach the phone through phones_. Texts are masked before they are
// logged or returned.
ScriptResult refused(std::string message) {
  ScriptResult r;
  r.ok = false;
  r.messaggio = std::move(message);
  return r;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The only way to look inside an exception_ptr is to throw it again; the second catch covers types
// that do not derive from std::exception.
std::string error_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "errore sconosciuto";
  }
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not matched again. Masking the value "*" with "***" would otherwise never end.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

// Applied to any text that leaves the engine as a result. Values are trimmed as _sblocca_pin trims
// them, so that what is searched for equals what was typed.
std::string mask_secrets(std::string text, const Script& script, const ScriptParams& params) {
  for (const auto& p : script.parametri) {
    if (p.tipo != "password") continue;
    const std::string value = core::trim(param_text(params, p.name).value_or(""));
    if (value.empty()) continue;
    // The typed form too: spaces travel as "%s" and the whole may be quoted.
    std::string typed = value;
    replace_all(typed, " ", "%s");
    // The quoted form goes first; replacing the bare form before it would leave the quotes behind.
    // For the value "12 34" the typed form is "12%s34", and the plain value is still masked last
    // in case a text repeats it as entered.
    replace_all(text, shell_quote(typed), "***");
    replace_all(text, typed, "***");
    replace_all(text, value, "***");
  }
  return devices::loggable_command_line({text});
}

ScriptEngine::ScriptEngine(devices::AdbManager& adb) : ScriptEngine(std::make_shared<AdbScriptPhones>(adb)) {}

// The catalogue is registered last, when phones_ and scripts_ are both ready.
ScriptEngine::ScriptEngine(std::shared_ptr<ScriptPhones> phones) : phones_(std::move(phones)) {
  _register_all(*this);
}

// The pointer leads into scripts_ and may dangle after the next _aggiungi, so it must not be kept
// across a co_await.
const Script* ScriptEngine::get(std::string_view script_id) const {
  for (const auto& s : scripts_)
    if (s.id == script_id) return &s;
  return nullptr;
}

void ScriptEngine::_aggiungi(Script script) {
  for (auto& s : scripts_)
    if (s.id == script.id) {
      s = std::move(script);
      return;
    }
  scripts_.push_back(std::move(script));
}

// The group is looked up afresh for each script, because push_back may move the groups and leave
// an older pointer dangling.
nlohmann::ordered_json ScriptEngine::catalogo() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : scripts_) {
    nlohmann::ordered_json* group = nullptr;
    for (auto& g : out)
      if (g["categoria"] == s.categoria) group = &g;
    if (!group) {
      nlohmann::ordered_json g = nlohmann::ordered_json::object();
      g["categoria"] = s.categoria;
      g["script"] = nlohmann::ordered_json::array();
      out.push_back(std::move(g));
      group = &out.back();
    }
    (*group)["script"].push_back(s.to_json());
  }
  return out;
}

// Takes its arguments by value so that they live in the coroutine frame for as long as the runs
// refer to them.
core::awaitable<std::vector<ScriptResult>> ScriptEngine::esegui(std::string script_id, std::vector<std::string> serials,
                                                                 ScriptParams params) {
  std::vector<ScriptResult> results;
  const Script* found = get(script_id);
  if (!found) {
    results.push_back(refused(fmt::format("Script '{}' inesistente", script_id)));
    co_return results;
  }
  if (serials.empty()) {
    results.push_back(refused("Nessun dispositivo selezionato"));
    co_return results;
  }
  std::vector<std::string> missing;
  for (const auto& p : found->parametri) {
    if (!p.obbligatorio) continue;
    // Only blank or absent values count as missing, and defaults are not considered. All missing
    // labels are collected first, so that one answer names them all.
    if (core::trim(param_text(params, p.name).value_or("")).empty()) missing.push_back(p.label);
  }
  if (!missing.empty()) {
    results.push_back(refused("Parametri mancanti: " + join(missing, ", ")));
    co_return results;
  }

  // A copy: a script registered again while this run goes on does not pull
  // the record from under it.
  const Script script = *found;
  logs().info(fmt::format("Script '{}' su {} dispositivi", script.nome, serials.size()));

  // All slots exist before the first run starts. Each run writes only its own index, so results
  // keep the order of serials whichever phone ends first, and a serial given twice gets two
  // results.
  results.resize(serials.size());
  std::vector<std::function<core::awaitable<void>()>> runs;
  for (std::size_t i = 0; i < serials.size(); ++i) {
    runs.push_back([this, &script, &serials, &params, &results, i]() -> core::awaitable<void> {
      results[i] = co_await _esegui_su(script, serials[i], params);
    });
  }
  std::vector<std::exception_ptr> errors = co_await core::gather(std::move(runs));
  for (std::size_t i = 0; i < serials.size(); ++i) {
    // _esegui_su already turns ordinary exceptions into results; what arrives here is a
    // cancellation or something not derived from std::exception.
    if (errors[i]) {
      results[i] = ScriptResult{};
      results[i].messaggio = "Errore: " + error_text(errors[i]);
    }
    // The serial is set here for every result, since neither _esegui_su nor the handlers fill it
    // in.
    results[i].serial = serials[i];
    results[i].messaggio = mask_secrets(std::move(results[i].messaggio), script, params);
    results[i].output = mask_secrets(std::move(results[i].output), script, params);
  }

  std::size_t ok = 0;
  for (const auto& r : results) ok += r.ok ? 1 : 0;
  if (ok == results.size()) {
    logs().success(fmt::format("Script '{}' completato su {} dispositivi", script.nome, ok));
  } else {
    logs().warn(fmt::format("Script '{}': {}/{} riusciti", script.nome, ok, results.size()));
    for (const auto& r : results)
      if (!r.ok) logs().warn(fmt::format("{} fallito su {}: {}", script.nome, r.serial, r.messaggio), r.serial);
  }
  co_return results;
}

core::awaitable<ScriptResult> ScriptEngine::_esegui_su(const Script& script, const std::string& serial,
                                                        const ScriptParams& params) {
  ScriptResult result;
  try {
    if (script.handler) {
      result = co_await script.handler(*this, serial, params);
      co_return result;
    }
    // Values as given (even when empty), else the default; always quoted.
    std::vector<std::pair<std::string, std::string>> values;
    for (const auto& p : script.parametri) values.emplace_back(p.name, param_text(params, p.name).value_or(p.default_value));
    // A command that fails (adb's error, a non-zero exit status, its time
    // limit) fails the run, and the commands after it are not sent.
    std::vector<std::string> outputs;
    devices::PhoneOutcome outcome;
    for (const auto& tmpl : script.comandi) {
      outcome = co_await phones_->run(serial, fill_template(tmpl, values), script.timeout);
      if (!outcome.output.empty()) outputs.push_back(outcome.output);
      if (!outcome.ok()) break;
    }
    result.ok = outcome.ok();
    result.messaggio = outcome.ok() ? "Completato" : outcome.text;
    result.output = core::trim(join(outputs, "\n"));
  } catch (const PhoneCommandFailed& failed) {
    result = ScriptResult{};
    result.messaggio = failed.outcome.text;
    result.output = failed.outcome.output;
  } catch (const std::exception& e) {
    if (core::is_cancellation(e)) throw;
    result = ScriptResult{};
    result.messaggio = std::string("Errore: ") + e.what();
  }
  co_return result;
}

core::awaitable<devices::PhoneOutcome> ScriptEngine::_run(const std::string& serial, std::string command,
                                                          double timeout) {
  co_return co_await phones_->run(serial, std::move(command), timeout);
}

core::awaitable<std::string> ScriptEngine::_shell(const std::string& serial, std::string command, double timeout) {
  devices::PhoneOutcome outcome = co_await phones_->run(serial, std::move(command), timeout);
  if (!outcome.ok()) throw PhoneCommandFailed(std::move(outcome));
  co_return std::move(outcome.output);
}

core::awaitable<void> ScriptEngine::_tasto(const std::string& serial, int keycode) {
  co_await _shell(serial, fmt::format("input keyevent {}", keycode));
}

// Asks for the second, separate dump only when the first does not show the screen on. The \b keeps
// longer states such as ON_SUSPEND from counting as ON.
core::awaitable<bool> ScriptEngine::_schermo_acceso(const std::string& serial) {
  static const boost::regex display_on(R"(mScreenState\s*=\s*ON\b)", boost::regex::icase);
  static const boost::regex power_on(R"(Display\s+Power:\s*state=ON\b)", boost::regex::icase);
  const std::string display = co_await _shell(serial, "dumpsys display");
  if (boost::regex_search(display, display_on)) co_return true;
  const std::string power = co_await _shell(serial, "dumpsys power");
  co_return boost::regex_search(power, power_on);
}

// Either flag set to true means locked; a dump that has neither counts as unlocked.
core::awaitable<bool> ScriptEngine::_bloccato(const std::string& serial) {
  static const boost::regex lockscreen(R"(m(Dreaming|Showing)Lockscreen\s*=\s*true)", boost::regex::icase);
  const std::string window = co_await _shell(serial, "dumpsys window");
  co_return boost::regex_search(window, lockscreen);
}

core::awaitable<bool> ScriptEngine::_attendi(std::function<core::awaitable<bool>()> condition, double timeout,
                                              double step) {
  const double deadline = phones_->now() + timeout;
  while (phones_->now() < deadline) {
    const bool holds = co_await condition();
    if (holds) co_return true;
    co_await phones_->sleep(step);
  }
  // The state may change during the last sleep, so it is tested once more. A timeout of 0
  // therefore still gives one test, and the whole wait can outlast the timeout by a step and the
  // time the tests take.
  const bool last = co_await condition();
  co_return last;
}

}  // namespace tessaro::automation
