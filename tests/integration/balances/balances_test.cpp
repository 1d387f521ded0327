// The service reads the simulated farm's phones: pages in a real headless
// Chromium through DevTools over an adb forward, UI dumps over adb shell.
// Phones (sim/fixtures/balances): 1 SNAI page "€ 87,40"; 2 Sisal page
// "€ 1.250" (no decimals) and a Sisal app dump; 3 Eurobet page with a hidden
// "€ 0,00" bonus before "Saldo € 42,15"; 4 Goldbet app dump, DevTools off;
// 5 a screen without amounts, DevTools off.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <random>

#include "balances/account_reader.hpp"
#include "balances/devtools_client.hpp"
#include "config/settings.hpp"
#include "devices/adb_manager.hpp"
#include "farm_service.hpp"

namespace tessaro::testing {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t lines_in(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

class Balances : public ::testing::Test {
 protected:
  void SetUp() override {
    farm = std::make_unique<FarmService>(5, std::vector<std::string>{"--fixtures", BALANCE_FIXTURES});
    ASSERT_EQ(farm->error(), "");
  }

  // Switches the phone's Chrome on and waits until its page is listed with
  // its title (loaded), through a forward of the test's own, removed after.
  void chrome_on(int phone) {
    const std::string serial = farm->serial(phone);
    auto on = farm->sim_post("/api/phones/" + serial + "/devtools", {{"on", true}});
    ASSERT_EQ(on.value("ok", false), true) << on;
    const int port = free_port();
    const std::string local = "tcp:" + std::to_string(port);
    ASSERT_TRUE(wait_until([&] { return farm->adb({"-s", serial, "forward", local, "localabstract:chrome_devtools_remote"}).status == 0; },
                           std::chrono::seconds(60)));
    const bool listed = wait_until(
        [&] {
          auto pages = nlohmann::json::parse(http_get("http://127.0.0.1:" + std::to_string(port) + "/json").body,
                                             nullptr, false);
          if (!pages.is_array()) return false;
          for (const auto& p : pages)
            if (p.value("type", "") == "page" && p.value("url", "").rfind("http://", 0) == 0 &&
                !p.value("title", "").empty() && p.value("title", "") != p.value("url", ""))
              return true;
          return false;
        },
        std::chrono::seconds(60));
    farm->adb({"-s", serial, "forward", "--remove", local});
    ASSERT_TRUE(listed) << "the page of " << serial << " never loaded";
  }

  void all_online() {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(farm->wait_for(farm->serial(i), "online", "")) << farm->diagnostics();
  }

  HttpResult read(const nlohmann::json& serials) {
    return http_request("POST", "http://127.0.0.1:" + std::to_string(farm->service_port()) + "/api/balances/read",
                        {"Content-Type: application/json"}, nlohmann::json{{"serials", serials}}.dump());
  }

  std::string devtools_forwards() {
    std::string found;
    std::istringstream list(farm->adb({"forward", "--list"}).output);
    for (std::string line; std::getline(list, line);)
      if (line.find("chrome_devtools_remote") != std::string::npos) found += line + "\n";
    return found;
  }

  std::unique_ptr<FarmService> farm;
};

TEST_F(Balances, DevToolsPagesAndScreenDumpsGiveEachPhonesBalance) {
  for (int phone : {0, 1, 2}) ASSERT_NO_FATAL_FAILURE(chrome_on(phone));
  ASSERT_TRUE(farm->start_service());
  ASSERT_NO_FATAL_FAILURE(all_online());

  nlohmann::json serials = nlohmann::json::array();
  for (int i = 0; i < 5; ++i) serials.push_back(farm->serial(i));
  const HttpResult answer = read(serials);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = nlohmann::json::parse(answer.body);
  const auto& results = body["results"];
  ASSERT_EQ(results.size(), 5u) << body;
  struct Expected {
    nlohmann::json saldo;
    std::string bookmaker, username, route;
  };
  const std::vector<Expected> expected = {
      {"87.40", "SNAI", "", "via CDP"},
      {"1250.00", "Sisal", "giulia_r", "via uiautomator"},  // "€ 1.250" on the page is no balance
      {"42.15", "Eurobet", "", "via CDP"},                   // never the hidden 0,00
      {"310.75", "Goldbet", "marco.v", "via uiautomator"},   // Chrome not running
      {nullptr, "", "", ""},
  };
  const std::string log = farm->log_text();
  for (int i = 0; i < 5; ++i) {
    const std::string serial = farm->serial(i);
    EXPECT_EQ(results[i]["serial"], serial);
    EXPECT_EQ(results[i]["saldo"], expected[i].saldo) << serial << " " << results[i];
    EXPECT_EQ(results[i]["bookmaker"], expected[i].bookmaker) << serial;
    EXPECT_EQ(results[i]["username"], expected[i].username) << serial;
    if (!expected[i].route.empty()) {
      EXPECT_TRUE(FarmService::has_line_for(log, serial, "Saldo " + expected[i].saldo.get<std::string>() + " " +
                                                             expected[i].route))
          << serial << "\n" << log;
    }
  }
  EXPECT_TRUE(FarmService::has_line_for(log, farm->serial(4), "Saldo non trovato dopo"));
  EXPECT_EQ(body["saved"], 4);
  // Every forward of the reads is gone again.
  EXPECT_EQ(devtools_forwards(), "");
}

// Three phones read at once through the real adb, their forwards drawn from
// three ports without the is-it-free check: the reads keep colliding on a
// port, and adb's refusal to move another phone's forward sends each to
// another draw. Every phone gets its own page, round after round.
TEST_F(Balances, ConcurrentDevToolsReadsOnANarrowPortRangeEachGetTheirOwnPage) {
  for (int phone : {0, 1, 2}) ASSERT_NO_FATAL_FAILURE(chrome_on(phone));
  config::AppSettings settings;
  settings.adb_path = "adb";
  devices::AdbManager adb(settings);
  const int first = free_port(3);
  std::mt19937 random{std::random_device{}()};
  balances::ReaderHooks hooks;
  hooks.draw_port = [&] { return std::uniform_int_distribution<int>(first, first + 2)(random); };
  hooks.port_in_use = [](int) -> boost::asio::awaitable<bool> { co_return false; };
  // A phone's DevTools over USB answers slower than the simulated one: the
  // forwards of the three reads overlap as they do on a real farm.
  hooks.get_targets = [](int port) -> boost::asio::awaitable<std::string> {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await pause.async_wait(boost::asio::use_awaitable);
    co_return co_await balances::devtools_get_targets(port);
  };
  balances::BalanceReader reader(adb, hooks);

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"87.40", "SNAI"}, {"", "Sisal"}, {"42.15", "Eurobet"}};  // Sisal's "€ 1.250" is no balance
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<balances::AccountInfo> got(3);
    boost::asio::io_context io;
    for (int phone = 0; phone < 3; ++phone) {
      boost::asio::co_spawn(
          io,
          [&, phone]() -> boost::asio::awaitable<void> {
            got[phone] = co_await reader._saldo_via_cdp(farm->serial(phone));
          },
          boost::asio::detached);
    }
    io.run();
    for (int phone = 0; phone < 3; ++phone) {
      EXPECT_EQ(got[phone].saldo.value_or(""), expected[phone].first) << farm->serial(phone);
      EXPECT_EQ(got[phone].bookmaker, expected[phone].second) << farm->serial(phone);
    }
  }
  EXPECT_EQ(devtools_forwards(), "");
}

TEST_F(Balances, ThreePhonesOneWithoutBalanceWriteTwoRowsAndTheSnapshotDownload) {
  ASSERT_NO_FATAL_FAILURE(chrome_on(0));
  ASSERT_TRUE(farm->start_service());
  ASSERT_NO_FATAL_FAILURE(all_online());
  // An automatic read followed the phone coming online, with Chrome on.
  ASSERT_TRUE(farm->wait_for_log("Saldo auto: 87.40 (SNAI)")) << farm->log_text();
  auto state = nlohmann::json::parse(farm->get("/api/balances").body);
  EXPECT_EQ(state["balances"][farm->serial(0)]["saldo"], "87.40") << state;
  EXPECT_EQ(state["balances"][farm->serial(0)]["timestamp"].get<std::string>()[10], ' ');
  EXPECT_FALSE(std::filesystem::exists(farm->config_dir() / "balances.csv"));  // automatic reads write no CSV
  EXPECT_EQ(farm->get("/api/balances/csv").status, 404);
  // Back online within the minute: no second automatic read (it would
  // restamp the phone's entry; its log line alone is throttled anyway).
  const std::string first_stamp = state["balances"][farm->serial(0)]["timestamp"];
  auto status_is = [&](const char* status) {
    return wait_until([&] { return farm->record(farm->serial(0)).value("status", "") == status; },
                      std::chrono::seconds(60));
  };
  std::this_thread::sleep_for(std::chrono::seconds(1));  // a later read gets another stamp
  farm->sim_post("/api/phones/" + farm->serial(0) + "/offline");
  ASSERT_TRUE(status_is("offline")) << farm->record(farm->serial(0)).dump() << farm->diagnostics();
  farm->sim_post("/api/phones/" + farm->serial(0) + "/online");
  ASSERT_TRUE(status_is("online")) << farm->record(farm->serial(0)).dump() << farm->diagnostics();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  state = nlohmann::json::parse(farm->get("/api/balances").body);
  EXPECT_EQ(state["balances"][farm->serial(0)]["timestamp"], first_stamp) << farm->log_text();

  const HttpResult answer = read({farm->serial(0), farm->serial(1), farm->serial(4)});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = nlohmann::json::parse(answer.body);
  EXPECT_EQ(body["saved"], 2) << body;
  EXPECT_EQ(body["save_error"], "");
  EXPECT_EQ(body["file"], (farm->config_dir() / "balances.csv").string());
  EXPECT_EQ(body["results"].size(), 3u);

  const std::string history = slurp(farm->config_dir() / "balances.csv");
  EXPECT_EQ(lines_in(history), 3u) << history;
  EXPECT_EQ(history.rfind("timestamp,serial,nome,bookmaker,username,saldo\r\n", 0), 0u);
  const std::string snapshot = slurp(farm->config_dir() / "saldi_ledger.csv");
  EXPECT_EQ(lines_in(snapshot), 3u) << snapshot;
  // The service's log says which way each phone was read.
  EXPECT_NE(snapshot.find(",SNAI,87.40\r\n"), std::string::npos) << snapshot << farm->log_text();
  EXPECT_NE(snapshot.find(",SISAL,1250\r\n"), std::string::npos) << snapshot;

  const auto progress = nlohmann::json::parse(farm->get("/api/balances/progress").body);
  EXPECT_EQ(progress, (nlohmann::json{{"running", false}, {"done", 3}, {"total", 3}, {"current", progress["current"]}}));

  HttpResult csv = farm->get("/api/balances/csv");
  ASSERT_EQ(csv.status, 200);
  char today[16];
  const std::time_t now = std::time(nullptr);
  std::strftime(today, sizeof today, "%Y-%m-%d", std::localtime(&now));
  EXPECT_EQ(csv.headers["content-disposition"],
            std::string("attachment; filename=\"saldi_ledger_SISAL-SNAI_") + today + ".csv\"");
  EXPECT_EQ(csv.headers["content-type"], "text/csv; charset=utf-8");
  EXPECT_EQ(csv.body, "\xEF\xBB\xBF" + snapshot);
  EXPECT_EQ(devtools_forwards(), "");
}

TEST_F(Balances, LedgerSyncRouteTakesOnlyTheJsonTrueAsAll) {
  ASSERT_TRUE(farm->start_service());
  auto sync = [&](const std::string& body) {
    return http_request("POST", "http://127.0.0.1:" + std::to_string(farm->service_port()) + "/api/ledger/sync",
                        {"Content-Type: application/json"}, body);
  };
  // No ledger accounts file: nothing to sync, which counts as all synced.
  const HttpResult all = sync(R"({"all": true})");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(nlohmann::json::parse(all.body),
            (nlohmann::json{{"ok", true}, {"results", nlohmann::json::array()}, {"message", "Sincronizzati 0/0"}}));
  // The text "true" is no JSON true: a per-nickname request without one.
  const HttpResult text_true = sync(R"({"all": "true"})");
  EXPECT_EQ(text_true.status, 400);
  EXPECT_EQ(nlohmann::json::parse(text_true.body)["error"], "nickname mancante");
  const HttpResult unknown = sync(R"({"nickname": " Mario "})");
  ASSERT_EQ(unknown.status, 200);
  EXPECT_EQ(nlohmann::json::parse(unknown.body),
            (nlohmann::json{{"ok", false}, {"error", "Telefono 'Mario' non online o nome non trovato"}, {"nickname", "Mario"}}));
  EXPECT_EQ(nlohmann::json::parse(farm->get("/api/ledger/nicknames").body), (nlohmann::json{{"nicknames", nlohmann::json::array()}}));
}

}  // namespace
}  // namespace tessaro::testing
