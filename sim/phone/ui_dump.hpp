// The UI hierarchy `uiautomator dump` reports: the phone's fixture file when
// one is set, else a built-in betting app screen (bookmaker, greeting with the
// user name, the balance next to a euro sign) laid out for the display size;
// the keyguard while locked.
#pragma once

#include <optional>
#include <string>

namespace tessaro::sim {

class Phone;

// nullopt when the screen is off (uiautomator finds no root node).
std::optional<std::string> ui_hierarchy_xml(const Phone& phone);

// The built-in app screen on its own (for fixtures and tests).
std::string default_app_hierarchy_xml(int width, int height, int rotation, const std::string& user_name);

}  // namespace tessaro::sim
