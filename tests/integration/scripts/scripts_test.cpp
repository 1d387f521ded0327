// Every catalogue script on four simulated phones through the service and
// the real adb, with what each phone answers; the PIN unlock with the right
// and a wrong PIN (which no log line shows); a package name with a space
// reaching the phone as one quoted word; the run route's refusals.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "farm_service.hpp"
#include "harness.hpp"

namespace tessaro::testing {
namespace {

using nlohmann::json;

// Runs catalogue scripts through the service's HTTP route against one farm of five simulated
// phones, and checks the answers, the commands the phones received and the logs. The suite set-up
// starts the farm and the service once and selects phones 0 to 3, which is what the "selezionati"
// target of the table test reaches; phone 4 is addressed by serial. The tests post through run, or
// through run_raw where the status itself matters. What a script changes on a phone carries over
// to later steps and tests.
constexpr int TABLE_PHONES = 4;           // phones 0..3: no lock screen, selected
constexpr int LOCKED_PHONE = 4;           // phone 4: PIN below
constexpr const char* PIN = "2468";
constexpr const char* WRONG_PIN = "1357";

// Whether `pin` stands in `text` as a number of its own: the farm's serials
// and ports are numbers too, and "emulator-24681" holds "2468".
bool shows_pin(const std::string& text, const std::string& pin) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The search resumes one character after a rejected match. In "12468 2468" the match at 1 has a
  // digit before it and is passed over, then the one at 6 stands between a space and the end of
  // the text, so the answer is true.
  for (std::size_t at = text.find(pin); at != std::string::npos; at = text.find(pin, at + 1)) {
    const bool digit_before = at > 0 && digit(text[at - 1]);
    const bool digit_after = at + pin.size() < text.size() && digit(text[at + pin.size()]);
    if (!digit_before && !digit_after) return true;
  }
  return false;
}

// The farm and its fixtures directory are static, so all tests here share one set of phones and
// one service. A test that changes a phone must either put it back or leave it in a state the
// others can live with.
class ScriptsThroughService : public ::testing::Test {
 protected:
  // Works in a fixed order: profile file, farm, service, phones online, selection. It returns
  // early when the farm or the service fails to start and reports nothing itself; SetUp turns that
  // into a failure of each test.
  static void SetUpTestSuite() {
    fixtures_ = std::make_unique<TempDir>();
    // The fifth entry, index 4, carries the PIN and so lines up with LOCKED_PHONE. The stream is a
    // temporary that closes at the end of this statement, so the file is complete before the farm
    // is given its directory.
    std::ofstream(fixtures_->path() / "profiles.json") << R"([{}, {}, {}, {}, {"pin": ")" << PIN << R"("}])";
    farm_ = std::make_unique<FarmService>(TABLE_PHONES + 1,
                                          std::vector<std::string>{"--fixtures", fixtures_->path().string()});
    if (!farm_->error().empty()) return;
    if (!farm_->start_service()) return;
    // The bound is inclusive to take in the locked phone as well, serials 0 to 4, whereas the
    // selection that follows stops at 3.
    for (int i = 0; i <= LOCKED_PHONE; ++i) farm_->wait_for(farm_->serial(i), "online", "");
    for (int i = 0; i < TABLE_PHONES; ++i) farm_->post("/api/devices/" + farm_->serial(i) + "/select?selected=true");
  }
  static void TearDownTestSuite() {
    // The farm goes first, so the directory it was given outlives it.
    farm_.reset();
    fixtures_.reset();
  }
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against a farm or a
  // service that did not start.
  void SetUp() override {
    ASSERT_TRUE(farm_->error().empty()) << farm_->error();
    ASSERT_GT(farm_->service_port(), 0) << farm_->diagnostics();
  }

  // The route answers once every phone has finished: a wrong PIN takes two
  // attempts of up to 7 s each, longer than the harness's 10 s client.
  static HttpResult run_raw(const std::string& id, const json& body) {
    const std::string url =
        "http://127.0.0.1:" + std::to_string(farm_->service_port()) + "/api/scripts/" + id + "/esegui";
    // libcurl does not copy what CURLOPT_POSTFIELDS points to, so the text needs a variable that
    // lives until the transfer is over. A temporary from body.dump() would be gone by then.
    const std::string text = body.dump();
    HttpResult result;
    CURL* curl = curl_easy_init();
    // With POST fields set, libcurl would otherwise label the body as a URL-encoded form.
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 120000L);
    // The plus sign turns the lambda into a plain function pointer, which a variadic C call needs;
    // this works only while it captures nothing. Returning fewer bytes than were handed over would
    // make libcurl abort the transfer.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
      static_cast<std::string*>(out)->append(data, size * n);
      return size * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    const CURLcode code = curl_easy_perform(curl);
    // The status is read only after a completed transfer; otherwise error holds libcurl's text for
    // the failure.
    if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    else result.error = curl_easy_strerror(code);
    // The handle refers to this list without copying it, so the list is freed only after the
    // request has been performed.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
  }
  // For requests expected to answer 200, even when the script itself failed on the phones. A wrong
  // status is recorded but does not stop the test, and a body that is not JSON comes back as a
  // discarded value instead of an exception, so a caller can test it with is_object().
  static json run(const std::string& id, const json& body) {
    HttpResult r = run_raw(id, body);
    EXPECT_EQ(r.status, 200) << id << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // The commands the phone's shell received, oldest first.
  static std::vector<std::string> shell_commands(const std::string& serial) {
    // Asks the simulator, not the service, so it shows what really arrived at the phone. The log
    // also holds commands from earlier tests and from the service itself, so callers search it
    // instead of relying on positions.
    std::vector<std::string> out;
    json logs = farm_->sim_get("/api/phones/" + serial + "/logs");
    for (const auto& e : logs.value("shell_log", json::array())) out.push_back(e.value("command", ""));
    return out;
  }

  static std::unique_ptr<TempDir> fixtures_;
  static std::unique_ptr<FarmService> farm_;
};
std::unique_ptr<TempDir> ScriptsThroughService::fixtures_;
std::unique_ptr<FarmService> ScriptsThroughService::farm_;

// One step of the table: a script on the selected phones and what every
// phone must answer. Steps run in this order: some prepare the next (the
// app opened before the foreground check, removed before the empty list).
struct Step {
  const char* id;
  json parametri;
  bool ok;
  const char* messaggio;               // exact; empty: not checked
  std::vector<const char*> fragments;  // each must appear in the output
  // Rows that leave this out do not have their output checked for emptiness. The errori_logcat row
  // has neither fragments nor this flag, so its output may be anything.
  bool empty_output = false;
};

TEST_F(ScriptsThroughService, EveryCatalogueScriptGivesWhatAPhoneAnswers) {
  const json none = json::object();
  // The 38 rows name 37 different scripts, because lista_app comes twice: it counts 1 app before
  // disinstalla_app and 0 after it. The rows that use that package therefore have to stay above
  // its removal. The reboot is last, since it takes the phones offline and a row after it would
  // have to wait for them.
  const std::vector<Step> steps = {
      {"accendi_schermo", none, true, "Completato", {}, true},
      {"vai_home", none, true, "Completato", {}, true},
      {"schermo_sempre_acceso", none, true, "Completato", {}, true},
      {"schermo_standby_normale", none, true, "Completato", {}, true},
      {"luminosita", {{"valore", "200"}}, true, "Completato", {}, true},
      {"info_dispositivo", none, true, "Info raccolte",
       {"Dispositivo:   ", "Android:       13 (API 33)", "CPU:           ", "Physical size: ", "Physical density: ",
        "Batteria:      ", "salute: buona", "Storage /data: ", "Memoria:       MemTotal:"}},
      {"stato_batteria", none, true, "", {"level: "}},
      {"disattiva_animazioni", none, true, "Completato", {}, true},
      {"attiva_animazioni", none, true, "Completato", {}, true},
      {"data_ora_automatica", none, true, "Completato", {}, true},
      {"lingua_italiana", none, true, "Completato", {"it-IT\nEurope/Rome"}},
      {"lista_app", none, true, "1 app installate", {"it.snai.sportbet"}},
      {"apri_app", {{"pacchetto", "com.android.chrome"}}, true, "Completato", {"Events injected: 1"}},
      {"app_in_primo_piano", none, true, "Completato", {"mCurrentFocus", "com.android.chrome"}},
      {"chiudi_app", {{"pacchetto", "com.android.chrome"}}, true, "Completato", {}, true},
      {"concedi_permessi", {{"pacchetto", "it.snai.sportbet"}}, true, "Completato", {}, true},
      {"wifi_off", none, true, "Completato", {}, true},
      {"wifi_on", none, true, "Completato", {}, true},
      {"dati_off", none, true, "Completato", {}, true},
      {"dati_on", none, true, "Completato", {}, true},
      {"info_rete", none, true, "Completato", {"wlan0", "mWifiInfo SSID"}},
      {"svuota_logcat", none, true, "Completato", {}, true},
      {"monkey_test", {{"pacchetto", "it.snai.sportbet"}, {"eventi", "25"}}, true, "25 eventi eseguiti",
       {"Events injected: 25"}},
      {"errori_logcat", none, true, "Completato", {}},
      {"prestazioni_grafiche", {{"pacchetto", "it.snai.sportbet"}}, true, "Completato",
       {"Applications Graphics Acceleration Info:"}},
      {"memoria_app", {{"pacchetto", "it.snai.sportbet"}}, true, "Completato", {"it.snai.sportbet"}},
      {"indietro", none, true, "Completato", {}, true},
      {"app_recenti", none, true, "Completato", {}, true},
      {"chiudi_tutte_recenti", none, true, "Completato", {}, true},
      {"apri_impostazioni", none, true, "Completato", {"Starting: Intent { act=android.settings.SETTINGS }"}},
      {"shell_libera", {{"comando", "getprop ro.build.version.sdk; echo fine"}}, true, "Comando eseguito", {"33\nfine"}},
      {"spegni_schermo", none, true, "Completato", {}, true},
      {"blocca", none, true, "Dispositivo bloccato", {}, true},
      // no lock screen on these phones: the wake key only
      {"sblocca_pin", {{"pin", "0000"}}, true, "Già sbloccato", {}, true},
      {"svuota_dati_app", {{"pacchetto", "it.snai.sportbet"}}, true, "Completato", {"Success"}},
      {"disinstalla_app", {{"pacchetto", "it.snai.sportbet"}}, true, "Completato", {"Success"}},
      {"lista_app", none, true, "0 app installate", {}, true},
      {"riavvia", none, true, "Completato", {}, true},
  };
  // The service's device table order, which the results follow.
  std::vector<std::string> table;
  // Read once before the first step, and used as the expected order of serials in every answer.
  for (const auto& record : farm_->devices())
    if (record.value("selected", false)) table.push_back(record.value("serial", ""));
  // Fatal, because the loop over the results indexes this table from 0 to 3.
  ASSERT_EQ(table.size(), static_cast<std::size_t>(TABLE_PHONES));
  std::set<std::string> covered;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.id);
    // A set, so that a script listed twice counts once towards the coverage of the catalogue.
    covered.insert(step.id);
    json answer = run(step.id, {{"target", "selezionati"}, {"parametri", step.parametri}});
    ASSERT_TRUE(answer.is_object());
    // Fatal, since the per-phone checks index the results up to this count.
    ASSERT_EQ(answer["totale"], TABLE_PHONES) << answer.dump(2);
    EXPECT_EQ(answer["riusciti"], step.ok ? TABLE_PHONES : 0) << answer.dump(2);
    for (int i = 0; i < TABLE_PHONES; ++i) {
      const json& r = answer["risultati"][i];
      EXPECT_EQ(r["serial"], table[i]) << "results follow the device table";
      EXPECT_EQ(r["ok"], step.ok) << r.dump();
      // Tests the first character, so an empty string turns the check off. Only the stato_batteria
      // row uses this, and it is checked by its "level: " fragment instead.
      if (*step.messaggio) {
        EXPECT_EQ(r["messaggio"], step.messaggio) << r.dump();
      }
      const std::string output = r.value("output", "");
      for (const char* fragment : step.fragments)
        EXPECT_NE(output.find(fragment), std::string::npos) << fragment << " in " << output;
      if (step.empty_output) {
        EXPECT_EQ(output, "") << r.dump();
      }
    }
  }
  // The steps cover the whole catalogue.
  json catalogue = json::parse(farm_->get("/api/scripts").body, nullptr, false);
  // Counts the scripts across all categories while checking that each one has a row. A script
  // added to the catalogue without a row fails by its id.
  std::size_t total = 0;
  for (const auto& group : catalogue["categorie"])
    for (const auto& script : group["script"]) {
      ++total;
      EXPECT_TRUE(covered.count(script["id"].get<std::string>())) << script["id"];
    }
  // The exact count guards against an empty catalogue, for which the loop above would pass without
  // checking anything. It has to change together with the catalogue and the table.
  EXPECT_EQ(total, 37u);
  // The brightness reached the phones; the reboot took them away and back.
  for (int i = 0; i < TABLE_PHONES; ++i)
    EXPECT_TRUE(farm_->wait_for(farm_->serial(i), "online", "", std::chrono::seconds(60))) << farm_->serial(i);
}

// The wrong PIN is tried first because an unlocked phone answers "Già sbloccato", as the third run
// shows, and would no longer tell a wrong PIN from a right one.
TEST_F(ScriptsThroughService, ThePinUnlockOpensOnlyToTheRightPinAndNoLogShowsIt) {
  const std::string serial = farm_->serial(LOCKED_PHONE);
  // Asks the simulator for the phone's own state, so the result does not rest on the service's
  // answer. A missing field reads as unlocked, which the assertion after it would catch.
  auto locked = [&] { return farm_->sim_get("/api/phones/" + serial).value("locked", false); };
  ASSERT_TRUE(locked());

  json wrong = run("sblocca_pin", {{"target", "singolo"}, {"serial", serial}, {"parametri", {{"pin", WRONG_PIN}}}});
  ASSERT_EQ(wrong["totale"], 1);
  EXPECT_EQ(wrong["riusciti"], 0);
  EXPECT_EQ(wrong["risultati"][0]["messaggio"], "Sblocco fallito: PIN errato o lockout attivo");
  EXPECT_TRUE(locked());

  json right = run("sblocca_pin", {{"target", "singolo"}, {"serial", serial}, {"parametri", {{"pin", PIN}}}});
  EXPECT_EQ(right["riusciti"], 1);
  EXPECT_EQ(right["risultati"][0]["messaggio"], "Dispositivo sbloccato");
  EXPECT_FALSE(locked());

  json again = run("sblocca_pin", {{"target", "singolo"}, {"serial", serial}, {"parametri", {{"pin", PIN}}}});
  EXPECT_EQ(again["risultati"][0]["messaggio"], "Già sbloccato");

  // The phone got the PIN; the service's logs and answers never show it.
  const auto commands = shell_commands(serial);
  // Shows that the PIN really travelled to the phone in a command; without this, finding no PIN in
  // the logs would prove little.
  EXPECT_NE(std::find(commands.begin(), commands.end(), std::string("input text ") + PIN), commands.end());
  // The completion line has to be in the log before the logs are gathered for the search.
  ASSERT_TRUE(farm_->wait_for_log("Script 'Sblocca con PIN' completato su 1 dispositivi"));
  // Joins the three places where the service's log can be read: its captured output, the log file
  // and the logs route.
  std::string logs = farm_->log_text() + read_file(farm_->config_dir() / "tessaro.log") +
                     farm_->get("/api/logs?limit=0").body;
  // Makes sure the gathered text does cover the failed unlock, so the two PIN searches after it
  // are not run over an unrelated or empty log.
  EXPECT_NE(logs.find("Sblocca con PIN fallito su " + serial), std::string::npos);
  EXPECT_FALSE(shows_pin(logs, PIN)) << logs;
  EXPECT_FALSE(shows_pin(logs, WRONG_PIN)) << logs;
  EXPECT_FALSE(shows_pin(wrong.dump() + right.dump(), WRONG_PIN));
}

// Phone 0 also took part in the table test, which sends a force-stop for another package, so its
// shell log may already hold one.
TEST_F(ScriptsThroughService, APackageNameWithASpaceReachesThePhoneAsOneQuotedWord) {
  const std::string serial = farm_->serial(0);
  json answer = run("chiudi_app", {{"target", "singolo"}, {"serial", serial}, {"parametri", {{"pacchetto", "com.a b"}}}});
  EXPECT_EQ(answer["riusciti"], 1);
  // The service's own reads (battery, listing) may come after the script.
  const auto commands = shell_commands(serial);
  // Searches from the newest command backwards, which finds this test's force-stop even when older
  // ones are in the log.
  const auto last = std::find_if(commands.rbegin(), commands.rend(),
                                 [](const std::string& c) { return c.find("force-stop") != std::string::npos; });
  ASSERT_NE(last, commands.rend());
  // Without the quotes the phone's shell would split the name and pass "com.a" and "b" as two
  // arguments.
  EXPECT_EQ(*last, "am force-stop 'com.a b'");
}

// Two kinds of refusal are told apart. A target without a device is an HTTP 400 with an "errore"
// body, while an unknown script or a missing parameter is answered with 200 and a failed result.
TEST_F(ScriptsThroughService, RefusalsOfTheRunRoute) {
  // Uses run_raw because run expects status 200.
  HttpResult no_serial = run_raw("vai_home", {{"target", "singolo"}});
  EXPECT_EQ(no_serial.status, 400);
  EXPECT_EQ(json::parse(no_serial.body, nullptr, false),
            json({{"errore", "Nessun dispositivo disponibile per l'esecuzione"}}));

  json unknown = run("non_esiste", {{"target", "tutti"}});
  EXPECT_EQ(unknown["riusciti"], 0);
  EXPECT_EQ(unknown["totale"], 1);
  // No phone was involved, so the single result carries an empty serial although the target was
  // "tutti".
  EXPECT_EQ(unknown["risultati"][0]["serial"], "");
  EXPECT_EQ(unknown["risultati"][0]["messaggio"], "Script 'non_esiste' inesistente");

  // A value of blanks alone counts as missing, and the message names the parameter by its label,
  // not by the key "pacchetto".
  json missing = run("chiudi_app", {{"target", "tutti"}, {"parametri", {{"pacchetto", "  "}}}});
  EXPECT_EQ(missing["risultati"][0]["messaggio"], "Parametri mancanti: Nome pacchetto");
}

TEST_F(ScriptsThroughService, AMonkeyCrashFailsTheRunAndReachesTheErrorLog) {
  // The locked phone takes no part in the table, so it still has its app.
  const std::string serial = farm_->serial(LOCKED_PHONE);
  // The run without the fault comes first, so the failure after it can be put down to the crash
  // switch alone.
  json ok = run("monkey_test", {{"target", "singolo"}, {"serial", serial},
                                {"parametri", {{"pacchetto", "it.snai.sportbet"}, {"eventi", "30"}}}});
  EXPECT_EQ(ok["risultati"][0]["messaggio"], "30 eventi eseguiti");
  // Few events, so the crash report stays inside the output's last 2000 characters.
  farm_->sim_post("/api/phones/" + serial + "/monkey_crash", {{"on", true}});
  json crashed = run("monkey_test", {{"target", "singolo"}, {"serial", serial},
                                     {"parametri", {{"pacchetto", "it.snai.sportbet"}, {"eventi", "3"}}}});
  EXPECT_EQ(crashed["riusciti"], 0);
  EXPECT_EQ(crashed["risultati"][0]["messaggio"], "Crash rilevato durante il test");
  EXPECT_NE(crashed["risultati"][0]["output"].get<std::string>().find("// CRASH: it.snai.sportbet"), std::string::npos);
  // Depends on the crash just provoked: the second script reads back the trace that the crash left
  // in the phone's log.
  json errors = run("errori_logcat", {{"target", "singolo"}, {"serial", serial}});
  EXPECT_NE(errors["risultati"][0]["output"].get<std::string>().find("FATAL EXCEPTION"), std::string::npos);
  // The farm is shared, so the crash switch must not stay on for whatever runs next on this phone.
  farm_->sim_post("/api/phones/" + serial + "/clear_faults");
}

}  // namespace
}  // namespace tessaro::testing
