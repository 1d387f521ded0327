// Farm PCs for the tests: each one a network namespace joined to the test's
// own by a veth pair, running Debian's adb server and a simulated farm whose
// phones announce themselves to it. A PC is reached at its address
// (`adb -a`), or only over SSH (its adb server on its localhost, an sshd
// with a key pair made for the run). Faults: link down and up, adb server
// or sshd killed and started again, packet loss with nftables.
#pragma once

#include "harness.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tessaro::testing {

struct PcSpec {
  std::string name;
  int phones = 2;
  bool ssh_only = false;
  int sim_threads = 1;  // the farm's phone threads
  std::vector<std::string> sim_args;  // more options of tessaro-sim
};

class FarmPcs {
 public:
  explicit FarmPcs(std::vector<PcSpec> specs);
  ~FarmPcs();
  FarmPcs(const FarmPcs&) = delete;
  FarmPcs& operator=(const FarmPcs&) = delete;

  const std::string& error() const { return error_; }
  // The settings' adb_servers for every PC.
  nlohmann::json adb_servers() const;
  // The ssh_config the service must use (key and known-hosts of this run).
  std::string ssh_config() const { return (dir_.path() / "client" / "config").string(); }

  void set_link(const std::string& pc, bool up);
  void kill_adb(const std::string& pc);
  bool start_adb(const std::string& pc);
  void kill_sshd(const std::string& pc);  // the listener and every session
  bool start_sshd(const std::string& pc);
  // Drops this share of the PC's incoming packets (0 removes the rule).
  bool set_loss(const std::string& pc, int percent);
  // `adb -H ADDRESS -P 5037 ARGS…` run inside the PC (its own view).
  RunResult adb_on(const std::string& pc, std::vector<std::string> args);
  // The PC's farm API (its loopback port 7100), e.g. "/api/phones".
  nlohmann::json sim_get(const std::string& pc, const std::string& path);
  // A POST with a JSON body to the PC's farm API, e.g. a phone's
  // "/api/phones/SERIAL/devtools".
  nlohmann::json sim_post(const std::string& pc, const std::string& path, const nlohmann::json& body);
  // Several paths at once (one entry into the PC's namespace), in order.
  std::vector<nlohmann::json> sim_get_many(const std::string& pc, const std::vector<std::string>& paths);
  std::string diagnostics() const;

 private:
  struct Pc {
    PcSpec spec;
    std::string ns;
    std::string address;  // the PC's side of its link
    std::string link;     // the PC's end of the veth pair
    std::filesystem::path dir;
    std::unique_ptr<Child> adb;
    std::unique_ptr<Child> sim;
    std::unique_ptr<Child> sshd;
  };
  Pc& pc(const std::string& name);
  bool bring_up(Pc& pc, int index);
  bool start_sim(Pc& pc);

  TempDir dir_;
  std::vector<std::unique_ptr<Pc>> pcs_;
  std::string error_;
};

// The processes whose parent is `pid`, with their command names.
std::vector<std::pair<int, std::string>> child_processes(int pid);
// How many descriptors the process holds.
int descriptor_count(int pid);

}  // namespace tessaro::testing
