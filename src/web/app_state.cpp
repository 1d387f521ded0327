// JSON forms of the shared application records; see app_state.hpp.
#include "web/app_state.hpp"

namespace tessaro::web {
namespace {

nlohmann::ordered_json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json UpdateState::to_json() const {
  return {{"status", status},
          {"percent", percent},
          {"error", text_or_null(error)},
          {"version", text_or_null(version)},
          {"download_url", text_or_null(download_url)},
          {"silent_args", silent_args},
          {"installer", text_or_null(installer)}};
}

nlohmann::ordered_json BalanceProgress::to_json() const {
  return {{"running", running}, {"done", done}, {"total", total}, {"current", current}};
}

}  // namespace tessaro::web
