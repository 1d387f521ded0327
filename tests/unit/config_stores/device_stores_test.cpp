// The per-device stores under a temporary HOME: what each file loads as,
// broken files, and what a save leaves on disk.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/config_dir.hpp"
#include "config/device_stores.hpp"
#include "test_support.hpp"

namespace tessaro::config {
namespace {

using nlohmann::ordered_json;
using test::read_text;
using test::write_text;
namespace fs = std::filesystem;

// Covers the per-device files through their load and save functions. A load returns content, an
// error and warnings: an absent file gives an empty result, while broken JSON fails. In the map
// stores a member of the wrong type is either dropped with a warning or fails the whole load,
// depending on the store. The played and skipped lists are more lenient: they come back sorted and
// without duplicates, and another JSON shape simply gives an empty list. Each test has its own
// HOME, whose .tessaro folder does not exist until something is written.
class DeviceStores : public ::testing::Test {
 protected:
  void SetUp() override { env.set("HOME", (tmp.path() / "home").string()); }
  // An empty name gives the folder itself, which is how the listing of leftover files uses it.
  fs::path file(const char* name) const { return tmp.path() / "home" / ".tessaro" / name; }

  test::TempDir tmp;
  test::ScopedEnv env;
};

// Every map store through one signature, so the shared rules run on all.
struct MapStore {
  const char* file;
  std::function<StoreLoad<SerialMap>()> load;
  std::function<StoreSave(const SerialMap&)> save;
};

// These are the stores whose file is a JSON object. The played and skipped files hold arrays,
// follow other rules and are tested apart.
const MapStore MAP_STORES[] = {
    {LABELS_FILE, load_labels, save_labels},
    {TAGS_FILE, load_tags, save_tags},
    {LABEL_COLORS_FILE, load_label_colors, save_label_colors},
    {DEVICE_ORDER_FILE, load_device_order, save_device_order},
    {KNOWN_FILE, load_known, save_known},
    {DEVICE_OVERRIDES_FILE, load_device_overrides, save_device_overrides},
};

TEST_F(DeviceStores, MissingFilesLoadEmptyAndBrokenFilesFail) {
  for (const auto& store : MAP_STORES) {
    SCOPED_TRACE(store.file);
    auto missing = store.load();
    EXPECT_TRUE(missing.ok()) << missing.error;
    // The content is an empty object and not null, so callers can treat a first run like any other
    // load.
    EXPECT_TRUE(missing.content.is_object());
    EXPECT_TRUE(missing.content.empty());

    // The last text holds the byte 0xff, which cannot occur in UTF-8. All five are fatal for the
    // whole file, even in the labelling stores, where a single mistyped member is merely dropped.
    for (const char* broken : {"", "{\"A\": ", "[\"A\"]", "\"text\"", "{\"A\": \"\xff\"}"}) {
      SCOPED_TRACE(broken);
      write_text(file(store.file), broken);
      auto loaded = store.load();
      EXPECT_FALSE(loaded.ok());
      EXPECT_NE(loaded.error.find(store.file), std::string::npos) << loaded.error;
    }
    fs::remove(file(store.file));
  }
}

TEST_F(DeviceStores, LoadedContentByFile) {
  struct Case {
    const char* name;
    std::function<StoreLoad<SerialMap>()> load;
    const char* file;
    const char* text;
    bool ok;
    const char* expected;  // the content as JSON text, when ok
    // Rows that leave this out expect zero, so a stray warning fails them too.
    std::size_t warnings = 0;  // members skipped for their type
  };
  // Labels, tags and colours lose only the bad member, while order, known and override files fail
  // as a whole. Order values become integers when nothing is lost: "3", " 7 " and 2.0 give 3, 7
  // and 2. Refused are 2.5, the text "3.0", an empty text, true, and 99999999999, which does not
  // fit a 32-bit int. Unknown members inside a known entry are kept.
  const Case cases[] = {
      {"label kept as written", load_labels, LABELS_FILE, R"({"B": "Caffè", "A": "x"})", true,
       R"({"B": "Caffè", "A": "x"})"},
      // A mistyped labelling member is dropped alone, so the service still starts.
      {"label that is a number", load_labels, LABELS_FILE, R"({"A": 3, "B": "ok"})", true, R"({"B": "ok"})", 1},
      {"tags", load_tags, TAGS_FILE, R"({"A": ["vip", "rosso"], "B": []})", true,
       R"({"A": ["vip", "rosso"], "B": []})"},
      {"tags not a list", load_tags, TAGS_FILE, R"({"A": "vip", "B": ["x"]})", true, R"({"B": ["x"]})", 1},
      {"tag that is not a text", load_tags, TAGS_FILE, R"({"A": ["vip", 2], "B": null})", true, R"({})", 2},
      {"colour", load_label_colors, LABEL_COLORS_FILE, R"({"A": "#ff0000"})", true, R"({"A": "#ff0000"})"},
      {"colour that is an object", load_label_colors, LABEL_COLORS_FILE, R"({"A": {"r": 1}, "B": "#fff"})", true,
       R"({"B": "#fff"})", 1},
      {"order text becomes a number", load_device_order, DEVICE_ORDER_FILE, R"({"ABC": "3", "D": 1, "E": " 7 "})",
       true, R"({"ABC": 3, "D": 1, "E": 7})"},
      {"order whole float", load_device_order, DEVICE_ORDER_FILE, R"({"A": 2.0, "B": -1})", true,
       R"({"A": 2, "B": -1})"},
      {"order fraction", load_device_order, DEVICE_ORDER_FILE, R"({"A": 2.5})", false, ""},
      {"order word", load_device_order, DEVICE_ORDER_FILE, R"({"A": "tre"})", false, ""},
      {"order text with a fraction", load_device_order, DEVICE_ORDER_FILE, R"({"A": "3.0"})", false, ""},
      {"order empty text", load_device_order, DEVICE_ORDER_FILE, R"({"A": ""})", false, ""},
      {"order true", load_device_order, DEVICE_ORDER_FILE, R"({"A": true})", false, ""},
      {"order beyond int", load_device_order, DEVICE_ORDER_FILE, R"({"A": 99999999999})", false, ""},
      {"known entry with an unknown member", load_known, KNOWN_FILE,
       R"({"A": {"model": "Pixel 7", "extra": 1}})", true, R"({"A": {"model": "Pixel 7", "extra": 1}})"},
      {"known entry not an object", load_known, KNOWN_FILE, R"({"A": "Pixel"})", false, ""},
      {"override", load_device_overrides, DEVICE_OVERRIDES_FILE, R"({"A": {"max_fps": 15}})", true,
       R"({"A": {"max_fps": 15}})"},
      {"override not an object", load_device_overrides, DEVICE_OVERRIDES_FILE, R"({"A": 15})", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(file(c.file), c.text);
    auto loaded = c.load();
    EXPECT_EQ(loaded.ok(), c.ok) << loaded.error;
    // There is one warning for each dropped member, whatever is wrong inside it. In the row with
    // two, A goes for the number in its list and B for being null.
    EXPECT_EQ(loaded.warnings.size(), c.warnings);
    for (const auto& warning : loaded.warnings) EXPECT_NE(warning.find(c.file), std::string::npos) << warning;
    // Failing rows carry an empty expected text, which would make parse throw, so it is reached
    // only when success was both wanted and seen.
    if (c.ok && loaded.ok()) {
      const auto expected = ordered_json::parse(c.expected);
      EXPECT_EQ(loaded.content, expected);
      // The members keep the file's order.
      EXPECT_EQ(loaded.content.dump(), expected.dump());
    }
    fs::remove(file(c.file));
  }
}

TEST_F(DeviceStores, MarkStoresLoadSortedAndIgnoreOtherShapes) {
  struct Case {
    const char* text;
    SerialList expected;
  };
  const Case cases[] = {
      {R"(["C", "A", "B", "A"])", {"A", "B", "C"}},
      {R"({"A": true})", {}},  // an object instead of an array
      {R"("A")", {}},
      {R"(["A", 1, null])", {"A"}},
  };
  using Loader = StoreLoad<SerialList> (*)();
  const std::pair<Loader, const char*> stores[] = {
      {load_played, PLAYED_FILE}, {load_skipped, SKIPPED_FILE}, {load_wifi_phones, WIFI_PHONES_FILE}};
  for (auto [load, name] : stores) {
    SCOPED_TRACE(name);
    auto missing = load();
    EXPECT_TRUE(missing.ok() && missing.content.empty());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      write_text(file(name), c.text);
      auto loaded = load();
      EXPECT_TRUE(loaded.ok()) << loaded.error;
      EXPECT_EQ(loaded.content, c.expected);
    }
    write_text(file(name), "[\"A\"");
    EXPECT_FALSE(load().ok());
  }
}

TEST_F(DeviceStores, SavesWriteTwoSpacesUnescapedInInsertionOrder) {
  SerialMap labels = SerialMap::object();
  labels["ZZ"] = "Perù";
  labels["AA"] = "Nicolò";
  ASSERT_TRUE(save_labels(labels).ok());  // also creates the missing folder
  // The match is exact: no newline follows the closing brace.
  EXPECT_EQ(read_text(file(LABELS_FILE)), "{\n  \"ZZ\": \"Perù\",\n  \"AA\": \"Nicolò\"\n}");
  EXPECT_EQ(load_labels().content.dump(), labels.dump());

  // Saving sorts and removes duplicates too, so C, A, C, B is written as A, B, C and the caller
  // need not prepare the list.
  ASSERT_TRUE(save_played({"C", "A", "C", "B"}).ok());
  EXPECT_EQ(read_text(file(PLAYED_FILE)), "[\n  \"A\",\n  \"B\",\n  \"C\"\n]");
  // An empty list is still written as a file holding an empty array.
  ASSERT_TRUE(save_skipped({}).ok());
  EXPECT_EQ(read_text(file(SKIPPED_FILE)), "[]");

  // Nothing but the stores is left in the folder (no temporary files).
  int files = 0;
  for (const auto& entry : fs::directory_iterator(file(""))) {
    ++files;
    EXPECT_TRUE(entry.path().filename() == LABELS_FILE || entry.path().filename() == PLAYED_FILE ||
                entry.path().filename() == SKIPPED_FILE)
        << entry.path();
  }
  // Names in a folder are unique, so three entries that each bear one of the three names mean that
  // every store is there and nothing else.
  EXPECT_EQ(files, 3);
}

TEST_F(DeviceStores, RegistryEntryRoundTripsWithMembersInOrder) {
  // The values follow the field order seen in the text below, from model to last_seen. The
  // fraction .25 is exact in binary, so the time prints the same and can be compared as text.
  RegistryEntry entry{"Galaxy A52", "a52qnsxx", "7", "1-1.2", "Banco 1", {"vip"}, 1766270000.25};
  SerialMap known = SerialMap::object();
  known["R58M"] = entry.to_dict();
  ASSERT_TRUE(save_known(known).ok());
  EXPECT_EQ(read_text(file(KNOWN_FILE)),
            "{\n  \"R58M\": {\n    \"model\": \"Galaxy A52\",\n    \"product\": \"a52qnsxx\",\n"
            "    \"transport_id\": \"7\",\n    \"usb_port\": \"1-1.2\",\n    \"label\": \"Banco 1\",\n"
            "    \"tags\": [\n      \"vip\"\n    ],\n    \"last_seen\": 1766270000.25\n  }\n}");

  auto loaded = load_known();
  ASSERT_TRUE(loaded.ok());
  auto back = RegistryEntry::from_dict(loaded.content["R58M"]);
  EXPECT_EQ(back.to_dict(), entry.to_dict());

  // A hand-edited entry with missing or mistyped members reads as empty ones.
  auto partial = RegistryEntry::from_dict(ordered_json::parse(R"({"model": 3, "tags": ["a", 1]})"));
  // from_dict does not fail on bad members: the number given as model reads as empty, the absent
  // last_seen as 0. The tag list keeps "a" and loses only the 1, whereas load_tags drops a whole
  // list for one bad tag.
  EXPECT_EQ(partial.model, "");
  EXPECT_EQ(partial.tags, std::vector<std::string>{"a"});
  EXPECT_EQ(partial.last_seen, 0);
}

TEST_F(DeviceStores, SaveFailuresAreReported) {
  // The configuration folder's place is taken by a file.
  write_text(tmp.path() / "home" / ".tessaro", "not a folder");
  for (const auto& store : MAP_STORES) {
    SCOPED_TRACE(store.file);
    // Even an empty map has to be written, so a save with nothing in it must report the failure as
    // well.
    EXPECT_FALSE(store.save(SerialMap::object()).ok());
  }
  EXPECT_FALSE(save_played({"A"}).ok());
}

TEST_F(DeviceStores, SaveReplacesTheWholeFile) {
  SerialMap order = SerialMap::object();
  // Fifty entries make a text much longer than the second one. Writing over it without cutting it
  // off would leave old text behind the new closing brace, and merging would keep the old serials.
  for (int i = 0; i < 50; ++i) order["SERIAL-" + std::to_string(i)] = i;
  ASSERT_TRUE(save_device_order(order).ok());
  SerialMap shorter = SerialMap::object();
  shorter["B"] = 2;
  ASSERT_TRUE(save_device_order(shorter).ok());
  EXPECT_EQ(read_text(file(DEVICE_ORDER_FILE)), "{\n  \"B\": 2\n}");
}

}  // namespace
}  // namespace tessaro::config
