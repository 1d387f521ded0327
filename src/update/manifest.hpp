// The remote update manifest: fetching it (`fetch_remote_info`) and what
// the update check makes of it for this platform and kind of installation.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/asio.hpp"
#include "update/manifest_signature.hpp"
#include "update/update_state.hpp"

namespace tessaro::update {

// The blocking fetch: a cache-busting "_=<ms>" query, the updater's headers,
// verified TLS; the body as UTF-8 JSON with a leading byte-order mark
// dropped. nullopt on any failure, with `error` saying why. The address
// must be https://.
std::optional<nlohmann::json> fetch_manifest_blocking(const std::string& url, std::chrono::milliseconds timeout,
                                                      std::string& error);

// The same on a worker thread; a failure logs the warning
// "Updater: fetch remoto fallito ({error})".
core::awaitable<std::optional<nlohmann::json>> fetch_remote_info(std::string url, double timeout_s = 10.0);

// Whether the running copy is an Inno Setup installation: a packaged run
// with "unins000.exe" beside the executable.
bool is_installed();

struct CheckOutcome {
  nlohmann::ordered_json answer;     // the check route's answer
  std::optional<UpdateOffer> offer;  // set only when an update is offered
  std::optional<std::string> warning;  // for the central log
};

struct CheckContext {
  std::string current_version;
  bool windows = false;    // the "windows" platform object, else "linux"
  bool installed = false;  // Windows only: is_installed()
  // Set: the manifest must carry a valid signature by this key.
  std::optional<PublicKey> public_key;
};

// The check's decision from a fetched manifest (nullopt: nothing fetched).
// An update is offered only with a SHA-256 for the chosen file and, with a
// key, a valid signature; a refusal says why in "message".
CheckOutcome evaluate_manifest(const std::optional<nlohmann::json>& manifest, const CheckContext& context);

// The answer when the update address itself is refused (not https://).
CheckOutcome refused_manifest_address(const std::string& url, const std::string& current_version);

}  // namespace tessaro::update
