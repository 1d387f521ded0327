// Bodies that nest: the input is a repeat count (two bytes) and three parts
// split by NUL bytes, an opening, a middle and a closing; the body is the
// opening repeated, the middle, the closing repeated, so a few bytes make
// JSON tens of thousands of levels deep. Every reader of outside JSON
// (the core parser, a route's JSON body, a command's text) either refuses
// it as too deep or gives a value no deeper than the bound, which may then
// be copied, printed and compared, the walks that recurse once per level.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "web/form_data.hpp"
#include "web/router.hpp"

using namespace tessaro;
using boost::asio::awaitable;

namespace {

// The deepest array or object inside, walked without recursion.
template <class Json>
int depth_of(const Json& value) {
  int deepest = 0;
  std::vector<std::pair<const Json*, int>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [item, depth] = stack.back();
    stack.pop_back();
    if (!item->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *item) stack.emplace_back(&child, depth + 1);
  }
  return deepest;
}

// How deep the brackets of the text go outside strings.
int bracket_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

template <class Json>
void check_parse(std::string_view text) {
  core::OutsideJsonError error = core::OutsideJsonError::none;
  const Json value = core::parse_outside_json<Json>(text, error);
  if (error == core::OutsideJsonError::too_deep) {
    if (bracket_depth(text) <= core::OUTSIDE_JSON_MAX_DEPTH) std::abort();
    return;
  }
  if (error == core::OutsideJsonError::invalid) return;
  if (depth_of(value) > core::OUTSIDE_JSON_MAX_DEPTH) std::abort();
  const Json copy = value;
  if (!(copy == value)) std::abort();
  (void)copy.dump();
}

web::Router make_router() {
  web::Router r;
  r.post("/json", [](web::HttpRequest& req) -> awaitable<web::HttpResponse> {
    nlohmann::json body = web::json_body(req, nlohmann::json::object());
    nlohmann::json kept = body;  // a copy, as a careless route would make
    co_return web::json_response(200, {{"kind", kept.type_name()}, {"text", kept.dump().size()}});
  });
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t repeats = (static_cast<std::size_t>(data[0]) << 8 | data[1]) * 2;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string_view parts[3];
  for (auto& part : parts) {
    const auto nul = rest.find('\0');
    part = rest.substr(0, nul);
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
  }
  std::string body;
  for (std::size_t i = 0; i < repeats && body.size() < (1u << 20); ++i) body += parts[0];
  body += parts[1];
  for (std::size_t i = 0; i < repeats && body.size() < (2u << 20); ++i) body += parts[2];

  check_parse<nlohmann::json>(body);
  check_parse<nlohmann::ordered_json>(body);

  static const web::Router router = make_router();
  web::HttpRequest req;
  req.method = "POST";
  req.target = req.path = "/json";
  req.body = std::move(body);
  req.peer_address = "127.0.0.1";
  req.peer_is_loopback = true;
  boost::asio::io_context io;
  bool answered = false;
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        const web::HttpResponse response = co_await router.handle(req);
        if (response.status != 200 && response.status != 422) std::abort();
        answered = true;
      },
      [](std::exception_ptr e) {
        if (e) std::abort();
      });
  io.run();
  if (!answered) std::abort();
  return 0;
}
