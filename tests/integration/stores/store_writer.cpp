// Saves every store in a loop through the service's own save functions,
// version after version, until it is killed: the peer of the kill -9 test.
// HOME names the folder (the stores live in HOME/.tessaro).
#include <fstream>
#include <iostream>
#include <sstream>

#include "balances/balance_files.hpp"
#include "config/config_dir.hpp"
#include "config/device_stores.hpp"
#include "config/settings.hpp"
#include "config/settings_store.hpp"
#include "store_versions.hpp"

namespace {

using namespace tessaro;
using stores_test::content_of;

// The newest complete version on disk, so that a new run goes on from it.
long newest_on_disk() {
  long newest = 0;
  for (const auto& file : stores_test::STORE_FILES) {
    std::ifstream in(config::config_dir() / file);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    try {
      if (auto k = stores_test::version_of(file, nlohmann::ordered_json::parse(text.str()))) newest = std::max(newest, *k);
    } catch (const std::exception&) {
    }
  }
  return newest;
}

bool save(const std::string& file, long k) {
  if (file.ends_with(".csv")) {
    const auto rows = stores_test::balance_rows_of(file, k);
    const auto written = file == "balances.csv" ? balances::append_balances(rows) : balances::write_ledger_csv(rows);
    if (!written.ok()) std::cerr << file << ": " << written.error << "\n";
    return written.ok();
  }
  const auto content = content_of(file, k);
  if (file == "balances_state.json") {
    const std::string failure = balances::save_balances_state(content);
    if (!failure.empty()) std::cerr << file << ": " << failure << "\n";
    return failure.empty();
  }
  config::StoreSave saved;
  if (file == "labels.json") saved = config::save_labels(content);
  else if (file == "label_colors.json") saved = config::save_label_colors(content);
  else if (file == "device_order.json") saved = config::save_device_order(content);
  else if (file == "tags.json") saved = config::save_tags(content);
  else if (file == "known.json") saved = config::save_known(content);
  else if (file == "played.json") saved = config::save_played(content.get<config::SerialList>());
  else if (file == "skipped.json") saved = config::save_skipped(content.get<config::SerialList>());
  else if (file == "device_overrides.json") saved = config::save_device_overrides(content);
  else if (file == "config.json") {
    config::AppSettings settings;
    settings.adb_extra_ports = content["adb_extra_ports"].get<std::string>();
    const auto result = config::save_settings(settings);
    if (!result) saved.error = result.error;
  }
  if (!saved.ok()) std::cerr << file << ": " << saved.error << "\n";
  return saved.ok();
}

}  // namespace

int main() {
  const long first = newest_on_disk() + 1;
  // The test times its kill from this line, not from the start of a
  // process that a loaded machine may take long to get going.
  std::cout << "writing" << std::endl;
  for (long k = first;; ++k) {
    for (const auto& file : stores_test::STORE_FILES)
      if (!save(file, k)) return 1;
  }
}
