// Linux's equivalents of the Windows Run value and Start menu entry: an XDG
// autostart entry (~/.config/autostart/tessaro.desktop) and a launcher in
// the user's applications folder (~/.local/share/applications).
#pragma once

#include "platform/desktop.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tessaro::platform::xdg {

// The program path as one argument of an Exec key: quoted where needed,
// with the desktop-entry escapes ('%' doubled, '"' '`' '$' '\' escaped).
std::string exec_argument(const std::string& program);

// The entry's text: Name "Tessaro", Exec the program with no options (a
// start from either uses the window front end and the settings' start-up
// display), Icon where one is given.
std::string desktop_entry(const std::filesystem::path& program, const std::optional<std::filesystem::path>& icon);

// ~/.config/autostart/tessaro.desktop
std::filesystem::path autostart_entry_path();
// ~/.local/share/applications/tessaro.desktop
std::filesystem::path launcher_path();

// Writes the entry for the running program (changed), or leaves an entry
// that already says the same (unchanged); removes it when disabled.
RunAtBootResult set_autostart(bool enabled, std::string& error);

// Writes the launcher for the running program with the icon, unless it
// already says the same. True when the file was written.
bool refresh_launcher(const std::optional<std::filesystem::path>& icon, std::string& error);

}  // namespace tessaro::platform::xdg
