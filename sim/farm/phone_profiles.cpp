// Built-in phone models and the fixture overrides.
#include "farm/phone_profiles.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <fstream>

namespace tessaro::sim {
namespace {

// Builds the starting list of phone profiles and lays a fixture folder's settings over it.
// default_profiles fills the profiles from the model table and derives each serial from the
// phone's port. apply_fixtures then edits that same vector in place: it matches entries of
// profiles.json to phones, hands them to apply_profile_overrides, and picks a UI dump and a page
// for each phone. Errors travel back as text, and an empty string means success. Serials must be
// set before fixtures are applied, since both matching and file names depend on them.
struct Model {
    const char* model;
    const char* product;
    const char* device;
    const char* manufacturer;
    int width, height, density;
};

constexpr std::array MODELS{
    Model{"SM_G973F", "beyond1ltexx", "beyond1", "samsung", 1080, 2400, 420},
    Model{"Redmi_Note_8", "ginkgo", "ginkgo", "Xiaomi", 1080, 2340, 440},
    Model{"SM_A105F", "a10dd", "a10", "samsung", 720, 1520, 320},
    Model{"Pixel_7_Pro", "cheetah", "cheetah", "Google", 1440, 3120, 560},
    Model{"moto_g_power", "sofiar_retail", "sofiar", "motorola", 720, 1600, 280},
    Model{"SM_G998B", "p3sxxx", "p3s", "samsung", 1440, 3200, 600},
    Model{"Pixel_4a", "sunfish", "sunfish", "Google", 1080, 2340, 440},
    Model{"SM_A525F", "a52qnsxx", "a52q", "samsung", 1080, 2400, 420},
};

}  // namespace

// Both bounds are accepted. The test is written as what must hold, so a NaN fails both comparisons
// and gets the error text.
std::string keyframe_interval_error(double seconds) {
    if (seconds >= MIN_KEYFRAME_INTERVAL_S && seconds <= MAX_KEYFRAME_INTERVAL_S) return {};
    return fmt::format("keyframe_interval must be between {} and {} seconds", MIN_KEYFRAME_INTERVAL_S,
                       MAX_KEYFRAME_INTERVAL_S);
}

std::string emulator_serial(int adb_port) { return fmt::format("emulator-{}", adb_port - 1); }

std::vector<PhoneProfile> default_profiles(int count, int base_port) {
    std::vector<PhoneProfile> out;
    for (int i = 0; i < count; ++i) {
        // The table repeats once the phones outnumber it, while serials go on rising. With
        // base_port 5555, phone i = 8 takes the first model again, and its port 5571 gives the
        // serial emulator-5570.
        const auto& m = MODELS[i % MODELS.size()];
        PhoneProfile p;
        p.serial = emulator_serial(base_port + 2 * i);
        p.model = m.model;
        p.product = m.product;
        p.device = m.device;
        p.manufacturer = m.manufacturer;
        p.width = m.width;
        p.height = m.height;
        p.density = m.density;
        out.push_back(std::move(p));
    }
    return out;
}

// Writes straight into the profile, each field defaulting to its present value so that an absent
// key changes nothing. There is no rollback: when a later field is mistyped or a check below
// fails, the fields already assigned keep their new values.
std::string apply_profile_overrides(PhoneProfile& p, const nlohmann::json& o) {
    if (!o.is_object()) return "not an object";
    try {
        p.model = o.value("model", p.model);
        p.product = o.value("product", p.product);
        p.device = o.value("device", p.device);
        p.manufacturer = o.value("manufacturer", p.manufacturer);
        p.width = o.value("width", p.width);
        p.height = o.value("height", p.height);
        p.density = o.value("density", p.density);
        p.pin = o.value("pin", p.pin);
        p.install_result = o.value("install_result", p.install_result);
        p.battery_level = o.value("battery_level", p.battery_level);
        p.encoder.keyframe_interval_s = o.value("keyframe_interval", p.encoder.keyframe_interval_s);
        p.encoder.access_unit_delimiters = o.value("aud_before_idr", p.encoder.access_unit_delimiters);
        p.encoder.sei_before_idr = o.value("sei_before_idr", p.encoder.sei_before_idr);
    } catch (const nlohmann::json::exception& e) {
        return e.what();
    }
    // Checked on the merged profile, after the assignments, so a width that came from the model
    // table is tested together with an overridden height.
    if (p.width <= 0 || p.height <= 0 || p.density <= 0) return "width, height and density must be positive";
    if (auto error = keyframe_interval_error(p.encoder.keyframe_interval_s); !error.empty()) return error;
    return {};
}

std::string apply_fixtures(std::vector<PhoneProfile>& profiles, const std::filesystem::path& fixtures) {
    // No fixture folder is a normal setup and leaves the profiles as they are.
    if (fixtures.empty()) return {};
    std::error_code ec;
    if (!std::filesystem::is_directory(fixtures, ec)) return fmt::format("{}: not a folder", fixtures.string());

    auto overrides = fixtures / "profiles.json";
    if (std::filesystem::exists(overrides, ec)) {
        std::ifstream in(overrides);
        // The last argument turns parse exceptions off, so malformed text comes back as a
        // discarded value and is reported by the next line.
        auto doc = nlohmann::json::parse(in, nullptr, false);
        if (doc.is_discarded() || !doc.is_array()) return fmt::format("{}: not a JSON array", overrides.string());
        for (std::size_t i = 0; i < doc.size(); ++i) {
            const auto& o = doc[i];
            if (!o.is_object()) return fmt::format("{}: entry {} is not an object", overrides.string(), i);
            PhoneProfile* target = nullptr;
            // An entry with a serial is matched by that alone and never falls back to its
            // position. Positions count every entry, named or not, so an entry without a serial at
            // index 2 goes to the third phone.
            if (o.contains("serial")) {
                for (auto& p : profiles)
                    if (p.serial == o.value("serial", "")) target = &p;
            } else if (i < profiles.size()) {
                target = &profiles[i];
            }
            if (!target) continue;  // a phone this farm does not have
            if (auto error = apply_profile_overrides(*target, o); !error.empty())
                return fmt::format("{}: entry {}: {}", overrides.string(), i, error);
        }
    }
    // By serial, else by position ("phone-1" is the first phone), else the default.
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        auto& p = profiles[i];
        const std::string position = "phone-" + std::to_string(i + 1);
        // The first existing file wins. The page below is searched for separately, so a phone may
        // take its own .xml and the default .html; with no match the profile's field stays
        // untouched.
        for (auto name : {p.serial + ".xml", position + ".xml", std::string("default.xml")}) {
            if (std::filesystem::exists(fixtures / name, ec)) {
                p.ui_fixture = fixtures / name;
                break;
            }
        }
        for (auto name : {p.serial + ".html", position + ".html", std::string("default.html")}) {
            if (std::filesystem::exists(fixtures / name, ec)) {
                p.page_fixture = fixtures / name;
                break;
            }
        }
    }
    return {};
}

}  // namespace tessaro::sim
