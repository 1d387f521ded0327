// The five update routes through the router, with the network, the
// download, the hand-over and the exit replaced by recorders.
#include <gtest/gtest.h>

#include "../web/run_sync.hpp"
#include "config/config_dir.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "update/sha256.hpp"
#include "web/app.hpp"
#include "web/app_version.hpp"
#include "web/routes_update.hpp"

namespace tessaro::web {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::body_json;
using testing::make_request;
using testing::run_sync;

// What the recorded download writes, and the manifest's digest of it.
const std::string INSTALLER_TEXT = "#!/bin/bash\n";
std::string digest_of(const std::string& text) {
  update::Sha256 h;
  h.add(text);
  return h.hex_digest();
}
const json MANIFEST = {{"version", "0.1.110"},
                       {"linux",
                        {{"download_url", "https://h/Tessaro/t.sh"},
                         {"silent_args", {"-q"}},
                         {"sha256", digest_of(INSTALLER_TEXT)}}}};

class UpdateRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.set("TMPDIR", tmp_.path().string());
    config::AppSettings settings;
    settings.update_url = "https://h/Tessaro/version.json";
    app_ = std::make_unique<App>(settings);
    UpdateRouteHooks hooks;
    hooks.fetch = [this](std::string url) -> core::awaitable<std::optional<json>> {
      fetched_urls_.push_back(url);
      co_return manifest_;
    };
    hooks.download = [this](std::string url, fs::path dest, update::UpdateState state,
                            update::DownloadOptions options) -> core::awaitable<bool> {
      downloads_.push_back({url, dest, options.sha256});
      if (finish_downloads_) {
        test_support::write_text(dest, INSTALLER_TEXT);
        state.finish(true, std::nullopt);
      } else {
        state.begin_download();
      }
      co_return true;
    };
    hooks.schedule = [this](const fs::path& installer, const std::vector<std::string>& args,
                            const std::optional<fs::path>& restart, std::optional<int> pid, std::string& error) {
      scheduled_.push_back({installer, args, restart, pid});
      if (!schedule_ok_) error = "wscript.exe mancante";
      return schedule_ok_;
    };
    hooks.quit = [this] { ++quits_; };
    hooks.exit_delay = std::chrono::milliseconds(0);
    hooks.windows = false;
    register_update_routes(*app_, hooks);
  }

  HttpResponse call(const std::string& method, const std::string& path, const std::string& body = {}) {
    auto req = make_request(method, path);
    req.body = body;
    return run_sync(app_->router().handle(req));
  }
  // Repeats MANIFEST exactly, which is what start accepts after a check. Tests that expect a
  // refusal change one field of it.
  json start_body() const { return {{"download_url", "https://h/Tessaro/t.sh"}, {"version", "0.1.110"}, {"silent_args", {"-q"}}}; }

  struct Download {
    std::string url;
    fs::path dest;
    std::optional<std::string> sha256;
  };
  struct Scheduled {
    fs::path installer;
    std::vector<std::string> args;
    std::optional<fs::path> restart;
    std::optional<int> pid;
  };

  // Members are destroyed in reverse order, so the App goes before env_ restores the variables,
  // and the two folders are removed last.
  test_support::TempDir home_, tmp_;
  test_support::ScopedEnv env_;
  std::unique_ptr<App> app_;
  std::optional<json> manifest_ = MANIFEST;
  bool finish_downloads_ = true;
  bool schedule_ok_ = true;
  std::vector<std::string> fetched_urls_;
  std::vector<Download> downloads_;
  std::vector<Scheduled> scheduled_;
  int quits_ = 0;
};

TEST_F(UpdateRoutes, CheckStoresTheOfferAndEveryAnswerWithoutUpdateClearsIt) {
  auto offered = call("GET", "/api/check-update");
  EXPECT_EQ(body_json(offered)["available"], true);
  ASSERT_TRUE(app_->update_offer);
  EXPECT_EQ(app_->update_offer->version, "0.1.110");
  EXPECT_EQ(fetched_urls_, std::vector<std::string>{"https://h/Tessaro/version.json"});

  // The offer from the first check is still stored here, so the test shows that an offline answer
  // removes it rather than leaving it usable by start.
  manifest_ = std::nullopt;
  auto offline = call("GET", "/api/check-update");
  EXPECT_EQ(body_json(offline)["message"], "Impossibile contattare il server degli aggiornamenti (offline).");
  EXPECT_FALSE(app_->update_offer);
}

TEST_F(UpdateRoutes, APlainHttpManifestAddressIsRefusedWithoutAFetch) {
  // Makes an offer first, so that the refused check has something to clear. It also accounts for
  // the single fetch counted below.
  call("GET", "/api/check-update");
  // The address is changed on the running App, so the route must read it from the settings at each
  // request.
  app_->settings.update_url = "http://h/Tessaro/version.json";
  auto refused = body_json(call("GET", "/api/check-update"));
  EXPECT_EQ(refused["available"], false);
  EXPECT_EQ(refused["version"], APP_VERSION);
  EXPECT_EQ(fetched_urls_.size(), 1u);
  EXPECT_FALSE(app_->update_offer);
}

TEST_F(UpdateRoutes, StartRefusesWhatTheLastOfferDidNotSay) {
  EXPECT_EQ(call("POST", "/api/update/start", start_body().dump()).status, 400) << "no offer yet";
  call("GET", "/api/check-update");
  // Each body differs from the accepted one in a single field, so a 400 can be traced to that
  // field. The bare array in the loop covers a body that is not an object.
  json wrong_url = start_body(), wrong_version = start_body(), wrong_args = start_body(), no_url = start_body(),
       empty_version = start_body();
  wrong_url["download_url"] = "https://elsewhere/t.sh";
  wrong_version["version"] = "0.1.111";
  wrong_args["silent_args"] = json::array();
  no_url.erase("download_url");
  empty_version["version"] = "";
  for (const json& body : {wrong_url, wrong_version, wrong_args, no_url, empty_version, json::array()}) {
    auto res = call("POST", "/api/update/start", body.dump());
    EXPECT_EQ(res.status, 400) << body.dump();
    EXPECT_EQ(body_json(res)["error"], "dati mancanti");
  }
  EXPECT_TRUE(downloads_.empty());
}

TEST_F(UpdateRoutes, StartDownloadsToTheTemporaryFolderAndRefusesASecondWhileRunning) {
  call("GET", "/api/check-update");
  finish_downloads_ = false;
  auto started = call("POST", "/api/update/start", start_body().dump());
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(body_json(started), (json{{"ok", true}}));
  ASSERT_EQ(downloads_.size(), 1u);
  EXPECT_EQ(downloads_[0].url, "https://h/Tessaro/t.sh");
  // A name nobody can guess, in a private folder of this run.
  const fs::path dest = downloads_[0].dest;
  EXPECT_EQ(dest.parent_path().parent_path(), tmp_.path());
  EXPECT_EQ(dest.parent_path().filename().string().rfind("tessaro-run-", 0), 0u) << dest;
  EXPECT_EQ(dest.filename().string().rfind("Tessaro_0.1.110_setup-", 0), 0u) << dest;
  EXPECT_EQ(dest.extension(), ".sh");
  EXPECT_EQ(fs::status(dest.parent_path()).permissions(), fs::perms::owner_all);
  auto progress = body_json(call("GET", "/api/update/progress"));
  EXPECT_EQ(progress.dump(), json({{"status", "downloading"}, {"percent", 0}, {"error", nullptr},
                                   {"version", "0.1.110"}, {"download_url", "https://h/Tessaro/t.sh"},
                                   {"silent_args", {"-q"}},
                                   {"installer", dest.string()}})
                                 .dump());

  auto again = call("POST", "/api/update/start", start_body().dump());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(body_json(again)["error"], "aggiornamento già in corso");
  EXPECT_EQ(downloads_.size(), 1u);

  // From "error" a new start replaces the whole record.
  app_->update_state.finish(false, "rete giù");
  EXPECT_EQ(call("POST", "/api/update/start", start_body().dump()).status, 200);
  EXPECT_EQ(app_->update_state.snapshot().error, std::nullopt);
}

TEST_F(UpdateRoutes, TheManifestDigestReachesTheDownload) {
  json m = MANIFEST;
  // start_body() carries no digest, so the value can reach the download only through the offer
  // stored by the check. It arrives in lower case: 'B' becomes 'b'.
  m["linux"]["sha256"] = std::string(64, 'B');
  manifest_ = m;
  call("GET", "/api/check-update");
  call("POST", "/api/update/start", start_body().dump());
  ASSERT_EQ(downloads_.size(), 1u);
  EXPECT_EQ(downloads_[0].sha256, std::string(64, 'b'));
}

TEST_F(UpdateRoutes, ApplyNeedsAReadyDownloadThatStillExists) {
  auto early = call("POST", "/api/update/apply");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(body_json(early)["error"], "download non pronto");

  call("GET", "/api/check-update");
  call("POST", "/api/update/start", start_body().dump());
  fs::remove(downloads_.at(0).dest);
  auto gone = call("POST", "/api/update/apply");
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(body_json(gone)["error"], "installer non trovato");
  EXPECT_TRUE(scheduled_.empty());
  EXPECT_EQ(quits_, 0);
}

TEST_F(UpdateRoutes, ApplyWritesTheMarkerHandsOverAndEnds) {
  call("GET", "/api/check-update");
  call("POST", "/api/update/start", start_body().dump());
  auto applied = call("POST", "/api/update/apply");
  EXPECT_EQ(applied.status, 200);
  EXPECT_EQ(body_json(applied), (json{{"closing", true}}));
  ASSERT_EQ(scheduled_.size(), 1u);
  EXPECT_EQ(scheduled_[0].installer, downloads_.at(0).dest);
  EXPECT_EQ(scheduled_[0].args, std::vector<std::string>{"-q"});
  EXPECT_EQ(scheduled_[0].pid, static_cast<int>(getpid()));
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(test_support::read_text(config::config_dir() / "update_pending.json"), R"({"version":"0.1.110"})");
  auto progress = body_json(call("GET", "/api/update/progress"));
  EXPECT_EQ(progress["status"], "installing");
  EXPECT_EQ(progress["percent"], 100);
  EXPECT_EQ(call("POST", "/api/update/start", start_body().dump()).status, 409);
}

TEST_F(UpdateRoutes, AFileChangedAfterItsDownloadIsNotHandedOver) {
  call("GET", "/api/check-update");
  call("POST", "/api/update/start", start_body().dump());
  test_support::write_text(downloads_.at(0).dest, "#!/bin/bash\necho planted\n");
  auto refused = call("POST", "/api/update/apply");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(body_json(refused)["error"], "file scaricato non valido");
  EXPECT_TRUE(scheduled_.empty());
  EXPECT_EQ(quits_, 0);
  EXPECT_FALSE(fs::exists(downloads_.at(0).dest));
  const auto record = app_->update_state.snapshot();
  EXPECT_EQ(record.status, "error");
  EXPECT_NE(record.error.value_or("").find("sha256"), std::string::npos);
  EXPECT_FALSE(fs::exists(config::config_dir() / "update_pending.json"));
}

TEST_F(UpdateRoutes, EveryCheckSaysWhetherUpdatesAreSigned) {
  EXPECT_EQ(body_json(call("GET", "/api/check-update"))["signed_updates"], update::compiled_public_key().has_value());
  manifest_ = std::nullopt;
  EXPECT_TRUE(body_json(call("GET", "/api/check-update")).contains("signed_updates"));
}

TEST_F(UpdateRoutes, AFailedHandOverAnswers500AndTheServiceStays) {
  call("GET", "/api/check-update");
  call("POST", "/api/update/start", start_body().dump());
  schedule_ok_ = false;
  auto failed = call("POST", "/api/update/apply");
  EXPECT_EQ(failed.status, 500);
  // The hook's text is searched for within the message, so the route may put words around it.
  EXPECT_NE(body_json(failed)["error"].get<std::string>().find("wscript.exe mancante"), std::string::npos);
  EXPECT_EQ(quits_, 0);
  // The state does not go back after the failure, although the service keeps running.
  EXPECT_EQ(app_->update_state.status(), "installing");
}

TEST_F(UpdateRoutes, ResultReportsTheMarkerOnce) {
  EXPECT_EQ(body_json(call("GET", "/api/update/result")), (json{{"pending", false}}));
  struct Case {
    std::string marker;
    json answer;
  };
  // Success means that the marker's version equals the running one. A marker that cannot be parsed
  // still counts as pending, with a null expected version. The second case holds only while
  // APP_VERSION is not 0.1.110.
  const Case cases[] = {
      {json{{"version", APP_VERSION}}.dump(),
       {{"pending", true}, {"success", true}, {"expected", APP_VERSION}, {"current", APP_VERSION}}},
      {R"({"version":"0.1.110"})",
       {{"pending", true}, {"success", false}, {"expected", "0.1.110"}, {"current", APP_VERSION}}},
      {"not json", {{"pending", true}, {"success", false}, {"expected", nullptr}, {"current", APP_VERSION}}},
  };
  for (const auto& c : cases) {
    test_support::write_text(config::config_dir() / "update_pending.json", c.marker);
    EXPECT_EQ(body_json(call("GET", "/api/update/result")), c.answer) << c.marker;
    // The first read consumes the marker, so a repeated request finds nothing and the next case
    // starts clean.
    EXPECT_EQ(body_json(call("GET", "/api/update/result")), (json{{"pending", false}})) << c.marker;
  }
}

}  // namespace
}  // namespace tessaro::web
