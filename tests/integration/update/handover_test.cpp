// The Linux hand-over for real: a packaged copy of the service finds an
// update on nginx (over TLS with the test CA), downloads an installer that
// copies a new build (the same program reporting version 0.1.110) over the
// running one, applies it and ends; the detached script waits for the old
// process, runs the installer, deletes the download and itself and becomes
// the new program, which reports the outcome from the pending marker.
// Also with the temporary folder on a noexec mount, and with links planted
// at the names the hand-over once used in the shared temporary folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>
#include <regex>

#include "https_fixture.hpp"
#include "update/sha256.hpp"

namespace tessaro::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A process that is not our child: ended once it is gone or a zombie
// (a container's init may never reap it).
bool process_ended(int pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const size_t close_paren = stat.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] == 'Z';
}

// Ends a leftover process of this test by its id.
struct KillOnExit {
  std::vector<int> pids;
  ~KillOnExit() {
    for (int pid : pids) {
      if (pid > 0 && !process_ended(pid)) ::kill(pid, SIGKILL);
    }
  }
};

struct PackagedService {
  TempDir root;
  fs::path app = root.path() / "app";
  fs::path home = root.path() / "home";
  fs::path tmp = root.path() / "tmp";
  fs::path bin = root.path() / "bin";
  int base_port = free_port(3);

  PackagedService() {
    fs::create_directories(app);
    fs::create_directories(home);
    fs::create_directories(tmp);
    fs::create_directories(bin);
    // A packaged copy: the executable with the dashboard beside it.
    fs::copy_file(tessaro_binary(), app / "tessaro");
    fs::create_directory_symlink(fs::path(TESSARO_SOURCE_DIR) / "static", app / "static");
    // Only what the hand-over needs is on the search path (no adb: the
    // service starts without phones and leaves adb servers alone).
    for (const char* tool : {"bash", "chmod", "rm", "sleep", "cp"}) {
      fs::create_symlink(fs::path("/usr/bin") / tool, bin / tool);
    }
  }

  std::map<std::string, std::string> env(const HttpsFixture& server) const {
    return {{"HOME", home.string()},
            {"TMPDIR", tmp.string()},
            {"PATH", bin.string()},
            {"TESSARO_PORT", std::to_string(base_port)},
            {"TESSARO_BROWSER", "none"},
            {"TESSARO_UPDATE_URL", server.url("/Tessaro/version.json")},
            {"TESSARO_UPDATE_CA_FILE", server.ca_file().string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
  }

  std::string startup_log() const { return read_file(home / ".tessaro" / "tessaro.log"); }

  // The port of the latest "URL finale" line of the start-up log.
  std::optional<int> port() const {
    static const std::regex url_line("URL finale: http://127\\.0\\.0\\.1:(\\d+)");
    const std::string log = startup_log();
    std::optional<int> last;
    for (std::sregex_iterator it(log.begin(), log.end(), url_line), end; it != end; ++it) last = std::stoi((*it)[1]);
    return last;
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port().value_or(0)) + path;
  }
};

// The same program, reporting `version` (as long as "0.1.109") instead.
std::string build_reporting(const std::string& version) {
  std::string bytes = read_file(tessaro_binary());
  const std::string old_text = std::string("0.1.109") + '\0', new_text = version + '\0';
  size_t replaced = 0;
  for (size_t at = bytes.find(old_text); at != std::string::npos; at = bytes.find(old_text, at + 1)) {
    bytes.replace(at, old_text.size(), new_text);
    ++replaced;
  }
  return replaced > 0 ? bytes : std::string();
}

// Processes running `exe`, by their /proc entries.
std::vector<int> processes_running(const fs::path& exe) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && target == exe && !process_ended(std::stoi(name))) out.push_back(std::stoi(name));
  }
  return out;
}

struct HandOverRun {
  bool hold = true;      // check that the new program is still up 10 s later
  bool noexec = false;   // the temporary folder on a noexec mount
};

void hand_over(const HandOverRun& run) {
  HttpsFixture server;
  ASSERT_TRUE(server.ok()) << server.error();
  PackagedService s;
  // Unmounted before the folders go, so that they can go.
  struct Unmount {
    fs::path path;
    ~Unmount() {
      if (!path.empty()) ::umount2(path.c_str(), MNT_DETACH);
    }
  } unmount;
  if (run.noexec) {
    // A mount of this test's own: a namespace that ends with the process.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    }
    ASSERT_EQ(::mount("tmpfs", s.tmp.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "size=64m,mode=1777"), 0)
        << std::strerror(errno);
    unmount.path = s.tmp;
  }
  // Links at every name the hand-over once wrote in the shared folder.
  const fs::path victim = s.root.path() / "victim";
  { std::ofstream(victim) << "untouched"; }
  for (const char* name : {"Tessaro_0.1.110_setup.sh", "tessaro_update.sh"}) fs::create_symlink(victim, s.tmp / name);

  const fs::path new_build = s.root.path() / "new_build";
  {
    const std::string bytes = build_reporting("0.1.110");
    ASSERT_FALSE(bytes.empty()) << "no version text in the program";
    std::ofstream(new_build, std::ios::binary) << bytes;
  }
  // The installer replaces the program's file, as a real one does: while
  // the old process still ran, cp would fail ("Text file busy").
  const std::string installer = "#!/bin/bash\ncp -f \"" + new_build.string() + "\" \"" + (s.app / "tessaro").string() +
                                "\"\nchmod 0755 \"" + (s.app / "tessaro").string() + "\"\n";
  update::Sha256 digest;
  digest.add(installer);
  server.put_file("Tessaro/Tessaro_0.1.110_setup.sh", installer);
  server.put_file("Tessaro/version.json",
                  json({{"version", "0.1.110"},
                        {"linux",
                         {{"download_url", server.url("/Tessaro/Tessaro_0.1.110_setup.sh")},
                          {"sha256", digest.hex_digest()}}}})
                      .dump());

  Child old_service({(s.app / "tessaro").string(), "--browser"}, s.env(server), s.root.path() / "old.out");
  ASSERT_TRUE(wait_until([&] { return s.port() && http_get(s.url("/api/version")).status == 200; }, 30s))
      << s.startup_log() << old_service.output();

  auto check = http_get(s.url("/api/check-update"));
  ASSERT_EQ(check.status, 200) << check.error << s.startup_log() << old_service.output();
  const json offer = json::parse(check.body);
  ASSERT_EQ(offer["available"], true) << check.body << s.startup_log();
  const json start = {{"download_url", offer["download_url"]}, {"version", offer["new_version"]},
                      {"silent_args", offer["silent_args"]}};
  ASSERT_EQ(http_request("POST", s.url("/api/update/start"), {"Content-Type: application/json"}, start.dump()).status,
            200);
  json progress;
  ASSERT_TRUE(wait_until(
      [&] {
        progress = json::parse(http_get(s.url("/api/update/progress")).body);
        return progress["status"] == "ready" || progress["status"] == "error";
      },
      30s));
  ASSERT_EQ(progress["status"], "ready") << progress.dump();
  const fs::path download = progress["installer"].get<std::string>();
  EXPECT_EQ(download.parent_path().parent_path(), s.tmp) << "in a private folder of the run";

  const auto applied_at = std::chrono::steady_clock::now();
  auto apply = http_request("POST", s.url("/api/update/apply"));
  ASSERT_EQ(apply.status, 200) << apply.body;
  EXPECT_EQ(json::parse(apply.body), (json{{"closing", true}}));
  ASSERT_EQ(old_service.wait(15s), 0) << old_service.output();

  // The new build answers within 5 s of the apply, with its own version.
  json version;
  const bool answered = wait_until(
      [&] {
        auto got = http_get(s.url("/api/version"));
        if (got.status != 200) return false;
        version = json::parse(got.body);
        return version.value("version", "") == "0.1.110";
      },
      5s);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - applied_at);
  std::vector<int> running = processes_running(s.app / "tessaro");
  KillOnExit leftovers{running};
  ASSERT_TRUE(answered) << version.dump() << s.startup_log();
  std::cout << "[ figures  ] apply to the new version answering: " << took.count() << " ms\n";
  ASSERT_EQ(running.size(), 1u) << "only the new program runs";
  const int new_pid = running.front();
  EXPECT_NE(new_pid, old_service.pid());

  // The dashboard's one question after the restart: the update took.
  EXPECT_EQ(json::parse(http_get(s.url("/api/update/result")).body),
            (json{{"pending", true}, {"success", true}, {"expected", "0.1.110"}, {"current", "0.1.110"}}));

  if (run.hold) {
    std::this_thread::sleep_for(10s);
    EXPECT_FALSE(process_ended(new_pid));
    EXPECT_EQ(http_get(s.url("/api/version")).status, 200);
    EXPECT_EQ(processes_running(s.app / "tessaro"), std::vector<int>{new_pid});
  }
  // The download, its record and the script are gone with the old run's
  // folder; the links planted at the old names led nowhere.
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_TRUE(wait_until([&] { return !fs::exists(download.parent_path()); }, 5s)) << download;
  int run_folders = 0;
  for (const auto& entry : fs::directory_iterator(s.tmp)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("tessaro-run-", 0) == 0) ++run_folders;
  }
  EXPECT_LE(run_folders, 1) << "the new run's folder at most (made when first needed)";

  ::kill(new_pid, SIGTERM);
  EXPECT_TRUE(wait_until([&] { return process_ended(new_pid); }, 20s));
}

TEST(UpdateHandOver, TheNewVersionAnswersAndStaysUpWithNoOldProcessLeft) { hand_over({.hold = true, .noexec = false}); }

TEST(UpdateHandOver, WorksWithTheTemporaryFolderMountedNoexec) { hand_over({.hold = false, .noexec = true}); }

}  // namespace
}  // namespace tessaro::testing
