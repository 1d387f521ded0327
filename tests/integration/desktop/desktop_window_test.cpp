// The window front end in a private X session: `tessaro` with no option
// opens its window on the dashboard with the farm's live tiles; closing it
// without a tray quits in order; the start-up display; the tray's hidden
// start, "Mostra" and "Esci" through a stand-in StatusNotifier panel.
#include "desktop_session.hpp"
#include "farm_service.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <regex>

namespace fs = std::filesystem;
using namespace tessaro::testing;
using namespace std::chrono_literals;

namespace {

// One run of the service with the window front end.
struct WindowService {
  fs::path home;
  std::unique_ptr<Child> child;
  int port = 0;

  fs::path startup_log_path() const { return home / ".tessaro" / "tessaro.log"; }
  std::string startup_log() const { return read_file(startup_log_path()); }

  // `farm`: the service drives the farm's phones; else no adb at all.
  bool start(DesktopSession& session, const std::vector<std::string>& args, std::map<std::string, std::string> settings,
             bool farm, const std::string& binary = tessaro_binary()) {
    std::error_code ec;
    fs::remove(startup_log_path(), ec);
    std::map<std::string, std::string> env = session.env();
    env["HOME"] = home.string();
    env["TESSARO_BROWSER"] = "none";
    env["TESSARO_PORT"] = std::to_string(free_port(3));
    if (farm) {
      env["TESSARO_POLL_INTERVAL_S"] = "1";
      env["ADB_LOCAL_TRANSPORT_MAX_PORT"] = "5553";
    } else {
      env["TESSARO_ADB_PATH"] = "/bin/true";
    }
    for (auto& [name, value] : settings) env[name] = value;
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());
    child = std::make_unique<Child>(argv, env, home / "service.txt");
    static const std::regex url("URL finale: http://127\\.0\\.0\\.1:(\\d+)");
    return wait_until(
        [&] {
          if (!child->running()) return true;
          std::smatch m;
          const std::string log = startup_log();
          if (!std::regex_search(log, m, url)) return false;
          port = std::stoi(m[1]);
          return http_get("http://127.0.0.1:" + std::to_string(port) + "/api/version").status == 200;
        },
        60s) &&
           child->running();
  }

  // Phones of GET /api/devices that are online and streaming.
  int streaming_phones() const {
    auto answer = nlohmann::json::parse(http_get("http://127.0.0.1:" + std::to_string(port) + "/api/devices").body,
                                        nullptr, false);
    if (!answer.is_object() || !answer["data"].is_array()) return 0;
    int streaming = 0;
    for (auto& d : answer["data"])
      streaming += (d.value("status", "") == "online" && d.value("streaming", false)) ? 1 : 0;
    return streaming;
  }

  std::string diagnostics() const { return startup_log() + (child ? child->output() : std::string()); }
};

// Live WebKit helper processes (web page, network) started for this HOME:
// after the program's end none may be left, respawned or orphaned.
std::vector<int> webkit_processes_of(const fs::path& home) {
  std::vector<int> found;
  const std::string marker = "HOME=" + home.string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_file(entry.path() / "comm").rfind("WebKit", 0) != 0) continue;
    const std::string environ = read_file(entry.path() / "environ");
    std::size_t at = 0;
    for (std::size_t end; (end = environ.find('\0', at)) != std::string::npos; at = end + 1) {
      if (environ.compare(at, end - at, marker) == 0) {
        found.push_back(std::stoi(pid));
        break;
      }
    }
  }
  return found;
}

// An orderly quit: status 0, the closing lines of the start-up log, the
// saved history file it names, and no page process left behind.
void expect_orderly_quit(WindowService& service, const std::string& cause) {
  auto status = service.child->wait(30s);
  ASSERT_TRUE(status.has_value()) << "still running\n" << service.diagnostics();
  EXPECT_EQ(*status, 0) << service.diagnostics();
  const std::string log = service.startup_log();
  EXPECT_NE(log.find(cause), std::string::npos) << log;
  EXPECT_NE(log.find("Tessaro chiuso"), std::string::npos) << log;
  std::smatch m;
  static const std::regex saved("Log salvato: (\\S+)");
  ASSERT_TRUE(std::regex_search(log, m, saved)) << log;
  EXPECT_TRUE(fs::exists(m[1].str())) << m[1].str();
  EXPECT_TRUE(wait_until([&] { return webkit_processes_of(service.home).empty(); }, 10s))
      << webkit_processes_of(service.home).size() << " WebKit processes outlived the program";
}

// Pixels (of the window's area) that differ between two screenshots.
int changed_pixels(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, const WindowGeometry& g,
                   int screen_width) {
  int changed = 0;
  for (int y = std::max(0, g.y); y < g.y + g.height; ++y) {
    for (int x = std::max(0, g.x); x < g.x + g.width; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * screen_width + x) * 3;
      if (i + 2 >= a.size() || i + 2 >= b.size()) continue;
      if (a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2]) ++changed;
    }
  }
  return changed;
}

TEST(DesktopWindow, ShowsTheLiveFarmAndClosingWithoutATrayQuitsInOrder) {
  FarmService farm(4);
  ASSERT_TRUE(farm.error().empty()) << farm.error();
  DesktopSession session;
  ASSERT_TRUE(session.start_display() && session.start_bus()) << session.error();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool panel;  // a tray host on the bus: --no-tray must still quit on close
  };
  const Case cases[] = {{"no option, no tray host", {}, false}, {"--no-tray beside a tray host", {"--no-tray"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.panel) {
      ASSERT_TRUE(session.start_panel()) << session.error();
    }
    WindowService service{farm.home(), nullptr, 0};
    ASSERT_TRUE(service.start(session, c.args, {}, true)) << service.diagnostics();

    std::optional<std::string> id;
    ASSERT_TRUE(wait_until([&] { return (id = session.window_id("Tessaro")).has_value(); }, 30s))
        << service.diagnostics() << session.diagnostics();
    EXPECT_EQ(session.wm_state(*id), "Normal");
    auto geometry = session.geometry(*id);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->width, 1600);
    EXPECT_EQ(geometry->height, 1000);
    EXPECT_EQ(session.min_size(*id), "1200 by 800");
    EXPECT_NE(service.startup_log().find("Apertura finestra nativa"), std::string::npos);
    EXPECT_EQ(session.registered_tray_items(), 0) << "no tray icon was asked for";

    // The phones stream, and their tiles in the window move.
    ASSERT_TRUE(wait_until([&] { return service.streaming_phones() == 4; }, 90s)) << farm.diagnostics();
    int moving = 0;
    ASSERT_TRUE(wait_until(
        [&] {
          auto first = session.screenshot();
          std::this_thread::sleep_for(1s);
          auto second = session.screenshot();
          moving = changed_pixels(first, second, *geometry, session.screen_width());
          return moving > 20000;
        },
        40s))
        << "changed pixels between two shots: " << moving;

    ASSERT_FALSE(webkit_processes_of(service.home).empty()) << "the page's processes are not found";
    ASSERT_TRUE(session.close_window("Tessaro"));
    expect_orderly_quit(service, "Chiusura finestra richiesta");
  }
}

// The processes whose parent chain reaches `ancestor` and whose name is `comm`.
std::vector<int> descendants_named(int ancestor, const std::string& comm) {
  std::map<int, int> parent;
  std::map<int, std::string> name;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const int pid = std::stoi(pid_text);
    name[pid] = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  std::vector<int> found;
  for (auto& [pid, n] : name) {
    if (n != comm) continue;
    for (int p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == ancestor) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// The operator's workplace checks of the browser tests (dock panels beside
// two tiles, one-line bars, readable fields, no emoji, icons drawn, Esc,
// keys only under the pointer, the full-screen height) in WebKitGTK, the
// window's engine, at a laptop's and a 4K screen's size. The window itself
// has no script hook: a WebKit view of the same page runs them.
TEST(DesktopWindow, TheWorkplaceChecksHoldInWebKitGtk) {
  FarmService farm(4);
  ASSERT_TRUE(farm.error().empty()) << farm.error();
  ASSERT_TRUE(farm.start_service()) << farm.diagnostics();
  DesktopSession session;
  ASSERT_TRUE(session.start_display()) << session.error();
  // The page opens on a farm whose phones already stream.
  ASSERT_TRUE(wait_until(
      [&] {
        int streaming = 0;
        for (const auto& d : farm.devices()) streaming += d.value("streaming", false) ? 1 : 0;
        return streaming == 4;
      },
      90s))
      << farm.diagnostics();
  const std::string dir = TESSARO_DESKTOP_TEST_DIR;
  const fs::path shots = fs::path(tessaro_binary()).parent_path() / "e2e-screenshots";
  fs::create_directories(shots);
  const RunResult checked =
      run({"/usr/bin/python3", dir + "/webview_workplace_checks.py", "http://127.0.0.1:" + std::to_string(farm.service_port()) + "/",
           dir + "/../../e2e/support/workplace_page.js", "4", "1366x768,3840x2160", (shots / "webkit-workplace").string()},
          session.env(), 240s);
  EXPECT_EQ(checked.status, 0) << checked.output << farm.diagnostics();
  EXPECT_NE(checked.output.find("\"size\": \"3840x2160\""), std::string::npos) << checked.output;
  std::printf("%s", checked.output.c_str());
}

TEST(DesktopWindow, ACrashedPageProcessReloadsTheDashboard) {
  FarmService farm(2);
  ASSERT_TRUE(farm.error().empty()) << farm.error();
  DesktopSession session;
  ASSERT_TRUE(session.start_display()) << session.error();
  WindowService service{farm.home(), nullptr, 0};
  ASSERT_TRUE(service.start(session, {}, {}, true)) << service.diagnostics();
  std::optional<std::string> id;
  ASSERT_TRUE(wait_until([&] { return (id = session.window_id("Tessaro")).has_value(); }, 30s));
  ASSERT_TRUE(wait_until([&] { return service.streaming_phones() == 2; }, 90s)) << farm.diagnostics();
  auto geometry = session.geometry(*id);
  ASSERT_TRUE(geometry);
  // Tiles that move over two measurements in a row: a page that only
  // paints once after a reload does not pass.
  auto tiles_move = [&] {
    for (int i = 0; i < 2; ++i) {
      auto first = session.screenshot();
      std::this_thread::sleep_for(1s);
      if (changed_pixels(first, session.screenshot(), *geometry, session.screen_width()) < 5000) return false;
    }
    return true;
  };
  ASSERT_TRUE(wait_until(tiles_move, 40s));

  std::vector<int> pages;
  ASSERT_TRUE(wait_until([&] { return !(pages = descendants_named(service.child->pid(), "WebKitWebProces")).empty(); }, 10s));
  for (int pid : pages) kill(pid, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return service.startup_log().find("Processo della pagina terminato") != std::string::npos; },
                         20s))
      << service.diagnostics();
  // A new page process, the same window, the tiles live again.
  EXPECT_TRUE(wait_until(
      [&] {
        auto now = descendants_named(service.child->pid(), "WebKitWebProces");
        return !now.empty() && now != pages;
      },
      20s));
  EXPECT_EQ(session.window_id("Tessaro"), id);
  // The service's log holds the reloaded page's own reports (its client log).
  EXPECT_TRUE(wait_until(tiles_move, 60s)) << "the tiles did not come back after the reload\n"
                                           << service.diagnostics() << farm.log_text();

  ASSERT_TRUE(session.close_window("Tessaro"));
  expect_orderly_quit(service, "Chiusura finestra richiesta");
}

TEST(DesktopWindow, WithoutADisplayOrTheWindowModuleTheBrowserOpensWithTheMessage) {
  DesktopSession session;
  ASSERT_TRUE(session.start_display()) << session.error();
  TempDir scratch;
  // A browser that records what it was asked to open.
  const fs::path opened = scratch.path() / "opened.txt";
  const fs::path browser = scratch.path() / "browser.sh";
  {
    std::ofstream script(browser);
    script << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
  }
  fs::permissions(browser, fs::perms::owner_all);
  // The program alone in a folder, without tessaro-window.so beside it.
  const fs::path lone = scratch.path() / "alone" / "tessaro";
  fs::create_directories(lone.parent_path());
  fs::copy_file(tessaro_binary(), lone);
  fs::permissions(lone, fs::perms::owner_all);

  struct Case {
    const char* name;
    std::string binary;
    std::map<std::string, std::string> env;
    std::string reason;
  };
  const Case cases[] = {
      {"a display that cannot be opened", tessaro_binary(), {{"DISPLAY", ":987"}}, "display grafico non disponibile"},
      {"no window module", lone.string(), {}, "tessaro-window.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(opened, ec);
    TempDir home;
    WindowService service{home.path(), nullptr, 0};
    std::map<std::string, std::string> env = c.env;
    env["TESSARO_BROWSER"] = browser.string();
    ASSERT_TRUE(service.start(session, {}, env, false, c.binary)) << service.diagnostics();
    const std::string url = "http://127.0.0.1:" + std::to_string(service.port);
    EXPECT_TRUE(wait_until([&] { return read_file(opened) == url + "\n"; }, 20s)) << read_file(opened);
    const std::string log = service.startup_log();
    EXPECT_NE(log.find("Webview non disponibile: "), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    // No message box on Linux: the message goes to the terminal.
    EXPECT_NE(service.child->output().find("Finestra nativa non disponibile, apro il browser:\n" + url),
              std::string::npos)
        << service.child->output();
    EXPECT_FALSE(session.window_id("Tessaro"));
    // It serves on until interrupted, then ends in order.
    EXPECT_EQ(http_get(url + "/api/version").status, 200);
    service.child->signal(SIGTERM);
    auto status = service.child->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << service.diagnostics();
  }
}

TEST(DesktopWindow, StartsMinimisedWhereTheSettingsAskAndNoTrayHides) {
  DesktopSession session;
  ASSERT_TRUE(session.start_display() && session.start_bus() && session.start_panel()) << session.error();
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"start_minimized", {{"TESSARO_START_MINIMIZED", "true"}}, {"--no-tray"}},
      {"minimize_to_tray with --no-tray", {{"TESSARO_MINIMIZE_TO_TRAY", "true"}}, {"--no-tray"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    WindowService service{home.path(), nullptr, 0};
    ASSERT_TRUE(service.start(session, c.args, c.settings, false)) << service.diagnostics();
    std::optional<std::string> id;
    ASSERT_TRUE(wait_until([&] { return (id = session.window_id("Tessaro")).has_value(); }, 30s))
        << service.diagnostics();
    // Minimised (listed, iconic), never hidden, and it stays so.
    EXPECT_TRUE(wait_until([&] { return session.wm_state(*id) == "Iconic"; }, 10s)) << session.wm_state(*id);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(session.wm_state(*id), "Iconic");
    service.child->signal(SIGTERM);
    auto status = service.child->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << service.diagnostics();
  }
}

TEST(DesktopWindow, TrayStartsHiddenShowsAgainAndEsciQuitsInOrder) {
  DesktopSession session;
  ASSERT_TRUE(session.start_display() && session.start_bus() && session.start_panel()) << session.error();
  TempDir home;
  WindowService service{home.path(), nullptr, 0};
  ASSERT_TRUE(service.start(session, {}, {{"TESSARO_MINIMIZE_TO_TRAY", "true"}}, false)) << service.diagnostics();

  ASSERT_TRUE(wait_until([&] { return session.registered_tray_items() >= 1; }, 20s))
      << service.diagnostics() << session.diagnostics();
  EXPECT_NE(service.startup_log().find("Icona di notifica avviata"), std::string::npos);
  // Hidden from the start: no window on screen, also after the start-up timer.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(session.window_id("Tessaro")) << "the window should start hidden";

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first Mostra" : "Mostra after closing to the tray");
    // The item's menu is exported a moment after the item registers.
    RunResult clicked;
    ASSERT_TRUE(wait_until([&] { return (clicked = session.click_tray_entry("Mostra")).status == 0; }, 10s))
        << clicked.output;
    std::optional<std::string> id;
    ASSERT_TRUE(wait_until([&] { return (id = session.window_id("Tessaro")).has_value(); }, 20s))
        << service.diagnostics();
    EXPECT_EQ(session.wm_state(*id), "Normal");
    // Closing with the tray present only hides the window.
    ASSERT_TRUE(session.close_window("Tessaro"));
    EXPECT_TRUE(wait_until([&] { return !session.window_id("Tessaro"); }, 10s));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(service.child->running()) << service.diagnostics();
    EXPECT_EQ(service.startup_log().find("Chiusura finestra richiesta"), std::string::npos);
  }

  RunResult clicked = session.click_tray_entry("Esci");
  ASSERT_EQ(clicked.status, 0) << clicked.output;
  expect_orderly_quit(service, "Uscita richiesta da tray");
}

}  // namespace
