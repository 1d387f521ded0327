#include "update/manifest.hpp"

#include <fmt/format.h>

#include "logging/log_manager.hpp"
#include "platform/paths.hpp"
#include "update/manifest_signature.hpp"
#include "update/update_transport.hpp"
#include "update/version.hpp"
#include "update/worker_thread.hpp"

namespace tessaro::update {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Wall-clock milliseconds, used to make the query differ from one fetch to the next.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The default stands in only for a missing key or a value that is not an array. An empty array is
// kept as given, and items that are not text are skipped: ["/S", 5] gives just "/S".
std::vector<std::string> text_list(const json& object, const char* key, std::vector<std::string> absent) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return absent;
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// A number or null under the key counts as missing, so the typed get cannot throw.
std::optional<std::string> text_of(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An empty text counts as missing too, so "installer_url": "" leaves the general download_url in
// force.
std::optional<std::string> non_empty_text(const json& object, const char* key) {
  auto text = text_of(object, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

ordered_json nothing_new(const std::string& current) { return {{"available", false}, {"version", current}}; }

CheckOutcome refusal(const std::string& current, std::string warning) {
  return {nothing_new(current), std::nullopt, std::move(warning)};
}

// A refusal the panel explains.
CheckOutcome refusal(const std::string& current, std::string warning, std::string message) {
  ordered_json answer = nothing_new(current);
  answer["message"] = std::move(message);
  return {std::move(answer), std::nullopt, std::move(warning)};
}

}  // namespace

std::optional<json> fetch_manifest_blocking(const std::string& url, std::chrono::milliseconds timeout,
                                            std::string& error) {
  if (!is_https_address(url)) {
    error = url.empty() ? "indirizzo vuoto" : "indirizzo non https: " + url;
    return std::nullopt;
  }
  // "m.json" gets "?_=<ms>" appended, while "m.json?c=1" already has a query and gets "&_=<ms>".
  const char joiner = url.find('?') == std::string::npos ? '?' : '&';
  auto request = update_request(fmt::format("{}{}_={}", url, joiner, now_ms()), timeout);
  request.headers = {{"User-Agent", "Tessaro-Updater"},
                     {"Cache-Control", "no-store, must-revalidate"},
                     {"Pragma", "no-cache"},
                     {"Expires", "0"}};
  auto response = platform::https_request(request);
  if (!response.completed()) {
    error = response.error.empty() ? "nessuna risposta" : response.error;
    return std::nullopt;
  }
  if (response.status < 200 || response.status >= 300) {
    error = fmt::format("HTTP {}", response.status);
    return std::nullopt;
  }
  std::string_view body = response.body;
  // Taking a prefix of a body shorter than three bytes just gives a shorter view, so an empty body
  // reaches the parser and fails there.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  try {
    json manifest = json::parse(body);
    // A bare array or number is valid JSON too, but the manifest is read by key.
    if (!manifest.is_object()) {
      error = "il manifest non e un oggetto JSON";
      return std::nullopt;
    }
    return manifest;
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

core::awaitable<std::optional<json>> fetch_remote_info(std::string url, double timeout_s) {
  // 2.5 seconds become 2500 ms; a fraction below one millisecond is cut off.
  const auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeout_s * 1000));
  struct Fetched {
    std::optional<json> manifest;
    std::string error;
  };
  // The closure owns the address, and manifest and error come back together by value, so the two
  // threads share no variable.
  auto fetch = [url = std::move(url), timeout] {
    Fetched f;
    f.manifest = fetch_manifest_blocking(url, timeout, f.error);
    return f;
  };
  Fetched fetched = co_await on_worker_thread(std::move(fetch));
  if (!fetched.manifest) logs().warn(fmt::format("Updater: fetch remoto fallito ({})", fetched.error));
  co_return std::move(fetched.manifest);
}

bool is_installed() {
  if (!platform::is_packaged()) return false;
  // With the error_code overload, a failed file query reads as "not installed" instead of
  // throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(platform::executable_path().parent_path() / "unins000.exe", ec);
}

CheckOutcome evaluate_manifest(const std::optional<json>& manifest, const CheckContext& context) {
  const std::string& current = context.current_version;
  if (!manifest) {
    ordered_json answer = nothing_new(current);
    answer["message"] = "Impossibile contattare il server degli aggiornamenti (offline).";
    return {std::move(answer), std::nullopt, std::nullopt};
  }
  const std::string remote = text_of(*manifest, "version").value_or("0.0.0");
  if (!is_newer(remote, current)) return {nothing_new(current), std::nullopt, std::nullopt};

  auto platform_it = manifest->find(context.windows ? "windows" : "linux");
  if (platform_it == manifest->end() || !platform_it->is_object() || platform_it->empty()) {
    return {nothing_new(current), std::nullopt, std::nullopt};
  }
  const json& target = *platform_it;
  std::optional<std::string> address = text_of(target, "download_url");
  std::vector<std::string> args = text_list(target, "silent_args", {});
  std::optional<std::string> digest = text_of(target, "sha256");
  if (context.windows) {
    if (context.installed) {
      if (auto installer = non_empty_text(target, "installer_url")) {
        address = installer;
        digest = text_of(target, "installer_sha256");
      }
      args = text_list(target, "installer_silent_args",
                       {"/VERYSILENT", "/NORESTART", "/SUPPRESSMSGBOXES", "/FORCECLOSEAPPLICATIONS"});
    } else if (auto portable = non_empty_text(target, "portable_url")) {
      address = portable;
      args.clear();
      digest = text_of(target, "portable_sha256");
    }
  }

  // The file is run: a version that could leave the temporary folder
  // through its name, or a plain http:// download, is never offered.
  if (!is_safe_version(remote)) {
    return refusal(current, fmt::format("Updater: versione del manifest non valida, ignorata: {}", remote));
  }
  if (address && !is_https_address(*address)) {
    return refusal(current, fmt::format("Updater: indirizzo di download non https rifiutato: {}", *address));
  }
  // The file is run: it must be the one the manifest names, byte for byte,
  // and the manifest the one the release was signed with.
  if (context.public_key) {
    if (const std::string problem = manifest_signature_problem(*manifest, *context.public_key); !problem.empty()) {
      return refusal(current, fmt::format("Updater: manifest {} rifiutato: {}", remote, problem),
                     fmt::format("Aggiornamento {} rifiutato: {}.", remote, problem));
    }
  }
  if (!digest) {
    return refusal(current, fmt::format("Updater: manifest {} senza sha256 del file, rifiutato", remote),
                   fmt::format("Aggiornamento {} rifiutato: il manifest non indica lo sha256 del file da scaricare.",
                               remote));
  }
  {
    std::string lower;
    bool hex = digest->size() == 64;
    for (char c : *digest) {
      const char l = (c >= 'A' && c <= 'F') ? static_cast<char>(c + 32) : c;
      hex = hex && ((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f'));
      lower += l;
    }
    if (!hex) return refusal(current, fmt::format("Updater: sha256 del manifest non valido: {}", *digest));
    digest = lower;
  }

  ordered_json answer = {{"available", true},
                         {"current_version", current},
                         {"new_version", remote},
                         {"download_url", address ? ordered_json(*address) : ordered_json(nullptr)},
                         {"silent_args", args}};
  return {std::move(answer), UpdateOffer{remote, address, args, digest}, std::nullopt};
}

// The user's message and the log text are separate: only the warning repeats the address.
CheckOutcome refused_manifest_address(const std::string& url, const std::string& current_version) {
  ordered_json answer = nothing_new(current_version);
  answer["message"] = "Indirizzo degli aggiornamenti non sicuro: serve https://.";
  return {std::move(answer), std::nullopt,
          fmt::format("Updater: indirizzo del manifest non https rifiutato: {}", url)};
}

}  // namespace tessaro::update
