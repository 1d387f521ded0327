// Takes one uploaded file out of a multipart/form-data body that the server
// stored on disk, a chunk at a time, into a file of its own: an upload of
// any size costs the same small amount of memory, and the body's disk
// blocks are given back as it is read, so about one copy of disk.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro::web {

struct StoredUpload {
  std::filesystem::path path;  // the new file holding the part's bytes
  std::string filename;        // as the browser sent it
  std::uint64_t size = 0;
};

struct UploadExtraction {
  std::optional<StoredUpload> upload;
  // Without an upload: 422 (not a multipart form, or no file under the
  // name), 507 (the disk is full) or 500 (the new file could not be
  // written), with the reason.
  int status = 0;
  std::string error;
};

inline constexpr std::size_t MULTIPART_CHUNK_BYTES = 1024 * 1024;

// Copies the first part named `field` that carries a filename. `create`
// opens the new file for the browser's file name and returns its path, or
// nullopt when it cannot; a failed copy removes what it wrote.
UploadExtraction extract_form_file(const std::filesystem::path& body, std::string_view content_type,
                                   std::string_view field,
                                   const std::function<std::optional<std::filesystem::path>(
                                       const std::string& filename, std::FILE*& out)>& create);

}  // namespace tessaro::web
