// GTK is single-threaded: every call on a widget runs on the thread that
// initialised GTK (the program's main thread). Other threads (the tray's,
// the start-up timer's) hand their calls over with g_idle_add.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tessaro::gtk {

// Initialises GTK once, on the calling thread, without touching the
// process's locale (the service formats numbers in the C locale). False
// with `error` set when there is no display.
bool init_gtk(std::string& error);

bool on_gtk_thread();

// Runs `fn` on the GTK thread (directly when already there) and waits for
// its answer; false with `error` set when it failed or the GTK thread did
// not answer within the limit.
bool call_on_gtk_thread(std::function<bool(std::string&)> fn, std::string& error,
                        std::chrono::milliseconds limit = std::chrono::seconds(3));

// Runs `fn` on the GTK thread later, without waiting.
void post_to_gtk_thread(std::function<void()> fn);

}  // namespace tessaro::gtk
