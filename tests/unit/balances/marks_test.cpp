// The played and not-played marks: they live in the sets the tracker copies
// into the records at every listing, so a mark outlasts the next poll; each
// change is saved and logged.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "devices_test_support.hpp"
#include "file_text.hpp"

namespace tessaro::devices {
namespace {

class Marks : public test::ManagerFixture, public ::testing::Test {
 protected:
  Marks() {
    // The serials are listed out of order on purpose for the check of the sorted file below.
    adb->farm[DEFAULT_ADB_PORT] = {{"emulator-5556", "device"}, {"emulator-5554", "device"}};
  }
};

TEST_F(Marks, PlayedAndSkippedSurviveThePollAreSavedSortedAndLogged) {
  // One row describes a mark completely: the record's flag as a pointer to member, the calls that
  // set and clear it, its file and its three log messages. The same steps then run for both marks,
  // and .*k.flag picks the field to check.
  struct Kind {
    bool DeviceState::*flag;
    std::function<SaveOutcome(AdbManager&, const std::string&, bool)> set;
    std::function<SaveOutcome(AdbManager&)> reset;
    const char* store;
    const char* on, *off, *all;
  };
  const std::vector<Kind> kinds = {
      {&DeviceState::played, [](AdbManager& m, const std::string& s, bool v) { return m.set_played(s, v); },
       [](AdbManager& m) { return m.reset_played(); }, "played.json", "Dispositivo segnato come giocato",
       "Dispositivo rimosso dai giocati", "Ripristinati tutti i dispositivi giocati"},
      {&DeviceState::skipped, [](AdbManager& m, const std::string& s, bool v) { return m.set_skipped(s, v); },
       [](AdbManager& m) { return m.reset_skipped(); }, "skipped.json", "Dispositivo segnato come non giocato",
       "Dispositivo rimosso dai non giocati", "Ripristinati tutti i dispositivi non giocati"},
  };
  poll();
  for (const auto& k : kinds) {
    ASSERT_TRUE(k.set(manager(), "emulator-5556", true));
    ASSERT_TRUE(k.set(manager(), "emulator-5554", true));
    ASSERT_TRUE(k.set(manager(), "emulator-9999", true));  // not listed yet: kept for later
    // The listing rebuilds the flags in the records, so checking after a poll shows that the mark
    // was kept outside them.
    poll();
    EXPECT_TRUE(record("emulator-5556").*k.flag) << k.store;
    EXPECT_TRUE(record("emulator-5554").*k.flag) << k.store;
    // Arrays compare in order, so this proves the sorting: emulator-5556 was marked first but must
    // come second. The phone that is not listed is saved as well.
    EXPECT_EQ(nlohmann::json::parse(tessaro::test_support::file_text(store(k.store))),
              nlohmann::json({"emulator-5554", "emulator-5556", "emulator-9999"}));
    EXPECT_EQ(log.count(k.on, "emulator-5556"), 1u);

    ASSERT_TRUE(k.set(manager(), "emulator-5556", false));
    poll();
    EXPECT_FALSE(record("emulator-5556").*k.flag);
    // Removing one serial must leave the other mark in place.
    EXPECT_TRUE(record("emulator-5554").*k.flag);
    EXPECT_EQ(log.count(k.off, "emulator-5556"), 1u);

    ASSERT_TRUE(k.reset(manager()));
    poll();
    EXPECT_FALSE(record("emulator-5554").*k.flag);
    // The reset also drops emulator-9999, which has no record, so the file holds an empty array.
    EXPECT_EQ(nlohmann::json::parse(tessaro::test_support::file_text(store(k.store))), nlohmann::json::array());
    EXPECT_EQ(log.count(k.all), 1u);
  }
  // The two marks are independent.
  manager().set_played("emulator-5554", true);
  manager().set_skipped("emulator-5554", true);
  manager().reset_played();
  // No poll comes between, so the mark has to show in the record straight away, and resetting the
  // played marks must not have touched it.
  EXPECT_TRUE(record("emulator-5554").skipped);
}

}  // namespace
}  // namespace tessaro::devices
