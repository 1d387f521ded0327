// The REST input and macro routes: focus, broadcast, tap, swipe, key and
// text for phones without the control WebSocket, and listing, stopping,
// replaying and deleting tap macros. All go through the input relay.
#pragma once

namespace tessaro::web {

class App;

// Registers nothing when the application has no input relay.
void register_input_routes(App& app);

}  // namespace tessaro::web
