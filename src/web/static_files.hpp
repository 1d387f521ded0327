// The dashboard's files: where the static folder is, which request paths
// may be served from it, and their content types.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "web/http_types.hpp"

namespace tessaro::web {

// "<resource folder>/static" when it exists, else the source tree's static/
// (developer builds and tests).
std::filesystem::path find_static_dir();

// The file under `root` that a request path names, or nullopt when the
// path could leave the folder: ".." or "." segments, empty segments,
// percent-encoded dots, slashes, backslashes or NUL, backslashes, NUL,
// drive letters, absolute paths, or a symlink that resolves outside.
// `raw_path` is relative to root and still percent-encoded.
std::optional<std::filesystem::path> resolve_static_path(const std::filesystem::path& root,
                                                         std::string_view raw_path);

// The media type for a file name, by extension; application/octet-stream
// for anything unknown.
std::string content_type_for(const std::filesystem::path& file);

// 200 with the file's bytes, or 404 when it is not a readable regular file
// under root.
HttpResponse serve_static_file(const std::filesystem::path& root, std::string_view raw_path);

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& file);

}  // namespace tessaro::web
