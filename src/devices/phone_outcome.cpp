// The outcome texts of phone commands; see phone_outcome.hpp.
#include "devices/phone_outcome.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/json_text.hpp"
#include "devices/adb_manager.hpp"

namespace tessaro::devices {

namespace {

// The table shows one line per phone: a long output is cut, whole characters.
constexpr std::size_t DETAIL_CHARS = 300;

std::string shortened(const std::string& text) {
  std::size_t chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == DETAIL_CHARS) return text.substr(0, i) + "\u2026";
      ++chars;
    }
  }
  return text;
}

}  // namespace

std::string timed_out_text(double timeout_s) {
  if (std::floor(timeout_s) == timeout_s) return fmt::format("scaduto dopo {} s", static_cast<long long>(timeout_s));
  return fmt::format("scaduto dopo {:.1f} s", timeout_s);
}

PhoneOutcome phone_not_found() {
  PhoneOutcome outcome;
  outcome.kind = OutcomeKind::phone_gone;
  outcome.text = PHONE_NOT_FOUND;
  return outcome;
}

PhoneOutcome failed_outcome(std::string detail) {
  PhoneOutcome outcome;
  outcome.kind = OutcomeKind::failed;
  outcome.text = detail.empty() ? "fallito" : "fallito: " + shortened(detail);
  return outcome;
}

PhoneOutcome outcome_of(const AdbResult& result, double timeout_s) {
  PhoneOutcome outcome;
  const std::string out = core::trim(result.out);
  const std::string err = core::trim(result.err);
  if (result.phone_gone) {
    outcome = phone_not_found();
  } else if (result.timed_out) {
    outcome.kind = OutcomeKind::timed_out;
    outcome.text = timed_out_text(timeout_s);
  } else if (result.code == -1) {
    // adb itself failed (could not start, stopped, queue busy): its words.
    outcome = failed_outcome(err.empty() ? out : err);
  } else if (result.code != 0) {
    std::string said = out;
    if (!err.empty()) said += (said.empty() ? "" : "\n") + err;
    outcome = failed_outcome(said.empty() ? fmt::format("stato di uscita {}", result.code)
                                          : fmt::format("stato di uscita {}: {}", result.code, said));
  }
  outcome.output = out;
  return outcome;
}

}  // namespace tessaro::devices
