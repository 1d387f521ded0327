// The /api/bulk routes through the router, with uploads as the server hands
// them over (the raw multipart body in a file): the uploaded part copied to
// a temporary file of the right name, gone after the answer; the refused
// remote path; the streamed copy of a part that crosses read chunks.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "../web/run_sync.hpp"
#include "bulk_fixture.hpp"
#include "platform/file_sync.hpp"
#include "web/app.hpp"
#include "web/multipart_file.hpp"
#include "web/routes_autoclick.hpp"
#include "web/routes.hpp"
#include "web/routes_bulk.hpp"
#include "automation/script_engine.hpp"

namespace tessaro::web {
namespace {

namespace fs = std::filesystem;
using automation::test::Call;
using automation::test::exited;

// The text already starts with four dashes, and a delimiter line puts two more in front. The
// Content-Type header must carry the text without those two.
constexpr const char* BOUNDARY = "----tessaroBoundary7MA4YWxkTrZu0gW";

// Puts a small plain field ahead of the file part, so an extractor has to step over a part nobody
// asked for. Field and filename go in unescaped: a caller whose filename holds backslashes must
// double them itself.
std::string multipart(const std::string& field, const std::string& filename, const std::string& data,
                      const std::string& preamble_field = "note") {
  std::string body = "--" + std::string(BOUNDARY) + "\r\n";
  body += "Content-Disposition: form-data; name=\"" + preamble_field + "\"\r\n\r\nhello\r\n";
  body += "--" + std::string(BOUNDARY) + "\r\n";
  body += "Content-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename + "\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body += data;
  // The line break before the closing delimiter belongs to the delimiter, not to the data, so
  // extracted files must end exactly where `data` ends.
  body += "\r\n--" + std::string(BOUNDARY) + "--\r\n";
  return body;
}

// A file that cannot be opened reads as an empty string, so a missing upload shows up as a failed
// comparison and not as an exception.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The files under `dir`, the private run folder's lock aside.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_directory() && entry.path().filename() != "run.lock") names.push_back(entry.path().string());
  }
  return names;
}

// Routes are driven on the base fixture's loop and adb. The members here are destroyed before the
// base, so the app and the manager it owns go while the loop they used still exists.
class BulkRoutes : public ::testing::Test, public automation::test::BulkFixture {
 protected:
  BulkRoutes() {
    env.set("TMPDIR", tmp.path().string());
    app = std::make_unique<App>(settings);
    // Moving the pointer leaves the manager object where it was, so `records`, and with it
    // add_phone, still works; `manager` itself is null from here on. The runner below must
    // therefore be built from `app->adb`.
    app->adb = std::move(manager);
    app->bulk = std::make_unique<automation::BulkActionRunner>(*app->adb, 6);
    register_bulk_routes(*app);
    // Records what the phone was asked to take, and whether the file was
    // there for it then.
    adb->respond = [this](const Call& call) {
      const auto words = call.command();
      if (!words.empty() && (words[0] == "install" || words[0] == "push")) {
        const std::string local = words[0] == "install" ? words.back() : words[1];
        seen_local = local;
        seen_content = read_all(local);
        // An install counts as "ok" only if its output says Success; exit code 0 alone would turn
        // the output text into the phone's result.
        return exited(0, words[0] == "install" ? "Success\n" : "1 file pushed");
      }
      return exited(0);
    };
  }

  HttpResponse upload(const std::string& target, const std::string& body) {
    // The counter gives each request its own raw file, so a second upload in one test does not
    // overwrite the first.
    const fs::path raw = incoming.path() / ("raw-" + std::to_string(++uploads));
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the request is handled.
    std::ofstream(raw, std::ios::binary) << body;
    HttpRequest req = testing::make_request("POST", target);
    req.headers.emplace("Content-Type", std::string("multipart/form-data; boundary=") + BOUNDARY);
    req.body_file = raw;
    return run(app->router().handle(req));
  }

  test_support::TempDir tmp{"tessaro-bulk-tmp-"};
  // Raw bodies live apart from `tmp`, so whatever files_in finds in `tmp` was put there by the
  // route.
  test_support::TempDir incoming{"tessaro-bulk-raw-"};
  std::unique_ptr<App> app;
  std::string seen_local;
  std::string seen_content;
  int uploads = 0;
};

TEST_F(BulkRoutes, InstallTakesTheUploadedPartAsAnApkAndRemovesIt) {
  add_phone("A", devices::DeviceStatus::ONLINE);
  // Bytes that look like the start of a delimiter must stay in the file.
  const std::string apk = std::string("PK\x03\x04") + "\r\n--" + std::string(BOUNDARY).substr(0, 10) + "tail";
  const HttpResponse res = upload("/api/bulk/install-apk", multipart("file", "Game.apk", apk));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"total":1,"completed":1,"progress":100.0,"results":{"A":"ok"}})");
  EXPECT_EQ(seen_content, apk);
  // In this run's private folder, under a name nobody can guess.
  EXPECT_EQ(fs::path(seen_local).parent_path().parent_path(), tmp.path());
  EXPECT_EQ(fs::path(seen_local).parent_path().filename().string().rfind("tessaro-run-", 0), 0u) << seen_local;
  EXPECT_TRUE(seen_local.ends_with(".apk"));
  EXPECT_TRUE(files_in(tmp.path()).empty());
}

// adb names a file pushed into a folder after the local file: the local
// file is the upload's last component itself, in a folder of its own.
TEST_F(BulkRoutes, PushKeepsTheUploadsLastComponentAsTheFileName) {
  add_phone("A", devices::DeviceStatus::ONLINE);
  struct Case {
    std::string filename;
    std::string name;
  };
  for (const auto& c : std::vector<Case>{{"photo.jpg", "photo.jpg"},
                                         {"C:\\\\Users\\\\ana\\\\doc.pdf", "doc.pdf"},  // quoted: each \\ escaped
                                         {"../../etc/passwd", "passwd"},
                                         {"nota ux.txt", "nota ux.txt"},
                                         {"..", "file"},
                                         {"", "file"}}) {
    const HttpResponse res =
        upload("/api/bulk/push-file?remote_path=%20/sdcard/Download/%20", multipart("file", c.filename, "data"));
    EXPECT_EQ(res.status, 200) << c.filename;
    EXPECT_EQ(fs::path(seen_local).filename().string(), c.name) << seen_local;
    // The name's own folder, in this run's private folder.
    EXPECT_EQ(fs::path(seen_local).parent_path().parent_path().parent_path(), tmp.path()) << seen_local;
    EXPECT_EQ(fs::path(seen_local).parent_path().parent_path().filename().string().rfind("tessaro-run-", 0), 0u)
        << seen_local;
    EXPECT_EQ(seen_content, "data");
    EXPECT_EQ(adb->commands("push").back().command().back(), "/sdcard/Download/");
    EXPECT_TRUE(files_in(tmp.path()).empty()) << c.filename;
  }
}

TEST_F(BulkRoutes, RefusedRemotePathAndMissingFile) {
  add_phone("A", devices::DeviceStatus::ONLINE);
  // Each path breaks a different rule: no slash after the folder name, a folder outside the
  // permitted ones, and a ".." behind a permitted prefix.
  for (const char* path : {"/sdcard", "/system/", "/sdcard/../data/"}) {
    const std::string target = std::string("/api/bulk/push-file?remote_path=") + path;
    const HttpResponse res = upload(target, multipart("file", "a.txt", "x"));
    EXPECT_EQ(res.status, 400) << path;
    EXPECT_EQ(res.body, R"({"error":"percorso remoto non consentito"})");
    // The middleware refuses it on the header alone, before any body.
    HttpRequest head_only = testing::make_request("POST", target);
    // admit gives back an answer when it refuses, so a true value here means refused.
    ASSERT_TRUE(app->router().admit(head_only)) << path;
  }
  EXPECT_TRUE(files_in(tmp.path()).empty());
  EXPECT_TRUE(adb->commands("push").empty());

  // The part must be called "file"; one with another field name is not taken in its place, even
  // though it carries a filename.
  const HttpResponse other_field = upload("/api/bulk/install-apk", multipart("apk", "a.apk", "x"));
  EXPECT_EQ(other_field.status, 422);
  EXPECT_EQ(other_field.body, R"({"error":"parametro mancante: file"})");
  // The opening delimiter is followed by a line that is no header, and the body ends without a
  // closing delimiter.
  const HttpResponse broken = upload("/api/bulk/install-apk", "--" + std::string(BOUNDARY) + "\r\nnot a header");
  EXPECT_EQ(broken.status, 422);
  EXPECT_TRUE(files_in(tmp.path()).empty());
  EXPECT_TRUE(adb->commands("install").empty());
  // The route's own limit and 413 text, far above the usual body limit.
  const BodyPolicy policy = app->router().body_policy("POST", "/api/bulk/push-file");
  EXPECT_TRUE(policy.to_file);
  EXPECT_EQ(policy.max_bytes, UPLOAD_BODY_LIMIT);
  EXPECT_GT(policy.max_bytes, 16 * DEFAULT_BODY_LIMIT);
}

TEST_F(BulkRoutes, ShellAndPlainRoutes) {
  add_phone("A", devices::DeviceStatus::ONLINE);
  adb->respond = [](const Call&) { return exited(0, "uid=2000(shell)\n"); };
  HttpRequest req = testing::make_request("POST", "/api/bulk/shell?command=id");
  const HttpResponse shell = run(app->router().handle(req));
  EXPECT_EQ(shell.body,
            R"j({"total":1,"completed":1,"progress":100.0,"results":{"A":"ok"},"outputs":{"A":"uid=2000(shell)"}})j");
  HttpRequest missing = testing::make_request("POST", "/api/bulk/shell");
  EXPECT_EQ(run(app->router().handle(missing)).status, 422);
  adb->respond = [](const Call& call) {
    // The screen-off check finds the phone asleep.
    return exited(0, call.command().back().starts_with("dumpsys power") ? "mWakefulness=Asleep" : "");
  };
  for (const char* path : {"/api/bulk/reboot-all", "/api/bulk/wake-all", "/api/bulk/sleep-all"}) {
    HttpRequest plain = testing::make_request("POST", path);
    EXPECT_EQ(run(app->router().handle(plain)).body, R"({"total":1,"completed":1,"progress":100.0,"results":{"A":"ok"}})")
        << path;
  }
  EXPECT_EQ(adb->matching({"reboot"}).size(), 1u);
}

// Each phone's real outcome, the same in the live table on "/ws" and in the
// route's answer: {exit 0, exit non-zero, time limit, phone gone} for bulk
// shell, wake, reboot, a command script and a check script.
TEST_F(BulkRoutes, EveryPhoneReportsItsRealOutcomeOnTheWsAndInTheAnswer) {
  app->scripts = std::make_unique<automation::ScriptEngine>(*app->adb);
  register_script_routes(*app);
  const std::vector<std::string> phones = {"ok", "exit", "hang", "gone"};
  adb->respond = [](const Call& call) {
    if (call.serial() == "exit") return exited(3, "Failure [DELETE_FAILED_INTERNAL_ERROR]\n");
    if (call.serial() == "gone") return exited(1, "", "adb: device 'gone' not found\n");
    if (call.serial() == "hang") {
      core::ProcessResult r;
      r.timed_out = true;
      return r;
    }
    return exited(0, "fatto\n");
  };
  struct Case {
    const char* action;
    const char* method;
    const char* path;
    const char* body;
    const char* timed_out;  // the outcome when the time limit passes
  };
  const Case cases[] = {
      {"shell", "POST", "/api/bulk/shell?command=id", "", "scaduto dopo 8 s"},
      {"wake", "POST", "/api/bulk/wake-all", "", "scaduto dopo 30 s"},
      {"reboot", "POST", "/api/bulk/reboot-all", "", "scaduto dopo 30 s"},
      {"command script", "POST", "/api/scripts/disinstalla_app/esegui",
       R"({"target": "tutti", "parametri": {"pacchetto": "com.example"}})", "scaduto dopo 30 s"},
      {"check script", "POST", "/api/scripts/stato_batteria/esegui", R"({"target": "tutti"})", "scaduto dopo 15 s"},
  };
  const std::map<std::string, std::string> failures = {
      {"exit", "fallito: stato di uscita 3: Failure [DELETE_FAILED_INTERNAL_ERROR]"}, {"gone", "telefono non trovato"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    for (const auto& serial : phones) {
      devices::DeviceState& record = add_phone(serial, devices::DeviceStatus::ONLINE);
      record.status = devices::DeviceStatus::ONLINE;  // the last case marked "gone" disconnected
      record.screen_on = false;
    }
    auto queue = app->pushes.subscribe(loop.get_executor());
    HttpRequest req = testing::make_request(c.method, c.path);
    req.body = c.body;
    const HttpResponse res = run(app->router().handle(req));
    ASSERT_EQ(res.status, 200) << res.body;
    const auto answer = nlohmann::json::parse(res.body);

    // serial -> (ok, outcome text) from the answer; the last push per phone.
    std::map<std::string, std::pair<bool, std::string>> answered;
    if (answer.contains("risultati")) {
      for (const auto& r : answer["risultati"]) answered[r["serial"]] = {r["ok"], r["messaggio"]};
      EXPECT_EQ(answer["riusciti"], 1);
    } else {
      for (const auto& [serial, text] : answer["results"].items()) answered[serial] = {text == "ok", text};
    }
    std::map<std::string, nlohmann::json> pushed;
    while (auto text = queue->try_pop()) {
      auto message = nlohmann::json::parse(*text);
      if (message["type"] == "bulk_progress") pushed[message["serial"]] = message;
    }
    const bool live_table = std::string(c.path).starts_with("/api/bulk/");
    for (const auto& serial : phones) {
      SCOPED_TRACE(serial);
      const std::string expected = serial == "ok" ? "ok" : serial == "hang" ? c.timed_out : failures.at(serial);
      ASSERT_TRUE(answered.count(serial));
      EXPECT_EQ(answered[serial].first, serial == "ok");
      if (serial != "ok" || live_table) EXPECT_EQ(answered[serial].second, expected);
      if (!live_table) continue;
      ASSERT_TRUE(pushed.count(serial));
      EXPECT_EQ(pushed[serial]["state"], serial == "ok" ? "ok" : "failed");
      if (serial != "ok") EXPECT_EQ(pushed[serial]["detail"], expected);
    }
    if (std::string(c.action) == "wake")
      for (const auto& serial : phones) EXPECT_EQ(app->adb->device(serial)->screen_on, serial == "ok") << serial;
  }
}

TEST_F(BulkRoutes, ProgressReachesEveryDashboardQueue) {
  add_phone("A", devices::DeviceStatus::ONLINE);
  // Subscribed before the upload, so the queue is already there when the first event goes out.
  auto queue = app->pushes.subscribe(loop.get_executor());
  upload("/api/bulk/install-apk", multipart("file", "x.apk", "PK"));
  std::vector<std::string> states;
  // try_pop does not wait. That is enough because upload() has run the loop dry, so the events are
  // already queued.
  while (auto text = queue->try_pop()) {
    auto message = nlohmann::json::parse(*text);
    EXPECT_EQ(message["type"], "bulk_progress");
    EXPECT_EQ(message["serial"], "A");
    states.push_back(message["state"]);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"queued", "running", "ok"}));
  app->pushes.unsubscribe(queue);
}

// A part several read chunks long whose delimiter-like bytes fall on the
// chunk edges comes out byte for byte.
TEST(MultipartFile, PartAcrossChunksComesOutWhole) {
  test_support::TempDir dir{"tessaro-multipart-"};
  const std::string delimiter = "\r\n--" + std::string(BOUNDARY);
  std::string data;
  // The byte pattern repeats only after 251 values, so shifted or lost stretches do not compare
  // equal.
  for (std::size_t n = 0; data.size() < 3 * MULTIPART_CHUNK_BYTES;) {
    data += static_cast<char>(n++ * 7 % 251);
    // Five bytes short of each multiple of the chunk size, 12 bytes are added: the line break, two
    // dashes and the first 8 characters of the boundary. They reach 7 bytes past that multiple, so
    // `data` ends up 3 chunks plus 7 bytes long.
    if (data.size() % MULTIPART_CHUNK_BYTES == MULTIPART_CHUNK_BYTES - 5) data += delimiter.substr(0, 12);
  }
  const fs::path body = dir.path() / "body";
  // The text before the first delimiter is not part of any field and must be skipped.
  std::ofstream(body, std::ios::binary) << "preamble\r\n" << multipart("file", "big.bin", data);
  const fs::path out = dir.path() / "out";
  UploadExtraction taken = extract_form_file(
      body, std::string("multipart/form-data; boundary=\"") + BOUNDARY + "\"", "file",
      [&](const std::string& filename, std::FILE*& file) -> std::optional<fs::path> {
        // The callback chooses where the part goes: it hands the open file back through the
        // reference and returns its path.
        EXPECT_EQ(filename, "big.bin");
        std::error_code ec;
        file = platform::open_new_file(out, false, ec);
        return out;
      });
  ASSERT_TRUE(taken.upload) << taken.error;
  EXPECT_EQ(taken.upload->size, data.size());
  // Compared inside EXPECT_TRUE so that a failure does not print several chunks of binary data.
  EXPECT_TRUE(read_all(out) == data);

  // Cut short: no delimiter after the part, and nothing left behind.
  std::string whole = multipart("file", "big.bin", data);
  // The closing delimiter takes 42 bytes (4 + 34 + 4), so dropping 60 also removes the last 18
  // bytes of the data.
  std::ofstream(body, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() - 60);
  // Clears the first extraction's result, so the exists check at the end speaks only of the second
  // one.
  fs::remove(out);
  UploadExtraction cut = extract_form_file(
      body, std::string("multipart/form-data; boundary=") + BOUNDARY, "file",
      [&](const std::string&, std::FILE*& file) -> std::optional<fs::path> {
        std::error_code ec;
        file = platform::open_new_file(out, false, ec);
        return out;
      });
  EXPECT_FALSE(cut.upload);
  EXPECT_EQ(cut.status, 422);
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace tessaro::web

namespace tessaro::web {
namespace {

TEST(AutoClickScreenSize, OverrideWinsOverPhysical) {
  struct Case {
    const char* text;
    std::optional<std::pair<int, int>> size;
  };
  // The override stands on the second line and still wins. Text without a size, be it empty or an
  // adb error, gives no value instead of a zero size.
  for (const auto& c : std::vector<Case>{{"Physical size: 1080x2400", std::pair{1080, 2400}},
                                         {"Physical size: 1080x2400\nOverride size: 720x1600", std::pair{720, 1600}},
                                         {"", std::nullopt},
                                         {"error: device offline", std::nullopt}})
    EXPECT_EQ(parse_wm_size(c.text), c.size) << c.text;
}

}  // namespace
}  // namespace tessaro::web
