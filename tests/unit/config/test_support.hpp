// Helpers for the configuration tests: a temporary folder that serves as
// HOME, environment variables restored at the end of a test, fake adb files.
#pragma once

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace tessaro::test {

namespace fs = std::filesystem;

using test_support::read_text;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_text;

// A shell script standing in for adb; `body` is what it does when started.
inline fs::path write_script(const fs::path& path, const std::string& body, bool executable = true) {
  // Tests point PATH at their own folders; the script still finds the system tools.
  write_text(path, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body + "\n");
  ::chmod(path.c_str(), executable ? 0755 : 0644);
  return path;
}

}  // namespace tessaro::test
