// The progress record of a bulk install or push; see bulk_progress.hpp.
#include "automation/bulk_progress.hpp"

#include <cmath>

namespace tessaro::automation {

void BulkProgress::report(std::string serial, std::string result) {
  ++completed_;
  for (auto& entry : results_) {
    if (entry.first == serial) {
      entry.second = std::move(result);
      return;
    }
  }
  results_.emplace_back(std::move(serial), std::move(result));
}

double BulkProgress::progress_pct() const {
  if (total_ == 0) return 0.0;
  return static_cast<double>(completed_) / static_cast<double>(total_) * 100.0;
}

nlohmann::ordered_json BulkProgress::to_dict() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["total"] = total_;
  out["completed"] = completed_;
  out["progress"] = std::round(progress_pct() * 10.0) / 10.0;
  nlohmann::ordered_json results = nlohmann::ordered_json::object();
  for (const auto& [serial, result] : results_) results[serial] = result;
  out["results"] = std::move(results);
  return out;
}

}  // namespace tessaro::automation
