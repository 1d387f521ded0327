// Outbound HTTP(S) for the update manifest, the update download and the
// ledger POST: libcurl on Linux, WinHTTP on Windows, one interface.
// Calls block: run them on worker threads, never on the event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (compared without regard to
// case), or nullopt.
inline std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  auto lower = [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  for (const auto& [key, value] : headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) same = lower(key[i]) == lower(name[i]);
    if (same) return value;
  }
  return std::nullopt;
}

struct HttpsRequest {
  std::string method = "GET";
  std::string url;  // https:// (or http:// for local peers)
  HttpHeaders headers;
  std::string body;
  // Limits every single wait (connecting, sending, each read), not the whole
  // exchange: a long download goes on as long as data keeps arriving.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Asks for the bytes from this offset on ("Range: bytes=N-").
  std::optional<std::uint64_t> range_from;
  // Certificates are always verified against the system's trusted
  // authorities; there is deliberately no switch to turn that off.
  // Redirects are followed (up to 10).
  // A PEM file of authorities to trust instead of the system's (a test CA).
  // Verification stays on. The Windows side refuses the request when it is
  // set: WinHTTP only verifies against the system store.
  std::string ca_file;
  // Only https:// for the request and every redirect (plain http:// is
  // refused), for addresses whose answers the program runs.
  bool https_only = false;
  // Off: a redirect answer comes back as it is, for callers that follow
  // only their own kind of redirect (the ledger keeps its key on one host).
  bool follow_redirects = true;
};

struct HttpsResponse {
  int status = 0;  // the HTTP status; 0 when no answer arrived
  HttpHeaders headers;
  std::string body;   // empty in the streaming form
  std::string error;  // set when the exchange failed; status may still be set

  // An answer arrived and the exchange completed, whatever its status.
  bool completed() const { return error.empty() && status != 0; }
};

// Sends the request and collects the whole answer.
HttpsResponse https_request(const HttpsRequest& request);

// The streaming form for downloads. `on_head` sees the status and headers
// before any body byte; `on_chunk` gets the body piece by piece as it
// arrives. Either returning false stops the transfer; the response then
// carries the error "interrotto".
struct HttpsStreamHandlers {
  std::function<bool(int status, const HttpHeaders& headers)> on_head;
  std::function<bool(std::string_view chunk)> on_chunk;
};
HttpsResponse https_stream(const HttpsRequest& request, const HttpsStreamHandlers& handlers);

}  // namespace tessaro::platform
