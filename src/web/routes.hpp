// Every route file's registration entry. create_app calls each in turn; a
// new route file adds its function here and one call in create_app.
#pragma once

namespace tessaro::web {

class App;

// GET "/" (the dashboard page) and "/static/{path...}" (routes_page.cpp).
void register_page_routes(App& app);
// GET "/api/version" (routes_info.cpp).
void register_info_routes(App& app);
// The device list, labelling, screen, reboot, screenshot and adb restart
// routes (routes_devices.cpp).
void register_device_routes(App& app);
// The self-update: check, start, progress, apply and result
// (routes_update.cpp).
void register_update_routes(App& app);
// GET "/api/scripts" and POST "/api/scripts/{script_id}/esegui"
// (routes_scripts.cpp).
void register_script_routes(App& app);
// The balance reads, balance files and ledger sync routes
// (routes_balances.cpp).
void register_balance_routes(App& app);

}  // namespace tessaro::web
