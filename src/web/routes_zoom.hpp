// One phone's video quality: POST "/api/devices/{serial}/zoom" and
// ".../unzoom" (the full-screen view's quality on and off) and
// ".../stream-quality" (the phone's own size, frame rate and bit rate).
#pragma once

namespace tessaro::web {

class App;

// Registers nothing without a device and a stream manager.
void register_zoom_routes(App& app);

}  // namespace tessaro::web
