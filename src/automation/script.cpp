// JSON forms of the catalogue records and the reading of parameter values.
#include "automation/script.hpp"

namespace tessaro::automation {

// Turns the catalogue records into ordered JSON and reads single values out of a request's
// parameter map. Script::to_json nests what ScriptParam::to_json builds and leaves out comandi,
// handler and timeout, so readers of the catalogue do not see how a script runs.
nlohmann::ordered_json ScriptParam::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = name;
  j["label"] = label;
  j["tipo"] = tipo;
  j["default"] = default_value;
  j["placeholder"] = placeholder;
  j["opzioni"] = opzioni;
  j["obbligatorio"] = obbligatorio;
  return j;
}

nlohmann::ordered_json ScriptResult::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["serial"] = serial;
  j["ok"] = ok;
  j["messaggio"] = messaggio;
  j["output"] = output;
  return j;
}

nlohmann::ordered_json Script::to_json() const {
  nlohmann::ordered_json params = nlohmann::ordered_json::array();
  for (const auto& p : parametri) params.push_back(p.to_json());
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = id;
  j["nome"] = nome;
  j["descrizione"] = descrizione;
  j["categoria"] = categoria;
  j["icona"] = icona;
  j["parametri"] = std::move(params);
  j["pericoloso"] = pericoloso;
  return j;
}

// A string comes back without its JSON quotes, other values as dump() spells them: 128 gives
// "128", true gives "true". If params is not an object the answer is nullopt, as for a missing
// key.
std::optional<std::string> param_text(const ScriptParams& params, const std::string& name) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(name);
  if (it == params.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace tessaro::automation
