// The device record's JSON form, the listing grammar and the masking of
// typed text in logged command lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "devices/adb_command_line.hpp"
#include "devices/device_listing.hpp"
#include "devices/device_state.hpp"

namespace tessaro::devices {
namespace {

TEST(DeviceState, NewRecordSerialisesItsMembersInOrder) {
  DeviceState record;
  record.info = {"R58M123", "Galaxy S9", "starlte", "7", "1-4"};
  const auto json = record.to_dict();
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"serial", "label", "label_color", "tags", "order", "model", "product",
                                             "usb_port", "status", "screen_on", "battery_level", "streaming",
                                             "selected", "played", "skipped", "autoclick", "display_name", "error",
                                             "battery_temperature", "battery_stale", "native_window",
                                             "video_stopped", "host"}));
  EXPECT_EQ(json["status"], "disconnected");
  EXPECT_EQ(json["screen_on"], true);
  EXPECT_EQ(json["battery_level"], -1);
  EXPECT_TRUE(json["battery_temperature"].is_null());
  EXPECT_EQ(json["battery_stale"], true);  // never read
  EXPECT_EQ(json["error"], "");
  EXPECT_EQ(json["tags"], nlohmann::ordered_json::array());
  EXPECT_FALSE(json.contains("transport_id"));
}

TEST(DeviceState, DisplayNamePrefersLabelThenModelThenSerial) {
  struct Case {
    std::string label, model, expected;
  };
  // An empty string counts as absent. In the second row label and model are both empty, so the
  // name falls through to the serial "ABC" that each record gets below.
  for (const auto& c : std::vector<Case>{{"", "Galaxy S9", "Galaxy S9"}, {"", "", "ABC"}, {"Banco 3", "Galaxy S9", "Banco 3"}}) {
    DeviceState record;
    record.info.serial = "ABC";
    record.info.model = c.model;
    record.label = c.label;
    EXPECT_EQ(record.display_name(), c.expected) << c.label << "/" << c.model;
    EXPECT_EQ(record.to_dict()["display_name"], c.expected);
  }
}

TEST(DeviceState, TheStreamSidesStandingReasonShowsWhileTheRecordHasNoError) {
  struct Case {
    std::string error, stream_problem, shown;
  };
  // stream_problem is only a fallback for an empty error. The third row sets both, and the adb
  // error is the one shown.
  for (const auto& c : std::vector<Case>{{"", "", ""},
                                         {"", "scrcpy-server mancante: copialo in /opt/tessaro/tools", "scrcpy-server mancante: copialo in /opt/tessaro/tools"},
                                         {"ADB non risponde", "scrcpy-server mancante: copialo in /opt/tessaro/tools", "ADB non risponde"}}) {
    DeviceState record;
    record.error = c.error;
    record.stream_problem = c.stream_problem;
    EXPECT_EQ(record.to_dict()["error"], c.shown) << c.error << "/" << c.stream_problem;
  }
}

TEST(DeviceMap, KeepsInsertionOrderAndStableReferences) {
  DeviceMap map;
  auto record_of = [](std::string serial) {
    DeviceState record;
    record.info.serial = std::move(serial);
    return record;
  };
  // This reference is kept across the 100 inserts below and then written through. A container that
  // moves its elements when it grows, such as std::vector, would leave it dangling.
  DeviceState& first = map.insert(record_of("zz"));
  for (int i = 0; i < 100; ++i) map.insert(record_of("s" + std::to_string(i)));
  first.label = "kept";
  DeviceState again = record_of("zz");
  again.label = "replaced?";
  map.insert(again);  // an existing serial keeps its record
  // One "zz" plus "s0" to "s99" makes 101; the second "zz" adds nothing and its label is dropped.
  EXPECT_EQ(map.size(), 101u);
  EXPECT_EQ(map.find("zz"), &first);
  EXPECT_EQ(map.find("zz")->label, "kept");
  // Iteration follows insertion, not the serial: sorted, "zz" would come after "s0".
  EXPECT_EQ(map.begin()->serial(), "zz");
  EXPECT_EQ((map.begin() + 1)->serial(), "s0");
  EXPECT_EQ(map.find("nope"), nullptr);
}

TEST(DeviceListing, ReadsPlainAndLongLines) {
  // Eight lines go in and four come out. The header, the indented line, the lone word without a
  // state and the blank line are skipped without an error.
  const auto lines = parse_device_listing(
      "List of devices attached\n"
      "R58M123 device usb:1-4 product:beyond1 model:SM_G973F device:beyond1 transport_id:7\n"
      "emulator-5554\toffline\r\n"
      "XYZ unauthorized usb:2-1 transport_id:3\n"
      "  indented device\n"
      "lonely\n"
      "\n"
      "REC recovery\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].serial, "R58M123");
  EXPECT_EQ(lines[0].state, "device");
  EXPECT_EQ(lines[0].details.usb, "1-4");
  EXPECT_EQ(lines[0].details.product, "beyond1");
  EXPECT_EQ(lines[0].details.model, "SM_G973F");
  EXPECT_EQ(lines[0].details.device, "beyond1");
  EXPECT_EQ(lines[0].details.transport_id, "7");
  // A tab separates serial and state here, and the line ends in \r\n. The \r must be stripped, or
  // the state would read "offline\r" and match no known word.
  EXPECT_EQ(lines[1].serial, "emulator-5554");
  EXPECT_EQ(lines[1].state, "offline");
  EXPECT_EQ(lines[2].details.usb, "2-1");
  // Details are found by their key, not their position: this line has no product, which stays
  // empty, while the transport id after it is still read.
  EXPECT_EQ(lines[2].details.product, "");
  EXPECT_EQ(lines[2].details.transport_id, "3");
  // The parser keeps the state word as written. Turning it into a status is the job of
  // status_from_state_word().
  EXPECT_EQ(lines[3].state, "recovery");
  EXPECT_TRUE(parse_device_listing("List of devices attached\n\n").empty());
}

TEST(DeviceListing, StateWordsAndModelNames) {
  EXPECT_EQ(status_from_state_word("device"), DeviceStatus::ONLINE);
  EXPECT_EQ(status_from_state_word("unauthorized"), DeviceStatus::UNAUTHORIZED);
  EXPECT_EQ(status_from_state_word("offline"), DeviceStatus::OFFLINE);
  // A word with no status of its own, such as "recovery", becomes OFFLINE, so the phone still
  // counts as listed.
  EXPECT_EQ(status_from_state_word("recovery"), DeviceStatus::OFFLINE);
  EXPECT_EQ(display_model("SM_G973F_x"), "SM G973F x");
}

TEST(CommandLineMasking, TypedTextNeverReachesTheLog) {
  struct Case {
    std::vector<std::string> argv;
    std::string expected;
  };
  // The mask covers the argument of "input text" and stops at && or ;, so the commands after it
  // stay readable. A quoted '12 34' goes as one argument, quotes included. "input", "text" and
  // "5555" as separate arguments are masked too, and the original spacing, even a tab, survives.
  // "context text 1" stays, as no "input" comes before it.
  const std::vector<Case> cases{
      {{"adb", "-s", "A1", "shell", "input text 1234"}, "adb -s A1 shell input text ***"},
      {{"adb", "shell", "input keyevent 26 && input text 9876 && input keyevent 66"},
       "adb shell input keyevent 26 && input text *** && input keyevent 66"},
      {{"adb", "shell", "input text '12 34';input keyevent 66"}, "adb shell input text ***;input keyevent 66"},
      {{"adb", "shell", "input", "text", "5555"}, "adb shell input text ***"},
      {{"adb", "shell", "input  text\t4321"}, "adb shell input  text\t***"},
      {{"adb", "shell", "echo context text 1"}, "adb shell echo context text 1"},
      {{"adb", "devices", "-l"}, "adb devices -l"},
  };
  for (const auto& c : cases) EXPECT_EQ(loggable_command_line(c.argv), c.expected);
}

}  // namespace
}  // namespace tessaro::devices
