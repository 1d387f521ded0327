// Boost 1.81 (Process v2's utf8.ipp) includes <Windows.h>; mingw-w64 ships
// the header as windows.h, which a case-sensitive file system does not match.
#pragma once
#include <windows.h>
