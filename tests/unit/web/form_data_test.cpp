// Multipart uploads and JSON bodies as the routes read them.
#include <gtest/gtest.h>

#include <functional>

#include "run_sync.hpp"
#include "web/form_data.hpp"

namespace tessaro::web {
namespace {

// Parses multipart bodies and JSON bodies held in memory and checks both the values read and the
// way bad input is reported. parse_multipart gives an empty result for a form it cannot accept,
// while the readers used by routes, read_form, require_file and json_body, throw an HttpError with
// status 422. One browser-like body serves all the tests, whole or cut short.
const std::string TYPE = "multipart/form-data; boundary=----WebKitFormBoundaryX7";

// An APK-like payload holding CRLFs and dashes, as binary uploads do.
const std::string PAYLOAD = std::string("PK\x03\x04\r\n--\r\n------WebKitFormBoundary") + std::string("\0\xff", 2);

// A delimiter is the boundary from TYPE with two more dashes in front, hence six here and four
// there. The payload contains a line that starts like a delimiter but lacks the final "X7", so a
// parser that matches only the beginning would cut the file there.
std::string browser_body() {
  return "------WebKitFormBoundaryX7\r\n"
         "Content-Disposition: form-data; name=\"remote_path\"\r\n"
         "\r\n"
         "/sdcard/Download/\r\n"
         "------WebKitFormBoundaryX7\r\n"
         "Content-Disposition: form-data; name=\"file\"; filename=\"app \\\"v2\\\".apk\"\r\n"
         "Content-Type: application/vnd.android.package-archive\r\n"
         "\r\n" +
         PAYLOAD +
         "\r\n"
         "------WebKitFormBoundaryX7--\r\n";
}

TEST(FormDataTest, ReadsFieldsAndFilesAsBrowsersSendThem) {
  const std::string body = browser_body();
  auto form = parse_multipart(body, TYPE);
  ASSERT_TRUE(form);
  // The upload must not show up among the plain fields; it is kept in files.
  ASSERT_EQ(form->fields.size(), 1u);
  EXPECT_EQ(form->fields.find("remote_path")->second, "/sdcard/Download/");
  const auto& file = form->files.find("file")->second;
  // The backslashes that escape the quotes in the header are removed from the name.
  EXPECT_EQ(file.filename, "app \"v2\".apk");
  EXPECT_EQ(file.content_type, "application/vnd.android.package-archive");
  EXPECT_EQ(std::string(file.data), PAYLOAD);

  // A quoted boundary, a preamble and an empty file are fine too.
  const std::string with_preamble =
      "ignored preamble\r\n--b\r\nContent-Disposition: form-data; name=file; filename=e.bin\r\n\r\n\r\n--b--";
  // The media type matches in any case, and the boundary is found after another parameter and
  // freed of its quotes. The body also ends right after the closing dashes, with no line break.
  auto quoted = parse_multipart(with_preamble, "Multipart/Form-Data; charset=utf-8; boundary=\"b\"");
  ASSERT_TRUE(quoted);
  // An empty file is still an entry, with no data, and not a missing one.
  EXPECT_EQ(quoted->files.find("file")->second.data, "");
}

TEST(FormDataTest, RefusesWhatIsNotACompleteForm) {
  struct Case {
    std::string name, body, type;
  };
  std::string full = browser_body();
  // The closing line takes 30 bytes, so cutting 40 also removes the line break before it and the
  // last 8 bytes of the payload. The next cut but one keeps the whole payload and drops only the
  // closing line.
  const std::vector<Case> cases = {
      {"other media type", full, "application/x-www-form-urlencoded"},
      {"no boundary", full, "multipart/form-data"},
      {"other boundary", full, "multipart/form-data; boundary=zzz"},
      {"cut off before the end", full.substr(0, full.size() - 40), TYPE},
      {"no closing delimiter", full.substr(0, full.find("------WebKitFormBoundaryX7--")), TYPE},
      {"part without a name", "--b\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b--", "multipart/form-data; boundary=b"},
      {"part that is no form-data", "--b\r\nContent-Disposition: attachment; name=a\r\n\r\nx\r\n--b--",
       "multipart/form-data; boundary=b"},
      {"header line without colon", "--b\r\nnonsense\r\n\r\nx\r\n--b--", "multipart/form-data; boundary=b"},
      {"empty body", "", TYPE},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_multipart(c.body, c.type)) << c.name;
}

TEST(FormDataTest, RouteReadersAnswer422) {
  auto req = testing::make_request("POST", "/api/bulk/install-apk");
  req.headers.emplace("Content-Type", TYPE);
  req.body = browser_body();
  auto form = read_form(req);
  EXPECT_EQ(std::string(require_file(form, "file").data), PAYLOAD);

  struct Case {
    std::string name;
    std::function<void()> read;
  };
  const std::vector<Case> cases = {
      {"missing file field", [&] { require_file(form, "apk"); }},
      {"a field is not a file", [&] { require_file(form, "remote_path"); }},
      {"no content type",
       [&] {
         auto bare = req;
         bare.headers.clear();
         read_form(bare);
       }},
      {"broken JSON",
       [&] {
         auto json = req;
         json.body = "{\"serials\": [";
         json_body(json);
       }},
  };
  for (const auto& c : cases) {
    try {
      c.read();
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), 422) << c.name;
    }
  }

  auto json = req;
  json.body = " \n";
  EXPECT_TRUE(json_body(json).is_null());
  EXPECT_EQ(json_body(json, nlohmann::json::object()), nlohmann::json::object());
  json.body = R"({"serials": ["a", "b"]})";
  EXPECT_EQ(json_body(json)["serials"].size(), 2u);

  // Too deep is its own refusal, for the body and for routes that read
  // JSON text themselves.
  json.body = std::string(65, '[') + std::string(65, ']');
  for (auto read : std::vector<std::function<void()>>{[&] { json_body(json); }, [&] { request_json(json.body); },
                                                       [&] { request_ordered_json(json.body); }}) {
    try {
      read();
      ADD_FAILURE() << "no failure";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), 422);
      EXPECT_NE(std::string(e.what()).find("JSON troppo annidato"), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(request_json("{\"serials\": [").is_discarded());
}

}  // namespace
}  // namespace tessaro::web
