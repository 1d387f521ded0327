// The phones a farm starts with: a spread of real-looking models (names with
// underscores, as adb shows them) and screen sizes, one per emulator port.
#pragma once

#include "phone/phone.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace tessaro::sim {

// Serial of the phone listening on an emulator port (the console port below it).
std::string emulator_serial(int adb_port);

// Empty when `seconds` is an IDR period a phone accepts, else why not.
std::string keyframe_interval_error(double seconds);

// `count` profiles cycling through the built-in models, serials from base_port
// (odd ports 5555, 5557, ...).
std::vector<PhoneProfile> default_profiles(int count, int base_port);

// Sets the fields an override object names ("model", "product", "device",
// "manufacturer", "width", "height", "density", "pin", "install_result",
// "battery_level", and for the encoder "keyframe_interval" in seconds,
// "aud_before_idr", "sei_before_idr"); the error text for a mistyped field,
// empty when fine.
std::string apply_profile_overrides(PhoneProfile& profile, const nlohmann::json& overrides);

// Applies `fixtures/profiles.json` when present: an array of override objects,
// each for the phone its "serial" names, else by position. Each phone's UI dump is `fixtures/<serial>.xml`,
// `fixtures/phone-<n>.xml` (n from 1 by position) or `fixtures/default.xml`
// when present, and its DevTools page the same names with ".html". The
// error text, empty when fine.
std::string apply_fixtures(std::vector<PhoneProfile>& profiles, const std::filesystem::path& fixtures);

}  // namespace tessaro::sim
