// The process-wide video switches (set from the command line or the API).
#include "video/video_mode.hpp"

#include <atomic>

namespace tessaro::sim {

namespace {
std::atomic<bool> replay_mode{false};
std::atomic<bool> send_time_sei_on{false};
}  // namespace

void set_video_replay_mode(bool on) { replay_mode = on; }
bool video_replay_mode() { return replay_mode; }
void set_video_send_time_sei(bool on) { send_time_sei_on = on; }
bool video_send_time_sei() { return send_time_sei_on; }

}  // namespace tessaro::sim
