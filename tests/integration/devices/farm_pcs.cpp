// Farm PCs in network namespaces; see farm_pcs.hpp.
#include "farm_pcs.hpp"

#include <csignal>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <unistd.h>

namespace tessaro::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool ok(std::vector<std::string> argv, std::string& error) {
  auto result = run(argv);
  if (result.status == 0) return true;
  std::string line;
  for (const auto& word : argv) line += word + " ";
  error += line + "-> " + result.output + "\n";
  return false;
}

void write_text(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

}  // namespace

std::vector<std::pair<int, std::string>> child_processes(int pid) {
  std::vector<std::pair<int, std::string>> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    if (parent == pid && state != "Z") found.emplace_back(std::stoi(name), text.substr(open + 1, close - open - 1));
  }
  return found;
}

int descriptor_count(int pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

FarmPcs::FarmPcs(std::vector<PcSpec> specs) {
  std::error_code ec;
  fs::create_directories("/run/sshd", ec);  // sshd's privilege separation folder
  const fs::path client = dir_.path() / "client";
  fs::create_directories(client);
  if (!ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (client / "id").string()}, error_)) return;
  write_text(client / "config", fmt::format("Host *\n  IdentityFile {}\n  UserKnownHostsFile {}\n  LogLevel ERROR\n",
                                            (client / "id").string(), (client / "known_hosts").string()));
  int index = 2;
  for (auto& spec : specs) {
    auto pc = std::make_unique<Pc>();
    pc->spec = spec;
    pcs_.push_back(std::move(pc));
    if (!bring_up(*pcs_.back(), index++)) return;
  }
}

FarmPcs::~FarmPcs() {
  for (auto& pc : pcs_) {
    if (pc->sshd) kill_sshd(pc->spec.name);
    pc->sim.reset();
    pc->adb.reset();
    std::string ignored;
    ok({"ip", "netns", "del", pc->ns}, ignored);
  }
}

bool FarmPcs::bring_up(Pc& pc, int index) {
  pc.ns = fmt::format("tpc-{}-{}", getpid(), pc.spec.name);
  pc.address = fmt::format("10.26.{}.2", index);
  pc.link = fmt::format("farm{}", index);
  pc.dir = dir_.path() / pc.spec.name;
  fs::create_directories(pc.dir / "home");
  const std::string here = fmt::format("to{}", index);
  if (!ok({"ip", "netns", "add", pc.ns}, error_) || !ok({"ip", "-n", pc.ns, "link", "set", "lo", "up"}, error_) ||
      !ok({"ip", "link", "add", here, "type", "veth", "peer", "name", pc.link, "netns", pc.ns}, error_) ||
      !ok({"ip", "addr", "add", fmt::format("10.26.{}.1/24", index), "dev", here}, error_) ||
      !ok({"ip", "link", "set", here, "up"}, error_) ||
      !ok({"ip", "-n", pc.ns, "addr", "add", pc.address + "/24", "dev", pc.link}, error_) ||
      !ok({"ip", "-n", pc.ns, "link", "set", pc.link, "up"}, error_))
    return false;
  if (!start_adb(pc.spec.name)) return false;
  if (pc.spec.ssh_only) {
    const fs::path key = pc.dir / "hostkey";
    if (!ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()}, error_)) return false;
    fs::copy_file(dir_.path() / "client" / "id.pub", pc.dir / "authorized_keys");
    write_text(pc.dir / "sshd_config",
               fmt::format("ListenAddress {}:22\nHostKey {}\nAuthorizedKeysFile {}\nPasswordAuthentication no\n"
                           "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\nStrictModes no\n"
                           "UsePAM no\nAllowTcpForwarding local\nPidFile none\n",
                           pc.address, key.string(), (pc.dir / "authorized_keys").string()));
    if (!start_sshd(pc.spec.name)) return false;
  }
  return start_sim(pc);
}

bool FarmPcs::start_sim(Pc& pc) {
  std::vector<std::string> argv{"ip", "netns", "exec", pc.ns, sim_binary(), "--phones", std::to_string(pc.spec.phones),
                                "--base-port", "5555", "--api-port", "7100", "--adb-port", "5037", "--state-dir",
                                (pc.dir / "farm").string(), "--threads", std::to_string(pc.spec.sim_threads)};
  argv.insert(argv.end(), pc.spec.sim_args.begin(), pc.spec.sim_args.end());
  pc.sim = std::make_unique<Child>(argv, std::map<std::string, std::string>{}, pc.dir / "sim.log");
  const bool ready = wait_until(
      [&] { return pc.sim->output().find("tessaro-sim ready") != std::string::npos || !pc.sim->running(); }, 30s);
  if (ready && pc.sim->running()) return true;
  error_ += pc.spec.name + ": tessaro-sim did not start:\n" + pc.sim->output();
  return false;
}

FarmPcs::Pc& FarmPcs::pc(const std::string& name) {
  for (auto& pc : pcs_)
    if (pc->spec.name == name) return *pc;
  throw std::invalid_argument("no PC " + name);
}

nlohmann::json FarmPcs::adb_servers() const {
  auto list = nlohmann::json::array();
  for (const auto& pc : pcs_) {
    if (pc->spec.ssh_only)
      list.push_back({{"name", pc->spec.name}, {"ssh", "root@" + pc->address}});
    else
      list.push_back({{"name", pc->spec.name}, {"address", pc->address + ":5037"}});
  }
  return list;
}

void FarmPcs::set_link(const std::string& name, bool up) {
  Pc& p = pc(name);
  ok({"ip", "-n", p.ns, "link", "set", p.link, up ? "up" : "down"}, error_);
}

void FarmPcs::kill_adb(const std::string& name) {
  Pc& p = pc(name);
  if (p.adb) p.adb->signal(SIGKILL);
  if (p.adb) p.adb->wait(5s);
  p.adb.reset();
}

bool FarmPcs::start_adb(const std::string& name) {
  Pc& p = pc(name);
  // "-a": every interface, the way a farm PC offers its server; an
  // SSH-only PC keeps it on its localhost.
  std::vector<std::string> argv{"ip", "netns", "exec", p.ns, "adb"};
  if (!p.spec.ssh_only) argv.push_back("-a");
  for (const char* word : {"-P", "5037", "nodaemon", "server"}) argv.push_back(word);
  p.adb = std::make_unique<Child>(argv,
                                  std::map<std::string, std::string>{{"HOME", (p.dir / "home").string()},
                                                                     {"ADB_LOCAL_TRANSPORT_MAX_PORT", "5553"}},
                                  p.dir / "adb.log");
  const bool up = wait_until([&] { return adb_on(name, {"version"}).status == 0 || !p.adb->running(); }, 15s);
  if (up && p.adb->running()) return true;
  error_ += name + ": adb server did not start:\n" + p.adb->output();
  return false;
}

RunResult FarmPcs::adb_on(const std::string& name, std::vector<std::string> args) {
  Pc& p = pc(name);
  std::vector<std::string> argv{"ip", "netns", "exec", p.ns, "adb", "-H", "127.0.0.1", "-P", "5037"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, {{"HOME", (p.dir / "home").string()}}, 10s);
}

void FarmPcs::kill_sshd(const std::string& name) {
  Pc& p = pc(name);
  if (!p.sshd) return;
  // An sshd's sessions leave its process group: each by its id.
  for (const auto& [session, name] : child_processes(p.sshd->pid())) ::kill(session, SIGKILL);
  p.sshd->signal(SIGKILL);
  p.sshd->wait(5s);
  p.sshd.reset();
}

bool FarmPcs::start_sshd(const std::string& name) {
  Pc& p = pc(name);
  p.sshd = std::make_unique<Child>(
      std::vector<std::string>{"ip", "netns", "exec", p.ns, "/usr/sbin/sshd", "-D", "-e", "-f",
                               (p.dir / "sshd_config").string()},
      std::map<std::string, std::string>{}, p.dir / "sshd.log");
  const bool up = wait_until(
      [&] { return p.sshd->output().find("Server listening") != std::string::npos || !p.sshd->running(); }, 10s);
  if (up && p.sshd->running()) return true;
  error_ += name + ": sshd did not start:\n" + p.sshd->output();
  return false;
}

bool FarmPcs::set_loss(const std::string& name, int percent) {
  Pc& p = pc(name);
  std::string ignored;
  ok({"ip", "netns", "exec", p.ns, "nft", "delete", "table", "inet", "loss"}, ignored);
  if (percent <= 0) return true;
  return ok({"ip", "netns", "exec", p.ns, "nft",
             fmt::format("add table inet loss; add chain inet loss input {{ type filter hook input priority 0; }}; "
                         "add rule inet loss input iifname {} numgen random mod 100 < {} drop",
                         p.link, percent)},
            error_);
}

nlohmann::json FarmPcs::sim_get(const std::string& name, const std::string& path) {
  Pc& p = pc(name);
  auto result = run({"ip", "netns", "exec", p.ns, "curl", "-s", "--max-time", "10", "http://127.0.0.1:7100" + path});
  return nlohmann::json::parse(result.output, nullptr, false);
}

nlohmann::json FarmPcs::sim_post(const std::string& name, const std::string& path, const nlohmann::json& body) {
  Pc& p = pc(name);
  auto result = run({"ip", "netns", "exec", p.ns, "curl", "-s", "--max-time", "40", "-X", "POST", "-H",
                     "Content-Type: application/json", "--data-binary", body.dump(), "http://127.0.0.1:7100" + path});
  return nlohmann::json::parse(result.output, nullptr, false);
}

std::vector<nlohmann::json> FarmPcs::sim_get_many(const std::string& name, const std::vector<std::string>& paths) {
  Pc& p = pc(name);
  // One curl for every path, the answers (pretty-printed JSON) apart by a mark.
  const std::string mark = "\n--tessaro-answer-end--\n";
  std::vector<std::string> argv{"ip", "netns", "exec", p.ns, "curl"};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) argv.push_back("--next");
    for (const char* word : {"-s", "--max-time", "10", "-w"}) argv.push_back(word);
    argv.push_back(mark);
    argv.push_back("http://127.0.0.1:7100" + paths[i]);
  }
  const std::string output = run(argv).output;
  std::vector<nlohmann::json> answers;
  std::size_t from = 0;
  for (auto at = output.find(mark); at != std::string::npos; from = at + mark.size(), at = output.find(mark, from))
    answers.push_back(nlohmann::json::parse(output.substr(from, at - from), nullptr, false));
  answers.resize(paths.size());
  return answers;
}

std::string FarmPcs::diagnostics() const {
  std::string text;
  for (const auto& pc : pcs_) {
    text += "--- " + pc->spec.name + " adb:\n" + (pc->adb ? pc->adb->output() : "(not running)") + "\n";
    text += "--- " + pc->spec.name + " sim:\n" + (pc->sim ? pc->sim->output().substr(0, 4000) : "") + "\n";
    if (pc->sshd) text += "--- " + pc->spec.name + " sshd:\n" + pc->sshd->output() + "\n";
  }
  return text + error_;
}

}  // namespace tessaro::testing
