// The records that several routes share for the life of the application:
// self-update progress, the last update offer and balance-reading progress.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessaro::web {

struct UpdateState {
  std::string status = "idle";
  int percent = 0;
  std::optional<std::string> error;
  std::optional<std::string> version;
  std::optional<std::string> download_url;
  std::vector<std::string> silent_args;
  std::optional<std::string> installer;

  nlohmann::ordered_json to_json() const;
};

// What the last update check offered.
struct UpdateOffer {
  std::string version;
  std::string download_url;
  std::vector<std::string> silent_args;
};

struct BalanceProgress {
  bool running = false;
  int done = 0;
  int total = 0;
  std::string current;

  nlohmann::ordered_json to_json() const;
};

}  // namespace tessaro::web
