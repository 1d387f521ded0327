// The "/ws" command parser and dispatcher; see ws_commands.hpp.
#include "web/ws_commands.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/this_coro.hpp>

#include "core/bounded_queue.hpp"
#include "core/json_text.hpp"
#include "core/task.hpp"
#include "core/timing.hpp"
#include "web/params.hpp"
#include "web/repeated_warning.hpp"

namespace tessaro::web {

namespace {

// A field of the wrong type; never leaves this file.
struct FieldRefused {};

// Truthiness as the settings route reads it: false, null, 0, empty text and
// empty containers are false.
bool truthy(const nlohmann::json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  // Any non-empty text is true, including "false" and "0".
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// Reads one command's fields; a wrong type throws FieldRefused, so a handler
// that reads every field before acting sends nothing on a refusal.
class Fields {
 public:
  explicit Fields(const nlohmann::json& command) : command_(command) {}

  // A null pointer means the key is absent. A key holding JSON null is found, so the typed readers
  // refuse it instead of taking their fallback.
  const nlohmann::json* find(std::string_view name) const {
    auto it = command_.find(name);
    return it == command_.end() ? nullptr : &*it;
  }

  // Positions, sizes, pressure, scroll amounts, durations: JSON numbers only.
  double number(std::string_view name, double fallback = 0.0) const {
    const nlohmann::json* value = find(name);
    if (!value) return fallback;
    // Stricter than whole(): the text "5" is refused here, and so are booleans.
    if (!value->is_number()) throw FieldRefused{};
    const double number = value->get<double>();
    if (!std::isfinite(number)) throw FieldRefused{};
    return number;
  }

  // Accepts whatever whole_number() does, so 12.9 and "12" both give 12. A value outside int, such
  // as 3000000000, refuses the command and is not clamped.
  int whole(std::string_view name, int fallback = 0) const {
    const nlohmann::json* value = find(name);
    if (!value) return fallback;
    std::optional<int> number = whole_number(*value);
    if (!number) throw FieldRefused{};
    return *number;
  }

  // Never refuses. The fallback applies only to a missing key: with a fallback of true,
  // {"selected": null} still gives false.
  bool flag(std::string_view name, bool fallback) const {
    const nlohmann::json* value = find(name);
    return value ? truthy(*value) : fallback;
  }

  std::string text(std::string_view name, std::string fallback = {}) const {
    const nlohmann::json* value = find(name);
    // A missing text field is not a refusal. A command without a serial therefore reaches the
    // target with an empty one, except where optional_serial() is used.
    if (!value) return fallback;
    // Text fields must be text: a number or an object is not turned into one.
    if (!value->is_string()) throw FieldRefused{};
    return value->get<std::string>();
  }

  std::vector<std::string> text_list(std::string_view name) const {
    const nlohmann::json* value = find(name);
    std::vector<std::string> items;
    // No key gives an empty list, so a "tags" command without tags passes on an empty set. One
    // item that is not text refuses the whole list, so a partial list never reaches the target.
    if (!value) return items;
    if (!value->is_array()) throw FieldRefused{};
    for (const auto& item : *value) {
      if (!item.is_string()) throw FieldRefused{};
      items.push_back(item.get<std::string>());
    }
    return items;
  }

  std::string serial() const { return text("serial"); }

  // The serial for keyevent and text: absent when empty, so that the relay
  // picks its usual targets.
  std::optional<std::string> optional_serial() const {
    // A missing serial and an empty one end up the same, while a serial of the wrong type is still
    // refused by text().
    std::string value = serial();
    if (value.empty()) return std::nullopt;
    return value;
  }

 private:
  // Borrowed, not copied: the command must outlive this object. handle_ws_command keeps both in
  // place while the handler is suspended.
  const nlohmann::json& command_;
};

// A command's text as JSON; discarded (so ignored) when it is not JSON or
// nests deeper than any command does.
nlohmann::json command_json(std::string_view text) {
  core::OutsideJsonError error = core::OutsideJsonError::none;
  return core::parse_outside_json<nlohmann::json>(text, error);
}

using Handler = core::awaitable<void> (*)(const Fields&, WsCommandTarget&);

// One entry per action. Each reads all its fields first, then acts.
const std::unordered_map<std::string_view, Handler>& handlers() {
  static const std::unordered_map<std::string_view, Handler> table = {
      {"focus",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         t.focus(f.serial());
         co_return;
       }},
      {"broadcast",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         t.broadcast(f.flag("enabled", false));
         co_return;
       }},
      {"touch",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         std::string action = f.text("touch_action");
         const double x = f.number("x"), y = f.number("y"), w = f.number("w"), h = f.number("h");
         const double pressure = f.number("pressure", 1.0);
         co_await t.touch(std::move(action), x, y, w, h, pressure);
       }},
      {"scroll",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         const double x = f.number("x"), y = f.number("y"), w = f.number("w"), h = f.number("h");
         const double hscroll = f.number("hscroll"), vscroll = f.number("vscroll");
         co_await t.scroll(x, y, w, h, hscroll, vscroll);
       }},
      {"tap",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         const double x = f.number("x"), y = f.number("y"), w = f.number("w"), h = f.number("h");
         co_await t.tap(x, y, w, h);
       }},
      {"swipe",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         const double x1 = f.number("x1"), y1 = f.number("y1"), x2 = f.number("x2"), y2 = f.number("y2");
         const double duration = f.number("duration", 300.0);
         const double w = f.number("w"), h = f.number("h");
         co_await t.swipe(x1, y1, x2, y2, duration, w, h);
       }},
      {"keyevent",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         const int keycode = f.whole("keycode"), metastate = f.whole("metastate");
         std::optional<std::string> serial = f.optional_serial();
         co_await t.keyevent(keycode, metastate, std::move(serial));
       }},
      {"text",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         std::string text = f.text("text");
         std::optional<std::string> serial = f.optional_serial();
         co_await t.text(std::move(text), std::move(serial));
       }},
      {"macro_record",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         const bool recording = f.flag("recording", false);
         std::string name = f.text("name");
         co_await t.macro_record(recording, std::move(name));
       }},
      {"label",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         t.label(f.serial(), f.text("label"));
         co_return;
       }},
      {"label_color",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         t.label_color(f.serial(), f.text("color"));
         co_return;
       }},
      {"order",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         const int order = f.whole("order");
         t.order(f.serial(), order);
         co_return;
       }},
      {"tags",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         std::vector<std::string> tags = f.text_list("tags");
         t.tags(f.serial(), std::move(tags));
         co_return;
       }},
      {"selection",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         std::vector<std::string> serials = f.text_list("serials");
         t.selection(std::move(serials));
         co_return;
       }},
      {"select",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         t.select(f.serial(), f.flag("selected", true));
         co_return;
       }},
      {"set_played",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         t.set_played(f.serial(), f.flag("played", true));
         co_return;
       }},
      {"reset_played",
       [](const Fields&, WsCommandTarget& t) -> core::awaitable<void> {
         t.reset_played();
         co_return;
       }},
      {"set_skipped",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         t.set_skipped(f.serial(), f.flag("skipped", true));
         co_return;
       }},
      {"reset_skipped",
       [](const Fields&, WsCommandTarget& t) -> core::awaitable<void> {
         t.reset_skipped();
         co_return;
       }},
      {"autoclick_start",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         std::string serial = f.serial();
         const int x = f.whole("x"), y = f.whole("y");
         const int interval_ms = f.whole("interval_ms", 1000), jitter_px = f.whole("jitter_px", 8);
         const int count = f.whole("count");
         co_await t.autoclick_start(std::move(serial), x, y, interval_ms, jitter_px, count);
       }},
      {"autoclick_stop",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         std::string serial = f.serial();
         co_await t.autoclick_stop(std::move(serial));
       }},
      {"start_stream",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         std::string serial = f.serial();
         co_await t.start_stream(std::move(serial));
       }},
      {"restart_stream",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         std::string serial = f.serial();
         co_await t.restart_stream(std::move(serial));
       }},
      {"stop_stream",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         std::string serial = f.serial();
         co_await t.stop_stream(std::move(serial));
       }},
      {"open_native_viewer",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         std::string serial = f.serial();
         co_await t.open_native_viewer(std::move(serial));
       }},
      {"close_native_viewer",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         std::string serial = f.serial();
         co_await t.close_native_viewer(std::move(serial));
       }},
      {"start_all_streams",
       [](const Fields&, WsCommandTarget& t) -> core::awaitable<void> { co_await t.start_all_streams(); }},
      {"screen_on",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         std::string serial = f.serial();
         co_await t.screen_on(std::move(serial));
       }},
      {"screen_off",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         std::string serial = f.serial();
         co_await t.screen_off(std::move(serial));
       }},
      {"rotate",
       [](const Fields& f, WsCommandTarget& t) -> core::awaitable<void> {
         std::string serial = f.serial();
         co_await t.rotate(std::move(serial));
       }},
  };
  return table;
}

using core::is_cancellation;

}  // namespace

// Accepts JSON integers, floats and text that parse_int() can read; booleans, null and containers
// give nullopt. Each range test comes before its cast, since converting an out-of-range double to
// int is undefined behaviour.
std::optional<int> whole_number(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    // Unsigned values need their own branch: 18446744073709551615 read as a signed 64-bit number
    // would turn into -1 and pass the range test.
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
      return static_cast<int>(number);
    }
    const auto number = value.get<std::int64_t>();
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(number);
  }
  if (value.is_number_float()) {
    // Truncates toward zero before the range test, so -12.9 gives -12 and 2147483647.9 still fits.
    const double number = std::trunc(value.get<double>());
    if (!std::isfinite(number) || number < std::numeric_limits<int>::min() ||
        number > std::numeric_limits<int>::max())
      return std::nullopt;
    return static_cast<int>(number);
  }
  if (value.is_string()) {
    // Parsed to 64 bits first, so "3000000000" is recognised as a number and then refused for its
    // size.
    std::optional<std::int64_t> number = parse_int(value.get_ref<const std::string&>());
    if (!number || *number < std::numeric_limits<int>::min() || *number > std::numeric_limits<int>::max())
      return std::nullopt;
    return static_cast<int>(*number);
  }
  return std::nullopt;
}

core::awaitable<WsCommandOutcome> handle_ws_command(const nlohmann::json& command, WsCommandTarget& target) {
  // `ignored` covers a command that is not an object, has no textual action or names an unknown
  // one; the target is not called in these cases.
  if (!command.is_object()) co_return WsCommandOutcome::ignored;
  auto action = command.find("action");
  if (action == command.end() || !action->is_string()) co_return WsCommandOutcome::ignored;
  const auto& table = handlers();
  // The match is exact, so "Tap" does not find "tap".
  auto entry = table.find(action->get_ref<const std::string&>());
  if (entry == table.end()) co_return WsCommandOutcome::ignored;

  const Fields fields(command);
  WsCommandOutcome outcome = WsCommandOutcome::done;
  try {
    // A refusal means a field had the wrong type, and since handlers read their fields first, the
    // target was not called. `failed` means the target itself threw, possibly after part of its
    // work. FieldRefused does not derive from std::exception, hence its own catch.
    co_await entry->second(fields, target);
  } catch (const FieldRefused&) {
    outcome = WsCommandOutcome::refused;
  } catch (const std::exception& e) {
    // Cancellation must leave this coroutine; reported as a failed command, it would let the read
    // loop carry on.
    if (is_cancellation(e)) throw;
    outcome = WsCommandOutcome::failed;
  }
  co_return outcome;
}

core::awaitable<WsCommandOutcome> handle_ws_text(const std::string& text, WsCommandTarget& target) {
  const nlohmann::json command = command_json(text);
  if (command.is_discarded()) co_return WsCommandOutcome::ignored;
  const WsCommandOutcome outcome = co_await handle_ws_command(command, target);
  co_return outcome;
}

bool runs_in_background(const nlohmann::json& command) {
  // Makes the same shape tests as handle_ws_command. A malformed command gives false and takes the
  // direct path, where it is ignored without using up a place in the queue.
  if (!command.is_object()) return false;
  auto action = command.find("action");
  if (action == command.end() || !action->is_string()) return false;
  // The names must equal the keys in handlers(). An action left out still works, but the reader
  // waits for it and input sent after it is held up.
  static const std::unordered_set<std::string_view> slow = {
      "start_stream", "restart_stream", "stop_stream", "open_native_viewer", "close_native_viewer",
      "start_all_streams", "screen_on", "screen_off", "rotate", "autoclick_start", "autoclick_stop"};
  return slow.contains(action->get_ref<const std::string&>());
}

core::awaitable<void> read_ws_commands(WsConnection& conn, WsCommandTarget& target) {
  auto executor = co_await boost::asio::this_coro::executor;
  core::BoundedQueue<nlohmann::json> background(executor, BACKGROUND_COMMANDS_CAPACITY);
  RepeatedWarning queue_full("Comando ignorato: troppi comandi in attesa su questa connessione");
  auto reader = [&]() -> core::awaitable<void> {
    for (;;) {
      std::optional<WsMessage> message = co_await conn.receive();
      if (!message) break;
      if (message->binary) continue;
      nlohmann::json command = command_json(message->data);
      if (command.is_discarded()) continue;
      if (runs_in_background(command)) {
        if (!background.try_push(std::move(command))) queue_full.warn();
        continue;
      }
      // Input is only queued on the phones' lanes, so this never waits
      // for a phone.
      co_await handle_ws_command(command, target);
    }
    background.close();
  };
  auto worker = [&]() -> core::awaitable<void> {
    for (;;) {
      std::optional<nlohmann::json> command = co_await background.pop();
      if (!command) break;
      co_await handle_ws_command(*command, target);
    }
  };
  std::vector<std::function<core::awaitable<void>()>> tasks = {reader, worker};
  co_await core::gather(std::move(tasks));
}

}  // namespace tessaro::web
