// A phone's screen in a window of its own on the PC: the scrcpy desktop
// program as an outside player, one window per phone. The window and the
// phone's web stream exclude each other (two scrcpy servers would compete
// on the phone); the "/ws" commands see to that, this manager does not look
// at the web streams. Used from the service loop only.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/asio.hpp"

namespace tessaro::core {
class LineProcess;
}

namespace tessaro::streaming {

using core::awaitable;

inline constexpr const char* SOFTWARE_VIDEO_ENCODER = "OMX.google.h264.encoder";

struct NativeViewerOptions {
  int max_size = 480;
  int max_fps = 2;
  int bit_rate = 50000;
  // Empty: the phone's default encoder.
  std::string video_encoder = SOFTWARE_VIDEO_ENCODER;
};

class NativeViewerManager {
 public:
  NativeViewerManager() = default;
  ~NativeViewerManager();
  NativeViewerManager(const NativeViewerManager&) = delete;
  NativeViewerManager& operator=(const NativeViewerManager&) = delete;

  // Opens the phone's window, ending a window it already has first. Throws
  // std::runtime_error when the program cannot be found ("scrcpy.exe non
  // trovato") or started.
  awaitable<void> start(std::string serial, std::string adb_path, int adb_port, NativeViewerOptions options);
  // Closes the phone's window when there is one: asks the program to end,
  // kills it after 2 s.
  awaitable<void> stop(std::string serial);
  // True while the phone's window program runs; one that ended (the user
  // closed the window) is forgotten.
  bool is_running(const std::string& serial);

  // The program: "scrcpy.exe" (or "scrcpy") beside the adb executable,
  // else "scrcpy" on the search path.
  static std::optional<std::filesystem::path> find_scrcpy(const std::string& adb_path);
  // The program's arguments after its name, in their fixed order.
  static std::vector<std::string> arguments(const std::string& serial, const NativeViewerOptions& options);

 private:
  std::map<std::string, std::shared_ptr<core::LineProcess>> viewers_;
};

}  // namespace tessaro::streaming
