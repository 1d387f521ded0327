// SHA-256 of a file, for the manifest's optional "sha256": the downloaded
// code is run, so it is checked before it counts as ready.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro::update {

class Sha256 {
 public:
  Sha256();
  void add(std::string_view bytes);
  // Lower-case hex of the 32-byte digest; the object is spent afterwards.
  std::string hex_digest();

 private:
  void block(const unsigned char* p);
  std::uint32_t h_[8];
  unsigned char buffer_[64];
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;
};

// The file's digest in lower-case hex, or nullopt when it cannot be read.
std::optional<std::string> sha256_of_file(const std::filesystem::path& path);

}  // namespace tessaro::update
