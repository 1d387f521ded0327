#!/usr/bin/env bash
# Cross-builds tessaro.exe for Windows with mingw-w64 (cmake/mingw-w64.cmake)
# into build/windows, with what the Wine smoke test (tests/windows/smoke.sh)
# runs beside it (the process runner probe, a stand-in adb.exe, tessaro.exe
# without its manifest), then checks that tessaro.exe needs only the
# system's own DLLs and carries its manifest.
# TESSARO_WINDOWS_BUILD_TYPE picks the CMake build type (default Release).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build/windows
build_type="${TESSARO_WINDOWS_BUILD_TYPE:-Release}"
start=$SECONDS

for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "windows-build: $tool is missing (scripts/install-deps.sh installs g++-mingw-w64-x86-64-posix)" >&2
    exit 1
  fi
done

cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_UNITY_BUILD=ON >/dev/null
# Everything the Windows configuration defines (every library folder, also
# those not yet linked into tessaro.exe, and the probe), so that each one
# keeps compiling for Windows.
cmake --build "$build_dir" -j "$(nproc)"

exe="$build_dir/tessaro.exe"
if [ ! -f "$exe" ]; then
  echo "windows-build: $exe was not produced" >&2
  exit 1
fi

# Every DLL it imports must ship with Windows: a mingw runtime DLL
# (libstdc++, libgcc, libwinpthread) here means the static link broke.
system_dlls='^(kernel32|kernelbase|ntdll|user32|shell32|advapi32|ole32|oleaut32|ws2_32|mswsock|bcrypt|winhttp|msvcrt|ucrtbase|api-ms-win-.*|crypt32|secur32|shlwapi|iphlpapi|userenv|gdi32|comctl32|comdlg32|rpcrt4|dbghelp|psapi|version)\.dll$'
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
foreign=$(grep -Ev "$system_dlls" <<<"$imports" || true)
if [ -n "$foreign" ]; then
  echo "windows-build: $exe needs DLLs that Windows does not ship:" $foreign >&2
  exit 1
fi

# The manifest that makes UTF-8 the process's ANSI code page.
if ! grep -aq '<activeCodePage[^>]*>UTF-8</activeCodePage>' "$exe"; then
  echo "windows-build: $exe carries no UTF-8 code page manifest (src/platform/win32/tessaro.rc)" >&2
  exit 1
fi

echo "windows-build: $exe ($build_type, $(du -h "$exe" | cut -f1)) built in $((SECONDS - start)) s; imports:" $imports
