// Bulk actions and the auto-clicker through the service and the real adb
// against a simulated farm: ten phones installing under a bound of six (as
// the phones' own install records show), a 300 MiB upload streamed to disk
// with the service's memory flat and no file left behind, a refused remote
// path that writes nothing, a client gone mid-upload, and auto-click presses
// as the phone received them.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <csignal>
#include <fstream>
#include <map>
#include <thread>

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include "farm_service.hpp"
#include "ws_client.hpp"

namespace tessaro::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

// The service process of this farm: the tessaro binary whose HOME is the
// farm's.
int service_pid(const FarmService& farm) {
  const std::string home = "HOME=" + farm.home().string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) != fs::path(tessaro_binary())) continue;
    const std::string environ = read_file(entry.path() / "environ");
    std::size_t at = 0;
    while (at < environ.size()) {
      const std::size_t end = environ.find('\0', at);
      if (environ.substr(at, end - at) == home) return std::stoi(name);
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return -1;
}

// A /proc/<pid>/status field in KiB (VmRSS, VmHWM).
long status_kib(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// The service's temporary files (the raw upload and the part taken out of
// it) still on disk: in its private run folders, the lock aside.
std::vector<std::string> leftovers(int pid) {
  std::vector<std::string> found;
  const std::string run_folder = fmt::format("tessaro-run-{}-", pid);
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(run_folder, 0) != 0) continue;
    for (const auto& file : fs::recursive_directory_iterator(entry.path())) {
      if (file.path().filename() != "run.lock") found.push_back(file.path().string());
    }
  }
  return found;
}

struct Upload {
  int status = 0;
  json body;
  std::string output;
};

// A browser-like multipart upload by curl, reading the file as it sends.
Upload upload(int port, const std::string& route, const fs::path& file, const std::string& filename) {
  const fs::path out = file.string() + ".answer";
  RunResult r = run({"curl", "-sS", "-o", out.string(), "-w", "%{http_code}", "-F",
                     "file=@" + file.string() + ";filename=" + filename,
                     "http://127.0.0.1:" + std::to_string(port) + route},
                    {}, std::chrono::seconds(240));
  Upload u;
  u.output = r.output;
  try {
    u.status = std::stoi(r.output.substr(r.output.size() >= 3 ? r.output.size() - 3 : 0));
  } catch (const std::exception&) {
  }
  u.body = json::parse(read_file(out), nullptr, false);
  return u;
}

void write_file(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 % 253);
  for (std::size_t left = bytes; left > 0;) {
    const std::size_t n = std::min(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// ---------------------------------------------------------------------------

class BulkInstallOnTen : public ::testing::Test {
 protected:
  static constexpr int PHONES = 10;
  static void SetUpTestSuite() {
    farm_ = std::make_unique<FarmService>(PHONES);
    if (!farm_->error().empty()) return;
    if (!farm_->start_service()) return;
    for (int i = 0; i < PHONES; ++i) farm_->wait_for(farm_->serial(i), "online", "");
  }
  static void TearDownTestSuite() { farm_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(farm_->error().empty()) << farm_->error();
    ASSERT_GT(farm_->service_port(), 0) << farm_->diagnostics();
  }
  static std::unique_ptr<FarmService> farm_;
};
std::unique_ptr<FarmService> BulkInstallOnTen::farm_;

TEST_F(BulkInstallOnTen, AtMostSixInstallsAtOnceAndEveryPhoneOk) {
  const fs::path apk = farm_->home() / "game.apk";
  write_file(apk, 2 << 20);
  const Upload answer = upload(farm_->service_port(), "/api/bulk/install-apk", apk, "game.apk");
  ASSERT_EQ(answer.status, 200) << answer.output << farm_->diagnostics();
  EXPECT_EQ(answer.body["total"], PHONES);
  EXPECT_EQ(answer.body["completed"], PHONES);
  EXPECT_EQ(answer.body["progress"], 100.0);
  for (int i = 0; i < PHONES; ++i) EXPECT_EQ(answer.body["results"][farm_->serial(i)], "ok") << answer.body.dump();

  // Each phone's install as it recorded it: +1 at its start, -1 at its end.
  std::vector<std::pair<std::int64_t, int>> edges;
  for (int i = 0; i < PHONES; ++i) {
    const json logs = farm_->sim_get("/api/phones/" + farm_->serial(i) + "/logs");
    ASSERT_EQ(logs["installed_packages"].size(), 1u) << farm_->serial(i);
    const json& install = logs["installed_packages"][0];
    EXPECT_EQ(install["size"], 2 << 20);
    edges.emplace_back(install["started_ms"].get<std::int64_t>(), +1);
    edges.emplace_back(install["time_ms"].get<std::int64_t>(), -1);
  }
  std::sort(edges.begin(), edges.end());  // an end before a start at the same instant
  int running = 0, most = 0;
  for (const auto& [when, step] : edges) most = std::max(most, running += step);
  std::printf("installs in progress at once: at most %d of %d phones\n", most, PHONES);
  EXPECT_LE(most, 6);
  EXPECT_GE(most, 2);  // they do overlap: the bound is what holds them back
  EXPECT_TRUE(leftovers(service_pid(*farm_)).empty());
}

// A script run on one phone through the route, as the dashboard asks it.
json run_script(const FarmService& farm, const std::string& id, const std::string& serial, const json& params) {
  const json body = {{"target", "singolo"}, {"serial", serial}, {"parametri", params}};
  const HttpResult r = http_request("POST", fmt::format("http://127.0.0.1:{}/api/scripts/{}/esegui", farm.service_port(), id),
                                    {"Content-Type: application/json"}, body.dump());
  return json::parse(r.body, nullptr, false);
}

// Four phones stuck in a long command, through the real adb: a key press on
// a fifth phone still answers at once.
TEST_F(BulkInstallOnTen, PhonesStuckInALongCommandHoldUpNoOtherPhone) {
  std::vector<std::thread> stuck;
  std::vector<json> stuck_answers(4);
  for (int i = 0; i < 4; ++i)
    stuck.emplace_back([&, i] {
      stuck_answers[i] = run_script(*farm_, "shell_libera", farm_->serial(i), {{"comando", "sleep 6"}});
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const auto started = std::chrono::steady_clock::now();
  const json home = run_script(*farm_, "vai_home", farm_->serial(4), json::object());
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (auto& t : stuck) t.join();
  ASSERT_TRUE(home.is_object()) << farm_->diagnostics();
  EXPECT_EQ(home["riusciti"], 1) << home.dump();
  // Far below the 6 s the other phones are stuck for (it took 31 s behind
  // one shared lock).
  EXPECT_LT(took, 3.0);
  std::printf("a key press on a fifth phone while four run \"sleep 6\": %.2f s\n", took);
  for (const json& answer : stuck_answers) EXPECT_EQ(answer["riusciti"], 1) << answer.dump();
}

// The farm-wide cap on adb children, set to 4 while the service runs: ten
// phones asked for "sleep 2" at once start it in waves of at most four, as
// the phones' own shell logs show.
TEST_F(BulkInstallOnTen, TheCapOnAdbChildrenHoldsOverTheFarm) {
  const std::string settings = fmt::format("http://127.0.0.1:{}/api/settings", farm_->service_port());
  auto set_cap = [&](int cap) {
    return http_request("POST", settings, {"Content-Type: application/json"},
                        json{{"max_concurrent_adb_commands", cap}}.dump())
        .status;
  };
  ASSERT_EQ(set_cap(4), 200);
  for (int i = 0; i < PHONES; ++i) farm_->sim_post("/api/phones/" + farm_->serial(i) + "/clear_logs");
  const json body = {{"target", "tutti"}, {"parametri", {{"comando", "sleep 2"}}}};
  const HttpResult r = http_request(
      "POST", fmt::format("http://127.0.0.1:{}/api/scripts/shell_libera/esegui", farm_->service_port()),
      {"Content-Type: application/json"}, body.dump());
  EXPECT_EQ(set_cap(16), 200);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["riusciti"], PHONES) << r.body;

  std::vector<std::int64_t> starts;
  for (int i = 0; i < PHONES; ++i) {
    const json logs = farm_->sim_get("/api/phones/" + farm_->serial(i) + "/logs");
    for (const json& entry : logs["shell_log"])
      if (entry["command"] == "sleep 2") starts.push_back(entry["time_ms"].get<std::int64_t>());
  }
  ASSERT_EQ(starts.size(), static_cast<std::size_t>(PHONES));
  std::sort(starts.begin(), starts.end());
  // A child holds its permit for the 2 s of its sleep: no five starts fall
  // within less than that.
  std::size_t most = 0;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    std::size_t within = 0;
    for (std::size_t j = i; j < starts.size() && starts[j] - starts[i] < 1900; ++j) ++within;
    most = std::max(most, within);
  }
  EXPECT_LE(most, 4u);
  EXPECT_GE(starts.back() - starts.front(), 3900);  // three waves at least
  std::printf("ten \"sleep 2\" under a cap of 4: at most %zu started within 1.9 s, first to last start %lld ms\n", most,
              static_cast<long long>(starts.back() - starts.front()));
}

// The phones' real outcomes through the real adb and its shell protocol:
// the exit status, the time limit, a phone that is not there; the live
// table on "/ws" says what the answer says.
TEST_F(BulkInstallOnTen, EachPhoneAnswersItsRealOutcome) {
  const std::string slow = farm_->serial(1), failing = farm_->serial(2);
  const std::string command = "getprop ro.build.version.sdk";
  farm_->sim_post("/api/phones/" + slow + "/hang_command", {{"command", command}});
  farm_->sim_post("/api/phones/" + failing + "/command_error", {{"command", command}, {"message", "Failure [guasto]"}});
  WsClient ws(farm_->service_port(), "/ws");
  ASSERT_TRUE(ws.connected()) << ws.error();
  const HttpResult shell = farm_->post("/api/bulk/shell?command=getprop%20ro.build.version.sdk");
  for (const auto& serial : {slow, failing}) farm_->sim_post("/api/phones/" + serial + "/clear_faults");
  ASSERT_EQ(shell.status, 200) << shell.body;
  const json answer = json::parse(shell.body);
  std::map<std::string, json> pushed;
  while (auto text = ws.receive(std::chrono::milliseconds(500))) {
    const json message = json::parse(*text, nullptr, false);
    if (message.value("type", "") == "bulk_progress" && message["operation"] == "shell")
      pushed[message["serial"]] = message;
  }
  for (int i = 0; i < PHONES; ++i) {
    const std::string serial = farm_->serial(i);
    SCOPED_TRACE(serial);
    const std::string expected = serial == slow      ? "scaduto dopo 8 s"
                                 : serial == failing ? "fallito: stato di uscita 1: Failure [guasto]"
                                                     : "ok";
    EXPECT_EQ(answer["results"][serial], expected) << answer.dump();
    ASSERT_TRUE(pushed.count(serial));
    EXPECT_EQ(pushed[serial]["state"], expected == "ok" ? "ok" : "failed");
    if (expected != "ok") EXPECT_EQ(pushed[serial]["detail"], expected);
  }

  // A command script: "pm uninstall" of a package that is not there exits 1;
  // a phone that does not exist runs nothing.
  const json missing = run_script(*farm_, "disinstalla_app", farm_->serial(0), {{"pacchetto", "com.non.installata"}});
  EXPECT_EQ(missing["riusciti"], 0) << missing.dump();
  EXPECT_EQ(missing["risultati"][0]["messaggio"].get<std::string>().rfind("fallito: stato di uscita 1: Failure", 0), 0u)
      << missing.dump();
  const json nobody = run_script(*farm_, "riavvia", "emulator-9999", json::object());
  EXPECT_EQ(nobody["riusciti"], 0) << nobody.dump();
  EXPECT_EQ(nobody["risultati"][0]["messaggio"], "telefono non trovato") << nobody.dump();
}

// ---------------------------------------------------------------------------

class BulkOnOnePhone : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    farm_ = std::make_unique<FarmService>(1);
    if (!farm_->error().empty()) return;
    if (!farm_->start_service()) return;
    farm_->wait_for(farm_->serial(0), "online", "");
  }
  static void TearDownTestSuite() { farm_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(farm_->error().empty()) << farm_->error();
    ASSERT_GT(farm_->service_port(), 0) << farm_->diagnostics();
    pid_ = service_pid(*farm_);
    ASSERT_GT(pid_, 0);
    serial_ = farm_->serial(0);
    farm_->sim_post("/api/phones/" + serial_ + "/clear_logs");
  }
  json logs() { return farm_->sim_get("/api/phones/" + serial_ + "/logs"); }

  // What the phone received below /sdcard/ (the stream session pushes its
  // server jar elsewhere at about the same time).
  std::vector<std::string> user_pushes() {
    std::vector<std::string> out;
    const json all = logs();
    for (const auto& f : all["pushed_files"]) {
      const std::string path = f["path"];
      if (path.rfind("/sdcard/", 0) == 0) out.push_back(path);
    }
    return out;
  }

  // Presses the phone received ("input swipe x y x y ms"), in order.
  struct Press {
    int x, y, x2, y2, ms;
  };
  std::vector<Press> presses() {
    std::vector<Press> out;
    const json all = logs();  // kept: a range over a temporary's member would dangle
    for (const auto& entry : all["shell_log"]) {
      Press p{};
      const std::string command = entry["command"];
      if (std::sscanf(command.c_str(), "input swipe %d %d %d %d %d", &p.x, &p.y, &p.x2, &p.y2, &p.ms) == 5)
        out.push_back(p);
    }
    return out;
  }

  static std::unique_ptr<FarmService> farm_;
  int pid_ = -1;
  std::string serial_;
};
std::unique_ptr<FarmService> BulkOnOnePhone::farm_;

TEST_F(BulkOnOnePhone, LargePushKeepsMemoryFlatAndLeavesNoFile) {
  const fs::path big = farm_->home() / "video.bin";
  write_file(big, std::size_t{300} << 20);
  const long rss_before = status_kib(pid_, "VmRSS");
  // The high-water mark from here on: the process's peak so far is reset.
  std::ofstream(fmt::format("/proc/{}/clear_refs", pid_)) << "5";
  const Upload answer = upload(farm_->service_port(), "/api/bulk/push-file?remote_path=/sdcard/Movies/", big,
                               "video.bin");
  const long peak = status_kib(pid_, "VmHWM");
  ASSERT_EQ(answer.status, 200) << answer.output;
  EXPECT_EQ(answer.body["total"], 1);
  EXPECT_EQ(answer.body["completed"], 1);
  std::printf("service resident memory: %ld KiB before, peak %ld KiB during a 300 MiB push (+%ld KiB)\n",
              rss_before, peak, peak - rss_before);
  // Held in memory, the upload alone would add 300 MiB.
  EXPECT_LT(peak - rss_before, 16 * 1024);
  EXPECT_TRUE(leftovers(pid_).empty());
  // The phone was offered the file under the upload's own name.
  const std::string log = farm_->log_text();
  EXPECT_NE(log.find("Push file su 1 dispositivi: "), std::string::npos);
  EXPECT_NE(log.find("/video.bin \u2192 /sdcard/Movies/"), std::string::npos);
}

TEST_F(BulkOnOnePhone, PushedFileArrivesAndRefusedPathWritesNothing) {
  const fs::path small = farm_->home() / "notes.txt";
  std::ofstream(small) << "ciao";
  // Links at the names the raw upload once had in the shared temporary
  // folder ("tessaro-upload-{pid}-{n}") lead nowhere now.
  const fs::path victim = farm_->home() / "victim.txt";
  std::ofstream(victim) << "untouched";
  std::vector<fs::path> planted;
  for (int n = 0; n < 64; ++n) {
    planted.push_back(fs::temp_directory_path() / fmt::format("tessaro-upload-{}-{}", pid_, n));
    std::error_code ec;
    fs::create_symlink(victim, planted.back(), ec);
  }
  const Upload pushed = upload(farm_->service_port(), "/api/bulk/push-file?remote_path=/sdcard/Download/", small,
                               "notes.txt");
  ASSERT_EQ(pushed.status, 200) << pushed.output;
  EXPECT_EQ(pushed.body["results"][serial_], "ok");
  ASSERT_EQ(user_pushes().size(), 1u);
  const std::string path = user_pushes()[0];
  EXPECT_EQ(path, "/sdcard/Download/notes.txt");

  farm_->sim_post("/api/phones/" + serial_ + "/clear_logs");
  for (const char* refused : {"/system/", "/sdcard", "/sdcard/../data/"}) {
    const Upload answer = upload(farm_->service_port(), std::string("/api/bulk/push-file?remote_path=") + refused,
                                 small, "notes.txt");
    EXPECT_EQ(answer.status, 400) << refused;
    EXPECT_EQ(answer.body, json({{"error", "percorso remoto non consentito"}})) << refused;
  }
  EXPECT_TRUE(user_pushes().empty());
  EXPECT_TRUE(leftovers(pid_).empty());
  EXPECT_EQ(read_file(victim), "untouched");
  for (const auto& link : planted) fs::remove(link);
}

TEST_F(BulkOnOnePhone, UploadBeyondTheLimitIsRefusedOnItsHeader) {
  // A declared 3 GiB body: refused before a byte of it is read.
  const fs::path answer = farm_->home() / "too-large.json";
  RunResult r = run({"curl", "-sS", "-o", answer.string(), "-w", "%{http_code}", "-H", "Content-Length: 3221225472",
                     "-H", "Content-Type: multipart/form-data; boundary=x", "--data-binary", "--x--",
                     "http://127.0.0.1:" + std::to_string(farm_->service_port()) + "/api/bulk/install-apk"},
                    {}, seconds(30));
  EXPECT_TRUE(r.output.ends_with("413")) << r.output;
  EXPECT_EQ(json::parse(read_file(answer), nullptr, false),
            json({{"error", "file troppo grande: il massimo è 2 GiB"}}));
  EXPECT_TRUE(leftovers(pid_).empty());
}

// A throttled client (200 KB/s) that would have run past the old total
// limit with a large file: only a pause cuts an upload now. CI sends 1 MiB
// (about 5 s); TESSARO_SLOW_UPLOAD_MIB=64 is the full figure (about 5.5 min).
TEST_F(BulkOnOnePhone, ASlowUploadArrivesWhole) {
  const char* mib = std::getenv("TESSARO_SLOW_UPLOAD_MIB");
  const std::size_t size = static_cast<std::size_t>(mib ? std::stoul(mib) : 1) << 20;
  const fs::path file = farm_->home() / "slow-whole.bin";
  write_file(file, size);
  const fs::path out = farm_->home() / "slow-answer.json";
  const auto began = std::chrono::steady_clock::now();
  RunResult r = run({"curl", "-sS", "--limit-rate", "200K", "-o", out.string(), "-w", "%{http_code}", "-F",
                     "file=@" + file.string() + ";filename=slow.bin",
                     "http://127.0.0.1:" + std::to_string(farm_->service_port()) +
                         "/api/bulk/push-file?remote_path=/sdcard/Download/"},
                    {}, std::chrono::minutes(10));
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  ASSERT_TRUE(r.output.ends_with("200")) << r.output << read_file(out);
  EXPECT_EQ(json::parse(read_file(out), nullptr, false)["results"][serial_], "ok");
  std::printf("[ figures  ] %zu MiB at 200 KB/s arrived whole in %lld s\n", size >> 20,
              static_cast<long long>(took.count()));
  bool whole = false;
  const json all = logs();  // kept: a range over a temporary's member would dangle
  for (const auto& f : all["pushed_files"]) {
    if (f["path"].get<std::string>().ends_with("/slow.bin")) whole = f["size"] == size;
  }
  EXPECT_TRUE(whole) << all["pushed_files"].dump();
}

TEST_F(BulkOnOnePhone, ClientGoneMidUploadLeavesNoFile) {
  const fs::path big = farm_->home() / "slow.bin";
  write_file(big, 64 << 20);
  // About 4 MiB/s: the upload is under way when the client is stopped.
  Child client({"curl", "-sS", "--limit-rate", "4M", "-F", "file=@" + big.string(),
                "http://127.0.0.1:" + std::to_string(farm_->service_port()) + "/api/bulk/install-apk"},
               {}, farm_->home() / "slow-client.txt");
  EXPECT_TRUE(wait_until([&] { return !leftovers(pid_).empty(); }, seconds(10)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  client.signal(SIGKILL);
  client.wait(seconds(5));
  EXPECT_TRUE(wait_until([&] { return leftovers(pid_).empty(); }, seconds(10))) << leftovers(pid_).size();
  EXPECT_TRUE(logs()["installed_packages"].empty());
}

TEST_F(BulkOnOnePhone, ServiceStoppedMidPushLeavesNoFile) {
  const fs::path big = farm_->home() / "stop.bin";
  write_file(big, 200 << 20);
  Child client({"curl", "-sS", "-F", "file=@" + big.string(),
                "http://127.0.0.1:" + std::to_string(farm_->service_port()) +
                    "/api/bulk/push-file?remote_path=/sdcard/Download/"},
               {}, farm_->home() / "stop-client.txt");
  // The upload is on disk and the push to the phone under way.
  ASSERT_TRUE(farm_->wait_for_log("/stop.bin \u2192 /sdcard/Download/", seconds(60))) << farm_->log_text();
  const int pid = pid_;
  EXPECT_FALSE(leftovers(pid).empty());
  EXPECT_EQ(farm_->stop_service(), 0);
  client.wait(seconds(10));
  EXPECT_TRUE(leftovers(pid).empty()) << leftovers(pid).front();
  // The next test finds a service again.
  ASSERT_TRUE(farm_->start_service()) << farm_->error();
  farm_->wait_for(serial_, "online", "");
}

TEST_F(BulkOnOnePhone, AutoClickCountThreePressesThreeTimesWithinTheJitter) {
  WsClient ws(farm_->service_port(), "/ws");
  ASSERT_TRUE(ws.connected()) << ws.error();
  ws.send(json({{"action", "autoclick_start"}, {"serial", serial_}, {"x", 400}, {"y", 800}, {"interval_ms", 200},
                {"jitter_px", 6}, {"count", 3}})
              .dump());
  ASSERT_TRUE(wait_until([&] { return presses().size() >= 3 && !farm_->record(serial_)["autoclick"].get<bool>(); },
                         seconds(30)))
      << presses().size() << " presses; record " << farm_->record(serial_).dump() << "\n"
      << farm_->log_text();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // no fourth press comes
  const auto done = presses();
  ASSERT_EQ(done.size(), 3u);
  for (const auto& p : done) {
    EXPECT_EQ(p.x, p.x2);
    EXPECT_EQ(p.y, p.y2);
    EXPECT_LE(std::abs(p.x - 400), 6);
    EXPECT_LE(std::abs(p.y - 800), 6);
    EXPECT_GE(p.ms, 60);
    EXPECT_LE(p.ms, 140);
  }
  EXPECT_TRUE(farm_->wait_for_log("Auto-click avviato (400,800 ogni ~200ms, count=3)", seconds(5)));
}

TEST_F(BulkOnOnePhone, SecondAutoClickReplacesTheFirst) {
  WsClient ws(farm_->service_port(), "/ws");
  ASSERT_TRUE(ws.connected()) << ws.error();
  auto start = [&](int x) {
    ws.send(json({{"action", "autoclick_start"}, {"serial", serial_}, {"x", x}, {"y", x}, {"interval_ms", 150},
                  {"jitter_px", 0}})
                .dump());
  };
  auto at = [&](int x) {
    std::size_t n = 0;
    for (const auto& p : presses()) n += p.x == x;
    return n;
  };
  start(100);
  ASSERT_TRUE(wait_until([&] { return at(100) >= 2; }, seconds(30)));
  EXPECT_TRUE(farm_->record(serial_)["autoclick"].get<bool>());
  start(700);
  ASSERT_TRUE(wait_until([&] { return at(700) >= 3; }, seconds(30)));
  EXPECT_TRUE(farm_->record(serial_)["autoclick"].get<bool>());
  // Once the second loop pressed, the first never pressed again.
  const auto seen = presses();
  const auto first_new = std::find_if(seen.begin(), seen.end(), [](const Press& p) { return p.x == 700; });
  EXPECT_TRUE(std::all_of(first_new, seen.end(), [](const Press& p) { return p.x == 700; }));

  ws.send(json({{"action", "autoclick_stop"}, {"serial", serial_}}).dump());
  ASSERT_TRUE(wait_until([&] { return !farm_->record(serial_)["autoclick"].get<bool>(); }, seconds(10)));
  const std::size_t after_stop = presses().size();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LE(presses().size(), after_stop + 1);  // a press already on its way may land
}

// ---------------------------------------------------------------------------

// The service's temporary folder on a small disk of this test's own (a
// tmpfs in a mount namespace that ends with the test's process), 1.6 times
// the upload: 20 MiB on a 32 MiB disk in CI; TESSARO_DISK_TEST_MIB=1024 is
// the full figure.
class BulkOnASmallDisk : public ::testing::Test {
 protected:
  static std::uint64_t upload_bytes() {
    const char* mib = std::getenv("TESSARO_DISK_TEST_MIB");
    return static_cast<std::uint64_t>(mib ? std::stoul(mib) : 20) << 20;
  }
  static std::uint64_t disk_bytes() { return upload_bytes() / 5 * 8; }
  static void SetUpTestSuite() {
    farm_ = std::make_unique<FarmService>(1);
    if (!farm_->error().empty()) return;
    disk_ = farm_->home() / "small-disk";
    fs::create_directories(disk_);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", disk_.c_str(), "tmpfs", 0,
                fmt::format("size={}k,mode=1777", disk_bytes() >> 10).c_str()) != 0) {
      mount_error_ = std::strerror(errno);
      return;
    }
    ::setenv("TMPDIR", disk_.c_str(), 1);
    if (!farm_->start_service()) return;
    farm_->wait_for(farm_->serial(0), "online", "");
  }
  static void TearDownTestSuite() {
    farm_.reset();
    ::unsetenv("TMPDIR");
    if (mount_error_.empty()) ::umount2(disk_.c_str(), MNT_DETACH);
  }
  void SetUp() override {
    ASSERT_TRUE(farm_->error().empty()) << farm_->error();
    if (!mount_error_.empty()) GTEST_SKIP() << "no tmpfs of our own: " << mount_error_;
    ASSERT_GT(farm_->service_port(), 0) << farm_->diagnostics();
    pid_ = service_pid(*farm_);
  }
  static std::uint64_t used_bytes() {
    struct statvfs st {};
    if (::statvfs(disk_.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
  }
  std::string url(const std::string& route) const {
    return "http://127.0.0.1:" + std::to_string(farm_->service_port()) + route;
  }

  static std::unique_ptr<FarmService> farm_;
  static fs::path disk_;
  static std::string mount_error_;
  int pid_ = -1;
};
std::unique_ptr<FarmService> BulkOnASmallDisk::farm_;
fs::path BulkOnASmallDisk::disk_;
std::string BulkOnASmallDisk::mount_error_;

// Two copies of the upload (the raw body and the file taken out of it)
// would not fit on the disk; one does.
TEST_F(BulkOnASmallDisk, AnUploadCostsOneCopyOfDisk) {
  const std::uint64_t size = upload_bytes();
  const fs::path file = farm_->home() / "twenty.bin";
  write_file(file, size);
  const std::uint64_t before = used_bytes();
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> peak{before};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max<std::uint64_t>(peak, used_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const Upload answer = upload(farm_->service_port(), "/api/bulk/push-file?remote_path=/sdcard/Download/", file,
                               "twenty.bin");
  done = true;
  sampler.join();
  ASSERT_EQ(answer.status, 200) << answer.output << farm_->diagnostics();
  EXPECT_EQ(answer.body["completed"], 1);
  const std::uint64_t extra = peak - before;
  std::printf("[ figures  ] peak disk use for a %llu MiB push: %.1f MiB (%.2f of the file)\n",
              static_cast<unsigned long long>(size >> 20), extra / 1048576.0, static_cast<double>(extra) / size);
  EXPECT_LE(extra, size + (6u << 20)) << "more than one copy on disk";
  EXPECT_TRUE(wait_until([&] { return leftovers(pid_).empty(); }, seconds(5))) << leftovers(pid_).front();
}

// A body that cannot fit gets 507 in Italian: refused on its declared
// length, or cut when a chunked body fills the disk; nothing is left.
TEST_F(BulkOnASmallDisk, AFullDiskGets507AndNothingIsLeftBehind) {
  const fs::path file = farm_->home() / "forty.bin";
  write_file(file, disk_bytes() + (8u << 20));
  const std::uint64_t before = used_bytes();
  const json disk_full = {{"error", "spazio su disco insufficiente per ricevere il file"}};
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    const fs::path out = farm_->home() / "answer.json";
    std::vector<std::string> argv = {"curl", "-sS", "-o", out.string(), "-w", "%{http_code}", "-F",
                                     "file=@" + file.string() + ";filename=forty.bin"};
    if (chunked) argv.insert(argv.end(), {"-H", "Transfer-Encoding: chunked"});
    argv.push_back(url("/api/bulk/push-file?remote_path=/sdcard/Download/"));
    RunResult r = run(argv, {}, seconds(60));
    EXPECT_TRUE(r.output.ends_with("507")) << r.output;
    EXPECT_EQ(json::parse(read_file(out), nullptr, false), disk_full);
    EXPECT_TRUE(wait_until([&] { return leftovers(pid_).empty(); }, seconds(5))) << leftovers(pid_).front();
    EXPECT_LE(used_bytes(), before + (1u << 20));
  }
  EXPECT_EQ(farm_->get("/api/version").status, 200) << "the service goes on";
}

}  // namespace
}  // namespace tessaro::testing
