// JSON forms of the shared application records; see app_state.hpp.
#include "web/app_state.hpp"

namespace tessaro::web {
nlohmann::ordered_json BalanceProgress::to_json() const {
  return {{"running", running}, {"done", done}, {"total", total}, {"current", current}};
}

}  // namespace tessaro::web
