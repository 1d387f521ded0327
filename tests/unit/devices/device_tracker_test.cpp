// The device tracker driven by scripted listings: statuses per poll, missed
// polls and reconnects, early end of a server's listings, sudden drops, key
// reloads, server ports, the registry and the labelling stores.
#include <gtest/gtest.h>

#include <fstream>

#include "devices_test_support.hpp"

namespace tessaro::devices {
namespace {

namespace fs = std::filesystem;

using test::Call;
using test::FakePhone;

// Nothing is polled in advance, unlike in Operations. The manager is built at the first manager()
// call and reads stores while it is constructed, so a test has to write its files before it polls
// or asks for a record.
class Tracker : public ::testing::Test, public test::ManagerFixture {
 protected:
  // Replaces all phones of one server. An empty list is a server that answers without phones,
  // which counts as a miss for the known ones; to make a server stop answering, tests erase its
  // entry from adb->farm.
  void list(std::vector<FakePhone> phones, int port = DEFAULT_ADB_PORT) { adb->farm[port] = std::move(phones); }
  std::vector<std::string> reconnected_serials() const {
    std::vector<std::string> serials;
    for (const auto& c : adb->matching({"reconnect"})) serials.push_back(c.serial());
    return serials;
  }
  // Serials start at S100, so they keep three digits and sort in numeric order. A smaller farm is
  // a prefix of a larger one: going from 30 to 27 removes just S127 to S129.
  static std::vector<FakePhone> farm_of(int n) {
    std::vector<FakePhone> phones;
    for (int i = 0; i < n; ++i) phones.push_back({"S" + std::to_string(100 + i)});
    return phones;
  }
  // Parsing throws on a missing or broken file, which fails the test. Key order is not kept, so
  // comparisons look at content only.
  nlohmann::json read_store(const char* name) {
    std::ifstream in(store(name));
    return nlohmann::json::parse(in);
  }
};

// MISS and SECOND_MISS are one and two polls of a server that answers without the phone;
// SERVER_DOWN is a poll in which no server answers.
enum class Event { LISTED, MISS, SECOND_MISS, SERVER_DOWN };

TEST_F(Tracker, StatusTable) {
  struct Case {
    DeviceStatus before;
    Event event;
    std::string word;  // for LISTED
    DeviceStatus after;
    std::string error;
  };
  using S = DeviceStatus;
  // The first miss turns an online or unauthorized phone into DISCONNECTED, while an offline one
  // keeps its status and error. Only the second miss makes it OFFLINE with "non rilevato". A
  // server that is down acts on the status like a first miss.
  const std::vector<Case> cases{
      {S::DISCONNECTED, Event::LISTED, "device", S::ONLINE, ""},
      {S::OFFLINE, Event::LISTED, "device", S::ONLINE, ""},
      {S::UNAUTHORIZED, Event::LISTED, "device", S::ONLINE, ""},
      {S::ONLINE, Event::LISTED, "unauthorized", S::UNAUTHORIZED, "unauthorized"},
      {S::OFFLINE, Event::LISTED, "unauthorized", S::UNAUTHORIZED, "unauthorized"},
      {S::ONLINE, Event::LISTED, "offline", S::OFFLINE, "offline"},
      {S::ONLINE, Event::LISTED, "recovery", S::OFFLINE, "offline"},
      {S::ONLINE, Event::MISS, "", S::DISCONNECTED, "non collegato"},
      {S::UNAUTHORIZED, Event::MISS, "", S::DISCONNECTED, "non collegato"},
      {S::OFFLINE, Event::MISS, "", S::OFFLINE, "offline"},
      {S::ONLINE, Event::SECOND_MISS, "", S::OFFLINE, "non rilevato"},
      {S::ONLINE, Event::SERVER_DOWN, "", S::DISCONNECTED, "non collegato"},
      {S::OFFLINE, Event::SERVER_DOWN, "", S::OFFLINE, "offline"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // All rows share one manager, so each takes a new serial to start without misses or errors
    // from the rows before.
    const std::string serial = "T" + std::to_string(n++);
    // The phone is first listed in the state matching `before`.
    const char* first_word = c.before == S::ONLINE         ? "device"
                             : c.before == S::UNAUTHORIZED ? "unauthorized"
                                                           : "offline";
    list({{serial, first_word}});
    poll();
    // The reference is used across the polls below, which relies on DeviceMap keeping its records
    // in place.
    DeviceState& r = record(serial);
    // No state word gives DISCONNECTED, so the row lists the phone as offline and then sets the
    // status by hand.
    if (c.before == S::DISCONNECTED) r.status = S::DISCONNECTED;
    // Set in each row so that a poll which clears it, or wrongly leaves it, can be seen.
    r.streaming = true;
    const DeviceStatus was = r.status;

    switch (c.event) {
      case Event::LISTED: list({{serial, c.word}}); poll(); break;
      case Event::MISS: list({}); poll(); break;
      case Event::SECOND_MISS: list({}); polls(2); break;
      // poll() returns false when no server answered. The next row's list() brings the server
      // back.
      case Event::SERVER_DOWN: adb->farm.erase(DEFAULT_ADB_PORT); EXPECT_FALSE(poll()); break;
    }
    EXPECT_EQ(r.status, c.after) << serial << ": " << status_text(was) << " -> " << status_text(c.after);
    EXPECT_EQ(r.error, c.error) << serial;
    // Leaving ONLINE ends the stream flag. Rows that were not online before and do not become so
    // are not checked for it.
    if (was == S::ONLINE && c.after != S::ONLINE) {
      EXPECT_FALSE(r.streaming) << serial;
    }
    if (c.after == S::ONLINE) {
      EXPECT_TRUE(r.streaming) << serial;  // only the stream routes clear it
    }
  }
}

TEST_F(Tracker, TurningOnlineResetsStreamRetriesAndAsksForABalanceRead) {
  std::vector<std::string> online;
  manager().set_online_hook([&](const std::string& serial) { online.push_back(serial); });
  list({{"A"}, {"B", "offline"}});
  poll();
  EXPECT_EQ(online, (std::vector<std::string>{"A"}));  // a new phone that is online
  // Leftovers of earlier stream failures, planted while B is offline, so that the reset on turning
  // online is visible.
  record("B").stream_failures = 3;
  record("B").next_stream_attempt = 99.0;
  poll();
  EXPECT_EQ(online.size(), 1u);  // no change, no read
  list({{"A"}, {"B"}});
  poll();
  // A was online all along, so the hook is not called for it again; it follows the change of
  // status, not the listing.
  EXPECT_EQ(online, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(record("B").stream_failures, 0);
  EXPECT_EQ(record("B").next_stream_attempt, 0.0);
  EXPECT_EQ(log.count("Stato cambiato: offline -> online", "B"), 1u);
}

TEST_F(Tracker, ServerThatDoesNotAnswerCountsNoMisses) {
  list({{"A"}});
  poll();
  adb->farm.erase(DEFAULT_ADB_PORT);
  EXPECT_FALSE(poll());
  EXPECT_FALSE(poll());
  EXPECT_FALSE(manager().last_poll_ok());
  EXPECT_EQ(record("A").status, DeviceStatus::DISCONNECTED);
  list({});  // back, without the phone: this is the first real miss
  EXPECT_TRUE(poll());
  // If the two failed polls had counted, this would be the third miss and the phone would be
  // OFFLINE already. It turns OFFLINE only at the next poll, the second real miss.
  EXPECT_EQ(record("A").status, DeviceStatus::DISCONNECTED);
  poll();
  EXPECT_EQ(record("A").status, DeviceStatus::OFFLINE);
  EXPECT_EQ(record("A").error, "non rilevato");
}

TEST_F(Tracker, MissedPollsReconnectAtThreeSixNineAndWarnAtTen) {
  list({{"GONE"}});
  poll();
  list({});
  std::vector<std::size_t> reconnects_after;
  for (int miss = 1; miss <= 12; ++miss) {
    poll();
    reconnects_after.push_back(adb->matching({"reconnect"}).size());
    if (miss == 1) { EXPECT_EQ(record("GONE").error, "non collegato"); }
    if (miss == 2) { EXPECT_EQ(record("GONE").error, "non rilevato"); }
  }
  // The first entry is the count after miss 1, so it rises at misses 3, 6 and 9. Miss 12 is also a
  // multiple of three but adds none: there are three attempts at most in one absence.
  EXPECT_EQ(reconnects_after, (std::vector<std::size_t>{0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 3}));
  // The limit is 5 seconds here, against 10 for a phone that is still listed as offline.
  EXPECT_EQ(adb->matching({"reconnect"}).front().timeout, std::chrono::seconds(5));
  EXPECT_EQ(log.count("Device scomparso da adb devices", "GONE"), 1u);
  EXPECT_EQ(log.count("Device assente da 10 poll: se torna solo riavviando il PC, disattiva la sospensione "
                      "selettiva USB di Windows",
                      "GONE"),
            1u);
}

TEST_F(Tracker, OnlyTheFirstTwoMissingPhonesAreReconnectedPerPoll) {
  list(farm_of(25));
  poll();
  list({});
  // All 25 phones reach their third miss in the same poll, so all are due for a reconnect at once.
  // The limit lets two through, in the order they were first seen.
  polls(3);
  EXPECT_EQ(reconnected_serials(), (std::vector<std::string>{"S100", "S101"}));
}

TEST_F(Tracker, TwoStableListingsEndAServersPollEarly) {
  struct Case {
    std::vector<FakePhone> phones;
    std::size_t listings;
  };
  // With phones present, the first listing finds them and two more confirm them, which makes 3. An
  // empty listing does not count as stable, so without phones all 5 are made.
  for (const auto& c : std::vector<Case>{{farm_of(3), 3}, {{}, 5}}) {
    list(c.phones);
    adb->calls.clear();
    poll();
    poll();  // a poll with records already known behaves the same
    // The calls cover both polls: 6 listings for three phones, 10 for none.
    EXPECT_EQ(adb->listings(), 2 * c.listings) << c.phones.size() << " phones";
  }
  // plain, long, plain, with 0.2 s between them
  list(farm_of(1));
  adb->calls.clear();
  slept.clear();
  poll();
  EXPECT_EQ(adb->calls[0].command(), (std::vector<std::string>{"devices"}));
  EXPECT_EQ(adb->calls[1].command(), (std::vector<std::string>{"devices", "-l"}));
  EXPECT_EQ(adb->calls[0].timeout, std::chrono::seconds(15));
  // Three listings need two pauses; there is none after the last.
  EXPECT_EQ(slept, (std::vector<double>{0.2, 0.2}));
}

TEST_F(Tracker, LongListingFillsInDetailsOfAPhoneFirstSeenInThePlainOne) {
  list({{"R58M123", "device", "usb:1-4 product:beyond1 model:SM_G973F device:beyond1 transport_id:7"}});
  poll();
  const DeviceState& r = record("R58M123");
  // The plain listing comes first and creates the record without a model. The long one then
  // supplies SM_G973F, stored with its underscore turned into a space.
  EXPECT_EQ(r.info.model, "SM G973F");
  EXPECT_EQ(r.info.usb_port, "1-4");
  EXPECT_EQ(r.info.product, "beyond1");
  EXPECT_EQ(r.info.transport_id, "7");
  EXPECT_EQ(r.status, DeviceStatus::ONLINE);
  // Three listings show the phone in this poll, but it is announced only once.
  EXPECT_EQ(log.count("Nuovo dispositivo rilevato: R58M123", "R58M123"), 1u);
  // The registry entry keeps the facts too, so the phone shows its model
  // after a restart of the program while it is unplugged.
  const auto known = read_store("known.json");
  EXPECT_EQ(known["R58M123"]["model"], "SM G973F");
  EXPECT_EQ(known["R58M123"]["usb_port"], "1-4");
  std::vector<std::string> keys;
  for (const auto& [k, v] : known["R58M123"].items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 7u);
}

TEST_F(Tracker, RegistryThatCannotBeSavedIsTriedAgainLater) {
  fs::create_directories(home.path());
  // A regular file in place of the folder makes every attempt to save fail until it is removed.
  std::ofstream(home.path() / ".tessaro") << "a file where the folder should be";
  list({{"A"}});
  poll();
  EXPECT_EQ(record("A").status, DeviceStatus::ONLINE);  // tracking goes on
  EXPECT_TRUE(log.has_prefix("Salvataggio known fallito: "));
  fs::remove(home.path() / ".tessaro");
  // The listing has not changed since the failed save, so the registry must still be marked as
  // unsaved for this poll to write it.
  poll();
  EXPECT_TRUE(read_store("known.json").contains("A"));
}

TEST_F(Tracker, PhoneOnTwoServersKeepsTheDefaultPort) {
  // The space after the comma is deliberate: the list of ports must accept it.
  settings.adb_extra_ports = "5038, 5039";
  listening = {5038};  // nothing on 5039: never asked
  list({{"BOTH"}});
  list({{"BOTH"}, {"EXTRA"}}, 5038);
  list({{"NEVER"}}, 5039);
  poll();
  // Both servers list the phone, and the default port wins. EXTRA is known only to 5038, so its
  // commands have to go there, which is what SERIAL_PORT records.
  EXPECT_EQ(record("BOTH").adb_port, 5037);
  EXPECT_EQ(record("EXTRA").adb_port, 5038);
  EXPECT_EQ(SERIAL_PORT.at("EXTRA"), 5038);
  EXPECT_EQ(manager().device("NEVER"), nullptr);
  for (const auto& c : adb->calls) EXPECT_NE(c.port(), 5039);
}

TEST_F(Tracker, SuddenDropWarnsAndSwitchesToAnotherProgramsAdb) {
  struct Case {
    int before, after;
    bool drop;
  };
  // Losing 2 of 30 phones between two polls passes without notice; losing 3 gives the warning and
  // the switch.
  for (const auto& c : std::vector<Case>{{30, 28, false}, {30, 27, true}}) {
    // A fixture of its own for each row, since the switch of executable and the log lines would
    // otherwise carry over.
    ManagerFixture f;
    f.other_adb = "/opt/vendor/adb.exe";
    f.adb->farm[DEFAULT_ADB_PORT] = farm_of(c.before);
    f.poll();
    f.adb->farm[DEFAULT_ADB_PORT] = farm_of(c.after);
    f.poll();
    const std::string warning = "Calo improvviso device (" + std::to_string(c.before) + " -> " +
                                std::to_string(c.after) +
                                "): possibile conflitto con un altro adb.exe che riavvia il server";
    EXPECT_EQ(f.log.count(warning), c.drop ? 1u : 0u);
    // The other adb is present in both rows, so it is the drop that triggers the switch, not its
    // mere presence.
    EXPECT_EQ(f.manager().adb_executable(), c.drop ? "/opt/vendor/adb.exe" : "adb");
    f.poll();
    // Checks the command actually run by a later poll, not just the value the manager reports.
    EXPECT_EQ(f.adb->calls.back().argv[0], c.drop ? "/opt/vendor/adb.exe" : "adb");
    EXPECT_EQ(f.settings.adb_path, "adb");  // the stream sessions keep theirs
    if (c.drop) {
      EXPECT_EQ(f.log.count("Rilevato adb di terzi attivo: passo a /opt/vendor/adb.exe (condivide lo stesso server, "
                            "fine del flapping)"),
                1u);
    }
  }
}

TEST_F(Tracker, UnauthorizedPhonesRestartTheServerOncePerNewKeySetUpToThree) {
  keys = {"/keys/adbkey"};
  list({{"OK"}});
  poll();
  record("OK").streaming = true;  // a restart would cut the stream
  list({{"U1", "unauthorized"}, {"U2", "unauthorized"}, {"U3", "unauthorized"}, {"OK"}});
  poll();
  EXPECT_TRUE(adb->matching({"kill-server"}).empty());
  EXPECT_TRUE(log.has_prefix("3 device unauthorized ma ci sono stream attivi"));
  // The poll blocked by the stream has not used up the key set: the first poll of the loop
  // restarts the server with the same single key.
  record("OK").streaming = false;

  std::vector<std::size_t> restarts;
  // An empty string means a poll without a new key. The first poll restarts for the initial set,
  // /keys/b gives the second restart, the unchanged set gives none, /keys/c gives the third, and
  // /keys/d comes after the limit of three.
  for (const auto& added : {"", "/keys/b", "", "/keys/c", "/keys/d"}) {
    if (*added) keys.push_back(added);
    poll();
    restarts.push_back(adb->matching({"start-server"}).size());
  }
  EXPECT_EQ(restarts, (std::vector<std::size_t>{1, 2, 2, 3, 3}));
  EXPECT_EQ(adb->matching({"kill-server"}).size(), 3u);
  EXPECT_EQ(log.count("3 device unauthorized: riavvio il server adb con 1 chiavi (/keys/adbkey)"), 1u);
  EXPECT_EQ(log.count("Server adb riavviato con chiavi vendor (rc=0)"), 3u);
  // Restarts are confined to the server on the default port.
  for (const auto& c : adb->matching({"start-server"})) EXPECT_EQ(c.port(), DEFAULT_ADB_PORT);
}

TEST_F(Tracker, OfflineListedPhoneIsReconnectedAtMostEveryTwentySeconds) {
  list({{"REC", "recovery"}});
  poll();
  // The clock has not moved, so this poll falls within the 20 seconds and sends no second
  // reconnect.
  poll();
  EXPECT_EQ(adb->matching({"reconnect"}).size(), 1u);
  EXPECT_EQ(adb->matching({"reconnect"}).front().timeout, std::chrono::seconds(10));
  // The reconnect gave no output, so the log says so instead of ending in an empty text.
  EXPECT_EQ(log.count("adb reconnect: nessuna risposta", "REC"), 1u);
  // Exactly 20 seconds is already enough for the next attempt.
  clock += 20.0;
  // adb fails here and writes to stderr only. The message is still logged, with the surrounding
  // blanks and the newline removed.
  adb->respond = [](const Call&) { return test::exited(1, "", "  reconnecting REC [offline]\n"); };
  poll();
  EXPECT_EQ(adb->matching({"reconnect"}).size(), 2u);
  EXPECT_EQ(log.count("adb reconnect: reconnecting REC [offline]", "REC"), 1u);
}

TEST_F(Tracker, SummaryCountsSeenPhonesPerStatus) {
  list({{"A"}, {"B"}, {"C", "offline"}, {"D", "unauthorized"}});
  poll();
  // The statuses appear in alphabetical order, and one without phones is left out.
  EXPECT_EQ(log.count("Dispositivi ADB rilevati: 4 (offline: 1, online: 2, unauthorized: 1)"), 1u);
}

TEST_F(Tracker, StartShowsRegistryPhonesAndPollsUntilStopped) {
  fs::create_directories(store(""));
  // The registry also holds a label and tags. OLD has a different label in labels.json, which
  // wins; NEW has none there and keeps "reg" from the registry.
  std::ofstream(store("known.json")) << R"({"OLD": {"model": "Pixel 7", "product": "panther", "transport_id": "2",
      "usb_port": "1-1", "label": "from registry", "tags": ["a"], "last_seen": 5},
      "NEW": {"model": "Moto", "label": "reg", "tags": []}})";
  std::ofstream(store("labels.json")) << R"({"OLD": "Banco 1"})";
  // The order is written as a string here and must still be read as the number 3.
  std::ofstream(store("device_order.json")) << R"({"OLD": "3"})";
  list({{"NEW"}});
  run([&]() -> awaitable<void> {
    co_await manager().start();
    EXPECT_TRUE(manager().running());
    // Registry phones are in the map as soon as start() returns, already marked as not detected.
    EXPECT_EQ(record("OLD").status, DeviceStatus::OFFLINE);
    EXPECT_EQ(record("OLD").error, "non rilevato");
    while (adb->listings() < 6) co_await boost::asio::post(core::use_awaitable);
    // Six listings are two full polls of three, so the loop has gone round at least once before it
    // is stopped.
    co_await manager().stop();
  });
  EXPECT_FALSE(manager().running());
  const DeviceState& old = record("OLD");
  EXPECT_EQ(old.label, "Banco 1");
  EXPECT_EQ(old.order, 3);
  EXPECT_EQ(old.tags, (std::vector<std::string>{"a"}));
  EXPECT_EQ(old.info.model, "Pixel 7");
  EXPECT_EQ(record("NEW").status, DeviceStatus::ONLINE);
  EXPECT_EQ(record("NEW").label, "reg");
  // map order: registry order first
  EXPECT_EQ(manager().devices().begin()->serial(), "OLD");
  EXPECT_EQ(log.count("ADB Manager avviato"), 1u);
  EXPECT_EQ(log.count("ADB Manager fermato"), 1u);
  // NEW came from the registry as offline, so its arrival is logged as a change of status.
  EXPECT_EQ(log.count("Stato cambiato: offline -> online", "NEW"), 1u);
}

TEST_F(Tracker, StartWithoutAdbDoesNothing) {
  adb_found = false;
  fs::create_directories(store(""));
  std::ofstream(store("known.json")) << R"({"OLD": {}})";
  run([&] { return manager().start(); });
  EXPECT_FALSE(manager().running());
  // The registry phones are not loaded either: without adb, start() returns before it fills the
  // map.
  EXPECT_TRUE(manager().devices().empty());
  EXPECT_EQ(log.count("ADB non trovato nel PATH (adb)"), 1u);
  EXPECT_TRUE(adb->calls.empty());
}

TEST_F(Tracker, PollBacksOffWhileTheServerIsDownAndRecovers) {
  adb->farm.erase(DEFAULT_ADB_PORT);
  std::vector<double> pauses;
  run([&]() -> awaitable<void> {
    co_await manager().start();
    // Keeps only pauses of a second or more, which are those between polls; the 0.2 second ones
    // between listings are dropped.
    auto long_pauses = [&] {
      std::vector<double> p;
      for (double s : slept)
        if (s >= 1.0) p.push_back(s);
      return p;
    };
    while (long_pauses().size() < 5) co_await boost::asio::post(core::use_awaitable);
    // An empty list is enough to recover: the server answers again, and phones are not needed.
    list({});
    while (long_pauses().size() < 7) co_await boost::asio::post(core::use_awaitable);
    co_await manager().stop();
    pauses = long_pauses();
  });
  // The pause doubles from 10 to 40 and is then held at 60, where doubling would give 80. After
  // the first answer it drops straight to 5. Only the first seven are compared, since the loop may
  // add more before it stops.
  EXPECT_EQ(std::vector<double>(pauses.begin(), pauses.begin() + 7),
            (std::vector<double>{10, 20, 40, 60, 60, 5, 5}));
  // Logged when the backoff begins, not again for each longer pause.
  EXPECT_EQ(log.count("ADB non risponde: backoff del polling (prossimo tentativo tra 10s)"), 1u);
}

TEST_F(Tracker, ConstructionFailsOnAStoreThatCannotBeParsed) {
  fs::create_directories(store(""));
  std::ofstream(store("tags.json")) << "{not json";
  // The first manager() call constructs it, so the exception comes from here. A broken store stops
  // the start instead of being taken as empty.
  EXPECT_ANY_THROW(manager());
}

TEST_F(Tracker, LabellingUpdatesRecordsAndSavesWholeStores) {
  list({{"A"}});
  poll();
  EXPECT_TRUE(manager().set_label("A", "Caffè"));
  // An empty label is stored as "" under B, while an empty colour and order 0 remove the entry, as
  // the files below show.
  EXPECT_TRUE(manager().set_label("B", ""));  // not seen yet: kept in the store
  EXPECT_TRUE(manager().set_label_color("A", "#ff0000"));
  EXPECT_TRUE(manager().set_order("A", 4));
  EXPECT_TRUE(manager().set_order("B", 2));
  EXPECT_TRUE(manager().set_order("B", 0));
  EXPECT_TRUE(manager().set_tags("A", {"x", "y"}));
  EXPECT_TRUE(manager().set_label_color("A", ""));
  EXPECT_TRUE(manager().set_selected("A", true));
  // Selection is not kept in a store, so it needs a record, and B has none.
  EXPECT_FALSE(manager().set_selected("B", true));
  EXPECT_TRUE(manager().set_tags("C", {"later"}));
  list({{"A"}, {"C"}});
  poll();
  EXPECT_EQ(record("C").tags, (std::vector<std::string>{"later"}));  // labelling made before the phone came

  const DeviceState& a = record("A");
  EXPECT_EQ(a.label, "Caffè");
  EXPECT_EQ(a.label_color, "");
  EXPECT_EQ(a.order, 4);
  EXPECT_EQ(a.tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(a.selected);

  std::ifstream labels(store("labels.json"));
  // The raw text is needed here: parsing would hide both the indentation and whether "è" was
  // escaped.
  const std::string text((std::istreambuf_iterator<char>(labels)), {});
  EXPECT_NE(text.find("\n  \"A\": \"Caffè\""), std::string::npos) << text;  // two-space indent, unescaped
  EXPECT_EQ(nlohmann::json::parse(text), nlohmann::json::parse(R"({"A": "Caffè", "B": ""})"));
  EXPECT_EQ(read_store("device_order.json"), nlohmann::json::parse(R"({"A": 4})"));
  // The only colour was removed again; the file remains and holds an empty object.
  EXPECT_EQ(read_store("label_colors.json"), nlohmann::json::object());
  EXPECT_EQ(read_store("tags.json"), nlohmann::json::parse(R"({"A": ["x", "y"], "C": ["later"]})"));
  EXPECT_EQ(log.count("Etichetta 'Caffè' assegnata a A", "A"), 1u);
  EXPECT_EQ(log.count("Ordine 0 assegnato a B", "B"), 1u);
  EXPECT_EQ(log.count("Tag [x, y] assegnati a A", "A"), 1u);

  // A store that cannot be written is reported to the caller.
  fs::remove_all(store(""));
  std::ofstream(home.path() / ".tessaro") << "a file where the folder should be";
  // The outcome carries both the failure and its text, so the caller can show why the label was
  // not saved.
  const SaveOutcome failed = manager().set_label("A", "again");
  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(failed.error.empty());
}

}  // namespace
}  // namespace tessaro::devices
