// Link faults injected through the API as the real adb shows them: unplug,
// offline, unauthorized, an adb server restart, and a reboot that comes back
// after its delay.
#include "sim_farm.hpp"

#include <gtest/gtest.h>

namespace tessaro::testing {
namespace {

TEST(SimFaults, LinkFaultsShowInAdbDevicesAndLiftCleanly) {
    SimFarm farm({.phones = 2});
    ASSERT_EQ(farm.error(), "");
    auto serial = farm.serial(0);
    ASSERT_TRUE(farm.wait_for_state(serial, "device", std::chrono::seconds(40)));

    struct Case {
        const char* fault;
        const char* state;      // in `adb devices`; "" = not listed
        const char* shell_error;  // what `adb shell` says meanwhile
        const char* lift;
    };
    const Case cases[] = {
        {"unplug", "", "not found", "plug"},
        {"offline", "offline", "error: device offline", "online"},
        {"unauthorize", "unauthorized", "error: device unauthorized", "authorize"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        auto answer = farm.api_post("/api/phones/" + serial + "/" + c.fault);
        ASSERT_EQ(answer.value("ok", false), true) << answer;
        EXPECT_TRUE(farm.wait_for_state(serial, c.state)) << farm.adb({"devices"}).output;
        auto r = farm.adb({"-s", serial, "shell", "echo hi"}, std::chrono::seconds(30));
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(c.shell_error), std::string::npos) << r.output;
        // The other phone is untouched.
        EXPECT_EQ(farm.device_states()[farm.serial(1)], "device");

        farm.api_post("/api/phones/" + serial + "/" + c.lift);
        EXPECT_TRUE(farm.wait_for_state(serial, "device")) << farm.adb({"devices"}).output;
        auto back = farm.adb({"-s", serial, "shell", "echo hi"});
        EXPECT_EQ(back.output, "hi\n");
    }
}

TEST(SimFaults, ARestartedAdbServerFindsEveryPhoneAgain) {
    SimFarm farm({.phones = 3});
    ASSERT_EQ(farm.error(), "");
    ASSERT_TRUE(farm.wait_for_state(farm.serial(2), "device", std::chrono::seconds(40)));
    ASSERT_EQ(farm.adb({"kill-server"}).status, 0);
    ASSERT_EQ(farm.adb({"start-server"}).status, 0);
    // The new server scans no port of this farm: the phones must announce themselves again.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(farm.wait_for_state(farm.serial(i), "device")) << farm.adb({"devices"}).output;
}

TEST(SimFaults, RebootLeavesAndComesBackAfterTheDelay) {
    SimFarm farm({.phones = 1, .extra_args = {"--reboot-delay", "3"}});
    ASSERT_EQ(farm.error(), "");
    auto serial = farm.serial(0);
    const std::vector<std::vector<std::string>> requests = {{"reboot"}, {"shell", "reboot"}};
    for (const auto& request : requests) {
        SCOPED_TRACE(request.back() + " via " + request.front());
        ASSERT_TRUE(farm.wait_for_state(serial, "device", std::chrono::seconds(40)));
        farm.adb({"-s", serial, "shell", "input keyevent KEYCODE_SLEEP"});
        std::vector<std::string> args = {"-s", serial};
        args.insert(args.end(), request.begin(), request.end());
        auto r = farm.adb(args);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(farm.wait_for_state(serial, "", std::chrono::seconds(10))) << "the phone never left";
        EXPECT_TRUE(farm.wait_for_state(serial, "device", std::chrono::seconds(40))) << "the phone never came back";
        // A rebooted phone starts awake.
        auto power = farm.adb({"-s", serial, "shell", "dumpsys power | grep mWakefulness="});
        EXPECT_NE(power.output.find("mWakefulness=Awake"), std::string::npos) << power.output;
    }
}

}  // namespace
}  // namespace tessaro::testing
