// What the update check offers from a manifest: the version table, the
// platform and installed/portable rules, and the refused forms.
#include <gtest/gtest.h>

#include "update/manifest.hpp"
#include "update/update_transport.hpp"

namespace tessaro::update {
namespace {

using nlohmann::json;

// Feeds hand-built manifests to evaluate_manifest and checks the parts of its result: the JSON
// answer, the typed offer and the warning. The three contexts all run version 0.1.109 and differ
// in two flags, first whether the platform is Windows, then whether the program is installed. A
// case passes through the version comparison, the choice of platform object and the choice of
// address, arguments and digest, so each test keeps the other steps valid and varies one. The
// address check itself is tested alone at the end.
const CheckContext LINUX{"0.1.109", false, false};
const CheckContext WINDOWS_INSTALLED{"0.1.109", true, true};
const CheckContext WINDOWS_PORTABLE{"0.1.109", true, false};

const std::string DIGEST(64, 'd');

json manifest_with(const std::string& version) {
  return {{"version", version},
          {"linux", {{"download_url", "https://h/Tessaro/t.sh"}, {"silent_args", {"--quiet"}}, {"sha256", DIGEST}}}};
}

TEST(EvaluateManifest, NothingFetchedIsTheOfflineAnswer) {
  auto out = evaluate_manifest(std::nullopt, LINUX);
  // Comparing the dumped text also fixes the order of the keys, which here is not alphabetical.
  EXPECT_EQ(out.answer.dump(), R"({"available":false,"version":"0.1.109","message":)"
                               R"("Impossibile contattare il server degli aggiornamenti (offline)."})");
  EXPECT_FALSE(out.offer);
}

TEST(EvaluateManifest, OffersOnlyANewerVersion) {
  const std::pair<const char*, bool> cases[] = {
      {"0.1.110", true}, {"0.1.9", false}, {"0.2", true}, {"0.1.109.1", true}, {"0.1.109", false}, {"1.0-beta", false}};
  for (const auto& [version, offered] : cases) {
    auto out = evaluate_manifest(manifest_with(version), LINUX);
    EXPECT_EQ(out.answer["available"], offered) << version;
    EXPECT_EQ(out.offer.has_value(), offered) << version;
    // The version reported here is the running one, not the one in the manifest, and there is no
    // message as in the offline answer.
    if (!offered) EXPECT_EQ(out.answer.dump(), R"({"available":false,"version":"0.1.109"})") << version;
  }
  // No version at all counts as "0.0.0".
  EXPECT_FALSE(evaluate_manifest(json{{"linux", {{"download_url", "https://h/x"}}}}, LINUX).offer);
}

TEST(EvaluateManifest, LinuxOfferCarriesTheDefaultDownloadAndItsArguments) {
  auto out = evaluate_manifest(manifest_with("0.1.110"), LINUX);
  EXPECT_EQ(out.answer.dump(), R"({"available":true,"current_version":"0.1.109","new_version":"0.1.110",)"
                               R"("download_url":"https://h/Tessaro/t.sh","silent_args":["--quiet"]})");
  ASSERT_TRUE(out.offer);
  EXPECT_EQ(out.offer->version, "0.1.110");
  EXPECT_EQ(out.offer->download_url, "https://h/Tessaro/t.sh");
  EXPECT_EQ(out.offer->silent_args, std::vector<std::string>{"--quiet"});
  EXPECT_FALSE(out.warning);
}

TEST(EvaluateManifest, MissingOrEmptyPlatformObjectOffersNothing) {
  // Version 9 is newer than 0.1.109, so the platform object alone decides: it is absent, empty, a
  // string instead of an object, or present for Windows only.
  for (const json& m : {json{{"version", "9"}}, json{{"version", "9"}, {"linux", json::object()}},
                        json{{"version", "9"}, {"linux", "https://h/x"}},
                        json{{"version", "9"}, {"windows", {{"download_url", "https://h/x"}}}}}) {
    EXPECT_FALSE(evaluate_manifest(m, LINUX).offer) << m.dump();
  }
}

TEST(EvaluateManifest, WindowsPicksTheDownloadByKindOfInstallation) {
  const json base = {{"version", "0.2"},
                     {"windows",
                      {{"download_url", "https://h/setup.exe"},
                       {"silent_args", {"/S"}},
                       {"installer_url", "https://h/inno.exe"},
                       {"portable_url", "https://h/Tessaro.exe"},
                       {"sha256", std::string(64, '1')},
                       {"installer_sha256", std::string(64, '2')},
                       {"portable_sha256", std::string(64, '3')}}}};
  struct Case {
    const char* name;
    json manifest;
    CheckContext context;
    const char* url;
    std::vector<std::string> args;
    char digit;  // of the chosen file's digest
  };
  json no_installer = base;
  no_installer["windows"]["installer_url"] = "";
  json own_switches = base;
  own_switches["windows"]["installer_silent_args"] = {"/SILENT"};
  json no_portable = base;
  no_portable["windows"].erase("portable_url");
  const std::vector<std::string> inno = {"/VERYSILENT", "/NORESTART", "/SUPPRESSMSGBOXES",
                                         "/FORCECLOSEAPPLICATIONS"};
  const Case cases[] = {
      {"installed: installer with the Inno Setup switches", base, WINDOWS_INSTALLED, "https://h/inno.exe", inno, '2'},
      {"installed, empty installer_url", no_installer, WINDOWS_INSTALLED, "https://h/setup.exe", inno, '1'},
      {"installed, own switches", own_switches, WINDOWS_INSTALLED, "https://h/inno.exe", {"/SILENT"}, '2'},
      {"portable: the executable, no arguments", base, WINDOWS_PORTABLE, "https://h/Tessaro.exe", {}, '3'},
      {"not installed, no portable_url", no_portable, WINDOWS_PORTABLE, "https://h/setup.exe", {"/S"}, '1'},
  };
  for (const auto& c : cases) {
    auto out = evaluate_manifest(c.manifest, c.context);
    ASSERT_TRUE(out.offer) << c.name;
    EXPECT_EQ(out.offer->download_url, c.url) << c.name;
    EXPECT_EQ(out.offer->silent_args, c.args) << c.name;
    EXPECT_EQ(out.answer["download_url"], c.url) << c.name;
    EXPECT_EQ(out.offer->sha256, std::string(64, c.digit)) << c.name;
  }
}

TEST(EvaluateManifest, AChosenFileWithoutDigestIsRefusedWithAMessageForThePanel) {
  json m = manifest_with("0.1.110");
  m["linux"].erase("sha256");
  auto out = evaluate_manifest(m, LINUX);
  EXPECT_FALSE(out.offer);
  EXPECT_EQ(out.answer["available"], false);
  EXPECT_EQ(out.answer["message"],
            "Aggiornamento 0.1.110 rifiutato: il manifest non indica lo sha256 del file da scaricare.");
  EXPECT_TRUE(out.warning);
  // The portable file's own digest is the one that counts: the default
  // download's does not stand in for it.
  json w = {{"version", "0.2"},
            {"windows", {{"download_url", "https://h/s.exe"}, {"sha256", DIGEST}, {"portable_url", "https://h/T.exe"}}}};
  EXPECT_FALSE(evaluate_manifest(w, WINDOWS_PORTABLE).offer);
}

TEST(EvaluateManifest, WithAKeyOnlyASignedManifestIsOffered) {
  // Any 32 bytes make a key whose signatures this manifest lacks.
  const auto key = public_key_from_hex(std::string(64, '7'));
  ASSERT_TRUE(key);
  CheckContext signed_only = LINUX;
  signed_only.public_key = key;
  json unsigned_manifest = manifest_with("0.1.110");
  auto out = evaluate_manifest(unsigned_manifest, signed_only);
  EXPECT_FALSE(out.offer);
  EXPECT_EQ(out.answer["message"], "Aggiornamento 0.1.110 rifiutato: il manifest non è firmato.");
  json garbled = unsigned_manifest;
  garbled["signature"] = std::string(88, 'A');
  out = evaluate_manifest(garbled, signed_only);
  EXPECT_FALSE(out.offer);
  EXPECT_NE(out.answer["message"].get<std::string>().find("firma"), std::string::npos) << out.answer.dump();
}

TEST(EvaluateManifest, APlatformObjectWithoutAddressStillOffersWithNull) {
  auto out = evaluate_manifest(json{{"version", "1"}, {"linux", {{"silent_args", json::array()}, {"sha256", DIGEST}}}},
                               LINUX);
  ASSERT_TRUE(out.offer);
  EXPECT_FALSE(out.offer->download_url);
  EXPECT_TRUE(out.answer["download_url"].is_null());
}

TEST(EvaluateManifest, RefusesUnsafeFormsWithAWarning) {
  // The first two fail on the scheme, the third on characters that do not belong in a version, and
  // the last on a digest of three characters; its address and version are valid.
  const json cases[] = {
      {{"version", "0.2"}, {"linux", {{"download_url", "http://h/t.sh"}}}},
      {{"version", "0.2"}, {"linux", {{"download_url", "ftp://h/t.sh"}}}},
      {{"version", "0.3.1;rm -rf ~"}, {"linux", {{"download_url", "https://h/t.sh"}}}},
      {{"version", "0.2"}, {"linux", {{"download_url", "https://h/t.sh"}, {"sha256", "abc"}}}},
  };
  for (const auto& m : cases) {
    auto out = evaluate_manifest(m, LINUX);
    EXPECT_FALSE(out.offer) << m.dump();
    EXPECT_EQ(out.answer["available"], false) << m.dump();
    EXPECT_TRUE(out.warning) << m.dump();
  }
  // This answer is built from the address and the running version alone, without a manifest. The
  // warning must name the address.
  auto refused = refused_manifest_address("http://h/version.json", "0.1.109");
  EXPECT_EQ(refused.answer["available"], false);
  ASSERT_TRUE(refused.warning);
  EXPECT_NE(refused.warning->find("http://h/version.json"), std::string::npos);
}

TEST(EvaluateManifest, KeepsTheDigestOfTheChosenFileInLowerCase) {
  // 64 hexadecimal digits are the length of a SHA-256 digest, so this value passes the form check
  // that "abc" fails.
  const std::string upper(64, 'A');
  json m = {{"version", "0.2"}, {"linux", {{"download_url", "https://h/t.sh"}, {"sha256", upper}}}};
  auto out = evaluate_manifest(m, LINUX);
  ASSERT_TRUE(out.offer);
  EXPECT_EQ(out.offer->sha256, std::string(64, 'a'));
  json w = {{"version", "0.2"},
            {"windows", {{"download_url", "https://h/s.exe"}, {"sha256", upper}, {"portable_url", "https://h/p.exe"}}}};
  // The default file's digest does not describe the portable executable.
  EXPECT_FALSE(evaluate_manifest(w, WINDOWS_PORTABLE).offer->sha256);
}

TEST(IsHttpsAddress, OnlyHttpsWithAHost) {
  // The scheme is matched without regard to case, and a port after the host is accepted.
  for (const char* ok : {"https://h/x", "HTTPS://h", "https://127.0.0.1:8443/v.json"}) EXPECT_TRUE(is_https_address(ok));
  for (const char* bad : {"", "http://h/x", "https://", "https:///x", "file:///etc/passwd", " https://h", "h/x"}) {
    EXPECT_FALSE(is_https_address(bad)) << bad;
  }
}

}  // namespace
}  // namespace tessaro::update
