// The dashboard page and its static files.
#include <stdexcept>

#include "web/app.hpp"
#include "web/routes.hpp"
#include "web/static_files.hpp"

namespace tessaro::web {

void register_page_routes(App& app) {
  // Read on every request, so a changed page is served at the next load.
  app.router().get("/", [&app](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
    auto page = read_file(app.static_dir() / "index.html");
    if (!page) throw std::runtime_error("index.html non leggibile");
    HttpResponse res;
    res.content_type = "text/html; charset=utf-8";
    res.body = std::move(*page);
    res.headers.emplace("Cache-Control", "no-cache");
    co_return res;
  });
  app.router().get("/static/{path...}", [&app](HttpRequest& req) -> boost::asio::awaitable<HttpResponse> {
    if (!app.static_mounted()) co_return error_response(404, "file non trovato");
    co_return serve_static_file(app.static_dir(), req.path_param("path"));
  });
}

}  // namespace tessaro::web
