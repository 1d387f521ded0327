// Points HOME at a fresh folder for the whole test run, so that settings
// and per-device stores that the application touches stay out of the
// user's own configuration.
#include <gtest/gtest.h>

#include <optional>

#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace {

class TempHome : public ::testing::Environment {
 public:
  void SetUp() override {
    home_.emplace("tessaro-web-home-");
    env_.emplace();
    env_->set("HOME", home_->path().string());
  }
  void TearDown() override {
    env_.reset();
    home_.reset();
  }

 private:
  std::optional<tessaro::test_support::TempDir> home_;
  std::optional<tessaro::test_support::ScopedEnv> env_;
};

[[maybe_unused]] const auto* const temp_home = ::testing::AddGlobalTestEnvironment(new TempHome);

}  // namespace
