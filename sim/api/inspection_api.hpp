// The loopback JSON API tests and benchmarks use to look inside the farm
// (phones, their shell/control logs, pushed files, installed packages) and to
// inject faults (unplug, offline, unauthorize, reboot, scrcpy kill, video
// stall, encoder failure, slow/hanging/failing commands, monkey crashes,
// DevTools on/off), and add phones to the running farm.
#pragma once

#include "api/http_server.hpp"

namespace tessaro::sim {

class Farm;

// Routes one request against the farm (pure request/response, no I/O).
HttpResponse handle_inspection_request(Farm& farm, const HttpRequest& request);

}  // namespace tessaro::sim
