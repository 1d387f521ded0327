// The loopback JSON API tests and benchmarks use to look inside the farm
// (phones, their shell/control logs, pushed files, installed packages) and to
// inject faults (unplug, offline, unauthorize, reboot, scrcpy kill, video
// stall, encoder failure, slow/hanging/failing commands, monkey crashes,
// DevTools on/off), and add phones to the running farm.
//
//   GET  /api/phones                    {"phones": [phone + "transport"]}
//   POST /api/phones                    add a phone (profile fields as in profiles.json) -> 201
//   GET  /api/phones/{serial}           phone + "transport" + "logs"
//   GET  /api/phones/{serial}/logs      shell_log, control_log, pushed_files, installed_packages
//                                       (?since_ns=T: control messages received after T only)
//   POST /api/phones/{serial}/{action}  JSON body optional:
//     unplug, plug, offline, online, unauthorize, authorize, reboot, kill_scrcpy,
//     stall_video / fail_encoder / monkey_crash / devtools {"on": bool = true},
//     slow_command {"command": prefix, "delay_ms": 5000}, hang_command {"command"},
//     command_error {"command", "message": "error: device offline"},
//     install_result {"result": "Failure [...]"}, clear_faults, clear_logs
#pragma once

#include "api/http_server.hpp"

namespace tessaro::sim {

class Farm;

// Routes one request against the farm (pure request/response, no I/O).
HttpResponse handle_inspection_request(Farm& farm, const HttpRequest& request);

}  // namespace tessaro::sim
