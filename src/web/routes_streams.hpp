// POST "/api/stream/{serial}/start", "/api/stream/{serial}/stop",
// "/api/stream/start-all" and "/api/stream/stop-all": the dashboard's manual
// stream commands, which set the same `streaming` flag the supervisor reads.
#pragma once

namespace tessaro::web {

class App;

void register_stream_routes(App& app);

}  // namespace tessaro::web
