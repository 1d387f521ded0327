// The device routes of the REST API: the device list, the user's labelling
// of a phone, its screen and reboot commands, its screenshot, and the adb
// server restart. All of them go through the application's AdbManager.
#pragma once

#include <nlohmann/json.hpp>

namespace tessaro::web {

class App;

// The "devices" object that GET "/api/devices" answers and `/ws` pushes:
// {"type": "devices", "data": [record...] in device-map order, "broadcast",
// "focused"}.
nlohmann::ordered_json devices_message(const App& app);

}  // namespace tessaro::web
