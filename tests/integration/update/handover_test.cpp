// The Linux hand-over for real: a packaged copy of the service finds an
// update on nginx (over TLS with the test CA), downloads a stand-in
// installer, applies it and ends; the detached script runs the installer,
// starts the program again from its own path, and once that program ends
// deletes the download and itself. The restarted service reports the
// outcome from the pending marker.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "https_fixture.hpp"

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

std::vector<int> children_of(int pid) {
  std::vector<int> out;
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  for (int child; in >> child;) out.push_back(child);
  return out;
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
    for (const char* tool : {"bash", "nohup", "chmod", "rm", "sleep"}) {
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

TEST(UpdateHandOver, AppliesRestartsAndReportsTheOutcome) {
  HttpsFixture server;
  ASSERT_TRUE(server.ok()) << server.error();
  PackagedService s;
  const fs::path installer_ran = s.root.path() / "installer_ran";
  server.put_file("Tessaro/version.json",
                  json({{"version", "0.1.110"},
                        {"linux", {{"download_url", server.url("/Tessaro/Tessaro_0.1.110_setup.sh")}}}})
                      .dump());

  Child old_service({(s.app / "tessaro").string(), "--browser"}, s.env(server), s.root.path() / "old.out");
  ASSERT_TRUE(wait_until([&] { return s.port() && http_get(s.url("/api/version")).status == 200; }, 30s))
      << s.startup_log() << old_service.output();
  // The stand-in installer notes who ran it (the hand-over script) and, as
  // an installer replacing files would, waits for the old program to end.
  server.put_file("Tessaro/Tessaro_0.1.110_setup.sh",
                  "#!/bin/bash\n"
                  "echo \"$PPID\" > \"" + installer_ran.string() + "\"\n"
                  "while kill -0 " + std::to_string(old_service.pid()) + " 2>/dev/null; do sleep 0.1; done\n");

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
  const fs::path download = s.tmp / "Tessaro_0.1.110_setup.sh";
  EXPECT_EQ(progress["installer"], download.string());

  const auto applied_at = std::chrono::steady_clock::now();
  auto apply = http_request("POST", s.url("/api/update/apply"));
  ASSERT_EQ(apply.status, 200) << apply.body;
  EXPECT_EQ(json::parse(apply.body), (json{{"closing", true}}));

  // The old service ends by itself, in order: status 0 and its log saved.
  const auto status = old_service.wait(15s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - applied_at);
  ASSERT_EQ(status, 0) << old_service.output();
  std::cout << "[ figures  ] apply to exit: " << took.count() << " ms\n";
  EXPECT_NE(s.startup_log().find("Log salvato"), std::string::npos) << s.startup_log();

  // The installer ran from the detached script, which is no child of the
  // service (it outlived it) and now runs the restarted program.
  ASSERT_TRUE(wait_until([&] { return !read_file(installer_ran).empty(); }, 15s));
  const int script_pid = std::stoi(read_file(installer_ran));
  KillOnExit leftovers{{script_pid}};
  EXPECT_TRUE(fs::exists(s.tmp / "tessaro_update.sh"));
  int new_pid = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        auto kids = children_of(script_pid);
        if (!kids.empty()) new_pid = kids.front();
        return new_pid != 0 && read_file("/proc/" + std::to_string(new_pid) + "/cmdline").find((s.app / "tessaro").string()) == 0;
      },
      15s))
      << "the script did not start the program again";
  leftovers.pids.push_back(new_pid);
  ASSERT_NE(new_pid, old_service.pid());
  ASSERT_TRUE(wait_until([&] { return http_get(s.url("/api/version")).status == 200; }, 30s)) << s.startup_log();

  // The same build came back: the update did not take, and says so once.
  EXPECT_EQ(json::parse(http_get(s.url("/api/update/result")).body),
            (json{{"pending", true}, {"success", false}, {"expected", "0.1.110"}, {"current", "0.1.109"}}));
  EXPECT_EQ(json::parse(http_get(s.url("/api/update/result")).body), (json{{"pending", false}}));

  // Once the program ends, the script deletes the download and itself.
  EXPECT_TRUE(fs::exists(download));
  ::kill(new_pid, SIGTERM);
  ASSERT_TRUE(wait_until([&] { return process_ended(new_pid); }, 20s));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(download) && !fs::exists(s.tmp / "tessaro_update.sh"); }, 10s));
  EXPECT_TRUE(wait_until([&] { return process_ended(script_pid); }, 10s));
}

}  // namespace
}  // namespace tessaro::testing
