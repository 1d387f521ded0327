// The HTTP router with its readers of query strings, JSON bodies and
// multipart forms, on any request a client may send: the input is a request
// line, header lines, an empty line and the body, and the routes read their
// parameters the way the service's routes do. Every request gets an answer;
// nothing escapes the router.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/form_data.hpp"
#include "web/params.hpp"
#include "web/router.hpp"

using namespace tessaro::web;
using boost::asio::awaitable;

namespace {

// Each handler echoes what it read, so the router's captures and the parameter, JSON and form
// readers all run on the input's own bytes.
Router make_router() {
  Router r;
  r.post("/api/devices/{serial}/label", [](HttpRequest& req) -> awaitable<HttpResponse> {
    const std::string label = require_text(req, "label");
    co_return json_response(200, {{"serial", req.path_param("serial")}, {"label", label}});
  });
  r.get("/api/numbers", [](HttpRequest& req) -> awaitable<HttpResponse> {
    const auto n = int_param(req, "n", 0);
    const bool b = bool_param(req, "b", false);
    const double d = double_param(req, "d", 0.5);
    co_return json_response(200, {{"n", n}, {"b", b}, {"d", d}, {"text", text_param(req, "t", "")}});
  });
  r.post("/api/json", [](HttpRequest& req) -> awaitable<HttpResponse> {
    const auto body = json_body(req, nlohmann::json::object());
    co_return json_response(200, {{"kind", body.type_name()}});
  });
  r.post("/api/upload", [](HttpRequest& req) -> awaitable<HttpResponse> {
    const FormData form = read_form(req);
    const FormFile& file = require_file(form, "file");
    co_return json_response(200, {{"bytes", file.data.size()}, {"fields", form.fields.size()}});
  });
  r.get("/static/{path...}", [](HttpRequest& req) -> awaitable<HttpResponse> {
    co_return json_response(200, {{"path", req.path_param("path")}});
  });
  r.del("/api/macro/{name}", [](HttpRequest& req) -> awaitable<HttpResponse> {
    co_return json_response(200, {{"name", req.path_param("name")}});
  });
  return r;
}

// Cuts one line off the front of `rest` and returns it as a view into the same buffer: "a\r\nb"
// gives "a" and leaves "b". Without a newline the whole remainder is the line and `rest` becomes
// empty, so callers looping on it come to an end. Only one trailing '\r' is dropped.
std::string_view next_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built at the first input and reused for all later ones, so a handler must keep nothing from
  // one request to the next.
  static const Router router = make_router();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  HttpRequest req;
  const std::string_view request_line = next_line(rest);
  const auto blank = request_line.find(' ');
  req.method = std::string(request_line.substr(0, blank));
  // The target is everything after the first blank: "GET /api/numbers?n=5" gives the path
  // "/api/numbers" and the query "n=5". A line without a blank is all method, with "/" as its
  // target.
  req.target = blank == std::string_view::npos ? "/" : std::string(request_line.substr(blank + 1));
  const auto question = req.target.find('?');
  req.path = req.target.substr(0, question);
  if (question != std::string::npos) req.query = parse_query(std::string_view(req.target).substr(question + 1));
  while (!rest.empty()) {
    const std::string_view line = next_line(rest);
    if (line.empty()) break;
    const auto colon = line.find(':');
    // A line without a colon is skipped rather than ending the headers, so the lines after it
    // still count.
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.emplace(std::string(line.substr(0, colon)), std::string(value));
  }
  // Whatever follows the empty line, newlines included; empty when the input ended within the
  // headers. No length header is consulted.
  req.body = std::string(rest);
  req.peer_address = "127.0.0.1";
  req.peer_is_loopback = true;

  boost::asio::io_context io;
  bool answered = false;
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        // An exception leaving handle() would skip the flag and arrive at the completion handler
        // below, not at io.run().
        HttpResponse response = co_await router.handle(req);
        if (response.status < 100 || response.status > 599) std::abort();
        answered = true;
      },
      [](std::exception_ptr e) {
        if (e) std::abort();  // handle() never throws
      });
  io.run();
  // run() returning only means that the context has no work left; the flag proves that the
  // coroutine got past its status check.
  if (!answered) std::abort();
  return 0;
}
