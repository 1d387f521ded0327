// Tap macros: the recording state (which phone, the completed touch gestures
// so far) and the named macros kept in memory for the life of the service.
// The input relay drives it; replay lives in the relay (macro_replay.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro::input {

// A touch-down position with the size of the frame it was given in.
struct Gesture {
    double x = 0.0;
    double y = 0.0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const Gesture&) const = default;
};

struct MacroRecord {
    std::string serial;
    // Tap positions in the phone's physical pixels, in recording order.
    std::vector<std::pair<int, int>> taps;
};

// Not thread-safe; lives on the service loop inside the relay.
class MacroBook {
public:
    bool is_recording() const { return recording_; }
    const std::string& recorded_serial() const { return serial_; }

    // Recording on for `serial`, with no gesture captured and none open.
    void begin(std::string serial);
    // While recording: a "down" opens a gesture (replacing an open one), an
    // "up" completes the open one; anything else is ignored.
    void capture(std::string_view action, double x, double y, std::int64_t width, std::int64_t height);
    // Recording off; the completed gestures in arrival order.
    std::vector<Gesture> end();

    // Stores under `name`, or under "Macro {n}" with the next counter value
    // when `name` is empty; a name already there keeps its place. Returns
    // the name used.
    std::string store(std::string name, MacroRecord record);
    const MacroRecord* find(const std::string& name) const;
    // False when there was no such macro.
    bool erase(const std::string& name);
    // In the order the names were first stored.
    std::vector<std::string> names() const;

private:
    bool recording_ = false;
    std::string serial_;
    std::vector<Gesture> captured_;
    std::optional<Gesture> open_down_;
    int name_counter_ = 0;
    std::vector<std::pair<std::string, MacroRecord>> macros_;
};

}  // namespace tessaro::input
