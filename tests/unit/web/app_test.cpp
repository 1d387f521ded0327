// The assembled application, driven through its router: the page, the
// static files, the version route and the access checks in front of them.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "run_sync.hpp"
#include "web/app.hpp"
#include "web/app_version.hpp"

namespace tessaro::web {
namespace {
namespace fs = std::filesystem;

using testing::body_json;
using testing::make_request;
using testing::run_sync;

// Builds a whole App over a temporary static folder and sends requests straight to its router,
// with no socket. SetUp writes the files first, then creates the app and points it at the folder;
// get() runs one request to its end and returns the response. The tests change the files or the
// settings between requests and expect the next response to follow, except where an access check
// refuses the request first.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("tessaro-app-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_ / "static");
    std::ofstream(dir_ / "static" / "index.html") << "<p>prima</p>";
    std::ofstream(dir_ / "static" / "style.css") << "body{}";
    config::AppSettings settings;
    // A token is set so that the token check is active. Requests left as make_request builds them
    // still pass, and a case has to clear peer_is_loopback to meet the check.
    settings.access_token = "0123456789abcdef0123456789abcdef";
    app_ = create_app(settings);
    ASSERT_TRUE(app_);
    app_->set_static_dir(dir_ / "static");
  }
  void TearDown() override {
    // With an error code remove_all does not throw, so a file that cannot be deleted does not fail
    // the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  HttpResponse get(const std::string& path) {
    auto req = make_request("GET", path);
    return run_sync(app_->router().handle(req));
  }

  fs::path dir_;
  std::shared_ptr<App> app_;
};

TEST_F(AppTest, StartsWithTheSharedRecordsInTheirInitialState) {
  // The dumped text is compared whole, so the order of the keys is fixed along with their values.
  EXPECT_EQ(app_->update_state.to_json().dump(),
            R"({"status":"idle","percent":0,"error":null,"version":null,"download_url":null,"silent_args":[],"installer":null})");
  EXPECT_FALSE(app_->update_offer);
  EXPECT_EQ(app_->_balance_progress.to_json().dump(), R"({"running":false,"done":0,"total":0,"current":""})");
  EXPECT_FALSE(app_->auto_stream_task);
  // Only the token was set, so these origins come from the default host and port.
  EXPECT_EQ(app_->_allowed_origins(), (std::vector<std::string>{"http://127.0.0.1:8470", "http://localhost:8470"}));
}

TEST_F(AppTest, PageIsReadAtEveryRequestAndVersionIsReported) {
  auto first = get("/");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "<p>prima</p>");
  EXPECT_EQ(first.content_type, "text/html; charset=utf-8");
  // The temporary stream truncates the file, and closes it at the end of this statement, so the
  // next request reads the full new text.
  std::ofstream(dir_ / "static" / "index.html") << "<p>dopo</p>";
  EXPECT_EQ(get("/").body, "<p>dopo</p>");

  EXPECT_EQ(get("/static/style.css").body, "body{}");
  EXPECT_EQ(get("/static/../index.html").status, 404);

  auto version = get("/api/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, std::string(R"({"version":")") + APP_VERSION + "\"}");
}

TEST_F(AppTest, MissingStaticFolderMeans500ForThePageAnd404UnderStatic) {
  fs::remove_all(dir_ / "static");
  // The folder is set again after it was removed, so the app must accept a path that does not
  // exist and fail only when a file is asked for.
  app_->set_static_dir(dir_ / "static");
  EXPECT_EQ(get("/").status, 500);
  EXPECT_EQ(get("/static/style.css").status, 404);
  EXPECT_EQ(get("/api/version").status, 200);

  // A folder without the page: the page fails, the service goes on.
  fs::create_directories(dir_ / "static");
  app_->set_static_dir(dir_ / "static");
  EXPECT_EQ(get("/").status, 500);
}

TEST_F(AppTest, AccessChecksGuardEveryPath) {
  struct Case {
    std::string path;
    std::function<void(HttpRequest&)> tweak;
    int status;
  };
  // The checks run before routing: an unknown path with a foreign origin gives 403 and not 404. A
  // local origin passes, a foreign Host gives 403, and a network peer without a token gives 401.
  const std::vector<Case> cases = {
      {"/api/version", [](HttpRequest& r) { r.headers.emplace("Origin", "http://evil.example"); }, 403},
      {"/", [](HttpRequest& r) { r.headers.emplace("Origin", "http://evil.example"); }, 403},
      {"/static/style.css", [](HttpRequest& r) { r.headers.emplace("Origin", "http://evil.example"); }, 403},
      {"/no/such/path", [](HttpRequest& r) { r.headers.emplace("Origin", "http://evil.example"); }, 403},
      {"/api/version", [](HttpRequest& r) { r.headers.emplace("Origin", "http://localhost:8470"); }, 200},
      {"/api/version",
       [](HttpRequest& r) {
         r.headers.erase("Host");
         r.headers.emplace("Host", "attacker.example:8470");
       },
       403},
      {"/api/version",
       [](HttpRequest& r) {
         r.peer_is_loopback = false;
         r.peer_address = "192.168.1.9";
       },
       401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto req = make_request("GET", c.path);
    c.tweak(req);
    EXPECT_EQ(run_sync(app_->router().handle(req)).status, c.status);
  }

  // A changed token applies at the next request.
  app_->settings.access_token.clear();
  // The same kind of request got 401 in the table. With the token now empty the check is off and
  // it gets 200, without a new app or router.
  auto lan = make_request("GET", "/api/version");
  lan.peer_is_loopback = false;
  EXPECT_EQ(run_sync(app_->router().handle(lan)).status, 200);
}

}  // namespace
}  // namespace tessaro::web
