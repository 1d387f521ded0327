// Applies the run-at-login setting and reports it in the logs.
#pragma once

namespace tessaro::shell {

// True when the login entry was updated; false on systems without one and
// on failure (logged as "Errore registro avvio Windows: ...").
bool set_run_at_boot(bool enabled);

// Start-up's call: an error is logged and start-up goes on.
void apply_run_at_boot(bool enabled);

}  // namespace tessaro::shell
