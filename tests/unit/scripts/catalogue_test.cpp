// The catalogue the dashboard shows: entries, order, categories, which are
// destructive, how many commands each runs, and the JSON forms' keys.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fake_phones.hpp"

namespace tessaro::automation {
namespace {

// One expected row, compared with the script at the same position. A command count of 0 or more
// means the script is a list of templates, and the number must match exactly.
struct Entry {
  const char* id;
  const char* nome;
  const char* categoria;
  // Parameter names in the order the script declares them; other tests index parameters by that
  // position.
  std::vector<const char*> params;
  int commands;  // -1: a handler
  bool pericoloso;
};

// Built once on first use and returned by reference, so rows taken from it stay valid. The row
// order is part of the expectation: moving a script in the catalogue means moving its row here.
const std::vector<Entry>& expected() {
  static const std::vector<Entry> entries = {
      {"sblocca_pin", "Sblocca con PIN", "Sblocco e schermo", {"pin"}, -1, false},
      {"blocca", "Blocca dispositivo", "Sblocco e schermo", {}, -1, false},
      {"accendi_schermo", "Accendi schermo", "Sblocco e schermo", {}, 1, false},
      {"spegni_schermo", "Spegni schermo", "Sblocco e schermo", {}, 1, false},
      {"schermo_sempre_acceso", "Schermo sempre acceso", "Sblocco e schermo", {}, 1, false},
      {"schermo_standby_normale", "Ripristina standby normale", "Sblocco e schermo", {}, 1, false},
      {"luminosita", "Imposta luminosità", "Sblocco e schermo", {"valore"}, 2, false},
      {"info_dispositivo", "Scheda dispositivo", "Sistema", {}, -1, false},
      {"stato_batteria", "Stato batteria", "Sistema", {}, -1, false},
      {"disattiva_animazioni", "Disattiva animazioni", "Sistema", {}, 3, false},
      {"attiva_animazioni", "Riattiva animazioni", "Sistema", {}, 3, false},
      {"riavvia", "Riavvia dispositivo", "Sistema", {}, 1, true},
      {"data_ora_automatica", "Data e ora automatiche", "Sistema", {}, 2, false},
      {"lingua_italiana", "Verifica lingua di sistema", "Sistema", {}, 2, false},
      {"lista_app", "Elenca app installate", "App", {}, -1, false},
      {"apri_app", "Apri app", "App", {"pacchetto"}, 1, false},
      {"chiudi_app", "Chiudi app", "App", {"pacchetto"}, 1, false},
      {"svuota_dati_app", "Svuota dati app", "App", {"pacchetto"}, 1, true},
      {"disinstalla_app", "Disinstalla app", "App", {"pacchetto"}, 1, true},
      {"concedi_permessi", "Concedi tutti i permessi", "App", {"pacchetto"}, 7, false},
      {"wifi_on", "Attiva Wi-Fi", "Rete", {}, 1, false},
      {"wifi_off", "Disattiva Wi-Fi", "Rete", {}, 1, false},
      {"dati_on", "Attiva dati mobili", "Rete", {}, 1, false},
      {"dati_off", "Disattiva dati mobili", "Rete", {}, 1, false},
      {"info_rete", "Informazioni di rete", "Rete", {}, 2, false},
      {"monkey_test", "Stress test (monkey)", "Test e diagnostica", {"pacchetto", "eventi"}, -1, false},
      {"svuota_logcat", "Svuota logcat", "Test e diagnostica", {}, 1, false},
      {"errori_logcat", "Leggi errori recenti", "Test e diagnostica", {}, 1, false},
      {"app_in_primo_piano", "App in primo piano", "Test e diagnostica", {}, 1, false},
      {"prestazioni_grafiche", "Prestazioni grafiche", "Test e diagnostica", {"pacchetto"}, 1, false},
      {"memoria_app", "Memoria usata da un'app", "Test e diagnostica", {"pacchetto"}, 1, false},
      {"shell_libera", "Comando shell libero", "Test e diagnostica", {"comando"}, -1, true},
      {"vai_home", "Vai alla home", "Navigazione", {}, 1, false},
      {"indietro", "Indietro", "Navigazione", {}, 1, false},
      {"app_recenti", "App recenti", "Navigazione", {}, 1, false},
      {"chiudi_tutte_recenti", "Chiudi tutte le app recenti", "Navigazione", {}, 1, false},
      {"apri_impostazioni", "Apri Impostazioni", "Navigazione", {}, 1, false},
  };
  return entries;
}

class Catalogue : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a test that registers a script changes only
  // its own engine. The engine talks to fake phones, so no device is needed.
  ScriptEngine engine{std::make_shared<test::FakePhones>()};
};

TEST_F(Catalogue, HoldsEveryScriptInOrderWithItsParametersAndCommands) {
  const auto& scripts = engine.scripts();
  // Must stop the test on a mismatch, because the loop indexes both lists with the same i.
  ASSERT_EQ(scripts.size(), expected().size());
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    const Script& s = scripts[i];
    const Entry& want = expected()[i];
    // Adds the id to any failure in this round, which otherwise would not tell which script was
    // wrong.
    SCOPED_TRACE(want.id);
    EXPECT_EQ(s.id, want.id);
    EXPECT_EQ(s.nome, want.nome);
    EXPECT_EQ(s.categoria, want.categoria);
    EXPECT_EQ(s.pericoloso, want.pericoloso);
    // Description, icon and label are only required to exist, so their wording can change without
    // touching the table.
    EXPECT_FALSE(s.descrizione.empty());
    EXPECT_FALSE(s.icona.empty());
    EXPECT_EQ(s.timeout, 30.0);
    // Fatal for the same reason as the size check above: the inner loop reads want.params at each
    // index.
    ASSERT_EQ(s.parametri.size(), want.params.size());
    for (std::size_t p = 0; p < s.parametri.size(); ++p) {
      EXPECT_EQ(s.parametri[p].name, want.params[p]);
      EXPECT_TRUE(s.parametri[p].obbligatorio);
      EXPECT_FALSE(s.parametri[p].label.empty());
    }
    // A script works in one of two ways, never both: a handler with no templates, or templates
    // with no handler. "luminosita", for instance, must have two templates and an empty handler.
    if (want.commands < 0) {
      EXPECT_TRUE(s.handler);
      EXPECT_TRUE(s.comandi.empty());
    } else {
      EXPECT_FALSE(s.handler);
      EXPECT_EQ(s.comandi.size(), static_cast<std::size_t>(want.commands));
    }
    // Compares addresses, not contents: get() must hand out the element stored in scripts() and
    // not a copy of it.
    EXPECT_EQ(engine.get(want.id), &s);
  }
  // An unknown id gives a null pointer, so callers have to check before using the result.
  EXPECT_EQ(engine.get("nessuno"), nullptr);
}

TEST_F(Catalogue, ParametersCarryTheirKindDefaultAndHint) {
  const ScriptParam& pin = engine.get("sblocca_pin")->parametri[0];
  EXPECT_EQ(pin.tipo, "password");
  EXPECT_EQ(pin.label, "PIN del dispositivo");
  // rfind with start position 0 can match only at the beginning, so this is a starts-with test;
  // the example after the prefix is left open.
  EXPECT_EQ(pin.placeholder.rfind("es. ", 0), 0u);
  const ScriptParam& valore = engine.get("luminosita")->parametri[0];
  EXPECT_EQ(valore.tipo, "number");
  // Defaults are text even for a number parameter.
  EXPECT_EQ(valore.default_value, "128");
  EXPECT_EQ(valore.label, "Luminosità (0-255)");
  // Index 1, because the package name comes first in this script.
  const ScriptParam& eventi = engine.get("monkey_test")->parametri[1];
  EXPECT_EQ(eventi.default_value, "500");
  EXPECT_EQ(engine.get("apri_app")->parametri[0].placeholder, "es. com.android.chrome");
  EXPECT_EQ(engine.get("shell_libera")->parametri[0].placeholder, "es. getprop ro.product.model");
  EXPECT_EQ(engine.get("lingua_italiana")->icona, "\U0001F1EE\U0001F1F9");
  EXPECT_EQ(engine.get("apri_impostazioni")->icona, "\u2699");
}

// Categories must come out in the order in which scripts first mention them, not sorted: "App"
// comes third although it is first in the alphabet.
TEST_F(Catalogue, GroupsByCategoryInOrderOfFirstAppearanceWithTheJsonKeysInOrder) {
  const auto groups = engine.catalogo();
  std::vector<std::string> names;
  std::size_t total = 0;
  for (const auto& g : groups) {
    names.push_back(g["categoria"]);
    total += g["script"].size();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Sblocco e schermo", "Sistema", "App", "Rete", "Test e diagnostica",
                                              "Navigazione"}));
  // The groups hold 7, 7, 6, 5, 7 and 5 scripts, so none is lost or listed twice. Adding a script
  // changes this number, the table above and the last test.
  EXPECT_EQ(total, 37u);

  // The first script is the PIN one, which has a parameter, so the parameter's keys can be read
  // from the same object below.
  const auto& first = groups[0]["script"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  // The keys are collected by iteration, so this fixes their order as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "nome", "descrizione", "categoria", "icona", "parametri", "pericoloso"}));
  keys.clear();
  for (const auto& [k, v] : first["parametri"][0].items()) keys.push_back(k);
  // The JSON key is "default", while the C++ member is called default_value, since the plain word
  // is reserved.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "label", "tipo", "default", "placeholder", "opzioni", "obbligatorio"}));
  keys.clear();
  // Held in a variable because items() only refers to the object; called on a temporary inside the
  // loop header, it could outlive what it refers to.
  const auto result = ScriptResult{}.to_json();
  for (const auto& [k, v] : result.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"serial", "ok", "messaggio", "output"}));
}

TEST_F(Catalogue, RegisteringAnIdAgainReplacesItInPlace) {
  // A full copy, so the stored script stays as it is until the new one is registered. Only the
  // name changes; the id stays "blocca", which is what makes it a replacement.
  Script replacement = *engine.get("blocca");
  replacement.nome = "Altro";
  engine._aggiungi(replacement);
  ASSERT_EQ(engine.scripts().size(), 37u);
  // "blocca" is the second script in the table, so the new version must be found at index 1 and
  // not at the end, which keeps the order shown to the user.
  EXPECT_EQ(engine.scripts()[1].nome, "Altro");
}

}  // namespace
}  // namespace tessaro::automation
