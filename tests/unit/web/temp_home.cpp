// Points HOME at a fresh folder for the whole test run, so that settings
// and per-device stores that the application touches stay out of the
// user's own configuration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

namespace {

class TempHome : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tessaro-web-home-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    ::setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};

[[maybe_unused]] const auto* const temp_home = ::testing::AddGlobalTestEnvironment(new TempHome);

}  // namespace
