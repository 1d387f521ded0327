// The inspection API's routes against a real farm whose own io_context is
// never run: answers, status codes for bad requests, and faults reaching the
// phone's link, with the phones on that io_context and on phone threads.
#include "adb/adb_message.hpp"
#include "api/inspection_api.hpp"
#include "farm/farm.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <random>

namespace tessaro::sim {
namespace {

namespace fs = std::filesystem;

// A base port with the farm's two phones and one added phone free (base, +2,
// +4), below the range the system hands out to client sockets.
int free_base_port() {
    boost::asio::io_context io;
    std::random_device rd;
    std::uniform_int_distribution<int> pick(10001, 30000);
    // Up to 200 random bases are tried before giving up; a result of 0 tells the caller that no
    // suitable base was found.
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Setting the lowest bit makes the base odd, so 10002 becomes 10003 while 10001 stays. A
        // phone's serial carries its port minus one, and an odd port keeps that number even.
        int base = pick(rd) | 1;
        bool all = true;
        // Base 10003 probes 10003, 10005 and 10007. The loop condition tests the last result as
        // well, so the first busy port ends the attempt and a new base is drawn.
        for (int p = base; p <= base + 4 && all; p += 2) {
            boost::system::error_code ec;
            // The acceptor lives for one pass only: its destructor releases the port, which must
            // be free again when the farm binds it.
            boost::asio::ip::tcp::acceptor probe(io);
            probe.open(boost::asio::ip::tcp::v4(), ec);
            // Passing ec turns a busy port into a value instead of an exception. If open failed,
            // bind fails too on the unopened socket, so one test of ec after both calls covers
            // them.
            probe.bind({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(p)}, ec);
            all = !ec;
        }
        if (all) return base;
    }
    return 0;
}

// The parameter is the farm's number of phone threads.
class InspectionApiTest : public ::testing::TestWithParam<int> {
protected:
    // Builds a new two-phone farm for each test. Nothing here runs io_, so whatever a test sees
    // was done by the calling thread or by a phone thread.
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's state.
        // Tests within one process reuse the same path, which is why TearDown deletes it.
        state_ = fs::temp_directory_path() / ("sim_api_test_" + std::to_string(::getpid()));
        FarmOptions options;
        options.phones = 2;
        options.base_port = free_base_port();
        options.state_dir = state_;
        options.announce = false;
        // With 0 the phones live on io_; with 2 they live on threads that run without the test's
        // help.
        options.threads = GetParam();
        farm_ = std::make_unique<Farm>(io_, options);
        // An empty string means the farm started. The check has to come before phones() is
        // indexed, and its failure makes googletest skip the test body while TearDown still runs.
        ASSERT_EQ(farm_->start(), "");
        serial_ = farm_->phones()[0]->phone->profile.serial;
    }
    void TearDown() override {
        // The farm goes first, while io_ still exists and before its state folder is deleted under
        // it.
        farm_.reset();
        fs::remove_all(state_);
    }
    // Hands the request straight to the handler, with no HTTP connection in between. The handler
    // runs on the test's thread and the answer is complete on return, so callers can check the
    // phone right after it.
    HttpResponse call(std::string method, std::string target, std::string body = {}) {
        return handle_inspection_request(*farm_, {std::move(method), std::move(target), std::move(body)});
    }

    // Members are destroyed in reverse order, so io_, declared before farm_, outlives the farm
    // that was built on it. Keep this order even though TearDown normally resets the farm earlier.
    boost::asio::io_context io_;
    fs::path state_;
    std::unique_ptr<Farm> farm_;
    std::string serial_;
};

// All rows run against one farm. The accepted stall_video row does change the phone, but no later
// row depends on that.
TEST_P(InspectionApiTest, RoutesAnswerWithTheRightStatus) {
    struct Case {
        const char* method;
        // An owning string, because many targets are joined from the phone's path and an action; a
        // plain pointer into such a temporary would dangle.
        std::string target;
        const char* body;
        int status;
    };
    const std::string phone = "/api/phones/" + serial_;
    // The statuses follow one scheme. An unknown path, phone or action is 404, and a known path
    // with the wrong method is 405. A body that isn't a JSON object is 400, which includes the
    // valid array [1, 2]. An object with a missing, mistyped or out-of-range field is 422, so 0.05
    // and 601 seconds fail as the string "10" does. A request the phone's present state can't
    // satisfy is 409.
    const Case cases[] = {
        {"GET", "/api/phones", "", 200},
        {"GET", phone, "", 200},
        {"GET", phone + "/logs", "", 200},
        {"GET", "/api/phones/emulator-1", "", 404},
        {"GET", "/elsewhere", "", 404},
        {"DELETE", "/api/phones", "", 405},
        {"GET", phone + "/unplug", "", 405},
        {"POST", phone + "/explode", "", 404},
        {"POST", phone + "/slow_command", R"({"delay_ms": 100})", 422},
        {"POST", phone + "/slow_command", R"({"command": "getprop", "delay_ms": "soon"})", 422},
        {"POST", phone + "/hang_command", "[1, 2]", 400},
        {"POST", phone + "/command_error", "{not json", 400},
        {"POST", phone + "/install_result", "{}", 422},
        {"POST", "/api/phones", R"({"width": "wide"})", 422},
        {"POST", phone + "/stall_video", "", 200},
        {"POST", phone + "/keyframe_interval", R"({"seconds": 0.05})", 422},
        {"POST", phone + "/keyframe_interval", R"({"seconds": 601})", 422},
        {"POST", phone + "/keyframe_interval", R"({"seconds": "10"})", 422},
        {"POST", phone + "/keyframe_interval", "{}", 422},
        {"POST", phone + "/video_units", R"({"aud": "yes"})", 422},
        // No scrcpy server runs: there is no control socket to drop.
        {"POST", phone + "/drop_control", "", 409},
    };
    // Error answers must be JSON too. The parse runs with exceptions off and yields a discarded
    // value on bad text, so an empty or plain-text body fails its own row without ending the loop.
    for (const auto& c : cases) {
        auto r = call(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << "\n" << r.body;
        EXPECT_FALSE(nlohmann::json::parse(r.body, nullptr, false).is_discarded()) << r.body;
    }
}

// The rows act on one phone in sequence, so their order matters: online has to undo offline, plug
// has to undo unplug, and clear_faults comes after unauthorize and still expects the link to be
// "device".
TEST_P(InspectionApiTest, FaultsReachThePhoneAndItsLink) {
    struct Case {
        const char* action;
        const char* body;
        // Reads the phone's own state instead of the response, so a 200 without any effect fails
        // the row.
        std::function<bool(FarmPhone&)> took_effect;
    };
    // Some rows check more than the field they send. The command_error body has no error text, so
    // the phone must get the default "error: device offline". The two video_units rows form a
    // pair: after aud alone the state is aud on and sei off, and after sei alone both are on,
    // which shows that a field left out keeps its value.
    const Case cases[] = {
        {"offline", "", [](FarmPhone& p) { return p.endpoint->link_state() == "offline"; }},
        {"online", "", [](FarmPhone& p) { return p.endpoint->link_state() == "device"; }},
        {"unauthorize", "", [](FarmPhone& p) { return p.endpoint->link_state() == "unauthorized"; }},
        {"unplug", "", [](FarmPhone& p) { return !p.endpoint->plugged(); }},
        {"plug", "", [](FarmPhone& p) { return p.endpoint->plugged(); }},
        {"clear_faults", "", [](FarmPhone& p) { return p.endpoint->link_state() == "device"; }},
        {"fail_encoder", "", [](FarmPhone& p) { return p.phone->faults.hardware_encoder_fails; }},
        {"stall_video", R"({"on": false})", [](FarmPhone& p) { return !p.phone->faults.video_stalled; }},
        {"slow_command", R"({"command": "dumpsys power", "delay_ms": 250})",
         [](FarmPhone& p) { return p.phone->faults.slow_commands["dumpsys power"] == 250; }},
        {"command_error", R"({"command": "pm list"})",
         [](FarmPhone& p) { return p.phone->faults.command_errors["pm list"] == "error: device offline"; }},
        {"clear_logs", "", [](FarmPhone& p) { return p.phone->shell_log.empty() && p.phone->pushed_files.empty(); }},
        {"keyframe_interval", R"({"seconds": 0.5})",
         [](FarmPhone& p) { return p.phone->profile.encoder.keyframe_interval_s == 0.5; }},
        {"video_units", R"({"aud": true})",
         [](FarmPhone& p) { return p.phone->profile.encoder.access_unit_delimiters && !p.phone->profile.encoder.sei_before_idr; }},
        {"video_units", R"({"sei": true})",
         [](FarmPhone& p) { return p.phone->profile.encoder.access_unit_delimiters && p.phone->profile.encoder.sei_before_idr; }},
        {"install_result", R"({"result": "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]"})",
         [](FarmPhone& p) { return p.phone->profile.install_result == "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]"; }},
    };
    auto& target = *farm_->phones()[0];
    auto& other = *farm_->phones()[1];
    // Puts one entry in each log. Without them the clear_logs row would find empty lists whether
    // or not the action worked.
    target.phone->shell_log.push_back(ShellLogEntry{1, 0, "getprop", 0});
    // The mode is octal: 0100644 is a regular file with rw-r--r--, or 33188 in decimal.
    target.phone->push_file("/sdcard/a.txt", "a", 0100644);
    // The state is read directly after the call, without waiting. For phones on their own threads
    // this holds only if the API finishes the change before it answers.
    for (const auto& c : cases) {
        auto r = call("POST", "/api/phones/" + serial_ + "/" + c.action, c.body);
        EXPECT_EQ(r.status, 200) << c.action << "\n" << r.body;
        EXPECT_TRUE(c.took_effect(target)) << c.action;
    }
    // Only the phone named was touched.
    EXPECT_EQ(other.endpoint->link_state(), "device");
    // Both values were changed on the target, to a failure text and to 0.5, so a setting shared
    // between phones would show up here.
    EXPECT_EQ(other.phone->profile.install_result, "Success");
    EXPECT_EQ(other.phone->profile.encoder.keyframe_interval_s, 10.0);
}

// The bound is exclusive: a caller can pass the time of the last message it saw without getting
// that message again.
TEST_P(InspectionApiTest, ControlLogSinceATimeHoldsOnlyNewerMessages) {
    auto& phone = *farm_->phones()[0]->phone;
    // The log is filled by hand with the times 100, 200 and 300, so the expected cuts are exact
    // and need no clock.
    phone.control_log = {{100, "touch down", "02"}, {200, "touch up", "02"}, {300, "key", "00"}};
    struct Case {
        std::string query;
        std::vector<std::string> texts;
    };
    // Since 100 drops the message at 100 itself, 299 keeps only the one at 300, and 300 leaves an
    // empty list with status 200. The third row puts another parameter first, so the query has to
    // be searched by name.
    const Case cases[] = {
        {"", {"touch down", "touch up", "key"}},
        {"?since_ns=100", {"touch up", "key"}},
        {"?other=1&since_ns=299", {"key"}},
        {"?since_ns=300", {}},
    };
    for (const auto& c : cases) {
        auto r = call("GET", "/api/phones/" + serial_ + "/logs" + c.query);
        ASSERT_EQ(r.status, 200) << c.query;
        auto logs = nlohmann::json::parse(r.body);
        std::vector<std::string> texts;
        for (const auto& e : logs["control_log"]) texts.push_back(e["text"]);
        EXPECT_EQ(texts, c.texts) << c.query;
    }
    // A time that isn't a number is refused; ignoring it would return the whole log as though no
    // limit had been given.
    EXPECT_EQ(call("GET", "/api/phones/" + serial_ + "/logs?since_ns=soon").status, 422);
}

TEST_P(InspectionApiTest, AddedPhoneTakesTheNextPortAndItsOverrides) {
    // The request names only some fields of a profile; the pin and model are checked on the phone
    // itself, the size through the reply.
    auto r = call("POST", "/api/phones", R"({"model": "Late_Phone", "width": 720, "height": 1600, "pin": "1234"})");
    ASSERT_EQ(r.status, 201) << r.body;
    auto added = nlohmann::json::parse(r.body);
    // Fatal on purpose, since the next line indexes the third phone.
    ASSERT_EQ(farm_->phones().size(), 3u);
    auto& p = *farm_->phones()[2];
    EXPECT_EQ(added["serial"], p.phone->profile.serial);
    // Ports go up in twos: with base 10003 the first phones hold 10003 and 10005, and the new one
    // gets 10007, the third port that free_base_port probed.
    EXPECT_EQ(p.endpoint->port(), farm_->phones()[0]->endpoint->port() + 4);
    EXPECT_EQ(p.phone->profile.model, "Late_Phone");
    EXPECT_EQ(p.phone->profile.pin, "1234");
    EXPECT_EQ(added["physical_size"], "720x1600");
}

// A host's handshake with a phone on a phone thread, answered while nothing
// runs the farm's own io_context; the API then sees the connection.
TEST_P(InspectionApiTest, PhonesOnTheirThreadsServeTheirHostsAlone) {
    // With 0 phone threads nobody would read the handshake, and the first recv would only run into
    // its time limit.
    if (GetParam() == 0) GTEST_SKIP() << "the phones live on the farm's io_context, which this test does not run";
    for (auto& fp : farm_->phones()) {
        // A plain blocking socket plays the host, so this side needs no io_context either and any
        // progress must come from the phone's thread.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(fp->endpoint->port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Bounds each recv at 10 seconds, so a phone that stays silent fails the test instead of
        // hanging it.
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // The opening message of an ADB host: protocol version, largest payload it accepts, and a
        // banner with its features.
        const auto cnxn = adb::encode_message(adb::A_CNXN, adb::PROTOCOL_VERSION, 4096, "host::features=shell_v2");
        // MSG_NOSIGNAL makes a closed connection an error return; otherwise SIGPIPE would end the
        // whole test process.
        ASSERT_EQ(::send(fd, cnxn.data(), cnxn.size(), MSG_NOSIGNAL), static_cast<ssize_t>(cnxn.size()));
        // The answer is read in two steps, because only the fixed-size header tells how long the
        // banner is. MSG_WAITALL keeps a reply split over several segments from looking like a
        // short one.
        std::string header(adb::HEADER_SIZE, '\0');
        ASSERT_EQ(::recv(fd, header.data(), header.size(), MSG_WAITALL), static_cast<ssize_t>(header.size()));
        auto decoded = adb::decode_header(header);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->command, adb::A_CNXN);
        std::string banner(decoded->data_length, '\0');
        // The banner must be drained completely: a leftover byte would satisfy the one-byte recv
        // after the unplug and look like a live connection.
        ASSERT_EQ(::recv(fd, banner.data(), banner.size(), MSG_WAITALL), static_cast<ssize_t>(banner.size()));

        const auto serial = fp->phone->profile.serial;
        auto r = call("GET", "/api/phones/" + serial);
        ASSERT_EQ(r.status, 200) << r.body;
        auto transport = nlohmann::json::parse(r.body)["transport"];
        // Each phone counts only its own host, so the second pass expects 1 again.
        EXPECT_EQ(transport["connections"], 1) << serial;
        EXPECT_EQ(transport["online"], true) << serial;
        // Unplugging through the API drops the host on the phone's thread.
        ASSERT_EQ(call("POST", "/api/phones/" + serial + "/unplug").status, 200);
        char byte = 0;
        // Zero is an orderly close and a negative result is an error such as a reset. Either fits
        // a dropped link, while a received byte fails.
        EXPECT_LE(::recv(fd, &byte, 1, 0), 0) << serial;
        ::close(fd);
    }
}

// Runs every test of the suite once per thread count. googletest needs distinct names, and any
// value other than 0 is named TwoPhoneThreads, so a further count needs a name of its own here.
INSTANTIATE_TEST_SUITE_P(PhoneThreads, InspectionApiTest, ::testing::Values(0, 2),
                         [](const auto& info) { return info.param == 0 ? "FarmThread" : "TwoPhoneThreads"; });

}  // namespace
}  // namespace tessaro::sim
