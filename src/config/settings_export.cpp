// The settings export; see settings_export.hpp.
#include "config/settings_export.hpp"


#include <fmt/format.h>

#include "config/device_stores.hpp"

namespace tessaro::config {

namespace {

using namespace std::chrono;

// Calendar fields in UTC without gmtime, which differs between the systems.
std::string utc_format(system_clock::time_point t, bool compact) {
  // floor rounds towards the past, so the time of day below is never negative, even for moments
  // before 1970.
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(t - day)};
  const int y = int(date.year());
  const unsigned mo = unsigned(date.month()), d = unsigned(date.day());
  const long h = time.hours().count(), mi = time.minutes().count(), s = long(time.seconds().count());
  // The compact form has no colons, which Windows does not allow in file names.
  if (compact) return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", y, mo, d, h, mi, s);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, mo, d, h, mi, s);
}

}  // namespace

std::string iso_utc(system_clock::time_point t) {
  // Again floor, which keeps the rest between 0 and 999999. The zero padding matters: 2500
  // microseconds must read ".002500", not ".2500".
  const auto micros = duration_cast<microseconds>(t - floor<seconds>(t)).count();
  std::string text = utc_format(t, false);
  if (micros != 0) text += fmt::format(".{:06d}", micros);
  return text + "+00:00";
}

std::string settings_export_file_name(system_clock::time_point t) {
  return "tessaro-config-" + utc_format(t, true) + ".json";
}

SettingsExport build_settings_export(const AppSettings& settings, const std::string& version,
                                     system_clock::time_point now) {
  auto labels = load_labels();
  auto tags = load_tags();
  auto played = load_played();
  auto known = load_known();
  // One store that cannot be used fails the whole export; if several fail, the first in the order
  // labels, tags, played, known is reported. A missing file is no error and leaves its part empty.
  for (const std::string* error : {&labels.error, &tags.error, &played.error, &known.error})
    if (!error->empty()) return {std::nullopt, *error};
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = version;
  out["exported_at"] = iso_utc(now);
  // Called without secrets, so a record rebuilt from this part has the default, empty,
  // ledger_sync_token and access_token.
  out["settings"] = settings.to_json(/*include_secrets=*/false);
  out["labels"] = std::move(labels.content);
  out["tags"] = std::move(tags.content);
  out["played"] = played.content;
  out["known"] = std::move(known.content);
  return {std::move(out), {}};
}

}  // namespace tessaro::config
