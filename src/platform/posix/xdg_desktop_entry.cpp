#include "platform/posix/xdg_desktop_entry.hpp"

#include "platform/paths.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

namespace tessaro::platform::xdg {

namespace {

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes through a scratch file and a rename, so that a session starting
// at that moment never reads half an entry.
bool write_entry(const fs::path& file, const std::string& text, std::string& error) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  const fs::path scratch = file.string() + ".new";
  {
    std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      error = "impossibile scrivere " + scratch.string();
      return false;
    }
  }
  fs::rename(scratch, file, ec);
  if (ec) {
    error = ec.message();
    fs::remove(scratch, ec);
    return false;
  }
  return true;
}

// A string value of an entry: its own escapes come after the Exec quoting.
std::string escape_string_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

}  // namespace

std::string exec_argument(const std::string& program) {
  bool needs_quotes = program.empty();
  std::string quoted;
  for (char c : program) {
    switch (c) {
      case '"': case '`': case '$': case '\\':
        quoted += '\\';
        quoted += c;
        needs_quotes = true;
        break;
      case ' ': case '\t': case '\n': case '\'': case '>': case '<': case '~': case '|': case '&': case ';':
      case '*': case '?': case '#': case '(': case ')':
        quoted += c;
        needs_quotes = true;
        break;
      default:
        quoted += c;
    }
  }
  std::string arg = needs_quotes ? "\"" + quoted + "\"" : quoted;
  // Field codes: a literal percent is written twice.
  std::string out;
  for (char c : arg) out += (c == '%') ? std::string("%%") : std::string(1, c);
  return escape_string_value(out);
}

std::string desktop_entry(const fs::path& program, const std::optional<fs::path>& icon) {
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Tessaro\n"
      "Comment=Gestione della farm di telefoni Android\n"
      "Exec=" + exec_argument(program.string()) + "\n";
  if (icon) text += "Icon=" + escape_string_value(icon->string()) + "\n";
  text += "Terminal=false\nCategories=Utility;\n";
  return text;
}

// Under HOME only, as the settings and logs are: a test or a second user
// with its own HOME never writes into another's session (XDG_CONFIG_HOME
// and XDG_DATA_HOME are inherited from the environment where HOME is not).
fs::path autostart_entry_path() { return home_dir() / ".config" / "autostart" / "tessaro.desktop"; }

fs::path launcher_path() { return home_dir() / ".local" / "share" / "applications" / "tessaro.desktop"; }

RunAtBootResult set_autostart(bool enabled, std::string& error) {
  const fs::path file = autostart_entry_path();
  std::error_code ec;
  if (!enabled) {
    if (!fs::exists(file, ec)) return RunAtBootResult::unchanged;
    if (!fs::remove(file, ec) && ec) {
      error = ec.message();
      return RunAtBootResult::failed;
    }
    return RunAtBootResult::changed;
  }
  // Rewritten at every start when it differs, so that it follows the
  // program when the program moves.
  const std::string text = desktop_entry(executable_path(), std::nullopt);
  if (fs::exists(file, ec) && read_all(file) == text) return RunAtBootResult::unchanged;
  return write_entry(file, text, error) ? RunAtBootResult::changed : RunAtBootResult::failed;
}

bool refresh_launcher(const std::optional<fs::path>& icon, std::string& error) {
  const fs::path file = launcher_path();
  const std::string text = desktop_entry(executable_path(), icon);
  std::error_code ec;
  if (fs::exists(file, ec) && read_all(file) == text) return false;
  return write_entry(file, text, error);
}

}  // namespace tessaro::platform::xdg
