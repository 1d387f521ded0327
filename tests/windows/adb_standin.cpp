// A stand-in adb.exe for the Wine smoke test: it answers "version" and
// "devices" as adb does with no phone attached, and appends each call's
// arguments and its ADB_VENDOR_KEYS to calls.txt beside itself, in UTF-8,
// so that the test sees what reached the child. Read wide throughout: the
// narrow argv and environment would be in the ANSI code page.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/env_var.hpp"
#include "platform/paths.hpp"
#include "platform/win32/wide_text.hpp"

namespace win32 = tessaro::platform::win32;

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::string args;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) args += ' ';
    args += win32::to_utf8(argv[i]);
  }
  const std::wstring first = argc > 1 ? argv[1] : L"";
  LocalFree(argv);

  const auto keys = tessaro::platform::env_var("ADB_VENDOR_KEYS");
  {
    std::ofstream calls(tessaro::platform::executable_path().parent_path() / "calls.txt",
                        std::ios::out | std::ios::app | std::ios::binary);
    calls << args << "\tADB_VENDOR_KEYS=" << (keys ? *keys : std::string("<unset>")) << "\n";
  }

  if (first == L"version") std::printf("Android Debug Bridge version 1.0.41\nVersion 35.0.2\n");
  if (first == L"devices") std::printf("List of devices attached\n\n");
  return 0;
}
