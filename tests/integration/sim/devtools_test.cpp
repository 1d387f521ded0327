// A phone's DevTools endpoint through adb forward: the page list and a
// Runtime.evaluate come from the real headless Chromium behind it, which
// ends, helpers included, when the endpoint is switched off.
#include "sim_farm.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tessaro::testing {
namespace {

// Just enough of a WebSocket client for one request and its answer.
class DevToolsSocket {
public:
    DevToolsSocket(int port, const std::string& path) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Each recv waits at most 20 seconds and then fails, so a silent peer ends as an empty
        // read instead of hanging the test.
        timeval limit{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // A failed connect leaves upgraded_ false, which the caller must check before sending. The
        // constructor still completes, so the destructor closes the descriptor.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        auto request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        write_all(request);
        // The head is read one byte at a time so that reading stops exactly after the blank line.
        // A larger read could swallow the start of the first frame, which receive_text() would
        // then miss.
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head.push_back(c);
        upgraded_ = head.rfind("HTTP/1.1 101", 0) == 0;
    }
    ~DevToolsSocket() { ::close(fd_); }
    bool upgraded() const { return upgraded_; }

    void send_text(const std::string& text) {
        std::string frame = {static_cast<char>(0x81)};  // FIN, text
        // Clients must set the mask bit, 0x80, beside the length. Five bytes give 0x85; 300 bytes
        // give 0xFE, then 0x01 0x2C, high byte first. Only the 16-bit extended form is written, so
        // text must stay below 65536 bytes.
        if (text.size() < 126) {
            frame.push_back(static_cast<char>(0x80 | text.size()));
        } else {
            frame.push_back(static_cast<char>(0x80 | 126));
            frame.push_back(static_cast<char>(text.size() >> 8));
            frame.push_back(static_cast<char>(text.size() & 0xff));
        }
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        frame.append(mask, 4);
        // The receiver undoes the mask by XOR with the same four bytes, so a fixed mask works as
        // well as a random one: 'A' (0x41) in first place travels as 0x50.
        for (std::size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
        write_all(frame);
    }
    // The next text message; empty when the connection ended.
    std::string receive_text() {
        std::string h = read_exactly(2);
        if (h.size() < 2) return {};
        std::uint64_t n = static_cast<unsigned char>(h[1]) & 0x7f;
        // Lengths up to 125 stand in the header itself; 126 and 127 announce 2 or 8 more bytes in
        // network order. Bytes 0x01 0x2C make (1 << 8) | 44 = 300.
        int extra = n == 126 ? 2 : n == 127 ? 8 : 0;
        if (extra) {
            auto len = read_exactly(extra);
            n = 0;
            for (unsigned char b : len) n = (n << 8) | b;
        }
        return read_exactly(n);
    }

private:
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // kill the whole test program.
    void write_all(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    // Gives all n bytes or an empty string: recv may return less than asked, so it loops, and a
    // partial read is dropped when the stream ends, fails or times out.
    std::string read_exactly(std::size_t n) {
        std::string out(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            auto r = ::recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0) return {};
            got += static_cast<std::size_t>(r);
        }
        return out;
    }
    int fd_;
    bool upgraded_ = false;
};

// PIDs whose command line contains `text`.
std::vector<int> processes_mentioning(const std::string& text) {
    std::vector<int> out;
    // With the error code, a /proc that cannot be opened gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        auto name = entry.path().filename().string();
        // Process directories have purely numeric names; others, such as "self", would make
        // std::stoi throw.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The kernel separates arguments with NUL bytes, so the text has to lie within one
        // argument, as "/a/b" does in "--dir=/a/b".
        if (read_file(entry.path() / "cmdline").find(text) != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

TEST(SimDevTools, ForwardReachesTheFixturePageInARealBrowser) {
    SimFarm farm({.phones = 1});
    ASSERT_EQ(farm.error(), "");
    auto serial = farm.serial(0);
    ASSERT_TRUE(farm.wait_for_state(serial, "device", std::chrono::seconds(40)));
    int port = free_low_ports();
    auto forward = "tcp:" + std::to_string(port);

    // Off by default: nobody listens on the socket, so the forwarded connection ends at once.
    ASSERT_EQ(farm.adb({"-s", serial, "forward", forward, "localabstract:chrome_devtools_remote"}).status, 0);
    EXPECT_EQ(http_get("http://127.0.0.1:" + std::to_string(port) + "/json").status, 0);

    auto on = farm.api_post("/api/phones/" + serial + "/devtools", {{"on", true}});
    ASSERT_EQ(on.value("ok", false), true) << on;
    nlohmann::json pages;
    // Until the browser answers, the body is no JSON array. Parsing without exceptions turns that
    // into a discarded value, so the wait simply polls again.
    ASSERT_TRUE(wait_until(
        [&] {
            auto r = http_get("http://127.0.0.1:" + std::to_string(port) + "/json");
            pages = nlohmann::json::parse(r.body, nullptr, false);
            return pages.is_array() && !pages.empty();
        },
        std::chrono::seconds(60)));
    std::string ws_path;
    for (const auto& p : pages)
        if (p.value("type", "") == "page" && p.value("url", "").ends_with("page.html")) {
            auto url = p.value("webSocketDebuggerUrl", "");
            ws_path = url.substr(url.find("/devtools/"));
        }
    ASSERT_FALSE(ws_path.empty()) << pages;

    DevToolsSocket ws(port, ws_path);
    ASSERT_TRUE(ws.upgraded());
    // The page may still be loading when it is listed: ask until the balance is there.
    int id = 0;
    std::string balance;
    nlohmann::json answer;
    // The result is not checked here, since the comparison of balance below fails on a timeout as
    // well. Each round asks under a new id, so a late answer to an earlier question is not taken
    // for the current one.
    wait_until(
        [&] {
            ws.send_text(R"({"id":)" + std::to_string(++id) +
                         R"(,"method":"Runtime.evaluate","params":{"expression":)"
                         R"("document.querySelector('#balance')?.textContent ?? ''","returnByValue":true}})");
            // Other messages may arrive before the answer, so up to 100 are read and those with
            // another id are skipped.
            for (int i = 0; i < 100; ++i) {
                auto text = ws.receive_text();
                if (text.empty()) return true;  // connection lost: the check below reports it
                answer = nlohmann::json::parse(text, nullptr, false);
                if (!answer.is_discarded() && answer.value("id", 0) == id) break;
            }
            // The outer result is the protocol reply, the inner one the evaluated value. A missing
            // element evaluates to '' in the page, which leaves balance empty and leads to another
            // round.
            balance = answer["result"]["result"].value("value", "");
            return !balance.empty();
        },
        std::chrono::seconds(30));
    EXPECT_EQ(balance, "€ 1.234,56") << answer;

    auto off = farm.api_post("/api/phones/" + serial + "/devtools", {{"on", false}});
    EXPECT_EQ(off.value("ok", false), true) << off;
    EXPECT_EQ(http_get("http://127.0.0.1:" + std::to_string(port) + "/json").status, 0);
    // The browser and the crash handlers it leaves behind are gone with it.
    auto profile = (farm.home() / "farm" / serial / "devtools").string();
    // The path holds the farm's home and the serial, so browsers of other phones do not count.
    // Polling gives the processes up to 20 seconds to exit.
    EXPECT_TRUE(wait_until([&] { return processes_mentioning(profile).empty(); }, std::chrono::seconds(20)))
        << processes_mentioning(profile).size() << " processes still use " << profile;
}

}  // namespace
}  // namespace tessaro::testing
