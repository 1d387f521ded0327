// Process-wide switches of the simulated video: the pre-encoded replay mode
// for benchmarks and the optional send-time SEI stamp.
#pragma once

namespace tessaro::sim {

// Replay mode: every video socket gets a loop encoded once per picture size
// and rate instead of a live rendering of its phone. Applies to servers
// started after the call.
void set_video_replay_mode(bool on);
bool video_replay_mode();

// When on, each access unit carries an SEI unit (user data unregistered)
// holding its send time in nanoseconds on the steady clock.
void set_video_send_time_sei(bool on);
bool video_send_time_sei();

}  // namespace tessaro::sim
