// The service binary from start to shutdown: files it creates, the port it
// picks, single instance, command line, and who may talk to it.
#include "harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <regex>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using namespace tessaro::testing;
using namespace std::chrono_literals;

namespace {

// One service run in its own HOME, on a base port chosen for the test.
struct Service {
  TempDir home;
  int base_port = free_port(3);
  std::map<std::string, std::string> env;
  std::unique_ptr<Child> child;

  Service() {
    env = {{"HOME", home.path().string()},
           {"TESSARO_PORT", std::to_string(base_port)},
           {"TESSARO_BROWSER", "none"},
           // No adb on the search path: the service must still start (and
           // leaves the machine's adb server alone).
           {"PATH", (home.path() / "no-programs").string()},
           {"DISPLAY", ""},
           {"WAYLAND_DISPLAY", ""}};
  }

  std::filesystem::path config_dir() const { return home.path() / ".tessaro"; }

  void start(std::vector<std::string> args = {"--browser"}) {
    std::vector<std::string> argv = {tessaro_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    child = std::make_unique<Child>(argv, env, home.path() / "stdout.txt");
  }

  std::string startup_log() const { return read_file(config_dir() / "tessaro.log"); }

  // The port from "URL finale: http://127.0.0.1:P" in the start-up log.
  std::optional<int> port() const {
    std::smatch m;
    std::string log = startup_log();
    static const std::regex url_line("URL finale: http://127\\.0\\.0\\.1:(\\d+)");
    if (std::regex_search(log, m, url_line)) return std::stoi(m[1]);
    return std::nullopt;
  }

  bool wait_ready() {
    return wait_until(
        [&] {
          auto p = port();
          return p && http_get(url("/api/version")).status == 200;
        },
        30s);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port().value_or(0)) + path; }
};

TEST(Startup, FreshHomeCreatesConfigLogsAndAnswersVersion) {
  Service s;
  s.start();
  ASSERT_TRUE(s.wait_ready()) << s.startup_log() << s.child->output();

  auto version = http_get(s.url("/api/version"));
  EXPECT_EQ(nlohmann::json::parse(version.body), nlohmann::json({{"version", "0.1.109"}}));

  const auto config_path = s.config_dir() / "config.json";
  auto config = nlohmann::ordered_json::parse(read_file(config_path));
  std::vector<std::string> keys;
  for (auto& [k, v] : config.items()) keys.push_back(k);
  const std::vector<std::string> expected = {
      "host", "port", "adb_path", "adb_extra_ports", "adb_servers", "scrcpy_server_path", "update_url", "poll_interval_s",
      "max_concurrent_installs", "max_concurrent_adb_commands", "grid_columns", "start_with_windows", "start_minimized", "minimize_to_tray",
      "ledger_sync_url", "ledger_sync_token", "ledger_user_id", "ledger_account_map", "ledger_accounts_csv",
      "stream", "access_token"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(config["port"], s.base_port) << "the environment override is written into the file";
  struct stat st {};
  ASSERT_EQ(stat(config_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string log = s.startup_log();
  for (const char* line : {"Tessaro avviato", "Configurazione caricata", "URL finale: http://127.0.0.1:"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  bool session_file = false;
  for (auto& e : std::filesystem::directory_iterator(s.config_dir() / "logs")) {
    session_file |= e.path().filename().string().rfind("sessione-", 0) == 0;
  }
  EXPECT_TRUE(session_file);

  s.child->signal(SIGINT);
  EXPECT_EQ(s.child->wait(30s), 0);
  EXPECT_NE(s.startup_log().find("Tessaro chiuso"), std::string::npos);
  std::string saved;
  for (auto& e : std::filesystem::directory_iterator(s.config_dir() / "logs")) {
    if (e.path().extension() == ".jsonl") saved = read_file(e.path());
  }
  EXPECT_NE(saved.find("\"message\": \"Tessaro fermato\""), std::string::npos) << saved;
}

TEST(Startup, TakenPortMovesToTheNextAndSecondInstanceExitsAtOnce) {
  Service s;
  PortBlocker taken(s.base_port);
  ASSERT_TRUE(taken.ok());
  s.start();
  ASSERT_TRUE(s.wait_ready()) << s.startup_log();
  EXPECT_EQ(s.port(), s.base_port + 1);

  Child second({tessaro_binary(), "--browser"}, s.env, s.home.path() / "second.txt");
  EXPECT_EQ(second.wait(10s), 0);
  EXPECT_NE(s.startup_log().find("Tessaro e gia in esecuzione"), std::string::npos);
  EXPECT_TRUE(s.child->running()) << "the first instance keeps serving";

  s.child->signal(SIGTERM);
  EXPECT_EQ(s.child->wait(30s), 0);
}

TEST(Startup, CommandLine) {
  TempDir home;
  std::map<std::string, std::string> env = {{"HOME", home.path().string()}, {"PATH", home.path().string()}};
  auto help = run({tessaro_binary(), "--help"}, env);
  EXPECT_EQ(help.status, 0);
  for (const char* text : {"Tessaro - Android Farm Manager", "Apre automaticamente il browser",
                           "Mostra solo l'URL in una finestra di messaggio", "Porta su cui ascoltare",
                           "Disabilita l'icona di notifica"}) {
    EXPECT_NE(help.output.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(run({tessaro_binary(), "--no-such-option"}, env).status, 2);
  for (const char* port : {"not-a-number", "70000", "65536", "-1"}) {
    auto bad = run({tessaro_binary(), "--port", port}, env);
    EXPECT_EQ(bad.status, 2) << port << ": " << bad.output;
  }
}

TEST(Startup, BrokenConfigEndsWithStatusOne) {
  Service s;
  std::filesystem::create_directories(s.config_dir());
  {
    std::ofstream(s.config_dir() / "config.json") << R"({"stream": {"max_fps": 61}})";
  }
  s.start();
  EXPECT_EQ(s.child->wait(30s), 1);
  EXPECT_NE(s.startup_log().find("Errore caricamento configurazione"), std::string::npos);
  EXPECT_EQ(read_file(s.config_dir() / "config.json"), R"({"stream": {"max_fps": 61}})") << "nothing is written";
}

// Host and Origin headers of a loopback client, as a table.
TEST(Startup, OriginAndHostRules) {
  Service s;
  s.start();
  ASSERT_TRUE(s.wait_ready()) << s.startup_log();
  const std::string hostport = "127.0.0.1:" + std::to_string(*s.port());
  char machine[256] = {};
  gethostname(machine, sizeof machine - 1);
  const std::string port = std::to_string(*s.port());
  const std::string foreign_host = R"({"error":"indirizzo non consentito: apri Tessaro con l'indirizzo IP del PC o con \"localhost\""})";
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long status;
    std::string body;  // empty: not checked
  };
  const std::vector<Case> cases = {
      {"no origin", {}, 200, ""},
      {"own origin", {"Origin: http://" + hostport}, 200, ""},
      {"foreign origin", {"Origin: http://evil.example"}, 403, R"({"error":"origine non consentita"})"},
      {"foreign host (DNS rebinding)", {"Host: evil.example:" + port}, 403, foreign_host},
      {"localhost host", {"Host: localhost:" + port}, 200, ""},
      {"this machine's name", {"Host: " + std::string(machine) + ":" + port}, 200, ""},
  };
  for (const auto& c : cases) {
    auto r = http_get(s.url("/api/version"), c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }
  s.child->signal(SIGINT);
  EXPECT_EQ(s.child->wait(30s), 0);
}

}  // namespace

namespace {

// A network namespace joined to this machine by a veth pair: a second host
// of the local network whose requests arrive from a non-loopback address.
struct LanHost {
  std::string ns;
  std::string host_ip, peer_ip;
  bool ok = false;

  LanHost() {
    const int id = getpid() % 200 + 20;
    ns = "tessaro-lan-" + std::to_string(id);
    host_ip = "10.231." + std::to_string(id) + ".1";
    peer_ip = "10.231." + std::to_string(id) + ".2";
    const std::string h = "tsh" + std::to_string(id), p = "tsp" + std::to_string(id);
    run({"ip", "netns", "del", ns});
    ok = run({"ip", "netns", "add", ns}).status == 0 &&
         run({"ip", "link", "add", h, "type", "veth", "peer", "name", p}).status == 0 &&
         run({"ip", "link", "set", p, "netns", ns}).status == 0 &&
         run({"ip", "addr", "add", host_ip + "/30", "dev", h}).status == 0 &&
         run({"ip", "link", "set", h, "up"}).status == 0 &&
         run({"ip", "netns", "exec", ns, "ip", "addr", "add", peer_ip + "/30", "dev", p}).status == 0 &&
         run({"ip", "netns", "exec", ns, "ip", "link", "set", p, "up"}).status == 0;
  }
  ~LanHost() { run({"ip", "netns", "del", ns}); }

  // curl from inside the namespace, printing the answer's header block.
  RunResult curl(const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {"-s", "-o", "/dev/null", "-D", "-"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_curl(args);
  }
  // curl from inside the namespace with exactly these arguments.
  RunResult run_curl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns, "curl", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }
};

long status_of(const std::string& head) {
  return head.rfind("HTTP/1.1 ", 0) == 0 ? std::stol(head.substr(9, 3)) : 0;
}

TEST(Startup, NetworkClientsNeedTheAccessToken) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  LanHost lan;
  if (!lan.ok) GTEST_SKIP() << "no network namespaces here";
  Service s;
  s.start();
  ASSERT_TRUE(s.wait_ready()) << s.startup_log();
  const std::string token =
      nlohmann::json::parse(read_file(s.config_dir() / "config.json"))["access_token"].get<std::string>();
  ASSERT_EQ(token.size(), 32u);
  const std::string base = "http://" + lan.host_ip + ":" + std::to_string(*s.port());
  const std::string browser_accept = "Accept: text/html,application/xhtml+xml,*/*;q=0.8";

  auto anonymous = lan.curl({base + "/api/version"});
  EXPECT_EQ(status_of(anonymous.output), 401) << anonymous.output;
  EXPECT_NE(anonymous.output.find("application/json"), std::string::npos) << anonymous.output;
  auto wrong = lan.curl({base + "/api/version?token=0123456789abcdef0123456789abcdef"});
  EXPECT_EQ(status_of(wrong.output), 401) << wrong.output;

  // A colleague's browser without the link learns, in Italian, what to do.
  auto page = lan.run_curl({"-s", "-H", browser_accept, "-w", "\n%{http_code} %{content_type}", base + "/"});
  EXPECT_NE(page.output.find("link di accesso"), std::string::npos) << page.output;
  EXPECT_NE(page.output.find("401 text/html; charset=utf-8"), std::string::npos) << page.output;

  // The token link on a page sets the cookie and drops the token from the
  // address; Lax, so the first click from a mail or chat carries it.
  auto link = lan.curl({"-H", browser_accept, base + "/?token=" + token});
  EXPECT_EQ(status_of(link.output), 303) << link.output;
  EXPECT_NE(link.output.find("Location: /\r\n"), std::string::npos) << link.output;
  EXPECT_NE(link.output.find("HttpOnly"), std::string::npos);
  EXPECT_NE(link.output.find("SameSite=Lax"), std::string::npos);

  // Scripts get data: with the token in the query of an API call, with a
  // Bearer header, or with the cookie.
  for (const std::vector<std::string>& way : std::vector<std::vector<std::string>>{
           {base + "/api/version?token=" + token},
           {"-H", "Authorization: Bearer " + token, base + "/api/version"},
           {"-H", "Cookie: tessaro_token=" + token, base + "/api/version"}}) {
    auto r = lan.run_curl([&] {
      std::vector<std::string> a = {"-s", "-w", "\n%{http_code}"};
      a.insert(a.end(), way.begin(), way.end());
      return a;
    }());
    EXPECT_EQ(r.output, "{\"version\":\"0.1.109\"}\n200") << way.back();
  }

  // A 60 MiB upload without the token, waiting for "100 Continue": the 401
  // comes at once and not a byte of the body goes out.
  const auto upload = s.home.path() / "upload.bin";
  {
    std::ofstream(upload, std::ios::binary) << std::string(60u * 1024 * 1024, 'u');
  }
  auto refused_upload = lan.run_curl({"-s", "-o", "/dev/null", "-H", "Expect: 100-continue", "--expect100-timeout",
                                      "30", "--data-binary", "@" + upload.string(), "-w", "%{http_code} %{size_upload}",
                                      base + "/api/bulk/install"});
  EXPECT_EQ(refused_upload.output, "401 0") << refused_upload.output;

  s.child->signal(SIGINT);
  EXPECT_EQ(s.child->wait(30s), 0);
  std::string every_log = read_file(s.config_dir() / "tessaro.log") + s.child->output();
  for (auto& e : std::filesystem::directory_iterator(s.config_dir() / "logs")) every_log += read_file(e.path());
  EXPECT_EQ(every_log.find(token), std::string::npos) << "the token is never logged";
}

// A stock Debian desktop: the host name resolves to 127.0.1.1 only, and the
// one LAN interface has a 10.x address. The colleagues' link comes from the
// interface, not from the name.
TEST(Startup, ColleaguesLinkComesFromTheInterfacesWhenTheNameIsLoopback) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  LanHost lan;
  if (!lan.ok) GTEST_SKIP() << "no network namespaces here";
  Service s;
  const auto hosts = s.home.path() / "hosts";
  std::ofstream(hosts) << "127.0.0.1\tlocalhost\n127.0.1.1\tfarmpc\n";
  // Its own host name and /etc/hosts, for the service only.
  s.child = std::make_unique<Child>(
      // (The service's PATH has no programs: the helpers get their own.)
      std::vector<std::string>{"/usr/bin/unshare", "--uts", "--mount", "--", "/bin/sh", "-c",
                               "P=/usr/sbin:/usr/bin:/sbin:/bin; PATH=$P hostname farmpc && "
                               "PATH=$P mount --bind \"$0\" /etc/hosts && PATH=$P getent hosts farmpc && "
                               "exec \"$1\" --browser",
                               hosts.string(), tessaro_binary()},
      s.env, s.home.path() / "stdout.txt");
  ASSERT_TRUE(s.wait_ready()) << s.startup_log() << s.child->output();
  EXPECT_NE(s.child->output().find("127.0.1.1"), std::string::npos) << s.child->output();
  const std::string token =
      nlohmann::json::parse(read_file(s.config_dir() / "config.json"))["access_token"].get<std::string>();
  const auto info = http_get(s.url("/api/server-info"));
  ASSERT_EQ(info.status, 200) << info.body;
  const auto body = nlohmann::json::parse(info.body);
  const std::string expected = "http://" + lan.host_ip + ":" + std::to_string(*s.port()) + "/?token=" + token;
  const auto links = body["access_urls"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(links.begin(), links.end(), expected), links.end()) << body.dump();
  EXPECT_FALSE(body.contains("access_note")) << body.dump();
  s.child->signal(SIGINT);
  EXPECT_EQ(s.child->wait(30s), 0);
}

}  // namespace

namespace {

// A server thread that fails at once (its address cannot be bound) ends the
// start-up promptly with status 1 and the stored error in the message.
TEST(Startup, ServerThatCannotBindEndsStartupAtOnce) {
  Service s;
  s.start({"--browser", "--host", "::2"});
  // Without the early end it would sit out the whole 60-second wait.
  EXPECT_EQ(s.child->wait(30s), 1) << s.startup_log();
  const std::string log = s.startup_log();
  EXPECT_NE(log.find("ERRORE: il server non si e avviato."), std::string::npos) << log;
  EXPECT_NE(log.find("Il server non si e avviato.\nErrore: "), std::string::npos) << log;
}

}  // namespace

namespace {

// A raw client socket to 127.0.0.1:port with a receive limit, so that a
// missing answer fails the test instead of hanging it.
int connect_raw(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whatever arrives until the peer closes or the receive limit passes.
std::string read_all(int fd) {
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
  return out;
}

// A 60 MiB upload that waits for "100 Continue" is refused from its header
// alone: the answer comes without a byte of the body sent.
TEST(Startup, RefusedHostIsAnsweredBeforeTheBody) {
  Service s;
  s.start();
  ASSERT_TRUE(s.wait_ready()) << s.startup_log();
  int fd = connect_raw(*s.port());
  ASSERT_GE(fd, 0);
  const std::string head =
      "POST /api/bulk/install HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 62914560\r\n"
      "Expect: 100-continue\r\n\r\n";
  ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const std::string answer = read_all(fd);
  close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
  EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
  EXPECT_NE(answer.find("indirizzo non consentito"), std::string::npos) << answer;
  s.child->signal(SIGTERM);
  EXPECT_EQ(s.child->wait(30s), 0);
}

TEST(Startup, IPv6LoopbackHostServesOnABracketedUrl) {
  Service s;
  s.start({"--browser", "--host", "::1"});
  std::smatch m;
  static const std::regex url_line("URL finale: (http://\\[::1\\]:(\\d+))\n");
  ASSERT_TRUE(wait_until([&] {
    const std::string log = s.startup_log();
    return std::regex_search(log, m, url_line) && s.child->output().find("Dashboard: ") != std::string::npos;
  }, 30s)) << s.startup_log() << s.child->output();
  const std::string url = m[1];
  EXPECT_EQ(std::stoi(m[2]), s.base_port);
  EXPECT_NE(s.child->output().find("Dashboard: " + url + "\n"), std::string::npos) << s.child->output();
  auto version = http_get(url + "/api/version");
  EXPECT_EQ(version.status, 200) << version.error << version.body;
  s.child->signal(SIGTERM);
  EXPECT_EQ(s.child->wait(30s), 0);
}

// The browser we open outlives us (it sleeps on in the background); it
// must not hold our port, so the next start gets the same one. A closed
// terminal (SIGHUP) takes the orderly shutdown.
TEST(Startup, BrowserThatOutlivesUsDoesNotKeepThePort) {
  Service s;
  const auto opener = s.home.path() / "browser.sh";
  const auto pid_file = s.home.path() / "browser.pid";
  {
    std::ofstream script(opener);
    script << "#!/bin/sh\necho \"$1\" > '" << (s.home.path() / "browser.url").string() << "'\n"
           << "sleep 120 &\necho $! > '" << pid_file.string() << "'\n";
  }
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  s.env["TESSARO_BROWSER"] = opener.string();
  struct KillSleeper {
    std::filesystem::path pid_file;
    ~KillSleeper() {
      const std::string pid = read_file(pid_file);
      if (!pid.empty()) kill(std::stoi(pid), SIGKILL);
    }
  } kill_sleeper{pid_file};

  s.start();
  ASSERT_TRUE(s.wait_ready()) << s.startup_log();
  ASSERT_EQ(s.port(), s.base_port);
  ASSERT_TRUE(wait_until([&] { return !read_file(pid_file).empty(); }, 10s)) << "the browser was not opened";
  EXPECT_EQ(read_file(s.home.path() / "browser.url"), "http://127.0.0.1:" + std::to_string(s.base_port) + "\n");

  s.child->signal(SIGHUP);
  EXPECT_EQ(s.child->wait(30s), 0);
  EXPECT_NE(s.startup_log().find("Tessaro chiuso"), std::string::npos) << s.startup_log();
  ASSERT_EQ(kill(std::stoi(read_file(pid_file)), 0), 0) << "the browser still runs";

  std::filesystem::remove(s.config_dir() / "tessaro.log");
  s.start();
  ASSERT_TRUE(s.wait_ready()) << s.startup_log();
  EXPECT_EQ(s.port(), s.base_port) << "the port was free again";
  s.child->signal(SIGTERM);
  EXPECT_EQ(s.child->wait(30s), 0);
}

}  // namespace

namespace {

// A base port near the end of the range is searched up to 65535 and no
// further: past it a port number would wrap to another port.
TEST(Startup, PortSearchEndsAtTheLastPort) {
  Service s;
  s.env["TESSARO_PORT"] = "65534";
  PortBlocker first(65534), last(65535);
  if (!first.ok() || !last.ok()) GTEST_SKIP() << "the last two ports are in use here";
  s.start();
  EXPECT_EQ(s.child->wait(30s), 1) << s.startup_log();
  EXPECT_NE(s.startup_log().find("Nessuna porta libera tra 65534 e 65536"), std::string::npos) << s.startup_log();
}

}  // namespace
