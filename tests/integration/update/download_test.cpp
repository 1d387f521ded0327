// The updater against nginx over real TLS (a test CA the updater is told to
// trust): the manifest and its versions, resumed, restarted and retried
// downloads, the percent rules, and the forms that are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "https_fixture.hpp"
#include "update/download.hpp"
#include "update/manifest.hpp"
#include "update/sha256.hpp"

namespace tessaro::update {
namespace {

namespace fs = std::filesystem;
using testing::HttpsFixture;
using testing::RawHttpBackend;

// 3.5 blocks of 64 KiB with a recognisable pattern.
std::string payload(size_t size = 65536 * 3 + 32768) {
  std::string data(size, '\0');
  // i * 7 alone repeats every 256 bytes, which would make all 64 KiB blocks identical. Adding the
  // block number shifts each one (block 0 starts with 0, block 1 with 1), so a block written twice
  // or at the wrong offset shows up in the comparison.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 65536) & 0xff);
  return data;
}

std::string read_all(const fs::path& path) { return testing::read_file(path); }

void write_all(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string sha256_of(const std::string& data) {
  Sha256 h;
  h.add(data);
  return h.hex_digest();
}

// Every download of these tests: the pauses recorded instead of slept, each
// percent value kept.
struct Recorder {
  std::vector<int> pauses;
  std::vector<int> percents;
  // The callbacks capture `this`, so the Recorder must stay in place and outlive any download that
  // uses these options.
  DownloadOptions options(std::optional<std::string> sha256 = std::nullopt) {
    DownloadOptions o;
    o.timeout = std::chrono::seconds(10);
    o.sha256 = std::move(sha256);
    o.pause = [this](std::chrono::seconds s) { pauses.push_back(static_cast<int>(s.count())); };
    o.on_percent = [this](int p) { percents.push_back(p); };
    return o;
  }
};

// A state as it stands before a download. The tests expect the version given here in the
// User-Agent, as in "Tessaro-Updater/0.1.110".
UpdateState state_for(const std::string& version) {
  UpdateState state;
  UpdateFields fields;
  fields.status = "starting";
  fields.version = version;
  state.replace(fields);
  return state;
}

// Where line `n` (from 0) of `text` begins.
size_t nth_line_offset(const std::string& text, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n && at != std::string::npos; ++i) {
    at = text.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  return at == std::string::npos ? text.size() : at;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moves on by one character, so overlapping matches count too: "aa" occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// nginx writes a request's log line just after its answer: the access log
// of a server, once it holds `count` lines with `what` (or after 5 s).
std::string log_with(const HttpsFixture& server, const std::string& what, size_t count = 1) {
  // The result of the wait is ignored on purpose: after a timeout the log is returned as it is,
  // and the caller's own expectation fails with that text.
  testing::wait_until([&] { return count_of(server.access_log(), what) >= count; }, std::chrono::seconds(5));
  return server.access_log();
}

// GoogleTest builds a new object for each test, so each one gets its own CA, nginx, folders and
// Recorder. The updater learns the CA from an environment variable, which is shared by the whole
// process; SetUp sets it and TearDown removes it so that it does not reach later tests.
class UpdaterOverHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    ::setenv("TESSARO_UPDATE_CA_FILE", server_.ca_file().c_str(), 1);
    // Only the path is set. A test that needs a partial file writes it there first.
    dest_ = dir_.path() / "Tessaro_0.1.110_setup.sh";
  }
  void TearDown() override { ::unsetenv("TESSARO_UPDATE_CA_FILE"); }

  static testing::HttpsFixtureOptions locations() {
    // "max_ranges 0" makes nginx ignore the Range header and answer 200 with the whole file. The
    // redirect leads from https to a plain http address, for the refusal test.
    return {.server_config = "location /norange/ { max_ranges 0; }\n"
                             "location /fail/ { return 503; }\n"
                             "location /to-http { return 302 http://127.0.0.1:9/x; }\n",
            .http_config = {}};
  }

  HttpsFixture server_{locations()};
  testing::TempDir dir_;
  fs::path dest_;
  Recorder rec_;
};

TEST_F(UpdaterOverHttps, ManifestVersionsAgainstTheRunningOne) {
  const std::pair<const char*, bool> cases[] = {
      {"0.1.110", true}, {"0.1.9", false}, {"0.2", true}, {"0.1.109.1", true}, {"0.1.109", false}, {"1", true}};
  int n = 0;
  for (const auto& [version, offered] : cases) {
    const std::string name = "/v" + std::to_string(n++) + "/version.json";
    // A byte-order mark in front, as some editors save it.
    server_.put_file(name.substr(1), "\xEF\xBB\xBF{\"version\": \"" + std::string(version) +
                                         "\", \"linux\": {\"download_url\": \"https://h/t.sh\", \"sha256\": \"" + std::string(64, 'a') + "\"}}");
    std::string error;
    auto manifest = fetch_manifest_blocking(server_.url(name), std::chrono::seconds(10), error);
    ASSERT_TRUE(manifest) << version << ": " << error;
    auto out = evaluate_manifest(manifest, {"0.1.109", false, false});
    EXPECT_EQ(out.offer.has_value(), offered) << version;
  }
  // Every fetch asked past the caches, as the updater.
  const std::string log = log_with(server_, "/version.json?_=", 6);
  EXPECT_EQ(count_of(log, "/version.json?_="), 6u) << log;
  EXPECT_EQ(count_of(log, "|Tessaro-Updater|200|"), 6u) << log;
}

// What an earlier start may have left at the destination, and what must
// come of it: the final bytes are always the server's file, reached by the
// request the case names (or none), and the state is "ready".
TEST_F(UpdaterOverHttps, ResumesOnlyWhatItDownloadedItself) {
  const std::string data = payload();
  server_.put_file("files/t.sh", data);
  server_.put_file("norange/t.sh", data);
  // The server's validator, as a first full download records it.
  const fs::path probe = dir_.path() / "probe.sh";
  {
    auto state = state_for("0.1.110");
    ASSERT_TRUE(download_file_blocking(server_.url("/files/t.sh"), probe, state, rec_.options(sha256_of(data))));
  }
  const auto first = read_resume_record(probe);
  ASSERT_TRUE(first && !first->validator.empty() && first->total == data.size());
  const std::string etag = first->validator;
  log_with(server_, "GET|/files/t.sh|-|");

  struct Case {
    const char* name;
    const char* path;                  // on the server
    std::optional<std::string> bytes;  // the file left at the destination
    std::optional<ResumeRecord> record;
    std::string request;  // "RANGE|STATUS" of the first request the log must show, or "" for none
    std::vector<int> pauses;
  };
  const std::string url = server_.url("/files/t.sh"), norange = server_.url("/norange/t.sh");
  const std::string half = data.substr(0, 100000);
  const Case cases[] = {
      {"no file", "/files/t.sh", std::nullopt, std::nullopt, "-|200", {}},
      {"partial file, same ETag", "/files/t.sh", half, ResumeRecord{url, "0.1.110", etag, data.size()},
       "bytes=100000-|206", {}},
      {"partial file, changed ETag", "/files/t.sh", half,
       ResumeRecord{url, "0.1.110", "\"0-changed\"", data.size()}, "bytes=100000-|200", {}},
      {"complete file", "/files/t.sh", data, ResumeRecord{url, "0.1.110", etag, data.size()}, "", {}},
      {"a 416 answer", "/files/t.sh", data + std::string(500, 'x'),
       ResumeRecord{url, "0.1.110", etag, data.size() + 1000}, "bytes=" + std::to_string(data.size() + 500) + "-|416",
       {2}},
      {"range ignored (200)", "/norange/t.sh", half, ResumeRecord{norange, "0.1.110", etag, data.size()},
       "bytes=100000-|200", {}},
      {"a record without a file", "/files/t.sh", std::nullopt, ResumeRecord{url, "0.1.110", etag, data.size()},
       "-|200", {}},
      {"partial file of an earlier build, no record", "/files/t.sh", std::string(5000, 'o'), std::nullopt, "-|200", {}},
      {"partial file of another version", "/files/t.sh", half, ResumeRecord{url, "0.1.100", etag, data.size()},
       "-|200", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dest = dir_.path() / ("Tessaro_0.1.110_setup-" + std::to_string(n++) + ".sh");
    if (c.bytes) write_all(dest, *c.bytes);
    if (c.record) ASSERT_TRUE(write_resume_record(dest, *c.record));
    const size_t requests_before = count_of(server_.access_log(), "GET|");
    Recorder rec;
    auto state = state_for("0.1.110");
    ASSERT_TRUE(download_file_blocking(server_.url(c.path), dest, state, rec.options(sha256_of(data))))
        << state.snapshot().error.value_or("");
    EXPECT_EQ(read_all(dest), data);
    EXPECT_EQ(state.status(), "ready");
    EXPECT_EQ(state.percent(), 100);
    EXPECT_EQ(rec.pauses, c.pauses);
    if (c.request.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(count_of(server_.access_log(), "GET|"), requests_before) << "a verified file is used as it is";
    } else {
      // "RANGE|STATUS" around the updater's User-Agent.
      const std::string& request = c.request;
      const size_t bar = request.find('|');
      const std::string wanted = "GET|" + std::string(c.path) + "|" + request.substr(0, bar) +
                                 "|Tessaro-Updater/0.1.110|" + request.substr(bar + 1) + "|";
      const std::string log = log_with(server_, "GET|", requests_before + 1);
      const std::string new_lines = log.substr(nth_line_offset(log, requests_before));
      EXPECT_EQ(new_lines.find(wanted), 0u) << new_lines;
    }
    // The record now describes the complete file, for a later start.
    const auto after = read_resume_record(dest);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->total, data.size());
  }
}

TEST_F(UpdaterOverHttps, AResumedPartStartsTheBarPastItsShare) {
  const std::string data = payload();
  server_.put_file("files/t.sh", data);
  const fs::path probe = dir_.path() / "probe.sh";
  {
    Recorder first;
    auto state = state_for("0.1.110");
    ASSERT_TRUE(download_file_blocking(server_.url("/files/t.sh"), probe, state, first.options(sha256_of(data))));
  }
  auto record = read_resume_record(probe);
  ASSERT_TRUE(record);
  write_all(dest_, data.substr(0, 100000));
  ASSERT_TRUE(write_resume_record(dest_, *record));
  auto state = state_for("0.1.110");
  ASSERT_TRUE(download_file_blocking(server_.url("/files/t.sh"), dest_, state, rec_.options(sha256_of(data))));
  ASSERT_GE(rec_.percents.size(), 2u);
  EXPECT_EQ(rec_.percents[1], static_cast<int>((100000 + 65536) * 100 / data.size()));
}

TEST_F(UpdaterOverHttps, WithoutContentLengthTheBarMovesByTwoUpTo99ThenTo100) {
  const std::string data = payload(65536 * 60 + 10);  // 61 blocks: past the 99 cap
  RawHttpBackend backend([&](const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n" + data;
  });
  HttpsFixture proxy({.server_config = "location / { proxy_pass http://127.0.0.1:" + std::to_string(backend.port()) +
                                       "; proxy_buffering off; }",
                      .http_config = {}});
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  ::setenv("TESSARO_UPDATE_CA_FILE", proxy.ca_file().c_str(), 1);
  auto state = state_for("0.1.110");
  ASSERT_TRUE(download_file_blocking(proxy.url("/t.sh"), dest_, state, rec_.options(sha256_of(data))));
  EXPECT_EQ(read_all(dest_), data);
  std::vector<int> expected{0};
  for (int block = 1; block <= 61; ++block) expected.push_back(std::min(2 * block, 99));
  expected.push_back(100);
  EXPECT_EQ(rec_.percents, expected);
}

TEST_F(UpdaterOverHttps, AConnectionDroppedMidFileIsRetriedFromWhereItStopped) {
  const std::string data = payload();
  const size_t cut = 150000;
  RawHttpBackend backend([&](const std::string& head) {
    const std::string range = RawHttpBackend::header(head, "Range");
    if (range.empty()) {
      // Promises the whole file, sends part of it, hangs up.
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) +
             "\r\nETag: \"v1\"\r\nConnection: close\r\n\r\n" + data.substr(0, cut);
    }
    if (RawHttpBackend::header(head, "If-Range") != "\"v1\"") return std::string();
    const size_t from = std::stoul(range.substr(6));
    return "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(data.size() - from) +
           "\r\nContent-Range: bytes " + std::to_string(from) + "-" + std::to_string(data.size() - 1) + "/" +
           std::to_string(data.size()) + "\r\nConnection: close\r\n\r\n" + data.substr(from);
  });
  HttpsFixture proxy({.server_config = "location / { proxy_pass http://127.0.0.1:" + std::to_string(backend.port()) +
                                       "; proxy_buffering off; }",
                      .http_config = {}});
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  ::setenv("TESSARO_UPDATE_CA_FILE", proxy.ca_file().c_str(), 1);
  auto state = state_for("0.1.110");
  ASSERT_TRUE(download_file_blocking(proxy.url("/t.sh"), dest_, state, rec_.options(sha256_of(data))));
  EXPECT_EQ(read_all(dest_), data);
  EXPECT_EQ(backend.requests(), 2);
  EXPECT_EQ(rec_.pauses, std::vector<int>{2});
  EXPECT_NE(log_with(proxy, "|206|").find("|bytes=" + std::to_string(cut) + "-|"), std::string::npos)
      << proxy.access_log();
}

TEST_F(UpdaterOverHttps, FiveFailuresEndInErrorWithTheLastTextAndKeepThePartialFile) {
  write_all(dest_, "partial");
  ASSERT_TRUE(write_resume_record(dest_, {server_.url("/fail/t.sh"), "0.1.110", "\"e\"", 100}));
  auto state = state_for("0.1.110");
  EXPECT_FALSE(download_file_blocking(server_.url("/fail/t.sh"), dest_, state, rec_.options(std::string(64, '0'))));
  EXPECT_EQ(rec_.pauses, (std::vector<int>{2, 4, 8, 10}));
  const auto record = state.snapshot();
  EXPECT_EQ(record.status, "error");
  EXPECT_EQ(record.error, "HTTP 503");
  EXPECT_EQ(count_of(log_with(server_, "GET|/fail/t.sh|bytes=7-|", 5), "GET|/fail/t.sh|bytes=7-|"), 5u)
      << server_.access_log();
  EXPECT_EQ(read_all(dest_), "partial");
}

TEST_F(UpdaterOverHttps, PlainHttpIsRefusedAlsoBehindARedirect) {
  std::string error;
  // Uses the port where nginx really listens, so the "non https" text must come from the check of
  // the address and not from a failed connection.
  EXPECT_FALSE(fetch_manifest_blocking("http://127.0.0.1:" + std::to_string(server_.port()) + "/version.json",
                                       std::chrono::seconds(5), error));
  EXPECT_NE(error.find("non https"), std::string::npos) << error;
  EXPECT_FALSE(fetch_manifest_blocking(server_.url("/to-http"), std::chrono::seconds(5), error));

  auto state = state_for("0.1.110");
  EXPECT_FALSE(download_file_blocking("http://127.0.0.1:" + std::to_string(server_.port()) + "/files/t.sh", dest_,
                                      state, rec_.options()));
  EXPECT_EQ(state.status(), "error");
  EXPECT_TRUE(rec_.pauses.empty()) << "a refused address is not retried";
  EXPECT_FALSE(fs::exists(dest_));
  // A fresh state, because the first one already ended in "error".
  auto redirected = state_for("0.1.110");
  EXPECT_FALSE(download_file_blocking(server_.url("/to-http"), dest_, redirected, rec_.options()));
  // After a redirect the file may exist, but it must be empty.
  EXPECT_FALSE(fs::exists(dest_) && fs::file_size(dest_) > 0);
  EXPECT_EQ(server_.access_log().find("/files/t.sh"), std::string::npos);
}

TEST_F(UpdaterOverHttps, AWrongDigestEndsInErrorAndLeavesNoFile) {
  server_.put_file("files/t.sh", payload());
  auto state = state_for("0.1.110");
  // A digest of the right length that the payload does not have. Unlike an HTTP failure, which
  // keeps the partial file for a resume, a mismatch must remove the download.
  EXPECT_FALSE(download_file_blocking(server_.url("/files/t.sh"), dest_, state, rec_.options(std::string(64, '0'))));
  const auto record = state.snapshot();
  EXPECT_EQ(record.status, "error");
  // The error is optional, so it is checked before it is dereferenced.
  ASSERT_TRUE(record.error);
  EXPECT_NE(record.error->find("sha256"), std::string::npos) << *record.error;
  EXPECT_FALSE(fs::exists(dest_));
}

// The release path: a key pair made now with the signing tool, a manifest
// signed with it and served by nginx. Only the signed manifest with a digest
// is offered, and its file then downloads and verifies.
TEST_F(UpdaterOverHttps, OnlyASignedManifestWithADigestIsOffered) {
  const std::string tool = std::string(TESSARO_SOURCE_DIR) + "/scripts/sign-update-manifest.sh";
  const fs::path key_file = dir_.path() / "release.pem";
  auto made = testing::run({"bash", tool, "--new-key", key_file.string()});
  ASSERT_EQ(made.status, 0) << made.output;
  const auto key = public_key_from_hex(made.output.substr(0, 64));
  ASSERT_TRUE(key) << made.output;

  const std::string data = payload();
  server_.put_file("files/t.sh", data);
  const nlohmann::json manifest = {
      {"version", "0.1.110"},
      {"linux", {{"download_url", server_.url("/files/t.sh")}, {"sha256", sha256_of(data)}}}};
  auto signed_copy = [&](const nlohmann::json& m, const std::string& name) {
    const fs::path file = dir_.path() / name;
    write_all(file, m.dump());
    auto run = testing::run({"bash", tool, key_file.string(), file.string()});
    EXPECT_EQ(run.status, 0) << run.output;
    return read_all(file);
  };
  nlohmann::json without_digest = manifest;
  without_digest["linux"].erase("sha256");
  std::string tampered = signed_copy(manifest, "tampered.json");
  const std::string honest_url = server_.url("/files/t.sh");
  tampered.replace(tampered.find(honest_url), honest_url.size(), server_.url("/files/x.sh"));

  struct Case {
    const char* name;
    std::string text;
    bool offered;
    const char* message;  // part of the panel's message when refused
  };
  const Case cases[] = {
      {"signed", signed_copy(manifest, "good.json"), true, ""},
      {"unsigned", manifest.dump(), false, "non è firmato"},
      {"changed after signing", tampered, false, "non è valida"},
      {"signed, without a digest", signed_copy(without_digest, "nodigest.json"), false, "sha256"},
  };
  CheckContext context{"0.1.109", false, false, key};
  std::optional<UpdateOffer> offer;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "m" + std::to_string(n++) + "/version.json";
    server_.put_file(name, c.text);
    std::string error;
    auto fetched = fetch_manifest_blocking(server_.url("/" + name), std::chrono::seconds(10), error);
    ASSERT_TRUE(fetched) << error;
    auto out = evaluate_manifest(fetched, context);
    EXPECT_EQ(out.offer.has_value(), c.offered) << out.answer.dump();
    if (!c.offered) {
      EXPECT_NE(out.answer.value("message", std::string()).find(c.message), std::string::npos) << out.answer.dump();
    } else {
      offer = out.offer;
    }
  }
  ASSERT_TRUE(offer);
  auto state = state_for(offer->version);
  ASSERT_TRUE(download_file_blocking(*offer->download_url, dest_, state, rec_.options(offer->sha256)));
  EXPECT_EQ(read_all(dest_), data);
}

}  // namespace
}  // namespace tessaro::update
