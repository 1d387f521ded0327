// esegui: the request checks, command scripts with quoted parameters, the
// order of results whatever order phones finish in, failures as results,
// the log lines, the masking of secrets and the choice of target phones.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "devices/device_state.hpp"
#include "fake_phones.hpp"

namespace tessaro::automation {
namespace {

using nlohmann::json;
using test::FakePhones;

// The engine and the test share the same fake phones: a test sets answers and delays on them
// beforehand and reads the recorded calls afterwards. The phones are declared first because the
// engine's initialiser uses them.
class Engine : public ::testing::Test {
 protected:
  std::shared_ptr<FakePhones> phones = std::make_shared<FakePhones>();
  ScriptEngine engine{phones};
};

TEST_F(Engine, RefusedRequestsGiveOneResultWithoutSerialAndRunNothing) {
  struct Case {
    const char* id;
    std::vector<std::string> serials;
    json params;
    const char* message;
  };
  // An absent value, a null, an empty text and one made only of blanks all count as missing. The
  // message names the parameters by label, not by name, and lists several in declaration order,
  // separated by commas.
  const Case cases[] = {
      {"non_esiste", {"a"}, json::object(), "Script 'non_esiste' inesistente"},
      {"vai_home", {}, json::object(), "Nessun dispositivo selezionato"},
      {"chiudi_app", {"a"}, json::object(), "Parametri mancanti: Nome pacchetto"},
      {"chiudi_app", {"a"}, {{"pacchetto", "   "}}, "Parametri mancanti: Nome pacchetto"},
      {"chiudi_app", {"a"}, {{"pacchetto", nullptr}}, "Parametri mancanti: Nome pacchetto"},
      // the default of a required parameter does not fill a missing value
      {"luminosita", {"a"}, json::object(), "Parametri mancanti: Luminosità (0-255)"},
      {"monkey_test", {"a"}, json::object(), "Parametri mancanti: Nome pacchetto, Numero di eventi"},
      {"monkey_test", {"a"}, {{"pacchetto", "x.y"}, {"eventi", ""}}, "Parametri mancanti: Numero di eventi"},
  };
  for (const auto& c : cases) {
    // The log may already hold entries from earlier runs, so only those added after this count are
    // examined.
    const std::size_t before = test::log_size();
    auto results = test::run(engine, c.id, c.serials, c.params);
    ASSERT_EQ(results.size(), 1u) << c.message;
    EXPECT_EQ(results[0].serial, "");
    EXPECT_FALSE(results[0].ok);
    EXPECT_EQ(results[0].messaggio, c.message);
    // The phones are shared by all cases, so this stays true only if no case so far has reached
    // one.
    EXPECT_TRUE(phones->calls.empty()) << c.message;
    EXPECT_TRUE(test::log_messages_since(before).empty()) << c.message;
  }
}

TEST_F(Engine, CommandScriptsRunEveryTemplateInOrderWithQuotedValues) {
  // Only two of the seven commands answer with text, one of them padded with blanks, to show how
  // the outputs are put together.
  phones->answer = [](const std::string&, const std::string& cmd) {
    if (cmd.find("CAMERA") != std::string::npos) return std::string("  granted camera \n");
    if (cmd.find("READ_CONTACTS") != std::string::npos) return std::string("contacts");
    return std::string();
  };
  auto results = test::run(engine, "concedi_permessi", {"p1"}, {{"pacchetto", "com.app name's"}});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].ok);
  EXPECT_EQ(results[0].serial, "p1");
  EXPECT_EQ(results[0].messaggio, "Completato");
  // Each output is trimmed, empty ones leave no blank line, and the rest are joined by line breaks
  // in command order: seven commands, two lines.
  EXPECT_EQ(results[0].output, "granted camera\ncontacts");
  const auto cmds = phones->commands_of("p1");
  ASSERT_EQ(cmds.size(), 7u);
  // A single quote cannot stand inside single quotes in a shell. So the quoting is closed, the
  // quote is added within double quotes, and the single quotes are opened again; the shell then
  // sees one argument with its blank and its apostrophe.
  EXPECT_EQ(cmds[0], "pm grant 'com.app name'\"'\"'s' android.permission.CAMERA");
  EXPECT_EQ(cmds[6], "pm grant 'com.app name'\"'\"'s' android.permission.POST_NOTIFICATIONS");
  for (double t : phones->timeouts) EXPECT_EQ(t, 30.0);

  // A number given as JSON reaches the template as its digits; a safe value stays bare.
  phones->calls.clear();
  results = test::run(engine, "luminosita", {"p1"}, {{"valore", 200}});
  EXPECT_EQ(phones->commands_of("p1"),
            (std::vector<std::string>{"settings put system screen_brightness_mode 0",
                                      "settings put system screen_brightness 200"}));
  EXPECT_EQ(results[0].output, "");
}

TEST_F(Engine, ResultsFollowTheSerialsOrderWhateverOrderThePhonesFinishIn) {
  // Makes the first phone in the list the last to finish, so results stored in order of completion
  // would come out wrong.
  phones->delay["slow"] = std::chrono::milliseconds(60);
  phones->answer = [](const std::string& serial, const std::string&) { return "out-" + serial; };
  auto results = test::run(engine, "vai_home", {"slow", "fast", "mid"});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].serial, "slow");
  EXPECT_EQ(results[0].output, "out-slow");
  EXPECT_EQ(results[1].serial, "fast");
  EXPECT_EQ(results[2].serial, "mid");
  // The runs went side by side: the fast phones did not wait for the slow one.
  EXPECT_EQ(phones->calls.front().first, "slow");
  EXPECT_NE(phones->calls[1].first, "slow");
}

TEST_F(Engine, LogsTheRunThenSuccessOrEveryFailureInResultOrder) {
  std::size_t before = test::log_size();
  test::run(engine, "vai_home", {"a", "b"});
  EXPECT_EQ(test::log_messages_since(before),
            (std::vector<std::string>{"Script 'Vai alla home' su 2 dispositivi",
                                      "Script 'Vai alla home' completato su 2 dispositivi"}));

  Script failing;
  failing.id = "prova";
  failing.nome = "Prova";
  failing.categoria = "Test";
  // Covers the three outcomes in one run: "a" succeeds, "b" reports a failure and "c" throws. The
  // handler never sets the serial, so the serials checked below are filled in by the engine.
  failing.handler = [](ScriptEngine&, const std::string& serial, const ScriptParams&) -> core::awaitable<ScriptResult> {
    if (serial == "c") throw std::runtime_error("adb sparito");
    ScriptResult r;
    r.ok = serial == "a";
    r.messaggio = r.ok ? "bene" : "male";
    co_return r;
  };
  engine._aggiungi(failing);
  before = test::log_size();
  auto results = test::run(engine, "prova", {"a", "b", "c"});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[1].serial, "b");
  EXPECT_EQ(results[2].serial, "c");
  EXPECT_FALSE(results[2].ok);
  // The exception's text becomes the result's message after a fixed prefix, and the results of the
  // other phones are kept.
  EXPECT_EQ(results[2].messaggio, "Errore: adb sparito");
  // With any failure the closing line gives the count, here 1 of 3, instead of the success text.
  // One line per failed phone follows, in the order of the serials.
  EXPECT_EQ(test::log_messages_since(before),
            (std::vector<std::string>{"Script 'Prova' su 3 dispositivi", "Script 'Prova': 1/3 riusciti",
                                      "Prova fallito su b: male", "Prova fallito su c: Errore: adb sparito"}));
}

TEST_F(Engine, SecretsNeverShowInResults) {
  const Script& pin_script = *engine.get("sblocca_pin");
  // The blanks around the value are deliberate: the text to mask contains the PIN without them, so
  // it must be trimmed before the search.
  const json pin = {{"pin", " 12 34 "}};
  // Android's "input text" command writes a blank as %s, so the PIN can appear in two spellings
  // and both have to go.
  EXPECT_EQ(mask_secrets("typed 12%s34 then 12 34", pin_script, pin), "typed *** then ***");
  EXPECT_EQ(mask_secrets("typed '1 2'", pin_script, {{"pin", "1 2"}}), "typed '***'");
  // Whatever the script, the argument of an "input text" is masked.
  const Script& shell = *engine.get("shell_libera");
  // No parameter values are passed here, so the masking rests on the command itself. It takes the
  // whole quoted argument, quotes included, and stops at the semicolon, leaving the next command
  // readable.
  EXPECT_EQ(mask_secrets("ran input text 'segreto mio'; input keyevent 66", shell, json::object()),
            "ran input text ***; input keyevent 66");

  // The fake phone repeats the command it was given, as a real shell may do in an error message,
  // so the typed text would reach the output if it were not masked.
  phones->answer = [](const std::string&, const std::string& cmd) { return "echo: " + cmd; };
  auto results = test::run(engine, "shell_libera", {"a"}, {{"comando", "input text hunter2"}});
  EXPECT_EQ(results[0].output.find("hunter2"), std::string::npos) << results[0].output;
}

TEST(ScriptTargets, PicksPhonesInTableOrderByTargetStatusAndSelection) {
  devices::DeviceMap table;
  // Fills in just the three properties that the choice depends on; everything else keeps its
  // default.
  auto add = [&](const char* serial, devices::DeviceStatus status, bool selected) {
    devices::DeviceState record;
    record.info.serial = serial;
    record.status = status;
    record.selected = selected;
    table.insert(record);
  };
  // Inserted out of alphabetical order on purpose, so that a sorted result would differ from the
  // table order expected below.
  add("z-online-selected", devices::DeviceStatus::ONLINE, true);
  add("a-offline-selected", devices::DeviceStatus::OFFLINE, true);
  add("m-online", devices::DeviceStatus::ONLINE, false);
  add("b-online-selected", devices::DeviceStatus::ONLINE, true);
  using V = std::vector<std::string>;
  // Being selected is not enough: the offline phone is left out.
  EXPECT_EQ(script_targets(table, "selezionati", ""), (V{"z-online-selected", "b-online-selected"}));
  // An unrecognised target falls back to the selection, and the serial passed with it is ignored.
  EXPECT_EQ(script_targets(table, "qualunque", "m-online"), (V{"z-online-selected", "b-online-selected"}));
  // Here the selection plays no part; every online phone is taken.
  EXPECT_EQ(script_targets(table, "tutti", ""), (V{"z-online-selected", "m-online", "b-online-selected"}));
  // A phone named directly is returned even though it is offline, unlike in the other modes.
  EXPECT_EQ(script_targets(table, "singolo", "a-offline-selected"), (V{"a-offline-selected"}));
  // Without a serial there is no target, and the selection is not used in its place.
  EXPECT_EQ(script_targets(table, "singolo", ""), V{});
}

}  // namespace
}  // namespace tessaro::automation
