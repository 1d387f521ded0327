// POST "/api/balances/read", GET "/api/balances", "/api/balances/progress",
// "/api/balances/csv", "/api/ledger/nicknames" and POST "/api/ledger/sync".
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "balances/balance_files.hpp"
#include "balances/balance_manager.hpp"
#include "core/json_text.hpp"
#include "web/app.hpp"
#include "web/form_data.hpp"
#include "web/router.hpp"
#include "web/routes.hpp"

namespace tessaro::web {

using boost::asio::awaitable;

namespace {

// The bookmakers of the snapshot, sorted, for the download's name.
std::string bookmaker_part(const std::string& text) {
  // Blank lines are dropped first, so index 0 below is the first line with text even when the file
  // starts with empty ones.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!core::trim(line).empty()) lines.push_back(line);
  }
  std::set<std::string> names;
  // The loop starts at 1 to pass over the header row; a text with no more than one filled line
  // gives no names.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto first = lines[i].find(',');
    if (first == std::string::npos) continue;
    const auto second = lines[i].find(',', first + 1);
    // The name is the second comma-separated field. For "a,Foo,12" the commas are at 1 and 5, so
    // substr(2, 3) gives "Foo"; with no second comma the field runs to the end of the line.
    std::string name = core::trim(lines[i].substr(first + 1, second == std::string::npos ? std::string::npos
                                                                                         : second - first - 1));
    if (!name.empty()) names.insert(std::move(name));
  }
  std::string part;
  // The first name is preceded by "_" and later ones by "-": the set {A, B} gives "_A-B". An empty
  // set gives an empty string, which leaves no stray separator in the download's name.
  for (const auto& name : names) part += (part.empty() ? "_" : "-") + name;
  return part;
}

}  // namespace

void register_balance_routes(App& app) {
  if (!app.balances) return;
  Router& r = app.router();
  balances::BalanceManager& manager = *app.balances;
  BalanceProgress& progress = app._balance_progress;

  r.post("/api/balances/read", [&manager, &progress](HttpRequest& req) -> awaitable<HttpResponse> {
    std::vector<std::string> serials;
    const auto type = req.header("Content-Type");
    if (type && *type == "application/json") {
      const auto body = request_json(req.body);
      if (body.is_discarded()) co_return error_response(422, "JSON non valido");
      if (body.is_object() && body.contains("serials") && body["serials"].is_array()) {
        for (const auto& s : body["serials"])
          if (s.is_string()) serials.push_back(s.get<std::string>());
      }
    }
    const std::optional<int> workers = balances::balance_workers();
    if (!workers) co_return error_response(500, "TESSARO_BALANCE_WORKERS non è un numero intero");
    balances::ProgressSink sink{progress.running, progress.done, progress.total, progress.current};
    balances::ReadOutcome outcome = co_await manager.read_balances(std::move(serials), *workers, sink);
    co_return json_response(200, outcome.to_json());
  });

  r.get("/api/balances", [&manager](HttpRequest&) -> awaitable<HttpResponse> {
    co_return json_response(200, nlohmann::ordered_json{{"balances", manager.balances()}});
  });

  r.get("/api/balances/progress", [&progress](HttpRequest&) -> awaitable<HttpResponse> {
    co_return json_response(200, progress.to_json());
  });

  r.get("/api/balances/csv", [](HttpRequest&) -> awaitable<HttpResponse> {
    const auto path = balances::ledger_csv_path();
    std::ifstream in(path, std::ios::binary);
    if (!in)
      co_return json_response(404, nlohmann::ordered_json{{"ok", false}, {"error", "nessuna lettura saldi registrata"}});
    std::ostringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    const std::string name = "saldi_ledger" + bookmaker_part(content) + "_" +
                             core::local_time_format(std::time(nullptr), "%Y-%m-%d") + ".csv";
    // The byte-order mark tells spreadsheet programs the file is UTF-8.
    co_return download_response("\xEF\xBB\xBF" + content, "text/csv; charset=utf-8", name);
  });

  r.get("/api/ledger/nicknames", [&manager](HttpRequest&) -> awaitable<HttpResponse> {
    co_return json_response(200, nlohmann::ordered_json{{"nicknames", manager.ledger().get_ledger_nicknames()}});
  });

  r.post("/api/ledger/sync", [&manager](HttpRequest& req) -> awaitable<HttpResponse> {
    const auto body = request_json(req.body);
    if (!body.is_object()) co_return error_response(422, "JSON non valido");
    if (body.contains("all") && body["all"].is_boolean() && body["all"].get<bool>()) {
      std::vector<nlohmann::ordered_json> results = co_await manager.ledger().sync_ledger_all();
      int ok_count = 0;
      for (const auto& result : results)
        if (result.value("ok", false)) ++ok_count;
      nlohmann::ordered_json answer{{"ok", ok_count == static_cast<int>(results.size())},
                                    {"results", results},
                                    {"message", "Sincronizzati " + std::to_string(ok_count) + "/" +
                                                    std::to_string(results.size())}};
      co_return json_response(200, answer);
    }
    std::string nickname;
    if (body.contains("nickname") && body["nickname"].is_string()) nickname = core::trim(body["nickname"].get<std::string>());
    if (nickname.empty()) co_return error_response(400, "nickname mancante");
    nlohmann::ordered_json result = co_await manager.ledger().sync_ledger_user(nickname);
    co_return json_response(200, result);
  });
}

}  // namespace tessaro::web
