// The elevated start through the shell's "runas" verb; see firewall.hpp.
#include "platform/firewall.hpp"

#include <windows.h>
#include <shellapi.h>

#include "platform/win32/wide_text.hpp"

namespace tessaro::platform {

bool firewall_rules_needed() { return true; }

std::optional<std::intptr_t> start_elevated(const std::string& program, const std::string& parameters,
                                            std::string&) {
  const std::wstring wide_program = win32::to_wide(program);
  const std::wstring wide_parameters = win32::to_wide(parameters);
  HINSTANCE result = ShellExecuteW(nullptr, L"runas", wide_program.c_str(), wide_parameters.c_str(), nullptr, SW_HIDE);
  // Any result is an answer (32 or less: refused or failed), never a
  // failure of the call itself.
  return static_cast<std::intptr_t>(reinterpret_cast<INT_PTR>(result));
}

}  // namespace tessaro::platform
