// Helpers for the log tests: a temporary HOME, UTC as local time, and a
// clock the test moves by hand.
#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace tessaro::test {

namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("tessaro-log-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_ / "home");
    save("HOME");
    save("TZ");
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    restore("HOME", old_home_);
    restore("TZ", old_tz_);
    ::tzset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const fs::path& dir() const { return dir_; }
  // The clock handed to the manager under test.
  std::function<double()> clock() {
    return [this] { return now; };
  }

  static std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  double now = 1741183407.25;  // 5 March 2025, 14:03:27.25 UTC

 private:
  void save(const char* name) {
    const char* v = std::getenv(name);
    (std::string(name) == "HOME" ? old_home_ : old_tz_) = v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }

  fs::path dir_;
  std::optional<std::string> old_home_, old_tz_;
};

}  // namespace tessaro::test
