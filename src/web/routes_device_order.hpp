// POST "/api/devices/order": the manual order of many phones at once, as a
// drag in the dashboard leaves it, with one write of the order store.
#pragma once

namespace tessaro::web {

class App;

void register_device_order_routes(App& app);

}  // namespace tessaro::web
