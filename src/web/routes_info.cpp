// Information about the service itself.
#include "web/app.hpp"
#include "web/app_version.hpp"
#include "web/routes.hpp"

namespace tessaro::web {

void register_info_routes(App& app) {
  app.router().get("/api/version", [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
    co_return json_response(200, {{"version", APP_VERSION}});
  });
}

}  // namespace tessaro::web
