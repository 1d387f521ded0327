// One phone endpoint on loopback driven by a hand-written host: the
// handshake under each link fault, stream flow control, refusals, and a push
// through the sync service into the phone's own storage.
#include "adb/adb_endpoint.hpp"
#include "adb/adb_message.hpp"
#include "adb/sync_protocol.hpp"
#include "phone/phone.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include "sync_request.hpp"

namespace tessaro::sim::adb {
namespace {

using test::sync_request;

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Announced to the phone in the host's CNXN. It is small enough that a payload of 10000 bytes must
// be split.
constexpr std::uint32_t HOST_MAX_DATA = 4096;

// One adb message: the decoded header and the data_length bytes that followed it, empty when there
// were none.
struct Message {
    MessageHeader header;
    std::string data;
};

// The host side, blocking, with a generous receive limit so a missing answer fails instead of hanging.
class Host {
public:
    explicit Host(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot connect to the phone");
        // After 20 s without data recv returns -1, and read_exactly turns that into an exception.
        timeval limit{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Host() { ::close(fd_); }
    void send(std::uint32_t cmd, std::uint32_t a0, std::uint32_t a1, std::string_view data = {}) {
        auto bytes = encode_message(cmd, a0, a1, data);
        // The socket blocks, so a short count means failure. MSG_NOSIGNAL makes a closed
        // connection an error here instead of a SIGPIPE that would end the test program.
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("send to the phone failed");
    }
    // Sends only the host's CNXN. The caller reads the answer, because a faulty link may reply
    // with AUTH or stay silent.
    void connect() { send(A_CNXN, PROTOCOL_VERSION, HOST_MAX_DATA, "host::features=cmd,shell_v2"); }
    // The header has a fixed size and tells how long the data is, so both reads are exact and the
    // stream stays aligned on message borders.
    Message receive() {
        auto header = read_exactly(HEADER_SIZE);
        auto h = decode_header(header);
        if (!h) throw std::runtime_error("bad header from the phone");
        return {*h, read_exactly(h->data_length)};
    }
    // Compares names so that a failure prints readable commands. A mismatch does not stop the
    // test, and the message is returned anyway.
    Message expect(std::uint32_t command) {
        auto m = receive();
        EXPECT_EQ(command_name(m.header.command), command_name(command));
        return m;
    }
    // Opens a stream; the phone's stream id.
    std::uint32_t open(std::uint32_t host_id, std::string service) {
        // The adb protocol ends the service name with a zero byte, which counts as part of the
        // data.
        service.push_back('\0');
        send(A_OPEN, host_id, 0, service);
        auto m = expect(A_OKAY);
        EXPECT_EQ(m.header.arg1, host_id);
        // Ids are given from the sender's side: arg0 is the phone's own id, arg1 the host's. Later
        // messages from the host carry them the other way round.
        return m.header.arg0;
    }

private:
    std::string read_exactly(std::size_t n) {
        std::string out(n, '\0');
        // TCP may deliver a message in pieces, so reading goes on until n bytes are in. With n = 0
        // recv is not called at all, where its 0 would look like a closed connection.
        for (std::size_t got = 0; got < n;) {
            auto r = ::recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0) throw std::runtime_error(r == 0 ? "the phone closed the connection" : "no answer from the phone");
            got += static_cast<std::size_t>(r);
        }
        return out;
    }
    int fd_;
};

// Socket services for the tests, as plain coroutines: their arguments live in the frame.
awaitable<void> write_and_close(std::shared_ptr<SimStream> s, std::string payload, std::promise<bool>* done) {
    // The result is published before the close, so a test that has seen CLSE can take it without a
    // further wait. The promise is the test's own and must outlive this coroutine.
    done->set_value(co_await s->write(payload));
    s->close();
}

awaitable<void> read_all(std::shared_ptr<SimStream> s, std::promise<std::string>* seen) {
    std::string all;
    while (auto chunk = co_await s->read()) all += *chunk;
    seen->set_value(all);  // read() ends once the host closed
}

// The io_context runs on its own thread, while the test thread plays the blocking host. State of
// the phone and the endpoint that changes during a test is reached through on_loop, so that only
// the loop's thread touches it.
class PhoneEndpointTest : public ::testing::Test {
protected:
    // Runs f on the simulator's thread and waits for it.
    template <class F>
    auto on_loop(F f) {
        // The packaged_task carries the result, or an exception, back to the test thread. The
        // posted lambda holds only a reference to it, which works because get() waits for the task
        // to run. Called from the loop's own thread, this would wait for itself forever.
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(io_, [&task] { task(); });
        return result.get();
    }
    void SetUp() override {
        // Process id and test name keep parallel runs apart, and a folder left by an earlier run
        // is removed first.
        root_ = fs::temp_directory_path() / ("sim_adb_test_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        PhoneProfile profile;
        profile.serial = "emulator-5554";
        profile.product = "beyond1ltexx";
        profile.model = "SM_G973F";
        profile.device = "beyond1";
        phone_ = std::make_unique<Phone>(profile, root_ / "phone");
        endpoint_ = std::make_unique<AdbEndpoint>(io_.get_executor(), *phone_, 0);
        // Called directly, because the loop's thread does not exist yet.
        ASSERT_EQ(endpoint_->plug(), "");
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        // The order matters: unplugging needs a running loop, and the objects may go only once its
        // thread has been joined. The endpoint is destroyed before the phone it refers to.
        on_loop([this] { endpoint_->unplug(); });
        work_.reset();
        io_.stop();
        thread_.join();
        endpoint_.reset();
        phone_.reset();
        fs::remove_all(root_);
    }
    // Registers a socket on the phone; `serve` starts a coroutine for each connection.
    void listen(const std::string& name, std::function<awaitable<void>(std::shared_ptr<SimStream>)> serve) {
        on_loop([&] {
            // serve is copied into the handler, which outlives this call. What the test's own
            // lambda captured by reference, such as a promise, must still live when a connection
            // arrives.
            phone_->localabstract[name] = [this, serve](std::shared_ptr<SimStream> s) {
                asio::co_spawn(io_, serve(std::move(s)), asio::detached);
            };
        });
    }

    asio::io_context io_;
    // Keeps run() from returning while the loop has nothing to do, for example before the first
    // connection.
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    fs::path root_;
    std::unique_ptr<Phone> phone_;
    std::unique_ptr<AdbEndpoint> endpoint_;
    std::thread thread_;
};

TEST_F(PhoneEndpointTest, HandshakeAnswersWithBannerAndMaxData) {
    Host host(endpoint_->port());
    host.connect();
    auto m = host.expect(A_CNXN);
    EXPECT_EQ(m.header.arg0, PROTOCOL_VERSION);
    EXPECT_EQ(m.header.arg1, DEVICE_MAX_DATA);
    EXPECT_EQ(m.data, device_banner("beyond1ltexx", "SM_G973F", "beyond1"));
    EXPECT_TRUE(on_loop([&] { return endpoint_->online(); }));
}

// A faulty link holds the host after its CNXN (silent while offline, AUTH
// tokens while unauthorized) and admits it once the fault is lifted.
TEST_F(PhoneEndpointTest, LinkFaultsHoldTheHostUntilLifted) {
    struct Case {
        const char* name;
        std::function<void(AdbEndpoint&)> fault, lift;
        bool challenged;
    };
    const Case cases[] = {
        {"unauthorized", [](AdbEndpoint& e) { e.set_authorized(false); }, [](AdbEndpoint& e) { e.set_authorized(true); },
         true},
        {"offline", [](AdbEndpoint& e) { e.set_offline(true); }, [](AdbEndpoint& e) { e.set_offline(false); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the host connects, so the handshake meets the fault from its first message.
        on_loop([&] { c.fault(*endpoint_); });
        Host host(endpoint_->port());
        host.connect();
        if (c.challenged) {
            auto token = host.expect(A_AUTH);
            EXPECT_EQ(token.header.arg0, AUTH_TOKEN);
            EXPECT_EQ(token.data.size(), 20u);
            // A signature cannot be checked: another token, never CNXN.
            host.send(A_AUTH, AUTH_SIGNATURE, 0, std::string(256, 's'));
            EXPECT_EQ(host.expect(A_AUTH).header.arg0, AUTH_TOKEN);
        }
        // The CNXN is handled on another thread at its own time. Lifting the fault before the host
        // is held would test an ordinary handshake, so the test polls until one host is waiting.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (on_loop([&] { return endpoint_->waiting_hosts(); }) == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the host's CNXN never got held";
            std::this_thread::yield();
        }
        EXPECT_FALSE(on_loop([&] { return endpoint_->online(); }));
        on_loop([&] { c.lift(*endpoint_); });
        // The host sends nothing after the lift: the phone must answer the CNXN it kept.
        host.expect(A_CNXN);
        EXPECT_TRUE(on_loop([&] { return endpoint_->online(); }));
    }
}

TEST_F(PhoneEndpointTest, WritesAreCutToHostMaxDataAndWaitForOkay) {
    // Running numbers make a lost, repeated or swapped chunk visible. The text stops at 2 * 4096 +
    // 1808 = 10000 bytes, so at least three messages are needed.
    const std::string payload = [] {
        std::string s;
        for (int i = 0; s.size() < 2 * HOST_MAX_DATA + 1808; ++i) s += std::to_string(i) + ",";
        return s;
    }();
    std::promise<bool> write_result;
    listen("big", [&](std::shared_ptr<SimStream> s) { return write_and_close(std::move(s), payload, &write_result); });
    Host host(endpoint_->port());
    host.connect();
    host.expect(A_CNXN);
    auto dev = host.open(7, "localabstract:big");
    std::string got;
    for (int chunk = 0; got.size() < payload.size(); ++chunk) {
        auto m = host.expect(A_WRTE);
        EXPECT_LE(m.data.size(), HOST_MAX_DATA);
        EXPECT_EQ(m.header.arg0, dev);
        EXPECT_EQ(m.header.arg1, 7u);
        got += m.data;
        // The phone holds its next chunk until this OKAY, so leaving it out would stall the loop
        // until the receive limit.
        host.send(A_OKAY, 7, dev);
    }
    EXPECT_EQ(got, payload);
    EXPECT_TRUE(write_result.get_future().get());
    // The stream closes only after the whole payload, so no data is cut off by the service's
    // close().
    auto close = host.expect(A_CLSE);
    EXPECT_EQ(close.header.arg0, dev);
    EXPECT_EQ(close.header.arg1, 7u);
}

TEST_F(PhoneEndpointTest, HostDataIsAckedAndHostCloseIsAnswered) {
    std::promise<std::string> seen;
    listen("echo", [&](std::shared_ptr<SimStream> s) { return read_all(std::move(s), &seen); });
    Host host(endpoint_->port());
    host.connect();
    host.expect(A_CNXN);
    auto dev = host.open(3, "localabstract:echo");
    for (auto part : {"con", "trol"}) {
        host.send(A_WRTE, 3, dev, part);
        // Each WRTE is acknowledged on its own, addressed with the phone's id first and the host's
        // second.
        auto ack = host.expect(A_OKAY);
        EXPECT_EQ(ack.header.arg0, dev);
        EXPECT_EQ(ack.header.arg1, 3u);
    }
    host.send(A_CLSE, 3, dev);
    auto close = host.expect(A_CLSE);
    EXPECT_EQ(close.header.arg0, dev);
    // Waits until read_all has seen the end of the stream. Both chunks must have arrived in order:
    // "con" + "trol".
    EXPECT_EQ(seen.get_future().get(), "control");
}

TEST_F(PhoneEndpointTest, RefusesUnknownServicesAndSocketsNobodyListensOn) {
    Host host(endpoint_->port());
    host.connect();
    host.expect(A_CNXN);
    std::uint32_t id = 10;
    // An unknown service, an abstract socket without a listener and a TCP port are refused alike.
    // All three go over one connection, so a refusal must leave it usable.
    for (std::string service : {"framebuffer:", "localabstract:nobody", "tcp:8080"}) {
        service.push_back('\0');
        host.send(A_OPEN, ++id, 0, service);
        auto m = host.expect(A_CLSE);
        // No stream was opened, so the phone has no id to give and sends 0. arg1 still tells the
        // host which of its requests was refused.
        EXPECT_EQ(m.header.arg0, 0u) << service;
        EXPECT_EQ(m.header.arg1, id) << service;
    }
}

TEST_F(PhoneEndpointTest, PushLandsInThePhoneStorageAndStaysInside) {
    Host host(endpoint_->port());
    host.connect();
    host.expect(A_CNXN);
    auto dev = host.open(5, "sync:");
    // Takes the OKAY for the data at once. The sync service's own answer is a separate WRTE, read
    // by reply().
    auto write = [&](std::string data) {
        host.send(A_WRTE, 5, dev, data);
        host.expect(A_OKAY);
    };
    auto reply = [&] {
        auto m = host.expect(A_WRTE);
        // The answer must be acknowledged too, or the phone would hold back its next write on this
        // stream.
        host.send(A_OKAY, 5, dev);
        return m.data;
    };
    // STAT of a missing file is all zeros.
    write(sync_request("STAT", "/data/local/tmp/hello.txt"));
    EXPECT_EQ(reply(), sync_stat(0, 0, 0));
    // One WRTE ends inside a DATA request, the next carries the rest.
    std::string send = sync_request("SEND", "/data/local/tmp/hello.txt,33188") + sync_request("DATA", "hello, phone");
    // The last 5 bytes are "phone", so the first message ends after "hello, " and the service has
    // to keep the unfinished request until more arrives.
    write(send.substr(0, send.size() - 5));
    // DONE carries a four-byte little-endian number, here 1. The explicit length 8 keeps its zero
    // bytes, which a plain C string would cut off.
    write(send.substr(send.size() - 5) + std::string("DONE\x01\x00\x00\x00", 8));
    EXPECT_EQ(reply(), sync_okay());
    // A path that climbs out of the phone fails and writes nothing on the host.
    write(sync_request("SEND", "/../../../escaped.txt,33188") + sync_request("DATA", "x") +
          std::string("DONE\x01\x00\x00\x00", 8));
    // Only the status word is compared; the reason after it is free text.
    EXPECT_EQ(reply().substr(0, 4), "FAIL");
    write(sync_request("QUIT", ""));
    host.expect(A_CLSE);

    EXPECT_EQ(on_loop([&] { return phone_->read_file("/data/local/tmp/hello.txt"); }), "hello, phone");
    auto pushed = on_loop([&] { return phone_->pushed_files; });
    // One entry: the refused push must leave no record either.
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].path, "/data/local/tmp/hello.txt");
    // "hello, phone" has 12 characters, so the piece sent separately was neither lost nor counted
    // twice.
    EXPECT_EQ(pushed[0].size, 12u);
    // The phone's storage is root_ / "phone", so these are the places one and two levels above it,
    // and the top of the host's file system.
    for (auto p : {root_ / "escaped.txt", root_.parent_path() / "escaped.txt", fs::path("/escaped.txt")})
        EXPECT_FALSE(fs::exists(p)) << p;
}

}  // namespace
}  // namespace tessaro::sim::adb
