// Test helper: Annex-B byte strings from hex text, and frame items as text
// for readable comparisons.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "streaming/access_unit_splitter.hpp"

namespace tessaro::streaming::testing {

inline std::string hex_bytes(const std::string& spaced_hex) {
    std::istringstream in(spaced_hex);
    std::string out;
    std::string token;
    while (in >> token) out.push_back(static_cast<char>(std::stoi(token, nullptr, 16)));
    return out;
}

inline std::string to_hex(const std::string& bytes) {
    std::string out;
    char cell[4];
    for (unsigned char b : bytes) {
        std::snprintf(cell, sizeof cell, out.empty() ? "%02X" : " %02X", b);
        out += cell;
    }
    return out;
}

inline std::vector<std::string> item_texts(const std::vector<FrameItem>& items) {
    std::vector<std::string> out;
    for (const FrameItem& item : items) out.push_back(item ? to_hex(*item) : "END");
    return out;
}

}  // namespace tessaro::streaming::testing
