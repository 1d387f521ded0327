// POSIX: the environment is already bytes in the locale's encoding (UTF-8).
#include "platform/env_var.hpp"

#include <cstdlib>

namespace tessaro::platform {

std::optional<std::string> env_var(std::string_view name) {
  const std::string key(name);
  if (const char* value = std::getenv(key.c_str())) return std::string(value);
  return std::nullopt;
}

}  // namespace tessaro::platform
