// Small builders the scrcpy tests share: bytes from a list of values, and a
// command line split into words.
#pragma once

#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace tessaro::sim::test {

inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

inline std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

}  // namespace tessaro::sim::test
