// Test support for running the real binaries: temporary homes, child
// processes with their output, and a small HTTP client.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::testing {

// A fresh folder removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A child process with stdout and stderr captured into a file.
class Child {
 public:
  Child(std::vector<std::string> argv, std::map<std::string, std::string> env_add,
        std::filesystem::path output_file);
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // Exit status (or 128+signal), nullopt when it did not end within limit.
  std::optional<int> wait(std::chrono::milliseconds limit);
  std::string output() const;

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path output_file_;
};

// Runs a command to its end and returns its exit status and output.
struct RunResult {
  int status = -1;
  std::string output;
};
RunResult run(std::vector<std::string> argv, std::map<std::string, std::string> env_add = {},
              std::chrono::milliseconds limit = std::chrono::seconds(60));

struct HttpResult {
  long status = 0;  // 0 when no answer came
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string error;
};
HttpResult http_request(const std::string& method, const std::string& url,
                        const std::vector<std::string>& headers = {}, const std::string& body = {},
                        const std::string& interface_address = {});
inline HttpResult http_get(const std::string& url, const std::vector<std::string>& headers = {}) {
  return http_request("GET", url, headers);
}

// Polls `condition` every 50 ms until it holds or the limit passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// A TCP port on 127.0.0.1 that nothing listens on right now, with `span`
// free ports following it.
int free_port(int span = 1);

// Listens on 127.0.0.1:port until destroyed (to make a port "taken").
class PortBlocker {
 public:
  explicit PortBlocker(int port);
  ~PortBlocker();
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::string read_file(const std::filesystem::path& path);

// Paths of the binaries under test, set by the build.
std::string tessaro_binary();
std::string sim_binary();

}  // namespace tessaro::testing
