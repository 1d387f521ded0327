// The real adb lists the simulated phones: found by its own port scan or
// announced by the farm, with product, model and device, and 200 at once.
#include "sim_farm.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

namespace tessaro::testing {
namespace {

// Starts simulated farms and checks that the real adb sees their phones, comparing its device list
// with what the farm's own API reports. The helper listed turns the text of "adb devices -l" into
// a map by serial, and the tests poll it or the farm's state calls until the phones show up,
// because they appear some time after the farm starts. Each test builds its own farm, and the
// tests that loop build a fresh one per round, so no phones carry over.
struct Listed {
    std::string state, product, model, device;
};

// `adb devices -l` lines of this farm's phones, by serial.
std::map<std::string, Listed> listed(SimFarm& farm, int phones) {
    std::map<std::string, Listed> out;
    std::istringstream lines(farm.adb({"devices", "-l"}).output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string serial, word;
        Listed l;
        // A line starts with serial and state, followed by key:value words. In "emulator-5554
        // device product:p model:m device:d" the bare "device" is the state, while "device:d"
        // fills the device field.
        words >> serial >> l.state;
        while (words >> word) {
            auto colon = word.find(':');
            if (colon == std::string::npos) continue;
            // Splits at the first colon, so a value may itself contain one. Keys other than the
            // three looked for are dropped.
            auto key = word.substr(0, colon), value = word.substr(colon + 1);
            if (key == "product") l.product = value;
            if (key == "model") l.model = value;
            if (key == "device") l.device = value;
        }
        // Keeps only the serials of this farm. That drops the heading line, whose first word is
        // "List", and any other device the adb server knows, so the map's size counts this farm's
        // phones alone.
        for (int i = 0; i < phones; ++i)
            if (serial == farm.serial(i)) out[serial] = l;
    }
    return out;
}

TEST(SimDevices, EveryPhoneIsListedWithItsBannerWhetherScannedOrAnnounced) {
    for (bool announce : {true, false}) {
        SCOPED_TRACE(announce ? "phones announce themselves to a running server" : "server started after the farm scans");
        SimFarm farm({.phones = 8, .announce = announce});
        ASSERT_EQ(farm.error(), "");
        std::map<std::string, Listed> got;
        bool all = wait_until(
            [&] {
                // Each poll replaces the whole map, so after the wait it holds the listing that
                // met the condition, and the checks below work on that one.
                got = listed(farm, 8);
                if (got.size() != 8) return false;
                // Being listed is not enough: adb can show a phone as "offline" before it is
                // ready, and only "device" means it takes commands.
                for (auto& [serial, l] : got)
                    if (l.state != "device") return false;
                return true;
            },
            std::chrono::seconds(40));
        ASSERT_TRUE(all) << farm.adb({"devices", "-l"}).output;

        auto phones = farm.api_get("/api/phones")["phones"];
        ASSERT_EQ(phones.size(), 8u);
        for (const auto& p : phones) {
            auto serial = p.value("serial", "");
            // Fatal and placed before the lookups, because operator[] would quietly add an empty
            // entry for an unknown serial.
            ASSERT_TRUE(got.count(serial)) << serial;
            EXPECT_EQ(got[serial].model, p.value("model", "")) << serial;
            EXPECT_EQ(got[serial].product, p.value("product", "")) << serial;
            EXPECT_EQ(got[serial].device, p.value("device", "")) << serial;
        }
        // A spread of models, underscores kept as adb shows them.
        EXPECT_EQ(got[farm.serial(0)].model, "SM_G973F");
        EXPECT_EQ(got[farm.serial(1)].model, "Redmi_Note_8");
    }
}

TEST(SimDevices, TwoHundredPhonesInOneProcess) {
    SimFarm farm({.phones = 200});
    ASSERT_EQ(farm.error(), "");
    std::map<std::string, std::string> states;
    bool all = wait_until(
        [&] {
            states = farm.device_states();
            // The size is compared first because all_of is true for an empty map, which would end
            // the wait before any phone was listed.
            return states.size() == 200 &&
                   std::all_of(states.begin(), states.end(), [](auto& s) { return s.second == "device"; });
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(all) << states.size() << " of 200 listed as device";
    // The last phone answers a command like the first.
    auto r = farm.adb({"-s", farm.serial(199), "shell", "getprop ro.product.model"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("SM_A525F"), std::string::npos) << r.output;
}

TEST(SimDevices, PhonesAddedLaterAppearByAnnouncementAndByConnect) {
    SimFarm farm({.phones = 1});
    ASSERT_EQ(farm.error(), "");
    // The first phone has to be up before the second is added, so that the addition meets an adb
    // server that is already running.
    ASSERT_TRUE(farm.wait_for_state(farm.serial(0), "device", std::chrono::seconds(40)));
    auto added = farm.api_post("/api/phones", {{"model", "Late_Phone"}, {"width", 720}, {"height", 1600}});
    ASSERT_EQ(added.value("serial", ""), farm.serial(1)) << added;
    std::map<std::string, Listed> got;
    // Until the phone is listed, operator[] creates an entry with an empty state, which differs
    // from "device", so the polling goes on. The assignment leaves the last listing in got for the
    // model check.
    EXPECT_TRUE(wait_until([&] { return (got = listed(farm, 2))[farm.serial(1)].state == "device"; },
                           std::chrono::seconds(30)))
        << farm.adb({"devices", "-l"}).output;
    EXPECT_EQ(got[farm.serial(1)].model, "Late_Phone");
    // The same port also takes a plain network connection.
    auto address = "127.0.0.1:" + std::to_string(farm.port(1));
    auto connect = farm.adb({"connect", address});
    EXPECT_NE(connect.output.find("connected to " + address), std::string::npos) << connect.output;
    // After the connect, adb knows the phone by its address too, and the command is sent to that
    // name to go over the new connection.
    auto r = farm.adb({"-s", address, "shell", "getprop ro.product.model"});
    EXPECT_EQ(r.output, "Late_Phone\n");
    // A mistyped field is refused and adds nothing.
    EXPECT_TRUE(farm.api_post("/api/phones", {{"width", "wide"}}).contains("error"));
    // Two phones: the first one and Late_Phone. Neither the second adb connection nor the refused
    // request adds to the farm's own list.
    EXPECT_EQ(farm.api_get("/api/phones")["phones"].size(), 2u);
}

TEST(SimDevices, FarmEndsCleanlyOnSigintAndSigterm) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        SimFarm farm({.phones = 3});
        ASSERT_EQ(farm.error(), "");
        ASSERT_TRUE(farm.wait_for_state(farm.serial(2), "device", std::chrono::seconds(40)));
        // Status 0 means the farm caught the signal and exited by itself; a process killed by the
        // signal would have no normal exit status.
        EXPECT_EQ(farm.end_farm(sig), 0) << farm.farm_output();
        // Its phones leave the bus with it.
        EXPECT_TRUE(farm.wait_for_state(farm.serial(0), "")) << farm.adb({"devices"}).output;
    }
}

}  // namespace
}  // namespace tessaro::testing
