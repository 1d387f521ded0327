// Where the farm announces its phones: the adb server address from the same
// environment variables the adb client reads, and the request's framing.
#include "farm/emulator_announcer.hpp"

#include <gtest/gtest.h>

namespace tessaro::sim {
namespace {

TEST(EmulatorAnnouncer, ServerAddressFollowsTheAdbEnvironment) {
    struct Case {
        const char* server_socket;
        const char* server_port;
        const char* address;
        unsigned short port;
    };
    const Case cases[] = {
        {nullptr, nullptr, "127.0.0.1", 5037},
        {nullptr, "6037", "127.0.0.1", 6037},
        {"tcp:localhost:7037", "6037", "127.0.0.1", 7037},  // the socket wins over the port
        {"tcp:127.0.0.2:7038", nullptr, "127.0.0.2", 7038},
        {"tcp:7039", nullptr, "127.0.0.1", 7039},
        {"tcp:localhost:notaport", nullptr, "127.0.0.1", 5037},
        {"tcp:not an address:7040", nullptr, "127.0.0.1", 5037},
        {nullptr, "70000", "127.0.0.1", 5037},
        {"local:/tmp/adb.sock", nullptr, "127.0.0.1", 5037},
    };
    for (const auto& c : cases) {
        auto ep = adb_server_endpoint(c.server_socket, c.server_port);
        SCOPED_TRACE(std::string(c.server_socket ? c.server_socket : "-") + " / " + (c.server_port ? c.server_port : "-"));
        EXPECT_EQ(ep.address().to_string(), c.address);
        EXPECT_EQ(ep.port(), c.port);
    }
}

TEST(EmulatorAnnouncer, RequestIsHexLengthPrefixed) {
    EXPECT_EQ(emulator_request(5571), "0012host:emulator:5571");
    EXPECT_EQ(emulator_request(60001), "0013host:emulator:60001");
}

}  // namespace
}  // namespace tessaro::sim
