// The bulk action routes under "/api/bulk/" (routes_bulk.cpp).
#pragma once

#include <cstddef>

namespace tessaro::web {

class App;

// APKs of several hundred MiB are common; the upload goes to disk as it
// arrives, so this bounds the disk, not the memory.
inline constexpr std::size_t UPLOAD_BODY_LIMIT = std::size_t{2} * 1024 * 1024 * 1024;
inline constexpr const char* UPLOAD_TOO_LARGE = "file troppo grande: il massimo è 2 GiB";

void register_bulk_routes(App& app);

}  // namespace tessaro::web
