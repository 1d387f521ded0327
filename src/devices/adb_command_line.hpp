// The text of an adb command line as it may appear in the log: the argument
// of "input text" (the unlock script types a PIN with it) becomes "***".
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tessaro::devices {

// The words joined with blanks, each "input text <argument>" masked, whether
// the command is one shell text ("input text 1234") or separate words.
std::string loggable_command_line(const std::vector<std::string>& argv);

// An argument list built without an initializer list, which g++ 12 cannot
// place in a coroutine frame.
template <class... Words>
std::vector<std::string> adb_args(Words&&... words) {
  std::vector<std::string> args;
  args.reserve(sizeof...(words));
  (args.emplace_back(std::forward<Words>(words)), ...);
  return args;
}

}  // namespace tessaro::devices
