// The service thread: runs the web service on its own event loop, and the
// main thread's means to stop it.
#pragma once

#include <string>

namespace tessaro::shell {

// Starts the service thread listening on bind_host:port.
void start_server_thread(const std::string& bind_host, int port);

// The error that ended the service thread, or empty.
std::string server_error();

// Asks the service to finish (it runs its shutdown hook) and joins the
// thread for at most timeout_s seconds; a thread that does not end in time
// is left behind for the process exit to end.
void _stop_server(double timeout_s = 15.0);

}  // namespace tessaro::shell
