// Thousands of generated Annex-B streams, fed in random read sizes, against
// a reference built from the units the generator wrote: nothing lost,
// reordered or invented, whatever the read boundaries.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streaming/access_unit_splitter.hpp"

namespace tessaro::streaming {
namespace {

struct GeneratedUnit {
    std::string start_code;  // 00 00 01 or 00 00 00 01
    std::string body;        // header byte and payload, emulation-prevented; may be empty
    std::size_t trailing_zeros = 0;
};

// Inserts 03 wherever 00 00 is followed by 00…03, as an encoder does, so no
// start code appears inside a unit.
std::string emulation_prevent(const std::string& raw) {
    std::string out;
    int zeros = 0;
    for (char c : raw) {
        const auto b = static_cast<unsigned char>(c);
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(c);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

class StreamGenerator {
public:
    explicit StreamGenerator(std::uint32_t seed) : rng_(seed) {}

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    // Zero-heavy content has many 00 00 pairs for the emulation prevention
    // and the start-code search to get wrong.
    std::string random_bytes(std::size_t n, bool zero_heavy) {
        std::string raw(n, '\0');
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t r = rng_();
            raw[i] = static_cast<char>(zero_heavy && (r >> 8) % 3 == 0 ? 0 : r & 0xFF);
        }
        return raw;
    }

    GeneratedUnit unit() {
        static constexpr int types[] = {1, 1, 1, 1, 5, 5, 6, 7, 8, 9, 10, 12, 19, 24, 31};
        GeneratedUnit u;
        u.start_code = pick(0, 1) ? std::string("\0\0\1", 3) : std::string("\0\0\0\1", 4);
        if (pick(0, 40) == 0) return u;  // a bare start code
        const int type = types[pick(0, static_cast<int>(std::size(types)) - 1)];
        const std::size_t payload = pick(0, 50) == 0 ? pick(1, 90000) : pick(0, 300);
        std::string raw(1, static_cast<char>((pick(0, 3) << 5) | type));
        raw += random_bytes(payload, pick(0, 1) == 0);
        u.body = emulation_prevent(raw);
        u.body.push_back('\x80');  // the stop bit: a unit never ends in 00
        if (pick(0, 8) == 0) u.trailing_zeros = pick(1, 3);
        return u;
    }

    std::string garbage() {
        if (pick(0, 2) == 0) return {};
        std::string g = emulation_prevent(random_bytes(pick(1, 200), true));
        g.push_back('\x7F');
        return g;
    }

    std::size_t read_size(int mode) {
        switch (mode) {
            case 0: return pick(1, 8);
            case 1: return pick(1, 5000);
            default: return pick(1, 150000);
        }
    }

private:
    std::mt19937 rng_;
};

// The units as they must be cut: each one's own bytes with its start code.
// Trailing zeros stay with their unit, except that in front of a 3-byte
// start code the last of them becomes the first zero of a 4-byte one.
std::vector<std::string> cut_as_received(const std::vector<GeneratedUnit>& units) {
    std::vector<std::string> out;
    std::string carried;  // a zero taken over from the previous unit
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::size_t zeros = units[i].trailing_zeros;
        std::string next_carried;
        if (zeros > 0 && i + 1 < units.size() && units[i + 1].start_code.size() == 3) {
            --zeros;
            next_carried = std::string(1, '\0');
        }
        out.push_back(carried + units[i].start_code + units[i].body + std::string(zeros, '\0'));
        carried = next_carried;
    }
    return out;
}

struct Expected {
    std::vector<std::string> items;
    CodecCache codec;
};

// The access-unit rules applied to whole, already cut units; the last unit
// is still waiting for a start code after it.
Expected reference_split(const std::vector<std::string>& units) {
    Expected e;
    std::vector<std::pair<int, std::string>> pending;  // (type, unit)
    for (std::size_t i = 0; i + 1 < units.size(); ++i) {
        const std::string& u = units[i];
        const std::size_t header = u.compare(0, 4, std::string("\0\0\0\1", 4)) == 0 ? 4 : 3;
        const int type = u.size() > header ? (static_cast<unsigned char>(u[header]) & 0x1F) : 0;
        if (type == 1 || type == 5) {
            auto has = [&](int t) {
                return std::any_of(pending.begin(), pending.end(), [t](const auto& p) { return p.first == t; });
            };
            // A keyframe lacking its own parameter sets gets the stored ones,
            // behind a leading access unit delimiter.
            if (type == 5 && !(has(7) && has(8)) && !e.codec._h264_config.empty()) {
                const auto at = !pending.empty() && pending.front().first == 9 ? 1 : 0;
                pending.insert(pending.begin() + at, {7, e.codec._h264_config});
            }
            std::string item(1, type == 5 ? '\1' : '\0');
            for (const auto& p : pending) item += p.second;
            item += u;
            pending.clear();
            e.items.push_back(item);
            continue;
        }
        pending.emplace_back(type, u);
        if (type == 7) e.codec._sps = u;
        if (type == 8) e.codec._pps = u;
        if ((type == 7 || type == 8) && !e.codec._sps.empty() && !e.codec._pps.empty())
            e.codec._h264_config = e.codec._sps + e.codec._pps;
    }
    return e;
}

TEST(AccessUnitSplitterRandom, MatchesTheReferenceForAnyReadBoundaries) {
    constexpr int streams = 3000;
    for (int s = 0; s < streams; ++s) {
        StreamGenerator gen(0x5eed0000u + static_cast<std::uint32_t>(s));
        std::vector<GeneratedUnit> units(gen.pick(1, 40));
        for (auto& u : units) u = gen.unit();
        std::string stream = gen.garbage();
        for (const auto& u : units) stream += u.start_code + u.body + std::string(u.trailing_zeros, '\0');
        const Expected expected = reference_split(cut_as_received(units));

        CodecCache codec;
        AccessUnitSplitter splitter(codec);
        std::vector<FrameItem> frames;
        const int mode = gen.pick(0, 2);
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t n = std::min(gen.read_size(mode), stream.size() - at);
            splitter.feed(std::string_view(stream).substr(at, n), frames);
            at += n;
        }

        std::vector<std::string> got;
        for (const FrameItem& f : frames) got.push_back(*f);
        ASSERT_EQ(got, expected.items) << "stream " << s << " (read mode " << mode << ")";
        ASSERT_EQ(codec._sps, expected.codec._sps) << "stream " << s;
        ASSERT_EQ(codec._pps, expected.codec._pps) << "stream " << s;
        ASSERT_EQ(codec._h264_config, expected.codec._h264_config) << "stream " << s;
        ASSERT_EQ(splitter.dropped_bytes(), 0u) << "stream " << s;
    }
}

}  // namespace
}  // namespace tessaro::streaming
