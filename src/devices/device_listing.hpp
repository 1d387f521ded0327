// Reading the output of `adb devices` and `adb devices -l`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "devices/device_state.hpp"

namespace tessaro::devices {

// The optional details of a long-listing line ("usb:", "product:",
// "model:", "device:", "transport_id:"); empty when absent.
struct ListingDetails {
  std::string usb;
  std::string product;
  std::string model;  // as adb printed it, underscores kept
  std::string device;
  std::string transport_id;
};

struct ListingLine {
  std::string serial;
  std::string state;
  ListingDetails details;
};

// The phone lines of a listing, in order: a serial, white space and a state
// word, then for the long form the details in their fixed order. The header
// line ("List of devices attached") and lines that do not fit are skipped.
std::vector<ListingLine> parse_device_listing(std::string_view text);

// "device" -> ONLINE, "unauthorized" -> UNAUTHORIZED, any other word -> OFFLINE.
DeviceStatus status_from_state_word(std::string_view word);

// The model as shown: every "_" replaced by a blank.
std::string display_model(std::string_view model);

}  // namespace tessaro::devices
