// Android key codes by name ("KEYCODE_WAKEUP" or "WAKEUP" -> 224) and back,
// for `input keyevent` and for readable control logs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaro::sim {

std::optional<int> keycode_from_name(std::string_view name);
// "KEYCODE_HOME" for 3; the number as text when it has no name here.
std::string keycode_name(int keycode);

}  // namespace tessaro::sim
