// See script_catalogue.hpp. Texts and icons are what the dashboard shows.
#include "automation/script_catalogue.hpp"

#include <string>
#include <vector>

#include "automation/script_engine.hpp"
#include "automation/script_handlers.hpp"

namespace tessaro::automation {

namespace {

// Builds the ready-made scripts and hands them one by one to a ScriptEngine. Each entry is made
// either by commands(), which stores shell templates for the engine to run in turn, or by
// handled(), which stores a coroutine that takes over the whole run. A {name} in a template is
// filled from the parameter of that name, so the two spellings must agree. The category constants
// are the text by which catalogo() groups entries, and the order of the calls is the order of the
// catalogue.
constexpr const char* SCHERMO = "Sblocco e schermo";
constexpr const char* SISTEMA = "Sistema";
constexpr const char* APP = "App";
constexpr const char* RETE = "Rete";
constexpr const char* TEST = "Test e diagnostica";
constexpr const char* NAVIGAZIONE = "Navigazione";

// Leaves obbligatorio at its default of true, so esegui refuses a request in which the value is
// absent or blank, even when a default_value is given here. The tipo "password" does more than
// style the field: mask_secrets hides the values of such parameters in results.
ScriptParam param(std::string name, std::string label, std::string tipo = "text", std::string default_value = {},
                  std::string placeholder = {}) {
  ScriptParam p;
  p.name = std::move(name);
  p.label = std::move(label);
  p.tipo = std::move(tipo);
  p.default_value = std::move(default_value);
  p.placeholder = std::move(placeholder);
  return p;
}

// The key "pacchetto" is fixed here because the {pacchetto} templates and the lookup in
// _monkey_test both depend on it; only the hint text varies.
ScriptParam pacchetto(std::string placeholder = {}) {
  return param("pacchetto", "Nome pacchetto", "text", "", std::move(placeholder));
}

// Leaves handler empty, which is what makes the engine run comandi, and keeps the record's timeout
// of 30 seconds for each command.
Script commands(std::string id, std::string nome, std::string descrizione, std::string categoria, std::string icona,
                std::vector<std::string> comandi, std::vector<ScriptParam> parametri = {}, bool pericoloso = false) {
  Script s;
  s.id = std::move(id);
  s.nome = std::move(nome);
  s.descrizione = std::move(descrizione);
  s.categoria = std::move(categoria);
  s.icona = std::move(icona);
  s.comandi = std::move(comandi);
  s.parametri = std::move(parametri);
  s.pericoloso = pericoloso;
  return s;
}

// Passes an empty command list, since _esegui_su does not look at comandi once a handler is set.
// The timeout field goes unused too: handlers give their own limit with each shell call.
Script handled(std::string id, std::string nome, std::string descrizione, std::string categoria, std::string icona,
               ScriptHandler handler, std::vector<ScriptParam> parametri = {}, bool pericoloso = false) {
  Script s = commands(std::move(id), std::move(nome), std::move(descrizione), std::move(categoria), std::move(icona),
                      {}, std::move(parametri), pericoloso);
  s.handler = std::move(handler);
  return s;
}

// Gives one command per permission, because pm grant takes a single permission at a time. The
// {pacchetto} part stays a template and is filled for each run, for example into "pm grant
// com.example.app android.permission.CAMERA". The commands run in list order, and a shell call
// that throws ends the run before the remaining ones.
std::vector<std::string> grants() {
  std::vector<std::string> out;
  for (const char* permission : {"CAMERA", "RECORD_AUDIO", "ACCESS_FINE_LOCATION", "READ_EXTERNAL_STORAGE",
                                 "WRITE_EXTERNAL_STORAGE", "READ_CONTACTS", "POST_NOTIFICATIONS"})
    out.push_back(std::string("pm grant {pacchetto} android.permission.") + permission);
  return out;
}

}  // namespace

// Called from the ScriptEngine constructor. The ids are the keys by which esegui finds a script,
// so they must be unique: _aggiungi replaces an entry whose id it already holds, and a repeated id
// here would drop the earlier script without an error.
void _register_all(ScriptEngine& e) {
  // --- Sblocco e schermo ---
  e._aggiungi(handled("sblocca_pin", "Sblocca con PIN", "Sveglia il dispositivo, mostra il tastierino e inserisce il PIN.",
                      SCHERMO, "\U0001F513", _sblocca_pin,
                      {param("pin", "PIN del dispositivo", "password", "", "es. 1234")}));
  e._aggiungi(handled("blocca", "Blocca dispositivo", "Spegne lo schermo e attiva il blocco.", SCHERMO, "\U0001F512",
                      _blocca));
  // Key 224 only wakes. Unlike the power key it does not toggle, so a display that is already lit
  // stays on.
  e._aggiungi(commands("accendi_schermo", "Accendi schermo", "Sveglia il display senza sbloccare.", SCHERMO,
                       "\U0001F4A1", {"input keyevent 224"}));
  // Key 223 is the counterpart: it only puts the phone to sleep and leaves a dark display dark.
  e._aggiungi(commands("spegni_schermo", "Spegni schermo", "Manda il display in standby.", SCHERMO, "\U0001F319",
                       {"input keyevent 223"}));
  // The setting outlives the run and holds until schermo_standby_normale clears it. It applies
  // only while the phone is powered over USB.
  e._aggiungi(commands("schermo_sempre_acceso", "Schermo sempre acceso",
                       "Impedisce lo spegnimento del display mentre è sotto USB. Ideale per test lunghi.", SCHERMO,
                       "\u2600", {"svc power stayon usb"}));
  // The value false clears stay-awake for every power source, not just for USB.
  e._aggiungi(commands("schermo_standby_normale", "Ripristina standby normale",
                       "Riattiva lo spegnimento automatico del display.", SCHERMO, "\U0001F504",
                       {"svc power stayon false"}));
  // Mode 0 has to come first: it turns automatic brightness off, which would otherwise go on
  // adjusting the level written by the second command. With valore 128 that command sets
  // screen_brightness to 128.
  e._aggiungi(commands("luminosita", "Imposta luminosità", "Regola la luminosità del display (0-255).", SCHERMO,
                       "\U0001F506",
                       {"settings put system screen_brightness_mode 0", "settings put system screen_brightness {valore}"},
                       {param("valore", "Luminosità (0-255)", "number", "128")}));

  // --- Sistema ---
  e._aggiungi(handled("info_dispositivo", "Scheda dispositivo",
                      "Modello, Android, CPU, risoluzione, batteria, storage e memoria.", SISTEMA, "\U0001F4CB",
                      _info_dispositivo));
  e._aggiungi(handled("stato_batteria", "Stato batteria", "Livello, temperatura e stato di carica.", SISTEMA,
                      "\U0001F50B", _stato_batteria));
  // Android keeps three separate scales for windows, transitions and animators, so all three are
  // set; 0 skips the animation altogether.
  e._aggiungi(commands("disattiva_animazioni", "Disattiva animazioni",
                       "Azzera le animazioni di sistema: i test diventano molto più rapidi e stabili.", SISTEMA,
                       "\u26A1",
                       {"settings put global window_animation_scale 0", "settings put global transition_animation_scale 0",
                        "settings put global animator_duration_scale 0"}));
  // Writes the normal speed of 1 to each scale. A different value that was set before
  // disattiva_animazioni ran is not brought back.
  e._aggiungi(commands("attiva_animazioni", "Riattiva animazioni",
                       "Ripristina le animazioni di sistema al valore predefinito.", SISTEMA, "\U0001F3AC",
                       {"settings put global window_animation_scale 1", "settings put global transition_animation_scale 1",
                        "settings put global animator_duration_scale 1"}));
  // The empty braces stand for the parameter list, needed only to reach the pericoloso flag that
  // follows it.
  e._aggiungi(commands("riavvia", "Riavvia dispositivo", "Riavvio normale del sistema.", SISTEMA, "\u267B", {"reboot"},
                       {}, true));
  e._aggiungi(commands("data_ora_automatica", "Data e ora automatiche",
                       "Attiva la sincronizzazione automatica di data, ora e fuso.", SISTEMA, "\U0001F550",
                       {"settings put global auto_time 1", "settings put global auto_time_zone 1"}));
  // Only reads, whatever the id suggests: it prints the locale and then the time zone, and changes
  // neither.
  e._aggiungi(commands("lingua_italiana", "Verifica lingua di sistema",
                       "Mostra la lingua e il fuso orario configurati sul dispositivo.", SISTEMA, "\U0001F1EE\U0001F1F9",
                       {"getprop persist.sys.locale", "getprop persist.sys.timezone"}));

  // --- App ---
  e._aggiungi(handled("lista_app", "Elenca app installate", "Lista dei pacchetti installati dall'utente.", APP,
                      "\U0001F4E6", _lista_app));
  // With one event limited to the package and the LAUNCHER category, monkey starts the app's
  // launcher activity, so the caller need not know the activity's name.
  e._aggiungi(commands("apri_app", "Apri app", "Avvia un'app dal nome del pacchetto.", APP, "\u25B6",
                       {"monkey -p {pacchetto} -c android.intent.category.LAUNCHER 1"},
                       {pacchetto("es. com.android.chrome")}));
  e._aggiungi(commands("chiudi_app", "Chiudi app", "Termina forzatamente un'app.", APP, "\u23F9",
                       {"am force-stop {pacchetto}"}, {pacchetto()}));
  // Marked pericoloso because pm clear wipes the app's data for good, whereas chiudi_app only
  // stops its processes.
  e._aggiungi(commands("svuota_dati_app", "Svuota dati app",
                       "Cancella dati e cache di un'app, riportandola allo stato iniziale.", APP, "\U0001F9F9",
                       {"pm clear {pacchetto}"}, {pacchetto()}, true));
  e._aggiungi(commands("disinstalla_app", "Disinstalla app", "Rimuove un'app dal dispositivo.", APP, "\U0001F5D1",
                       {"pm uninstall {pacchetto}"}, {pacchetto()}, true));
  e._aggiungi(commands("concedi_permessi", "Concedi tutti i permessi",
                       "Concede automaticamente i permessi runtime più comuni a un'app.", APP, "\u2705", grants(),
                       {pacchetto()}));

  // --- Rete ---
  e._aggiungi(commands("wifi_on", "Attiva Wi-Fi", "Accende la radio Wi-Fi.", RETE, "\U0001F4F6", {"svc wifi enable"}));
  // A phone whose adb connection runs over Wi-Fi becomes unreachable after this command, and
  // wifi_on cannot then be sent to it the same way.
  e._aggiungi(commands("wifi_off", "Disattiva Wi-Fi", "Spegne la radio Wi-Fi.", RETE, "\U0001F4F4",
                       {"svc wifi disable"}));
  e._aggiungi(commands("dati_on", "Attiva dati mobili", "Accende la connessione dati cellulare.", RETE, "\U0001F310",
                       {"svc data enable"}));
  e._aggiungi(commands("dati_off", "Disattiva dati mobili", "Spegne la connessione dati cellulare.", RETE, "\u2708",
                       {"svc data disable"}));
  // The pipes are part of the command text, so the filtering is done by grep on the phone and only
  // the matching lines travel back.
  e._aggiungi(commands("info_rete", "Informazioni di rete", "Indirizzo IP, Wi-Fi collegato e stato della connessione.",
                       RETE, "\U0001F50D", {"ip route | grep wlan", "dumpsys wifi | grep 'mWifiInfo SSID'"}));

  // --- Test e diagnostica ---
  e._aggiungi(handled("monkey_test", "Stress test (monkey)", "Genera eventi casuali su un'app per verificarne la stabilità.",
                      TEST, "\U0001F412", _monkey_test,
                      {pacchetto(), param("eventi", "Numero di eventi", "number", "500")}));
  e._aggiungi(commands("svuota_logcat", "Svuota logcat", "Azzera il buffer dei log: utile prima di iniziare un test.",
                       TEST, "\U0001F9FD", {"logcat -c"}));
  // The options -d and -t 200 make logcat print the last 200 matching lines and exit; without them
  // it would keep following the log until the timeout. The filter *:E keeps errors and anything
  // more severe from every tag.
  e._aggiungi(commands("errori_logcat", "Leggi errori recenti", "Estrae gli ultimi errori e crash dal logcat.", TEST,
                       "\U0001F41B", {"logcat -d -t 200 *:E"}));
  e._aggiungi(commands("app_in_primo_piano", "App in primo piano", "Mostra quale attività è attualmente visibile.", TEST,
                       "\U0001F441", {"dumpsys window | grep -E 'mCurrentFocus|mFocusedApp'"}));
  // Cuts the report to its first 30 lines, where the summary figures stand, ahead of the longer
  // details.
  e._aggiungi(commands("prestazioni_grafiche", "Prestazioni grafiche",
                       "Statistiche di rendering di un'app: frame lenti e jank.", TEST, "\U0001F4CA",
                       {"dumpsys gfxinfo {pacchetto} | head -30"}, {pacchetto()}));
  e._aggiungi(commands("memoria_app", "Memoria usata da un'app", "Consumo di RAM dettagliato di un pacchetto.", TEST,
                       "\U0001F4BE", {"dumpsys meminfo {pacchetto} | head -25"}, {pacchetto()}));
  // Needs a handler: a template value is quoted into a single shell word, so "getprop
  // ro.product.model" put through a template would be taken as the name of one program.
  e._aggiungi(handled("shell_libera", "Comando shell libero",
                      "Esegue un comando ADB shell arbitrario sui dispositivi selezionati.", TEST, "\u2328",
                      _shell_libera, {param("comando", "Comando shell", "text", "", "es. getprop ro.product.model")},
                      true));

  // --- Navigazione ---
  e._aggiungi(commands("vai_home", "Vai alla home", "Preme il tasto Home.", NAVIGAZIONE, "\U0001F3E0",
                       {"input keyevent 3"}));
  e._aggiungi(commands("indietro", "Indietro", "Preme il tasto Indietro.", NAVIGAZIONE, "\u2B05", {"input keyevent 4"}));
  e._aggiungi(commands("app_recenti", "App recenti", "Apre la schermata delle app recenti.", NAVIGAZIONE, "\U0001F5C2",
                       {"input keyevent 187"}));
  // Ends only background processes that the system can spare; the app in the foreground keeps
  // running, unlike with am force-stop.
  e._aggiungi(commands("chiudi_tutte_recenti", "Chiudi tutte le app recenti",
                       "Termina i processi in background per liberare memoria.", NAVIGAZIONE, "\U0001F9EF",
                       {"am kill-all"}));
  // Starts the screen by its action, not by a package name, so it does not depend on which app
  // provides the settings.
  e._aggiungi(commands("apri_impostazioni", "Apri Impostazioni", "Avvia l'app Impostazioni di sistema.", NAVIGAZIONE,
                       "\u2699", {"am start -a android.settings.SETTINGS"}));
}

}  // namespace tessaro::automation
