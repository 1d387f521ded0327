// HTTPS through WinHTTP: the system's certificate store and proxy settings,
// redirects followed, and a per-wait limit like the libcurl side.
#include "platform/https_client.hpp"

#include <windows.h>
#include <winhttp.h>

#include <memory>

#include "platform/win32/wide_text.hpp"

namespace tessaro::platform {

namespace {

using win32::to_utf8;
using win32::to_wide;

// An HINTERNET is a plain void pointer, so unique_ptr<void> can own one. It must be closed with
// WinHttpCloseHandle, not CloseHandle.
struct InternetHandleCloser {
  void operator()(HINTERNET h) const {
    if (h) WinHttpCloseHandle(h);
  }
};
using InternetHandle = std::unique_ptr<void, InternetHandleCloser>;

// WinHTTP's codes are not in the system's message table but in winhttp.dll.
std::string winhttp_error_text(DWORD code) {
  // With ALLOCATE_BUFFER the system allocates the text itself and stores its address here, hence
  // the cast of &buffer below. The buffer has to be released with LocalFree, after the text has
  // been copied out.
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                     FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0,
                                 nullptr);
  std::string text;
  if (n > 0 && buffer) text = to_utf8(std::wstring_view(buffer, n));
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // Reached when neither message table knows the code or the message was blank. The number is
  // appended in both cases, so a timeout without a table text reads "timeout (12002)".
  if (text.empty()) {
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT: text = "timeout"; break;
      case ERROR_WINHTTP_NAME_NOT_RESOLVED: text = "nome host non risolto"; break;
      case ERROR_WINHTTP_CANNOT_CONNECT: text = "connessione non riuscita"; break;
      case ERROR_WINHTTP_CONNECTION_ERROR: text = "connessione interrotta"; break;
      case ERROR_WINHTTP_SECURE_FAILURE: text = "certificato TLS non valido"; break;
      case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: text = "schema URL non supportato"; break;
      case ERROR_WINHTTP_INVALID_URL: text = "URL non valido"; break;
      case ERROR_WINHTTP_REDIRECT_FAILED: text = "redirect non riuscito"; break;
      default: text = "errore WinHTTP"; break;
    }
  }
  return text + " (" + std::to_string(code) + ")";
}

// Reads the thread's last error, so call it straight after the failed WinHTTP call, before another
// API call can overwrite the code.
std::string last_winhttp_error() { return winhttp_error_text(GetLastError()); }

// Narrows the half-open range [b, e) from both ends. Text made only of blanks gives an empty
// string.
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

// The final answer's headers (WinHTTP has already followed the redirects),
// from its raw "Name: value\r\n" block after the status line.
HttpHeaders response_headers(HINTERNET request) {
  // The first query has no buffer and is expected to fail; it only stores the needed size, in
  // bytes, in `size`.
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  HttpHeaders headers;
  if (size == 0) return headers;
  // Bytes become wide characters, with one spare: a size of 84 gives 43.
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return headers;
  }
  // On success `size` no longer counts the terminating null, so this cuts the terminator and the
  // spare character off.
  raw.resize(size / sizeof(wchar_t));
  const std::string text = to_utf8(raw);
  size_t start = text.find("\r\n");  // skip the status line
  // At the top of each round `start` stands on the "\r\n" before the next line, and the += 2 steps
  // over it. A last line without a line end runs to the end of the text, and the npos copied into
  // `start` ends the loop.
  while (start != std::string::npos && start < text.size()) {
    start += 2;
    size_t end = text.find("\r\n", start);
    const std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    start = end;
  }
  return headers;
}

// Does the work for both entry points. Without handlers the body collects in response.body; with
// them it goes to on_chunk and response.body stays empty. Failures are reported through
// response.error, and those after the answer's head keep the status and headers already read, so
// callers must check the error even when a status is set.
HttpsResponse perform(const HttpsRequest& request, const HttpsStreamHandlers* handlers) {
  HttpsResponse response;
  if (!request.ca_file.empty()) {
    // Never fall back to the system store behind the caller's back.
    response.error = "certificati CA da file non supportati su Windows";
    return response;
  }
  const std::wstring url = to_wide(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks WinHttpCrackUrl for pointers into `url` instead of
  // copies. The parts are not null-terminated and live only as long as `url`, so the strings below
  // are built from pointer and length.
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    response.error = "URL non valido: " + request.url;
    return response;
  }
  // https passes in either case, http only when https_only is off.
  if (parts.nScheme != INTERNET_SCHEME_HTTPS && (request.https_only || parts.nScheme != INTERNET_SCHEME_HTTP)) {
    response.error = "schema URL non supportato: " + request.url;
    return response;
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The query is split off as extra info and has to be put back: "/a" and "?b=1" become "/a?b=1".
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  InternetHandle session(WinHttpOpen(L"Tessaro", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    // Systems before Windows 8.1 know only the registry's proxy setting.
    session.reset(WinHttpOpen(L"Tessaro", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0));
  }
  if (!session) {
    response.error = last_winhttp_error();
    return response;
  }
  // At least 1, because WinHTTP takes 0 as no time limit at all.
  const int limit = static_cast<int>(std::max<long long>(1, request.timeout.count()));
  // The four limits cover resolving, connecting, sending and receiving separately, so a whole
  // request may take longer than one of them. They are set on the session before the handles below
  // are made from it.
  WinHttpSetTimeouts(session.get(), limit, limit, limit, limit);

  // Nothing goes over the network yet; an unknown or unreachable host shows up only at the send.
  // The handles are declared in the order session, connection, request, so they close in the
  // reverse order, children first.
  InternetHandle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) {
    response.error = last_winhttp_error();
    return response;
  }
  const std::wstring method = to_wide(request.method);
  // TLS comes from the flag and not from the port: without WINHTTP_FLAG_SECURE even port 443 would
  // be spoken to in plain HTTP.
  InternetHandle req(WinHttpOpenRequest(connection.get(), method.c_str(), path.c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (!req) {
    response.error = last_winhttp_error();
    return response;
  }
  // Certificate checks stay at WinHTTP's defaults (all on); only the number
  // of redirects is set, to match the other back end.
  DWORD max_redirects = 10;
  WinHttpSetOption(req.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &max_redirects, sizeof max_redirects);
  // Never from https:// down to http:// (WinHTTP's default, said aloud).
  DWORD redirect_policy = request.follow_redirects ? WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP
                                                   : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(req.get(), WINHTTP_OPTION_REDIRECT_POLICY, &redirect_policy, sizeof redirect_policy);

  std::string header_text;
  for (const auto& [name, value] : request.headers) header_text += name + ": " + value + "\r\n";
  // An open-ended range: an offset of 100 sends "bytes=100-". Whether the server honoured it is
  // not checked here; the caller has to look at the status.
  if (request.range_from) header_text += "Range: bytes=" + std::to_string(*request.range_from) + "-\r\n";
  const std::wstring wide_headers = to_wide(header_text);
  // The whole body goes with this call, so its size is passed both as the data at hand and as the
  // total length, and no separate write follows.
  const BOOL sent = WinHttpSendRequest(
      req.get(), wide_headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : wide_headers.c_str(),
      static_cast<DWORD>(wide_headers.size()),
      request.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(request.body.data()),
      static_cast<DWORD>(request.body.size()), static_cast<DWORD>(request.body.size()), 0);
  // The || stops at the first failure, so the last error belongs to the call that failed. A 404 or
  // 500 is not a failure here: it comes back as a status with an empty error.
  if (!sent || !WinHttpReceiveResponse(req.get(), nullptr)) {
    response.error = last_winhttp_error();
    return response;
  }
  DWORD status = 0, status_size = sizeof status;
  WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX);
  response.status = static_cast<int>(status);
  response.headers = response_headers(req.get());
  // on_head sees the head before any of the body is read and can stop the transfer by returning
  // false.
  if (handlers && handlers->on_head && !handlers->on_head(response.status, response.headers)) {
    response.error = "interrotto";
    return response;
  }
  if (request.method == "HEAD") return response;

  // One buffer serves all reads, so the view passed to on_chunk is valid only during that call; a
  // handler that needs the data later must copy it.
  std::string buffer(65536, '\0');
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(req.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
      response.error = last_winhttp_error();
      return response;
    }
    // A successful read of zero bytes marks the end of the body.
    if (got == 0) break;
    const std::string_view chunk(buffer.data(), got);
    if (handlers) {
      if (handlers->on_chunk && !handlers->on_chunk(chunk)) {
        response.error = "interrotto";
        return response;
      }
    } else {
      response.body.append(chunk);
    }
  }
  return response;
}

}  // namespace

HttpsResponse https_request(const HttpsRequest& request) { return perform(request, nullptr); }

// Passing the address is enough, since perform is synchronous and keeps nothing after it returns.
HttpsResponse https_stream(const HttpsRequest& request, const HttpsStreamHandlers& handlers) {
  return perform(request, &handlers);
}

}  // namespace tessaro::platform
