// The kill-on-close Job Objects that hold each child and its descendants,
// and the list of those still holding a running child, for the clean-up at exit.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

namespace tessaro::platform::win32 {

// The exit code given to every process ended by a tree kill; reported as -1.
inline constexpr DWORD KILLED_EXIT_CODE = 0xE0545353;

// One child's tree. Destroying it while the child still runs (or after a
// kill) closes the job, which ends every process in it. When the child has
// ended by itself, the processes it left behind on purpose (the adb server
// that "adb start-server" starts) are released instead of killed, as they
// leave the process group on POSIX.
class ChildTree {
 public:
  // Takes ownership of `job` (may be null when the child could not be put
  // in a job); duplicates `process` to see later how the child ended.
  ChildTree(HANDLE job, HANDLE process);
  ~ChildTree();
  ChildTree(const ChildTree&) = delete;
  ChildTree& operator=(const ChildTree&) = delete;

  // Ends the child and every process in its job now.
  void kill();

  HANDLE process_handle() const { return process_; }

 private:
  HANDLE job_ = nullptr;
  HANDLE process_ = nullptr;
  std::atomic<bool> killed_{false};  // also set by the clean-up thread
};

// A new job whose last closed handle ends every process in it. Null with
// `error` set when the system refuses.
HANDLE create_kill_on_close_job(std::string& error);

// Ends every tree whose child still runs (the clean-up at exit).
void kill_all_child_trees();

}  // namespace tessaro::platform::win32
