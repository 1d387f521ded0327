// The script catalogue's records: a parameter the dashboard shows as a
// field, a catalogue entry, and the outcome of a run on one phone, each with
// its JSON form (keys in the order the dashboard reads them).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/asio.hpp"

namespace tessaro::automation {

class ScriptEngine;

struct ScriptParam {
  std::string name;         // key in the request's map, placeholder in templates
  std::string label;        // field label, also named in "Parametri mancanti"
  std::string tipo = "text";  // "text", "password" or "number"
  std::string default_value;
  std::string placeholder;
  std::vector<std::string> opzioni;
  bool obbligatorio = true;

  nlohmann::ordered_json to_json() const;
};

struct ScriptResult {
  std::string serial;  // empty for an outcome about the whole request
  bool ok = false;
  std::string messaggio;
  std::string output;

  nlohmann::ordered_json to_json() const;
};

// The request's parameter map (a JSON object; values may be numbers).
using ScriptParams = nlohmann::json;

using ScriptHandler =
    std::function<core::awaitable<ScriptResult>(ScriptEngine&, const std::string& serial, const ScriptParams&)>;

struct Script {
  std::string id;
  std::string nome;
  std::string descrizione;
  std::string categoria;
  std::string icona = "\u2699";
  std::vector<ScriptParam> parametri;
  std::vector<std::string> comandi;
  ScriptHandler handler;  // when set it replaces comandi
  bool pericoloso = false;
  double timeout = 30.0;  // per command of comandi

  nlohmann::ordered_json to_json() const;
};

// A parameter's value as text: absent when the map lacks it or holds null;
// numbers and booleans in their JSON spelling.
std::optional<std::string> param_text(const ScriptParams& params, const std::string& name);

}  // namespace tessaro::automation
