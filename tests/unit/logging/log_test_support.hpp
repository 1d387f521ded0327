// Helpers for the log tests: a temporary HOME, UTC as local time, and a
// clock the test moves by hand.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace tessaro::test {

namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir() / "home");
    env_.emplace();
    env_->set("HOME", (dir() / "home").string());
    env_->set("TZ", "UTC");
    ::tzset();
  }
  void TearDown() override {
    // The old HOME and TZ come back before the time zone is read again.
    env_.reset();
    ::tzset();
  }

  const fs::path& dir() const { return tmp_.path(); }
  // The clock handed to the manager under test.
  std::function<double()> clock() {
    return [this] { return now; };
  }

  static std::string read_text(const fs::path& path) { return test_support::read_text(path); }
  static void write_text(const fs::path& path, const std::string& text) { test_support::write_text(path, text); }

  double now = 1741183407.25;  // 5 March 2025, 14:03:27.25 UTC

 private:
  test_support::TempDir tmp_{"tessaro-log-test-"};
  std::optional<test_support::ScopedEnv> env_;
};

}  // namespace tessaro::test
