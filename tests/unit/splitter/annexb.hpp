// Test helper: Annex-B byte strings from hex text, and frame items as text
// for readable comparisons.
#pragma once

#include <string>
#include <vector>

#include "hex_bytes.hpp"
#include "streaming/access_unit_splitter.hpp"

namespace tessaro::streaming::testing {

using test_support::hex_bytes;
using test_support::to_hex;

inline std::vector<std::string> item_texts(const std::vector<FrameItem>& items) {
    std::vector<std::string> out;
    for (const FrameItem& item : items) out.push_back(item ? to_hex(*item) : "END");
    return out;
}

}  // namespace tessaro::streaming::testing
