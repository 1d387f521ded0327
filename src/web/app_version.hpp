// The program's own version text, reported by the REST API and compared by
// the update check.
#pragma once

namespace tessaro {

inline constexpr const char* APP_VERSION = "0.1.109";

}  // namespace tessaro
