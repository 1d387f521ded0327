// GET "/api/autoclick/{serial}/screen-size": the phone's screen in the
// pixels that `input` takes, so that the dashboard can turn a point picked
// on the video into the auto-clicker's coordinates.
#include "web/routes_autoclick.hpp"

#include <optional>

#include <boost/regex.hpp>

#include "devices/adb_manager.hpp"
#include "web/app.hpp"
#include "web/router.hpp"

namespace tessaro::web {

using boost::asio::awaitable;

std::optional<std::pair<int, int>> parse_wm_size(const std::string& text) {
  // An override (wm size WxH) is what input coordinates follow.
  static const boost::regex override_size(R"(Override size:\s*(\d+)x(\d+))");
  static const boost::regex physical_size(R"(Physical size:\s*(\d+)x(\d+))");
  boost::smatch m;
  if (boost::regex_search(text, m, override_size) || boost::regex_search(text, m, physical_size)) {
    try {
      return std::make_pair(std::stoi(m[1].str()), std::stoi(m[2].str()));
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

void register_autoclick_routes(App& app) {
  app.router().get("/api/autoclick/{serial}/screen-size", [&app](HttpRequest& req) -> awaitable<HttpResponse> {
    const std::string serial = req.path_param("serial");
    devices::DeviceState* device = app.adb ? app.adb->get_device(serial) : nullptr;
    if (!device || device->status != devices::DeviceStatus::ONLINE)
      co_return error_response(400, "dispositivo non online");
    const std::string answer = co_await app.adb->shell(serial, "wm size", 10.0);
    const auto size = parse_wm_size(answer);
    if (!size) co_return error_response(500, "dimensioni dello schermo non lette");
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["width"] = size->first;
    out["height"] = size->second;
    co_return json_response(200, out);
  });
}

}  // namespace tessaro::web
