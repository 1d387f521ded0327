// The farm PCs: GET "/api/pcs" lists the local server and every PC of the
// settings with its reachability and phone counts; POST "/api/pcs/test"
// tries one entry ("Prova") and answers its adb server's version and phone
// count, or the error. Phones over Wi-Fi: POST "/api/devices/wifi"
// ?address=IP:PORT ("Aggiungi telefono Wi-Fi"; DELETE with the same query
// forgets it) and POST
// "/api/devices/{serial}/wifi" ("Passa a Wi-Fi").
#pragma once

namespace tessaro::web {

class App;

void register_pc_routes(App& app);

}  // namespace tessaro::web
