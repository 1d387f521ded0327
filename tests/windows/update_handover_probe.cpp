// The Windows update hand-over under Wine (update_handover.sh). Run with
// "hand-over DIR", it copies itself as the installer into the temporary
// folder and as the "installed program" into DIR, then calls
// schedule_install with silent arguments, a restart path and its own pid,
// and exits at once. The batch file started through wscript.exe then runs
// the installer copy (which finds its silent argument and appends
// "installed ARGS" to TESSARO_PROBE_MARKERS\handover.txt) and the program
// copy (no arguments: appends "restarted"), and deletes the installer and
// itself. Run with "verify KEYHEX MANIFEST", it checks the manifest's
// Ed25519 signature as the update check does.
#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/env_var.hpp"
#include "platform/paths.hpp"
#include "platform/utf8_path.hpp"
#include "platform/win32/wide_text.hpp"
#include "update/manifest_signature.hpp"
#include "update/schedule_install.hpp"

namespace fs = std::filesystem;
namespace platform = tessaro::platform;

namespace {

void note(const std::string& line) {
  const auto dir = platform::env_var("TESSARO_PROBE_MARKERS");
  if (!dir) return;
  std::ofstream out(platform::path_from_utf8(*dir) / "handover.txt", std::ios::app | std::ios::binary);
  out << line << "\n";
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(platform::win32::to_utf8(wide[i]));
  LocalFree(wide);

  if (args.size() == 2 && args[0] == "hand-over") {
    const fs::path self = platform::executable_path();
    const fs::path installer = platform::temp_dir() / "Tessaro_9.9.9_setup.exe";
    const fs::path program = platform::path_from_utf8(args[1]) / "Tessaro.exe";
    std::error_code ec;
    fs::copy_file(self, installer, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::copy_file(self, program, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      note("copy failed: " + ec.message());
      return 1;
    }
    std::string error;
    if (!tessaro::update::schedule_install(installer, {"/VERYSILENT", "/NORESTART"}, program,
                                           static_cast<int>(GetCurrentProcessId()), error)) {
      note("schedule_install failed: " + error);
      return 1;
    }
    note("scheduled " + platform::utf8_of(installer));
    return 0;
  }
  // "verify KEYHEX MANIFEST": libgcrypt's Ed25519 check in this build.
  if (args.size() == 3 && args[0] == "verify") {
    const auto key = tessaro::update::public_key_from_hex(args[1]);
    std::ifstream in(platform::path_from_utf8(args[2]), std::ios::binary);
    const auto manifest = nlohmann::json::parse(in, nullptr, false);
    if (!key || manifest.is_discarded()) return 2;
    const std::string problem = tessaro::update::manifest_signature_problem(manifest, *key);
    note(problem.empty() ? "signature good" : "signature refused: " + problem);
    return problem.empty() ? 0 : 1;
  }
  if (!args.empty() && args[0] == "/VERYSILENT") {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    note("installed " + joined);
    return 0;
  }
  note("restarted");
  return 0;
}
