// POSIX side of the adb lookup: the plain "adb" file name, the source tree as
// the developer build's root, and no running-process query.
#include "platform/adb_discovery_platform.hpp"

#include "platform/paths.hpp"

namespace tessaro::platform {

const char* adb_file_name() { return "adb"; }

std::filesystem::path install_root() {
#ifdef TESSARO_SOURCE_DIR
  return TESSARO_SOURCE_DIR;
#else
  return resource_dir();
#endif
}

std::optional<std::vector<std::string>> running_adb_query_command() { return std::nullopt; }

}  // namespace tessaro::platform
