// The ledger: the POST's form, when it is sent at all, the safe forms of the
// key (HTTPS or loopback, same-host redirects), and the per-nickname sync.
#include <gtest/gtest.h>

#include <fstream>

#include "balances/ledger_sync.hpp"
#include "devices_test_support.hpp"

namespace tessaro::balances {
namespace {

using devices::test::Call;
using devices::test::exited;

// The setting, the expected header and the search through the log all use this one constant, so
// the check that the key is never logged looks for the very text that was sent.
const std::string TOKEN = "s3cr3t-ledger-key";

class Ledger : public devices::test::ManagerFixture, public ::testing::Test {
 protected:
  // Address and key are set here, but no account or user id: a test that expects a POST has to add
  // one of them. The second phone is offline for the nickname sync.
  Ledger() {
    adb->farm[devices::DEFAULT_ADB_PORT] = {{"emulator-5554", "device"}, {"emulator-5556", "offline"}};
    settings.ledger_sync_url = "https://ledger.example.test/api/saldi";
    settings.ledger_sync_token = TOKEN;
  }

  // Built at the first call with the network replaced at both ends: the hooks play the phone's
  // browser, and the sender records each request and takes its reply from the answers queue.
  LedgerSync& ledger() {
    if (!ledger_) {
      ReaderHooks hooks;
      hooks.draw_port = [] { return 39500; };
      hooks.port_in_use = [](int) -> awaitable<bool> { co_return false; };
      hooks.get_targets = [](int) -> awaitable<std::string> {
        co_return R"([{"type":"page","url":"https://www.snai.test/","webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/page/A"}])";
      };
      // page_value is read at each request rather than copied when the hook is made, so a test can
      // change the page between two syncs.
      hooks.request = [this](int, std::string, std::string, int) -> awaitable<std::optional<nlohmann::json>> {
        co_return nlohmann::json{{"id", 1}, {"result", {{"result", {{"value", page_value}}}}}};
      };
      // The reader has to exist before the ledger, which is handed a reference to it.
      reader_ = std::make_unique<BalanceReader>(manager(), std::move(hooks));
      ledger_ = std::make_unique<LedgerSync>(settings, manager(), *reader_, [this](const platform::HttpsRequest& r) {
        sent.push_back(r);
        platform::HttpsResponse answer;
        // With nothing queued the reply is 200, so only tests about redirects or errors need to
        // fill answers.
        if (answers.empty()) {
          answer.status = 200;
        } else {
          // Each request consumes one reply, so the order in the queue is the order of the hops.
          answer = answers.front();
          answers.erase(answers.begin());
        }
        return answer;
      });
    }
    return *ledger_;
  }

  // Skips the reading of the phone and passes a fixed one, so these tests depend on the sending
  // alone.
  void sync(const std::string& serial, std::optional<std::string> account = {}) {
    AccountInfo info{"1234.50", "William Hill", "mario_88"};
    run([&]() { return ledger()._sync_balance(serial, info, account); });
  }

  static platform::HttpsResponse redirect(int status, std::string location) {
    platform::HttpsResponse r;
    r.status = status;
    r.headers = {{"Location", std::move(location)}};
    return r;
  }

  nlohmann::json page_value = {{"saldo", "€ 20,00"}, {"site", "www.snai.test"}};
  std::vector<platform::HttpsRequest> sent;
  std::vector<platform::HttpsResponse> answers;
  // Declared before ledger_, so it is destroyed after the object that refers to it.
  std::unique_ptr<BalanceReader> reader_;
  std::unique_ptr<LedgerSync> ledger_;
};

TEST_F(Ledger, PostsTheReadingWithItsAccountAsJsonInOrderWithTheKeyHeader) {
  poll();
  // The map leads from the phone's serial to its account.
  settings.ledger_account_map = {{"emulator-5554", "acc-map"}};
  sync("emulator-5554");
  ASSERT_EQ(sent.size(), 1u);
  const auto& r = sent[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://ledger.example.test/api/saldi");
  EXPECT_EQ(platform::find_header(r.headers, "content-type"), "application/json");
  EXPECT_EQ(platform::find_header(r.headers, "x-api-key"), TOKEN);
  EXPECT_EQ(r.timeout, std::chrono::seconds(10));
  // The HTTP client must not follow redirects by itself: it would repeat the key header to the new
  // address before the host could be compared. LedgerSync handles each hop instead.
  EXPECT_FALSE(r.follow_redirects);
  const auto body = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> keys;
  // Parsing into ordered_json keeps the keys as they stand in the body; a plain json object would
  // sort them and hide a changed order.
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"saldo", "bookmaker", "username", "timestamp", "accountId"}));
  // The reading holds the saldo as text, "1234.50", yet the body must carry the number 1234.5,
  // without quotes.
  EXPECT_TRUE(body["saldo"].is_number());
  EXPECT_DOUBLE_EQ(body["saldo"].get<double>(), 1234.5);
  EXPECT_EQ(body["accountId"], "acc-map");
  EXPECT_EQ(body["timestamp"].get<std::string>().size(), 19u);  // 2025-03-01T14:05:09
  EXPECT_EQ(log.count("Saldo sincronizzato con Ledger", "emulator-5554"), 1u);

  // An explicit account wins; without any, the user id and the phone's name.
  sync("emulator-5554", std::string("acc-explicit"));
  // The map still holds acc-map for this phone, so this shows that the argument goes first.
  EXPECT_EQ(nlohmann::ordered_json::parse(sent.back().body)["accountId"], "acc-explicit");
  // With the map empty and no argument the user id takes over, and the body then names the phone
  // in place of an account.
  settings.ledger_account_map.clear();
  settings.ledger_user_id = "user-7";
  manager().set_label("emulator-5554", "Mario");
  sync("emulator-5554");
  const auto by_user = nlohmann::ordered_json::parse(sent.back().body);
  EXPECT_EQ(by_user["userId"], "user-7");
  EXPECT_EQ(by_user["nome"], "Mario");
  EXPECT_FALSE(by_user.contains("accountId"));
  sync("emulator-5999");  // no record: the serial stands for the name
  EXPECT_EQ(nlohmann::ordered_json::parse(sent.back().body)["nome"], "emulator-5999");
}

// Each step puts back what the one before took away, so just one requirement is missing at a time.
// No check stands in between, because a single request from any of the four would make the last
// line fail.
TEST_F(Ledger, NothingIsSentWithoutAddressKeySaldoOrAccount) {
  poll();
  settings.ledger_user_id = "";
  sync("emulator-5554");  // neither account nor user id
  settings.ledger_user_id = "user-7";
  settings.ledger_sync_token = "";
  sync("emulator-5554");
  settings.ledger_sync_token = TOKEN;
  settings.ledger_sync_url = "";
  sync("emulator-5554");
  settings.ledger_sync_url = "https://ledger.example.test/";
  AccountInfo no_saldo{std::nullopt, "SNAI", ""};
  // Called directly, since the sync helper fills in a saldo of its own.
  run([&]() { return ledger()._sync_balance("emulator-5554", no_saldo, std::nullopt); });
  EXPECT_TRUE(sent.empty());
}

TEST_F(Ledger, TheKeyTravelsOnlyOverHttpsOrToThisMachine) {
  poll();
  settings.ledger_user_id = "user-7";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://ledger.example.test/api", false}, {"http://192.168.1.20:8080/api", false},
      {"ftp://ledger.example.test/", false},     {"not a url", false},
      {"https://ledger.example.test/api", true}, {"http://127.0.0.1:9000/api", true},
      {"http://localhost/api", true},            {"http://[::1]:9000/api", true},
  };
  for (const auto& [url, allowed] : cases) {
    // Emptied for each case, so the size afterwards is 0 or 1 for this address alone.
    sent.clear();
    settings.ledger_sync_url = url;
    sync("emulator-5554");
    EXPECT_EQ(sent.size(), allowed ? 1u : 0u) << url;
  }
  // The message gives the host without the path.
  EXPECT_TRUE(log.has_prefix("Sincronizzazione Ledger rifiutata: indirizzo http:// non locale (ledger.example.test)"));
}

TEST_F(Ledger, RedirectsAreFollowedOnlyToTheSameHost) {
  poll();
  settings.ledger_user_id = "user-7";
  // The first reply has a relative location, which is resolved against the address just used and
  // followed; the second leads to another host and ends the chain. That makes two requests, and
  // the third is never sent.
  answers = {redirect(307, "/api/v2/saldi"), redirect(302, "https://elsewhere.test/steal")};
  sync("emulator-5554");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].url, "https://ledger.example.test/api/v2/saldi");
  EXPECT_EQ(platform::find_header(sent[1].headers, "x-api-key"), TOKEN);
  EXPECT_TRUE(log.has_prefix("Sincronizzazione Ledger fallita: reindirizzamento verso un altro host (elsewhere.test)"));

  // Not even to another port of the same name, nor down to http.
  sent.clear();
  answers = {redirect(301, "https://ledger.example.test:8443/")};
  sync("emulator-5554");
  answers = {redirect(301, "http://ledger.example.test/")};
  sync("emulator-5554");
  // Two syncs, one request each: the first POST goes out and its redirect is not followed. A
  // single followed hop would raise the count to three.
  EXPECT_EQ(sent.size(), 2u);

  platform::HttpsResponse refused;
  refused.status = 401;
  answers = {refused};
  sync("emulator-5554");
  EXPECT_TRUE(log.has_prefix("Sincronizzazione Ledger fallita: HTTP 401"));
  // Runs over the whole log of this test, so the refused redirects and the HTTP error are covered
  // together.
  for (const auto& line : log.lines()) EXPECT_EQ(line.message.find(TOKEN), std::string::npos) << line.message;
}

TEST_F(Ledger, SyncOfANicknameReadsThePhoneAndMatchesItsAccount) {
  // The file is complete before ledger() is first used, as the temporary stream closes at the end
  // of the statement that writes it.
  std::filesystem::create_directories(home.path() / ".tessaro");
  std::ofstream(home.path() / ".tessaro" / "ledger_accounts.csv")
      << "nickname,bookmaker,accountId\r\nMario,SNAI,acc-1\r\nLuigi,SNAI,acc-2\r\nAnna,Sisal,acc-3\r\n"
         "Mario,Sisal,acc-4\r\n";
  poll();
  // A nickname finds its phone through the label. Mario's is online, Luigi's is known but offline,
  // and Anna has none, which gives the three outcomes checked below.
  manager().set_label("emulator-5554", "Mario");
  manager().set_label("emulator-5556", "Luigi");
  settings.ledger_sync_token = "";  // no POST, yet the match is reported
  // The names come sorted and without repeats: Mario has two rows, so four accounts give three
  // nicknames.
  EXPECT_EQ(ledger().get_ledger_nicknames(), (std::vector<std::string>{"Anna", "Luigi", "Mario"}));
  EXPECT_EQ(log.count("Caricati 4 conti Ledger da CSV"), 1u);

  auto user = [this](std::string nickname) {
    return run([this, nickname]() { return ledger().sync_ledger_user(nickname); });
  };
  // Matching ignores blanks and case, but the reply repeats the nickname as it was given. The
  // bookmaker appears in the lower-cased form used as the map's key.
  EXPECT_EQ(user(" mario "), (nlohmann::ordered_json{{"ok", true},
                                                      {"nickname", " mario "},
                                                      {"serial", "emulator-5554"},
                                                      {"bookmaker", "snai"},
                                                      {"saldo", "20.00"},
                                                      {"accountId", "acc-1"}}));
  // The phone is known here, so the reply can name its serial; for Anna no phone matches and the
  // error text differs.
  EXPECT_EQ(user("Luigi"), (nlohmann::ordered_json{{"ok", false},
                                                    {"error", "Telefono 'Luigi' non online"},
                                                    {"nickname", "Luigi"},
                                                    {"serial", "emulator-5556"}}));
  EXPECT_EQ(user("Anna")["error"], "Telefono 'Anna' non online o nome non trovato");
  // The phone can still be read, but its page now belongs to a bookmaker for which Mario has no
  // row, so the lookup of the pair fails after the reading.
  page_value = {{"saldo", "€ 20,00"}, {"site", "www.eurobet.test"}};
  EXPECT_EQ(user("Mario"), (nlohmann::ordered_json{{"ok", false},
                                                    {"error", "Nessun conto CSV per Mario + eurobet"},
                                                    {"nickname", "Mario"},
                                                    {"serial", "emulator-5554"},
                                                    {"bookmaker", "eurobet"}}));
  EXPECT_TRUE(sent.empty());

  const auto all = run([this]() { return ledger().sync_ledger_all(); });
  // One result for each nickname in sorted order, not one for each account row. A failure does not
  // stop the rest: Mario is still tried after Anna and Luigi have failed.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (nlohmann::ordered_json{{"ok", false}, {"error", "Telefono non online"}, {"nickname", "Anna"}}));
  EXPECT_EQ(all[1]["error"], "Telefono 'Luigi' non online");
  EXPECT_EQ(all[2]["error"], "Nessun conto CSV per Mario + eurobet");
}

}  // namespace
}  // namespace tessaro::balances
