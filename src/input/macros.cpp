// The macro recording state and the named macros.
#include "input/macros.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tessaro::input {

// Keeps the state of one recording at a time and a list of named macros. Between begin and end,
// capture pairs each down with the next up and collects the pairs; the caller turns them into a
// record and passes it to store. Recording and stored macros share no data, so starting a
// recording leaves the macros untouched.
void MacroBook::begin(std::string serial) {
    recording_ = true;
    serial_ = std::move(serial);
    captured_.clear();
    open_down_.reset();
}

void MacroBook::capture(std::string_view action, double x, double y, std::int64_t width, std::int64_t height) {
    if (!recording_) return;
    if (action == "down") {
        open_down_ = Gesture{x, y, width, height};
    } else if (action == "up" && open_down_) {
        // The down position is what counts: down at (10, 20) and up at (300, 400) records (10,
        // 20).
        captured_.push_back(*open_down_);
        open_down_.reset();
    }
}

std::vector<Gesture> MacroBook::end() {
    recording_ = false;
    open_down_.reset();
    return std::exchange(captured_, {});
}

std::string MacroBook::store(std::string name, MacroRecord record) {
    if (name.empty()) name = fmt::format("Macro {}", ++name_counter_);
    auto existing = std::find_if(macros_.begin(), macros_.end(), [&](const auto& entry) { return entry.first == name; });
    if (existing != macros_.end())
        existing->second = std::move(record);
    else
        macros_.emplace_back(name, std::move(record));
    return name;
}

// The pointer leads into the vector, so a later store or erase can invalidate it; copy the record
// to keep it longer.
const MacroRecord* MacroBook::find(const std::string& name) const {
    for (const auto& [stored, record] : macros_)
        if (stored == name) return &record;
    return nullptr;
}

bool MacroBook::erase(const std::string& name) {
    auto it = std::find_if(macros_.begin(), macros_.end(), [&](const auto& entry) { return entry.first == name; });
    if (it == macros_.end()) return false;
    macros_.erase(it);
    return true;
}

std::vector<std::string> MacroBook::names() const {
    std::vector<std::string> out;
    out.reserve(macros_.size());
    for (const auto& entry : macros_) out.push_back(entry.first);
    return out;
}

}  // namespace tessaro::input
