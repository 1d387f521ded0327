// The farm PCs: GET "/api/pcs" lists the local server and every PC of the
// settings with its reachability and phone counts; POST "/api/pcs/test"
// tries one entry ("Prova") and answers its adb server's version and phone
// count, or the error.
#pragma once

namespace tessaro::web {

class App;

void register_pc_routes(App& app);

}  // namespace tessaro::web
