// The HTTPS fixture itself, through the program's own client: the test CA
// is trusted only where the request names it, and ranges reach nginx.
#include <gtest/gtest.h>

#include "https_fixture.hpp"
#include "platform/https_client.hpp"

namespace tessaro::testing {
namespace {

// Sends one request object three times, changing a single field each time: first without a CA,
// then with ca_file, then with a range. Each difference in the result therefore comes from that
// one field.
TEST(HttpsFixture, ServesFilesToAClientThatTrustsTheTestCaOnly) {
  HttpsFixture server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.put_file("dir/file.bin", "0123456789");

  platform::HttpsRequest request;
  request.url = server.url("/dir/file.bin");
  request.timeout = std::chrono::seconds(10);
  auto untrusted = platform::https_request(request);
  EXPECT_FALSE(untrusted.completed()) << "the system store must not know the test CA";

  request.ca_file = server.ca_file().string();
  auto whole = platform::https_request(request);
  ASSERT_TRUE(whole.completed()) << whole.error;
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");

  // Offset 4 in the 10-byte file leaves the 6 bytes "456789". Status 206 shows that nginx applied
  // the range and the client did not cut a full answer.
  request.range_from = 4;
  auto tail = platform::https_request(request);
  ASSERT_TRUE(tail.completed()) << tail.error;
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, "456789");
  // nginx logs just after it answers.
  EXPECT_TRUE(wait_until([&] { return server.access_log().find("GET|/dir/file.bin|bytes=4-|") != std::string::npos; },
                         std::chrono::seconds(5)))
      << server.access_log();
}

// The backend sends no Content-Length, so only the closed connection marks the end of its body.
TEST(HttpsFixture, ProxiesToARawBackend) {
  RawHttpBackend backend([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nno length here");
  });
  HttpsFixture server({.server_config = "location /raw/ { proxy_pass http://127.0.0.1:" +
                                         std::to_string(backend.port()) + "; proxy_buffering off; }",
                       .http_config = {}});
  ASSERT_TRUE(server.ok()) << server.error();
  platform::HttpsRequest request;
  request.url = server.url("/raw/x");
  request.ca_file = server.ca_file().string();
  auto got = platform::https_request(request);
  ASSERT_TRUE(got.completed()) << got.error;
  EXPECT_EQ(got.body, "no length here");
  // The missing length must stay missing through nginx, since the download test without
  // Content-Length relies on it.
  EXPECT_FALSE(platform::find_header(got.headers, "Content-Length"));
  // nginx contacted the backend once, without repeating the request.
  EXPECT_EQ(backend.requests(), 1);
}

}  // namespace
}  // namespace tessaro::testing
