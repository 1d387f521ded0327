// The progress of one bulk install or push: how many phones it targets, how
// many have reported, and each phone's result ("ok" or its failure text).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessaro::automation {

// Written only on the service loop, so reports need no lock of their own.
class BulkProgress {
 public:
  explicit BulkProgress(std::size_t total = 0) : total_(total) {}

  void report(std::string serial, std::string result);

  std::size_t total() const { return total_; }
  std::size_t completed() const { return completed_; }
  // serial -> result, in order of reporting.
  const std::vector<std::pair<std::string, std::string>>& results() const { return results_; }
  // completed / total × 100; 0 without targets.
  double progress_pct() const;

  // {"total", "completed", "progress" (one decimal), "results"}.
  nlohmann::ordered_json to_dict() const;

 private:
  std::size_t total_;
  std::size_t completed_ = 0;
  std::vector<std::pair<std::string, std::string>> results_;
};

}  // namespace tessaro::automation
