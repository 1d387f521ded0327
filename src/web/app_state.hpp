// The records that several routes share for the life of the application:
// self-update progress, the last update offer and balance-reading progress.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/update_state.hpp"

namespace tessaro::web {

// The self-update's progress record and offer (update/update_state.hpp):
// the download writes the record from a worker thread.
using UpdateState = update::UpdateState;
using UpdateOffer = update::UpdateOffer;

struct BalanceProgress {
  bool running = false;
  int done = 0;
  int total = 0;
  std::string current;

  nlohmann::ordered_json to_json() const;
};

}  // namespace tessaro::web
