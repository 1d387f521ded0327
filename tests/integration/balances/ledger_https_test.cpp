// The ledger POST against a real HTTPS server: nginx with a certificate from
// a test CA that the client is told to trust receives the balance record,
// its members in order, and the x-api-key header; redirects keep the key on
// the ledger's host; an http:// address elsewhere sends nothing.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "balances/ledger_sync.hpp"
#include "config/settings.hpp"
#include "devices/adb_manager.hpp"
#include "https_fixture.hpp"
#include "logging/log_manager.hpp"

namespace tessaro::testing {
namespace {

const std::string TOKEN = "ledger-key-9f3b";

// nginx reads the POST's body (it proxies to a plain server block of its
// own that answers 200) and logs the key, the type and the body.
HttpsFixtureOptions ledger_server(int plain_port) {
  HttpsFixtureOptions options;
  options.http_config =
      "  log_format ledger escape=json '$request_uri|$http_x_api_key|$content_type|$request_body';\n"
      "  server { listen 127.0.0.1:" + std::to_string(plain_port) + "; location / { return 200 'ok'; } }\n";
  options.server_config =
      "    client_body_buffer_size 64k;\n"
      "    location = /ledger { access_log @DIR@/ledger.log ledger; proxy_pass http://127.0.0.1:" +
      std::to_string(plain_port) + "/; }\n"
      "    location = /moved { return 307 /ledger; }\n"
      "    location = /moved-away { return 307 https://localhost:$server_port/ledger; }\n";
  return options;
}

class LedgerHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    ASSERT_TRUE(server.ok()) << server.error();
    ::setenv("TESSARO_LEDGER_CA_FILE", server.ca_file().c_str(), 1);
    settings.adb_path = "adb";
    settings.ledger_sync_token = TOKEN;
    settings.ledger_user_id = "user-42";
    adb = std::make_unique<devices::AdbManager>(settings);
    reader = std::make_unique<balances::BalanceReader>(*adb);
    ledger = std::make_unique<balances::LedgerSync>(settings, *adb, *reader);  // the platform client
  }
  void TearDown() override { ::unsetenv("TESSARO_LEDGER_CA_FILE"); }

  void sync(const std::string& url, std::optional<std::string> account = {}) {
    settings.ledger_sync_url = url;
    balances::AccountInfo info{"1250.50", "Sisal", "giulia_r"};
    boost::asio::io_context io;
    boost::asio::co_spawn(io, ledger->_sync_balance("emulator-5556", info, account), boost::asio::detached);
    io.run();
  }

  std::vector<std::string> received_now() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(server_dir() / "ledger.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The records nginx logged, once it has logged `expected` of them or after
  // 3 s: nginx writes its access log line after the answer, so a request
  // just answered may not be in it yet on a loaded machine.
  std::vector<std::string> received(std::size_t expected = 1) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    auto lines = received_now();
    while (lines.size() < expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      lines = received_now();
    }
    return lines;
  }
  std::filesystem::path server_dir() const { return server.ca_file().parent_path(); }

  std::string log_after(std::size_t from) const {
    std::string text;
    const auto history = logging::logs().history(0);
    for (std::size_t i = from; i < history.size(); ++i) text += history[i]["message"].get<std::string>() + "\n";
    return text;
  }

  TempDir home;
  int plain_port = free_port();
  HttpsFixture server{ledger_server(plain_port)};
  config::AppSettings settings;
  std::unique_ptr<devices::AdbManager> adb;
  std::unique_ptr<balances::BalanceReader> reader;
  std::unique_ptr<balances::LedgerSync> ledger;
};

TEST_F(LedgerHttps, TheServerGetsTheRecordInOrderWithTheKey) {
  const std::size_t before = logging::logs().history(0).size();
  sync(server.url("/ledger"));
  const auto lines = received();
  ASSERT_EQ(lines.size(), 1u) << read_file(server_dir() / "error.log") << log_after(before);
  std::vector<std::string> fields;
  std::istringstream split(lines[0]);
  for (std::string f; std::getline(split, f, '|');) fields.push_back(f);
  ASSERT_EQ(fields.size(), 4u) << lines[0];
  EXPECT_EQ(fields[1], TOKEN);
  EXPECT_EQ(fields[2], "application/json");
  // escape=json leaves the record's quotes as \" in the log line.
  std::string body = fields[3];
  for (auto at = body.find("\\\""); at != std::string::npos; at = body.find("\\\"", at)) body.replace(at, 2, "\"");
  const auto record = nlohmann::ordered_json::parse(body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"saldo", "bookmaker", "username", "timestamp", "userId", "nome"}));
  EXPECT_DOUBLE_EQ(record["saldo"].get<double>(), 1250.5);
  EXPECT_EQ(record["userId"], "user-42");
  EXPECT_EQ(record["nome"], "emulator-5556");
  EXPECT_NE(log_after(before).find("Saldo sincronizzato con Ledger"), std::string::npos) << log_after(before);
}

TEST_F(LedgerHttps, RedirectsStayOnTheLedgersHost) {
  const std::size_t before = logging::logs().history(0).size();
  sync(server.url("/moved"));  // same host: followed, key and all
  ASSERT_EQ(received().size(), 1u) << log_after(before);
  sync(server.url("/moved-away"));  // localhost is another host name: not followed
  EXPECT_EQ(received(2).size(), 1u) << "a redirect to another host was followed";
  const std::string log = log_after(before);
  EXPECT_NE(log.find("Sincronizzazione Ledger fallita: reindirizzamento verso un altro host (localhost)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(TOKEN), std::string::npos);
}

TEST_F(LedgerHttps, AnUntrustedCertificateOrAPlainRemoteAddressSendNothing) {
  const std::size_t before = logging::logs().history(0).size();
  ::unsetenv("TESSARO_LEDGER_CA_FILE");  // the system store does not know the test CA
  sync(server.url("/ledger"));
  EXPECT_TRUE(received().empty());
  sync("http://ledger.example.test/ledger");
  EXPECT_TRUE(received().empty());
  const std::string log = log_after(before);
  EXPECT_NE(log.find("Sincronizzazione Ledger fallita: "), std::string::npos) << log;
  EXPECT_NE(log.find("Sincronizzazione Ledger rifiutata: indirizzo http:// non locale (ledger.example.test)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(TOKEN), std::string::npos);
}

}  // namespace
}  // namespace tessaro::testing
