// The update manifest's Ed25519 signature. The manifest's "signature" is the
// base64 of the 64-byte signature of the manifest's canonical text: the JSON
// object without "signature", keys sorted, no spaces, UTF-8 (what
// scripts/sign-update-manifest.sh signs). The key that verifies it is
// compiled in (CMake option TESSARO_UPDATE_PUBLIC_KEY); a build without one
// checks updates by their digest only.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessaro::update {

using PublicKey = std::array<unsigned char, 32>;

// The key this build was made with, or nullopt.
std::optional<PublicKey> compiled_public_key();

// 64 hex digits as a key, or nullopt.
std::optional<PublicKey> public_key_from_hex(std::string_view hex);

// The text that is signed.
std::string canonical_manifest_text(const nlohmann::json& manifest);

// "" when `manifest` carries a valid signature by `key`, else why not (in
// Italian, for the panel).
std::string manifest_signature_problem(const nlohmann::json& manifest, const PublicKey& key);

}  // namespace tessaro::update
