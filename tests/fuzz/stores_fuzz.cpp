// The settings record and every per-device store loaded from any file
// content: a load either succeeds or says why, and never crashes. The first
// input byte picks the store; the rest is the file.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "config/config_dir.hpp"
#include "config/device_stores.hpp"
#include "config/settings.hpp"
#include "config/settings_update.hpp"

using namespace tessaro::config;
namespace fs = std::filesystem;

namespace {

// A HOME of the fuzzer's own for the whole run.
const fs::path& store_folder() {
  static const fs::path folder = [] {
    char pattern[] = "/tmp/tessaro-fuzz-stores-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) std::abort();
    ::setenv("HOME", made, 1);
    fs::create_directories(config_dir());
    return config_dir();
  }();
  return folder;
}

template <class Load>
void check(const Load& loaded) {
  if (!loaded.ok() && loaded.error.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int which = data[0] % 10;
  if (which >= 8) {
    // config.json's members, then an update the dashboard might post.
    nlohmann::ordered_json parsed;
    try {
      parsed = nlohmann::ordered_json::parse(content);
    } catch (const std::exception&) {
      return 0;
    }
    if (which == 8) {
      const auto result = settings_from_json(nlohmann::json(parsed));
      if (!result.settings && result.error.empty()) std::abort();
    } else {
      AppSettings settings;
      const auto applied = apply_settings_update(settings, parsed);
      (void)applied;
    }
    return 0;
  }
  static const char* const files[] = {LABELS_FILE,      TAGS_FILE,         LABEL_COLORS_FILE, DEVICE_ORDER_FILE,
                                      KNOWN_FILE,       PLAYED_FILE,       SKIPPED_FILE,      DEVICE_OVERRIDES_FILE};
  {
    std::ofstream out(store_folder() / files[which], std::ios::binary | std::ios::trunc);
    out << content;
  }
  switch (which) {
    case 0: check(load_labels()); break;
    case 1: check(load_tags()); break;
    case 2: check(load_label_colors()); break;
    case 3: check(load_device_order()); break;
    case 4: {
      const auto known = load_known();
      check(known);
      for (const auto& [serial, entry] : known.content.items()) (void)RegistryEntry::from_dict(entry);
      break;
    }
    case 5: check(load_played()); break;
    case 6: check(load_skipped()); break;
    case 7: check(load_device_overrides()); break;
  }
  return 0;
}
