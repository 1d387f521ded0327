/*
 * Runs commands as child processes, sends HTTP requests through libcurl, and finds or occupies TCP
 * ports for tests. A child writes its output to a file, which is read back on request, and its
 * exit status is collected by polling and then kept. The one-shot command runner builds on this
 * with a temporary folder that lasts just for the call. Waiting for a child uses the same polling
 * helper that tests use for their own conditions.
 */
#include "harness.hpp"

#include <curl/curl.h>

#include "streaming/scrcpy_command.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tessaro::testing {

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() / ("tessaro-test-" + std::to_string(rd()) + std::to_string(getpid()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // With an error_code, file errors are not thrown; an exception leaving a destructor would end
  // the test program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env_add,
             std::filesystem::path output_file)
    : output_file_(std::move(output_file)) {
  pid_ = fork();
  if (pid_ == 0) {
    // The child leads a process group of its own, so the destructor can kill it with its
    // descendants without hitting the test itself.
    setpgid(0, 0);
    int out = open(output_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // Added to the inherited environment; the 1 replaces a variable that already exists.
    for (const auto& [k, v] : env_add) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process, and 127 is what shells report for a command not found.
    _exit(127);
  }
}

Child::~Child() {
  // Once a status is known the pid has been reaped and may belong to another process, so nothing
  // is killed. The second kill covers a child that has not reached setpgid yet, when its group
  // does not exist. The waitpid leaves no zombie behind.
  if (pid_ > 0 && !status_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// A child can be reaped only once, so the status is kept for later calls. An exit with 3 gives 3,
// and a death by SIGKILL (9) gives 128 + 9 = 137.
bool Child::running() {
  if (status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

void Child::signal(int sig) {
  if (!status_) kill(pid_, sig);
}

// running() fills `status_` while it is polled. At the limit the child is left running and the
// result is nullopt.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  wait_until([&] { return !running(); }, limit);
  return status_;
}

std::string Child::output() const { return read_file(output_file_); }

// A command that outlasts the limit gives status -1 with the output so far. Locals are destroyed
// in reverse order, so the child is killed before its folder is removed.
RunResult run(std::vector<std::string> argv, std::map<std::string, std::string> env_add,
              std::chrono::milliseconds limit) {
  TempDir dir;
  Child child(std::move(argv), std::move(env_add), dir.path() / "out.txt");
  RunResult r;
  r.status = child.wait(limit).value_or(-1);
  r.output = child.output();
  return r;
}

namespace {

// May be called several times for one body, so it appends. Returning anything but the full byte
// count would make curl abort the transfer.
size_t collect_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Called once per header line. "Content-Type: text/html" is stored as "content-type" with
// "text/html"; a status line such as "HTTP/1.1 200 OK" has no colon and is skipped. A repeated
// header keeps its last value.
size_t collect_header(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
  }
  return size * n;
}

}  // namespace

HttpResult http_request(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                        const std::string& body, const std::string& interface_address) {
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == 0; }();
  (void)initialised;
  HttpResult result;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  // Ignores proxy settings from the environment, so requests go straight to the host.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  if (!interface_address.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, interface_address.c_str());
  // An empty POST also sets the fields, so that it is sent with a zero-length body. The explicit
  // size keeps bodies containing NUL bytes whole. curl does not copy the data, so `body` must live
  // until the transfer ends.
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  // An HTTP error is still an answer: a 404 gives status 404 and an empty `error`. Without an
  // answer, status stays 0.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  } else {
    result.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return result;
}

// The condition is checked at least once, even with a limit of zero, and runs on the caller's
// thread, so a slow one can overrun the limit.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

namespace {
// Binds to all local addresses, so a listener on just one of them makes the port count as taken.
// The port is released again before returning, so the answer holds only for that moment.
bool port_free(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}
}  // namespace

int free_port(int span) {
  std::random_device rd;
  // Below the range the system hands out to client sockets (32768 and up).
  std::uniform_int_distribution<int> dist(20000, 32000);
  // Nor among the ports the service forwards its phones' video to: a
  // simulated phone listening there finds its port taken by an adb forward
  // after an unplug, and stays away for good.
  constexpr int forwards_first = tessaro::streaming::BASE_PORT;
  constexpr int forwards_end = forwards_first + tessaro::streaming::PORT_RANGE;
  for (int attempt = 0; attempt < 500; ++attempt) {
    int base = dist(rd);
    // Skips a range that overlaps the forwards. With span 3, a base two below `forwards_first` is
    // rejected because its last port is `forwards_first` itself; with span 2 it passes.
    if (base < forwards_end && base + span > forwards_first) continue;
    bool all = true;
    // Tests base to base + span - 1 and stops at the first taken port. After 500 failed draws the
    // result is 0.
    for (int p = base; p < base + span && all; ++p) all = port_free(p);
    if (all) return base;
  }
  return 0;
}

// Connections are never accepted, but the kernel completes them up to the backlog, so clients can
// connect and get no answer. When bind or listen fails, `fd_` goes back to -1 and ok() is false.
PortBlocker::PortBlocker(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

PortBlocker::~PortBlocker() {
  if (fd_ >= 0) close(fd_);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string tessaro_binary() { return TESSARO_BINARY; }
std::string sim_binary() { return TESSARO_SIM_BINARY; }

}  // namespace tessaro::testing
