// What one command on one phone came to, in the words the operator reads in
// the live table and the answers: "ok", "fallito: {exit status and output}",
// "scaduto dopo {n} s" or "telefono non trovato".
#pragma once

#include <string>

namespace tessaro::devices {

struct AdbResult;

enum class OutcomeKind { ok, failed, timed_out, phone_gone };

struct PhoneOutcome {
  OutcomeKind kind = OutcomeKind::ok;
  std::string text = "ok";
  std::string output;  // the command's trimmed standard output (also on failure)

  bool ok() const { return kind == OutcomeKind::ok; }
};

inline constexpr const char* PHONE_NOT_FOUND = "telefono non trovato";

// The outcome of one adb command run with the time limit `timeout_s`.
PhoneOutcome outcome_of(const AdbResult& result, double timeout_s);
PhoneOutcome phone_not_found();
PhoneOutcome failed_outcome(std::string detail);
// "scaduto dopo 8 s" (a fraction only when the limit has one).
std::string timed_out_text(double timeout_s);

}  // namespace tessaro::devices
