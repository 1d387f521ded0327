// The batch order route; see routes_device_order.hpp.
#include "web/routes_device_order.hpp"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "devices/adb_manager.hpp"
#include "web/app.hpp"
#include "web/form_data.hpp"
#include "web/params.hpp"
#include "web/router.hpp"

namespace tessaro::web {

using boost::asio::awaitable;
using nlohmann::ordered_json;

namespace {

// {"serials": ["s1", "s2", ...]}: 422 for anything else.
std::vector<std::string> order_serials(const HttpRequest& req) {
  const nlohmann::json body = request_json(req.body);
  if (body.is_discarded()) throw_invalid_param("serials");
  if (!body.is_object()) throw_invalid_param("serials");
  auto it = body.find("serials");
  if (it == body.end()) throw_missing_param("serials");
  if (!it->is_array()) throw_invalid_param("serials");
  std::vector<std::string> serials;
  for (const auto& item : *it) {
    if (!item.is_string() || item.get<std::string>().empty()) throw_invalid_param("serials");
    serials.push_back(item.get<std::string>());
  }
  return serials;
}

}  // namespace

void register_device_order_routes(App& app) {
  if (!app.adb) return;
  devices::AdbManager& adb = *app.adb;
  app.router().post("/api/devices/order", [&adb](HttpRequest& req) -> awaitable<HttpResponse> {
    // The list is validated in full before set_orders runs, so a refused body changes no phone's
    // order.
    const std::vector<std::string> serials = order_serials(req);
    const devices::SaveOutcome saved = adb.set_orders(serials);
    if (!saved) {
      ordered_json failure = {{"ok", false}, {"error", fmt::format("salvataggio non riuscito: {}", saved.error)}};
      co_return json_response(500, failure);
    }
    // The count is of distinct serials: ["a", "b", "a"] answers 2, although set_orders receives
    // the list as sent, repeats included.
    const std::size_t count = std::set<std::string>(serials.begin(), serials.end()).size();
    co_return json_response(200, ordered_json{{"ok", true}, {"count", count}});
  });
}

}  // namespace tessaro::web
