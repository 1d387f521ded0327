// The per-user configuration directory.
#include "config/config_dir.hpp"

#include "platform/paths.hpp"

namespace tessaro::config {

std::filesystem::path config_dir() { return tessaro::platform::home_dir() / ".tessaro"; }

}  // namespace tessaro::config
