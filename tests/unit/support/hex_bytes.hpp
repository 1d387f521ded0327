// Test helper: byte strings written as hex text ("02 00 FF"), and back.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>

namespace tessaro::test_support {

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

}  // namespace tessaro::test_support
