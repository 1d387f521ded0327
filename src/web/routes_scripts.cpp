// GET "/api/scripts" (the catalogue by category) and POST
// "/api/scripts/{script_id}/esegui" (a run on the target phones; answers
// when every phone has finished).
#include <string>
#include <vector>

#include "automation/script_engine.hpp"
#include "devices/adb_manager.hpp"
#include "web/app.hpp"
#include "web/form_data.hpp"
#include "web/routes.hpp"

namespace tessaro::web {

using boost::asio::awaitable;

namespace {

// Reads a field leniently: a missing key or null gives the fallback, and a value of another type
// gives its JSON text, so a serial sent as the number 12345 becomes "12345".
std::string text_field(const nlohmann::json& body, const char* key, std::string fallback) {
  if (!body.is_object()) return fallback;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  // Strings are taken out directly because dump() would put quotes around them.
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

void register_script_routes(App& app) {
  if (!app.scripts || !app.adb) return;
  Router& r = app.router();

  r.get("/api/scripts", [&app](HttpRequest&) -> awaitable<HttpResponse> {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["categorie"] = app.scripts->catalogo();
    co_return json_response(200, body);
  });

  r.post("/api/scripts/{script_id}/esegui", [&app](HttpRequest& req) -> awaitable<HttpResponse> {
    nlohmann::json body = json_body(req, nlohmann::json::object());
    if (!body.is_object()) co_return error_response(422, "il corpo della richiesta deve essere un oggetto JSON");
    nlohmann::json params = nlohmann::json::object();
    if (auto it = body.find("parametri"); it != body.end() && !it->is_null()) {
      if (!it->is_object()) co_return error_response(422, "\"parametri\" deve essere un oggetto");
      params = std::move(*it);
    }
    const std::string target = text_field(body, "target", "selezionati");
    const std::string serial = text_field(body, "serial", "");
    std::vector<std::string> serials = automation::script_targets(app.adb->devices(), target, serial);
    // A dashboard names its own selection in "serials": its online phones.
    if (auto it = body.find("serials"); target == "selezionati" && it != body.end() && it->is_array()) {
      std::vector<std::string> chosen;
      for (const auto& item : *it)
        if (item.is_string()) chosen.push_back(item.get<std::string>());
      serials = automation::script_targets_among(app.adb->devices(), chosen);
    }
    if (serials.empty()) {
      nlohmann::ordered_json refusal = {{"errore", "Nessun dispositivo disponibile per l'esecuzione"}};
      co_return json_response(400, refusal);
    }
    std::vector<automation::ScriptResult> results =
        co_await app.scripts->esegui(req.path_param("script_id"), std::move(serials), std::move(params));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    int riusciti = 0;
    for (const auto& result : results) {
      list.push_back(result.to_json());
      riusciti += result.ok ? 1 : 0;
    }
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["risultati"] = std::move(list);
    answer["riusciti"] = riusciti;
    answer["totale"] = results.size();
    co_return json_response(200, answer);
  });
}

}  // namespace tessaro::web
