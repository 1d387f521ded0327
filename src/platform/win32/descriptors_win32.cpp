// Windows handles: inheritance off; there is no descriptor limit to raise.
#include "platform/descriptors.hpp"

#include <winsock2.h>
#include <windows.h>

namespace tessaro::platform {

void set_close_on_exec(std::uintptr_t native_handle) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(native_handle), HANDLE_FLAG_INHERIT, 0);
}

std::uint64_t raise_open_file_limit() { return 0; }

}  // namespace tessaro::platform
