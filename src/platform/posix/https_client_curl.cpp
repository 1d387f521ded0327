// HTTPS through libcurl: verified TLS with the system's CA store, redirects,
// ranges and an inactivity limit instead of a total one.
#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "platform/https_client.hpp"

namespace tessaro::platform {

namespace {

// Concurrent first requests wait here until the one initialisation is done, so no handle is
// created before it.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state both curl callbacks share for one exchange. It lives on perform()'s stack and points
// to the response being filled there.
struct Transfer {
  const HttpsStreamHandlers* handlers = nullptr;  // null: collect the body
  HttpsResponse* response = nullptr;
  CURL* curl = nullptr;
  bool head_delivered = false;
  // Tells a refusal by a handler from a genuine curl failure, since both can end the transfer with
  // an error code.
  bool stopped = false;  // a handler asked to stop

  // Called before each body piece and again after a successful transfer. The flag is set before
  // the handler runs, so on_head fires at most once.
  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    response->status = static_cast<int>(code);
    if (handlers && handlers->on_head && !handlers->on_head(response->status, response->headers)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// Curl passes one header line per call. The blank line that ends the headers has no colon and adds
// nothing, but its size must still be returned, or curl aborts.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Every status line starts a new answer (a redirect, a "100 Continue"):
  // only the final answer's headers are kept.
  if (line.rfind("HTTP/", 0) == 0) {
    t->response->headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Returning fewer bytes than were offered makes curl abort, so a refused head stops the transfer
  // before this piece reaches on_chunk.
  if (!t->deliver_head()) return 0;
  if (t->handlers) {
    if (t->handlers->on_chunk && !t->handlers->on_chunk(std::string_view(data, n))) {
      t->stopped = true;
      return 0;  // makes curl abort with CURLE_WRITE_ERROR
    }
  } else {
    t->response->body.append(data, n);
  }
  return n;
}

// Runs one blocking exchange on a handle of its own. Curl keeps pointers to the transfer, error
// buffer, header list and request body, so these must all outlive curl_easy_perform.
HttpsResponse perform(const HttpsRequest& request, const HttpsStreamHandlers* handlers) {
  global_init_once();
  HttpsResponse response;
  CURL* curl = curl_easy_init();
  if (!curl) {
    response.error = "curl non disponibile";
    return response;
  }
  Transfer transfer{handlers, &response, curl};
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
  }

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  const char* protocols = request.https_only ? "https" : "http,https";
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects have a protocol list of their own. Without this line an https_only request could
  // still be redirected to plain http.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
    // Clears the default CA directory, which curl would otherwise consult alongside the given
    // file.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  // Requests run on worker threads, where curl's signal-based timeouts would be unsafe.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 65536L);

  // At least 1 ms, because curl reads a connect timeout of 0 as its own long default.
  const long limit_ms = static_cast<long>(std::max<std::int64_t>(1, request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limit_ms);
  // Inactivity: fewer than 1 byte per second for the whole limit.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Curl takes whole seconds here, so the limit is rounded up: 1500 ms gives 2 and 30000 ms gives
  // 30. Plain division would turn 500 ms into 0, which switches the check off.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, (limit_ms + 999) / 1000));

  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    // Changes only the verb that is sent; the body is attached separately below.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    // The explicit size lets a body hold zero bytes, and makes an empty POST send a length of 0.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  std::string range;
  if (request.range_from) {
    // CURLOPT_RANGE, not RESUME_FROM: a server that ignores the range answers
    // 200 with the whole file, which the caller must see rather than an error.
    range = std::to_string(*request.range_from) + "-";
    curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
  }

  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    transfer.deliver_head();  // an answer without a body
    // Curl reports success here, so a refusal by on_head on an empty answer has to be turned into
    // an error by hand.
    if (transfer.stopped) response.error = "interrotto";
  } else if (transfer.stopped) {
    response.error = "interrotto";
  } else {
    // The buffer holds the more detailed text, but curl may leave it empty; the generic text for
    // the code then stands in.
    response.error = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    // Stays 0 when the failure came before any answer, for instance while connecting.
    response.status = static_cast<int>(code);
  }
  curl_slist_free_all(header_list);
  curl_easy_cleanup(curl);
  return response;
}

}  // namespace

HttpsResponse https_request(const HttpsRequest& request) { return perform(request, nullptr); }

// Passing handlers, even with both functions unset, selects streaming: response.body stays empty
// and unclaimed chunks are dropped.
HttpsResponse https_stream(const HttpsRequest& request, const HttpsStreamHandlers& handlers) {
  return perform(request, &handlers);
}

}  // namespace tessaro::platform
