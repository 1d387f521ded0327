#!/usr/bin/env bash
# Paths and environment values are UTF-8 inside the program. On Windows the
# narrow C functions (getenv, fopen, ...) and the Win32 "A" functions read and
# write text in the ANSI code page, so a profile such as C:\Users\Łukasz is
# lost through them. This check lists their uses outside the POSIX side of
# the platform layer: use platform::env_var, a path object (std::ofstream of
# a path, platform::path_from_utf8) or the W function instead.
set -euo pipefail
cd "$(dirname "$0")/.."
narrow_c='(^|[^:.>[:alnum:]_])(std::)?(getenv|fopen|freopen|popen|_popen|system|remove|rename)\s*\('
win32_ansi='\b(Create(File|Process|Mutex|Directory)|GetModuleFileName|GetEnvironmentVariable|SetEnvironmentVariable|LoadLibrary|ShellExecute|MessageBox|RegOpenKeyEx|RegSetValueEx|RegQueryValueEx|RegDeleteValue|GetTempPath|FindFirstFile|MoveFileEx|DeleteFile|GetFileAttributes)A\s*\('
status=0
if hits=$(grep -rnE "$narrow_c" src --include='*.cpp' --include='*.hpp' | grep -v '^src/platform/posix/'); then
  echo "narrow C text functions (ANSI code page on Windows):"
  echo "$hits"
  status=1
fi
if hits=$(grep -rnE "$win32_ansi" src --include='*.cpp' --include='*.hpp'); then
  echo "Win32 ANSI functions (use the W form):"
  echo "$hits"
  status=1
fi
[ $status -ne 0 ] || echo "no narrow system text functions"
exit $status
