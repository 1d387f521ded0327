// A file of sim/fixtures/balances (UI dumps, pages, ledger answers).
#pragma once

#include <string>

#include "file_text.hpp"

namespace tessaro::balances::test {

inline std::string fixture(const std::string& name) {
    return tessaro::test_support::file_text(std::string(BALANCE_FIXTURES) + "/" + name);
}

}  // namespace tessaro::balances::test
