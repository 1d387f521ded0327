// Corrections that every settings load applies to the bind address and the
// video parameters, whatever the file or the environment said.
#pragma once

#include "config/settings.hpp"

namespace tessaro::config {

// A loopback host ("127.0.0.1", "localhost", "::1") becomes "0.0.0.0", so
// that the service stays reachable from the local network.
void widen_loopback_host(AppSettings& settings);

// Replaces the two video presets of older versions (a heavy high-quality one
// and a starved one) by the default fps, size and bit rate, and always turns
// the software encoder off: it was an emergency switch that must not stick.
void migrate_stream_presets(StreamSettings& stream);

}  // namespace tessaro::config
