// See script_handlers.hpp. Every shell step goes through the engine; a step
// that fails ends the phone's run with that step's outcome.
#include "automation/script_handlers.hpp"

#include <boost/regex.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "automation/script_engine.hpp"
#include "automation/shell_quote.hpp"
#include "core/json_text.hpp"
#include "core/timing.hpp"

namespace tessaro::automation {

namespace {

// Carries out the scripts that need decisions or parsing between shell commands. Each handler is a
// coroutine that gets the engine, one serial and the request's parameters, talks to the phone
// through the engine's helpers and ends with outcome(). They leave the serial empty and let
// exceptions pass, since the engine sets the one and turns the other into failed results. The
// helpers up to read_battery are plain text functions that do not touch a phone.
ScriptResult outcome(bool ok, std::string message, std::string output = {}) {
  ScriptResult r;
  r.ok = ok;
  r.messaggio = std::move(message);
  r.output = std::move(output);
  return r;
}

// Returns the first capture of the first match; an empty string means no match, which read_battery
// takes as "leave the field alone".
std::string first_group(const std::string& text, const boost::regex& pattern) {
  boost::smatch m;
  if (boost::regex_search(text, m, pattern)) return m[1].str();
  return {};
}

// The last `count` characters of UTF-8 text (never a cut inside one).
std::string last_characters(const std::string& text, std::size_t count) {
  // Walks back from the end one character at a time, passing over continuation bytes (10xxxxxx)
  // until a lead byte is reached. For "aé" and a count of 1, start goes from 3 to 2 and on to 1,
  // which yields the whole "é". Text shorter than count comes back entire.
  std::size_t start = text.size();
  for (std::size_t seen = 0; start > 0 && seen < count; ++seen) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  }
  return text.substr(start);
}

std::string param_trimmed(const ScriptParams& params, const std::string& name) {
  return core::trim(param_text(params, name).value_or(""));
}

}  // namespace

// Pads to 15 columns so that the values on the card line up: "CPU:" gets 11 spaces, "Storage
// /data:" just one. A longer label is returned unchanged.
std::string card_label(const std::string& label) {
  std::string out = label;
  // Counted in characters, not bytes: labels are ASCII today.
  while (out.size() < 15) out += ' ';
  return out;
}

// Picks single fields out of the text of dumpsys battery. A field that is not found keeps the
// default of BatteryReading.
BatteryReading read_battery(const std::string& text) {
  static const boost::regex level(R"(level: (\d+))");
  static const boost::regex temperature(R"(temperature: (\d+))");
  static const boost::regex health(R"(health: (\d+))");
  BatteryReading r;
  if (auto l = first_group(text, level); !l.empty()) r.level = l;
  if (auto t = first_group(text, temperature); !t.empty()) {
    // Tenths of a degree; long digit runs stay exact as text arithmetic.
    const long long tenths = std::stoll(t.size() > 15 ? t.substr(t.size() - 15) : t);
    // For example 287 becomes "28.7" and 305 becomes "30.5".
    r.temperature = fmt::format("{}.{}", tenths / 10, tenths % 10);
  }
  static const std::array<const char*, 8> names = {"", "sconosciuta", "buona", "surriscaldata", "esausta",
                                                   "sovratensione", "guasta", "fredda"};
  // The code indexes names directly, so only a single digit from 1 to 7 is let through: 2 reads as
  // "buona", while 0, 8 or 12 leave the default.
  if (auto h = first_group(text, health); !h.empty() && h.size() == 1 && h[0] >= '1' && h[0] <= '7')
    r.health = names[h[0] - '0'];
  r.charging = text.find("AC powered: true") != std::string::npos ||
               text.find("USB powered: true") != std::string::npos;
  return r;
}

// Wakes the phone, swipes up to the keypad, types the PIN and watches the lock state, in at most
// two attempts.
core::awaitable<ScriptResult> _sblocca_pin(ScriptEngine& e, const std::string& serial, const ScriptParams& params) {
  std::string pin = param_trimmed(params, "pin");
  std::string typed;
  // The input text command reads %s as a space, since it cannot take a literal one; the result is
  // then quoted for the phone's shell.
  for (char c : pin) typed += c == ' ' ? std::string("%s") : std::string(1, c);
  typed = shell_quote(typed);

  co_await e._tasto(serial, KEY_WAKEUP);
  // The answer is not used: if the screen has not reported itself on after 4 seconds, the run goes
  // on to the lock test anyway.
  co_await e._attendi([&]() { return e._schermo_acceso(serial); }, 4.0);
  const bool locked = co_await e._bloccato(serial);
  // Stops before anything is typed; on an unlocked phone the PIN would land in whatever app is
  // open.
  if (!locked) co_return outcome(true, "Già sbloccato");

  static const boost::regex size_pattern(R"((\d+)x(\d+))");
  const std::string size = co_await e._shell(serial, "wm size");
  long long width = 1080, height = 2400;
  boost::smatch m;
  // Uses the first pair of numbers in the output. A digit run too long for stoll throws, and then
  // both values are reset, so that a parsed width is not combined with the fallback height.
  if (boost::regex_search(size, m, size_pattern)) {
    try {
      width = std::stoll(m[1].str());
      height = std::stoll(m[2].str());
    } catch (const std::exception&) {
      width = 1080;
      height = 2400;
    }
  }
  const long long cx = width / 2;
  // The swipe runs upwards along the middle of the screen, scaled to its size: 1080x2400 gives x
  // 540, from y 1488 to y 480.
  const long long y1 = static_cast<long long>(0.62 * static_cast<double>(height));
  const long long y2 = static_cast<long long>(0.2 * static_cast<double>(height));

  for (int attempt = 0; attempt < 2; ++attempt) {
    co_await e._shell(serial, fmt::format("input swipe {} {} {} {} 200", cx, y1, cx, y2));
    // Gives the keypad time to appear, as digits sent during the animation could be lost.
    co_await e.phones().sleep(1.0);
    co_await e._shell(serial, "input text " + typed);
    co_await e._tasto(serial, KEY_ENTER);
    auto unlocked = [&]() -> core::awaitable<bool> {
      const bool still = co_await e._bloccato(serial);
      co_return !still;
    };
    // The lock state is polled for up to 6 seconds before the next attempt. A wrong PIN is thus
    // entered twice in one run, which the phone counts as two failures.
    const bool opened = co_await e._attendi(unlocked, 6.0);
    if (opened) co_return outcome(true, "Dispositivo sbloccato");
  }
  co_return outcome(false, "Sblocco fallito: PIN errato o lockout attivo");
}

core::awaitable<ScriptResult> _blocca(ScriptEngine& e, const std::string& serial, const ScriptParams&) {
  const bool on = co_await e._schermo_acceso(serial);
  // Sends the key only when the screen is on; a phone that is already dark gets the same positive
  // outcome.
  if (on) co_await e._tasto(serial, KEY_SLEEP);
  co_return outcome(true, "Dispositivo bloccato");
}

core::awaitable<ScriptResult> _info_dispositivo(ScriptEngine& e, const std::string& serial, const ScriptParams&) {
  // The order matters: the card below picks these by index, 1 and 0 for manufacturer and model, 2
  // and 3 for the Android release and API level, 4 for the build.
  static const std::array<const char*, 5> props = {"ro.product.model", "ro.product.manufacturer",
                                                   "ro.build.version.release", "ro.build.version.sdk",
                                                   "ro.build.display.id"};
  std::vector<std::string> values(props.size());
  std::vector<std::function<core::awaitable<void>()>> reads;
  for (std::size_t i = 0; i < props.size(); ++i)
    reads.push_back([&e, &serial, &values, i]() -> core::awaitable<void> {
      std::string v = co_await e._shell(serial, std::string("getprop ") + props[i]);
      values[i] = core::trim(v);
    });
  auto errors = co_await core::gather(std::move(reads));
  // gather returns the errors instead of throwing them, so the first one is thrown again here and
  // the whole card fails rather than showing blank fields.
  for (auto& error : errors)
    if (error) std::rethrow_exception(error);

  const std::string battery = co_await e._shell(serial, "dumpsys battery");
  const std::string size = co_await e._shell(serial, "wm size");
  const std::string density = co_await e._shell(serial, "wm density");
  const std::string df = co_await e._shell(serial, "df /data | tail -1");
  const std::string meminfo = co_await e._shell(serial, "cat /proc/meminfo | head -2");
  const std::string abi = co_await e._shell(serial, "getprop ro.product.cpu.abi");

  const BatteryReading b = read_battery(battery);
  // The outputs for size and density go in without a label because wm prints its own, such as
  // "Physical size:".
  std::vector<std::string> lines = {
      card_label("Dispositivo:") + values[1] + " " + values[0],
      card_label("Android:") + values[2] + " (API " + values[3] + ")",
      card_label("Build:") + values[4],
      card_label("CPU:") + abi,
      size,
      density,
      card_label("Batteria:") + b.level + "%  |  " + b.temperature + "\u00B0C  |  salute: " + b.health,
      card_label("Storage /data:") + df,
      card_label("Memoria:") + meminfo,
  };
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  co_return outcome(true, "Info raccolte", out);
}

// The message is a short summary such as "87% (28.7°C, in carica)", and the full dump goes along
// as output.
core::awaitable<ScriptResult> _stato_batteria(ScriptEngine& e, const std::string& serial, const ScriptParams&) {
  const std::string battery = co_await e._shell(serial, "dumpsys battery");
  const BatteryReading b = read_battery(battery);
  co_return outcome(true,
                    fmt::format("{}% ({}\u00B0C, {})", b.level, b.temperature, b.charging ? "in carica" : "a batteria"),
                    battery);
}

core::awaitable<ScriptResult> _lista_app(ScriptEngine& e, const std::string& serial, const ScriptParams&) {
  const std::string listing = co_await e._shell(serial, "pm list packages -3", 30.0);
  std::vector<std::string> names;
  std::size_t start = 0;
  // Splits the listing at line ends. The <= lets an empty listing pass once and find nothing, and
  // the last line need not end in a newline. Lines without the "package:" prefix, such as
  // warnings, are skipped.
  while (start <= listing.size()) {
    auto end = listing.find('\n', start);
    std::string line = listing.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.rfind("package:", 0) == 0) names.push_back(core::trim(std::string_view(line).substr(8)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? "\n" : "") + names[i];
  co_return outcome(true, fmt::format("{} app installate", names.size()), out);
}

core::awaitable<ScriptResult> _monkey_test(ScriptEngine& e, const std::string& serial, const ScriptParams& params) {
  static const boost::regex package_pattern(R"(^[A-Za-z][A-Za-z0-9_\.]*$)");
  static const boost::regex events_pattern(R"(^[1-9]\d*$)");
  const std::string package = param_trimmed(params, "pacchetto");
  if (!boost::regex_match(package, package_pattern)) co_return outcome(false, "Nome pacchetto non valido");
  const std::string events = param_trimmed(params, "eventi");
  if (!boost::regex_match(events, events_pattern)) co_return outcome(false, "Numero di eventi non valido");
  const devices::PhoneOutcome ran = co_await e._run(
      serial,
      fmt::format("monkey -p {} --throttle 100 --pct-syskeys 0 --ignore-crashes --ignore-timeouts -v {}", package,
                  events),
      300.0);
  const std::string& out = ran.output;
  const bool crashed = out.find("// CRASH") != std::string::npos || out.find("Monkey aborted") != std::string::npos;
  // A crash the output shows says more than monkey's exit status.
  if (!crashed && !ran.ok()) co_return outcome(false, ran.text, last_characters(out, 2000));
  co_return outcome(!crashed, crashed ? "Crash rilevato durante il test" : events + " eventi eseguiti",
                    last_characters(out, 2000));
}


// The text goes out as one whole command line, trimmed but not quoted, so pipes and arguments
// work. The positive outcome says only that the shell call returned without throwing within its 60
// seconds.
core::awaitable<ScriptResult> _shell_libera(ScriptEngine& e, const std::string& serial, const ScriptParams& params) {
  const std::string out = co_await e._shell(serial, param_trimmed(params, "comando"), 60.0);
  co_return outcome(true, "Comando eseguito", out);
}

}  // namespace tessaro::automation
