// Start-up corrections of the bind address and the video parameters.
#include "config/settings_corrections.hpp"

namespace tessaro::config {

// Rewrites loaded settings in place; load_settings runs both corrections after the environment
// overrides and then saves, so their results also land in "config.json".
void widen_loopback_host(AppSettings& settings) {
  if (settings.host == "127.0.0.1" || settings.host == "localhost" || settings.host == "::1")
    settings.host = "0.0.0.0";
}

void migrate_stream_presets(StreamSettings& stream) {
  // All three limits must be met together: 30 fps at 1080 with 8000000 is replaced, 30 fps at 720
  // is kept.
  const bool old_high = stream.max_fps >= 30 && stream.max_size >= 1080 && stream.bit_rate >= 8000000;
  const bool old_low = stream.max_size <= 480 && stream.max_fps <= 2 && stream.bit_rate <= 50000;
  if (old_high || old_low) {
    const StreamSettings defaults;
    stream.max_fps = defaults.max_fps;
    stream.max_size = defaults.max_size;
    stream.bit_rate = defaults.bit_rate;
  }
  stream.software_encoder = false;
}

}  // namespace tessaro::config
