// The service tracks a simulated farm through the real adb: phones listed
// with their facts, unplugged, replugged, unauthorized, rebooted and
// remembered across restarts; the device routes act on the phones.
#include "farm_service.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tessaro::testing {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// The members of a device record, in the order the dashboard reads them.
const std::vector<std::string> RECORD_MEMBERS = {
    "serial", "label",   "label_color", "tags",     "order",    "model",    "product",      "usb_port", "status",
    "screen_on", "battery_level", "streaming", "selected", "played", "skipped", "autoclick", "display_name", "error",
    "battery_temperature", "battery_stale", "native_window", "video_stopped", "host"};

std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

std::string blanks_for_underscores(std::string text) {
  for (char& c : text)
    if (c == '_') c = ' ';
  return text;
}

bool all_online(FarmService& f, int phones) {
  for (int i = 0; i < phones; ++i) {
    auto r = f.record(f.serial(i));
    if (!r.is_object() || r.value("status", "") != "online" || r.value("product", "").empty()) return false;
  }
  return true;
}

TEST(DevicesTracking, EveryPhoneOnlineWithItsFactsInMapOrder) {
  FarmService f(8);
  ASSERT_EQ(f.error(), "");
  ASSERT_TRUE(f.start_service()) << f.error();
  ASSERT_TRUE(wait_until([&] { return all_online(f, 8); }, 60s)) << f.devices().dump(1) << f.diagnostics();

  auto answer = ordered_json::parse(f.get("/api/devices").body);
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"type", "data", "broadcast", "focused"}));
  EXPECT_EQ(answer["type"], "devices");
  EXPECT_EQ(answer["broadcast"], false);
  EXPECT_TRUE(answer["focused"].is_null());

  std::map<std::string, nlohmann::json> farm_phones;
  auto farm_listing = f.sim_get("/api/phones");
  ASSERT_TRUE(farm_listing.contains("phones")) << farm_listing.dump();
  for (const auto& p : farm_listing["phones"]) farm_phones[p.value("serial", "")] = p;

  // The server on 5037 is the machine's: phones of other programs' farms
  // may show beside this farm's, and are left out here.
  std::set<std::string> listed;
  for (const auto& r : answer["data"]) {
    const std::string serial = r.value("serial", "");
    SCOPED_TRACE(serial);
    EXPECT_EQ(keys_of(r), RECORD_MEMBERS);
    if (!farm_phones.count(serial)) continue;
    EXPECT_TRUE(listed.insert(serial).second) << "listed twice";
    EXPECT_EQ(r["model"], blanks_for_underscores(farm_phones[serial].value("model", "")));
    EXPECT_EQ(r["product"], farm_phones[serial].value("product", ""));
    EXPECT_EQ(r["display_name"], r["model"]);
    EXPECT_EQ(r["status"], "online");
    EXPECT_EQ(r["error"], "");
  }
  EXPECT_EQ(listed.size(), 8u);

  // The registry holds every phone with its facts, members in their order.
  auto known = ordered_json::parse(read_file(f.config_dir() / "known.json"), nullptr, false);
  ASSERT_TRUE(known.is_object()) << read_file(f.config_dir() / "known.json");
  for (const auto& serial : listed) {
    SCOPED_TRACE(serial);
    ASSERT_TRUE(known.contains(serial));
    EXPECT_EQ(keys_of(known[serial]), (std::vector<std::string>{"model", "product", "transport_id", "usb_port",
                                                                "label", "tags", "last_seen"}));
  }
  // The map keeps the order in which the phones first showed: the
  // registry was written in that order too.
  std::vector<std::string> data_order, known_order;
  for (const auto& r : answer["data"])
    if (listed.count(r["serial"])) data_order.push_back(r["serial"]);
  for (const auto& serial : keys_of(known))
    if (listed.count(serial)) known_order.push_back(serial);
  EXPECT_EQ(data_order, known_order);
}

TEST(DevicesTracking, LinkFaultsMoveTheRecordThroughItsStatuses) {
  FarmService f(2);
  ASSERT_EQ(f.error(), "");
  ASSERT_TRUE(f.start_service()) << f.error();
  ASSERT_TRUE(wait_until([&] { return all_online(f, 2); }, 60s)) << f.diagnostics();
  const std::string phone = f.serial(0);

  // Unplugged: missed by one poll, then by more.
  f.sim_post("/api/phones/" + phone + "/unplug");
  EXPECT_TRUE(f.wait_for(phone, "disconnected", "non collegato")) << f.record(phone).dump() << f.diagnostics();
  EXPECT_TRUE(f.wait_for(phone, "offline", "non rilevato")) << f.record(phone).dump() << f.diagnostics();
  EXPECT_TRUE(f.wait_for_log("Device scomparso da adb devices")) << f.diagnostics();
  EXPECT_EQ(f.record(f.serial(1)).value("status", ""), "online");

  f.sim_post("/api/phones/" + phone + "/plug");
  EXPECT_TRUE(f.wait_for(phone, "online", "")) << f.record(phone).dump() << f.diagnostics();
  EXPECT_TRUE(f.wait_for_log("Stato cambiato: offline -> online")) << f.diagnostics();

  // Unauthorized: listed as such, and back when authorized again.
  f.sim_post("/api/phones/" + phone + "/unauthorize");
  EXPECT_TRUE(f.wait_for(phone, "unauthorized", "unauthorized")) << f.record(phone).dump() << f.diagnostics();
  f.sim_post("/api/phones/" + phone + "/authorize");
  EXPECT_TRUE(f.wait_for(phone, "online", "")) << f.record(phone).dump() << f.diagnostics();

  // Rebooted through the service: gone for a while, then online again.
  auto answer = f.post("/api/devices/" + phone + "/reboot");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"ok":true})");
  EXPECT_TRUE(f.wait_for_log("Riavvio in corso...")) << f.diagnostics();
  EXPECT_TRUE(wait_until([&] { return f.record(phone).value("status", "") != "online"; }, 60s))
      << f.diagnostics();
  EXPECT_TRUE(f.wait_for(phone, "online", "")) << f.record(phone).dump() << f.diagnostics();
}

TEST(DevicesTracking, RegistryKeepsAbsentPhonesAcrossRestarts) {
  FarmService f(2);
  ASSERT_EQ(f.error(), "");
  ASSERT_TRUE(f.start_service()) << f.error();
  ASSERT_TRUE(wait_until([&] { return all_online(f, 2); }, 60s)) << f.diagnostics();
  const std::string gone = f.serial(1);
  auto before = f.record(gone);

  EXPECT_EQ(f.stop_service(), 0);
  f.sim_post("/api/phones/" + gone + "/unplug");
  // Gone from the server's own listing before the service comes back.
  ASSERT_TRUE(wait_until([&] { return f.adb({"devices"}).output.find(gone) == std::string::npos; }, 30s));

  // Back with the registry: the absent phone shows with its facts.
  ASSERT_TRUE(f.start_service()) << f.error();
  auto at_start = f.record(gone);
  ASSERT_TRUE(at_start.is_object()) << f.devices().dump(1);
  EXPECT_EQ(at_start["status"], "offline");
  EXPECT_EQ(at_start["error"], "non rilevato");
  EXPECT_EQ(at_start["model"], before["model"]);
  EXPECT_EQ(at_start["product"], before["product"]);
  EXPECT_TRUE(f.wait_for(f.serial(0), "online", "")) << f.diagnostics();
  // Later polls leave it offline: it was never seen in this run.
  EXPECT_TRUE(f.wait_for_log("Dispositivi ADB rilevati")) << f.diagnostics();
  EXPECT_EQ(f.record(gone).value("status", ""), "offline");
  EXPECT_EQ(f.stop_service(), 0);

  // Without the registry the absent phone is forgotten and the present one
  // is new again, with a new entry.
  std::filesystem::remove(f.config_dir() / "known.json");
  ASSERT_TRUE(f.start_service()) << f.error();
  EXPECT_TRUE(f.wait_for(f.serial(0), "online", "")) << f.diagnostics();
  EXPECT_TRUE(f.record(gone).is_null());
  EXPECT_TRUE(wait_until([&] { return read_file(f.config_dir() / "known.json").find(f.serial(0)) != std::string::npos; },
                         30s));
  EXPECT_EQ(read_file(f.config_dir() / "known.json").find(gone), std::string::npos);
}

TEST(DevicesRoutes, LabellingIsStoredAndShown) {
  FarmService f(1);
  ASSERT_EQ(f.error(), "");
  ASSERT_TRUE(f.start_service()) << f.error();
  const std::string phone = f.serial(0);
  ASSERT_TRUE(f.wait_for(phone, "online", "")) << f.diagnostics();

  struct Case {
    const char* query;  // after /api/devices/{serial}/
    long status;
    const char* member;  // of the record, when the call succeeds
    ordered_json shown;
  };
  const Case cases[] = {
      {"label?label=Banco%20pi%C3%B9", 200, "label", "Banco più"},
      {"label-color?color=%23ff8800", 200, "label_color", "#ff8800"},
      {"order?order=4", 200, "order", 4},
      {"select?selected=false", 200, "selected", false},
      {"select", 200, "selected", true},  // the default is true
      {"label", 422, nullptr, nullptr},
      {"order?order=quattro", 422, nullptr, nullptr},
      {"select?selected=forse", 422, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto answer = f.post("/api/devices/" + phone + "/" + c.query);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.member) {
      EXPECT_EQ(answer.body, R"({"ok":true})");
      EXPECT_EQ(f.record(phone)[c.member], c.shown);
    }
  }
  // The label is written as its letters, two-space indented.
  EXPECT_EQ(read_file(f.config_dir() / "labels.json"), "{\n  \"" + phone + "\": \"Banco più\"\n}");
  // The order store is written a moment after a burst of changes.
  const std::string order_file = "{\n  \"" + phone + "\": 4\n}";
  EXPECT_TRUE(wait_until([&] { return read_file(f.config_dir() / "device_order.json") == order_file; }, 5s))
      << read_file(f.config_dir() / "device_order.json");

  // Selecting a phone that does not exist changes nothing.
  auto before = f.devices();
  auto answer = f.post("/api/devices/NOPE/select?selected=true");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"ok":true})");
  EXPECT_EQ(f.devices().size(), before.size());

  // The labelling outlives the service.
  EXPECT_EQ(f.stop_service(), 0);
  ASSERT_TRUE(f.start_service()) << f.error();
  auto again = f.record(phone);
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again["label"], "Banco più");
  EXPECT_EQ(again["label_color"], "#ff8800");
  EXPECT_EQ(again["order"], 4);
  EXPECT_EQ(again["display_name"], "Banco più");

  // A label that cannot be stored is a failure, not an ok that the next
  // start would contradict.
  std::filesystem::remove(f.config_dir() / "labels.json");
  std::filesystem::create_directory(f.config_dir() / "labels.json");
  auto refused = f.post("/api/devices/" + phone + "/label?label=altro");
  EXPECT_EQ(refused.status, 500);
  auto body = ordered_json::parse(refused.body, nullptr, false);
  EXPECT_EQ(body.value("ok", true), false) << refused.body;
  EXPECT_NE(body.value("error", "").find("labels.json"), std::string::npos) << refused.body;
}

TEST(DevicesRoutes, ScreenshotIsThePhonesPng) {
  FarmService f(1);
  ASSERT_EQ(f.error(), "");
  ASSERT_TRUE(f.start_service()) << f.error();
  const std::string phone = f.serial(0);
  ASSERT_TRUE(f.wait_for(phone, "online", "")) << f.diagnostics();

  auto shot = f.get("/api/devices/" + phone + "/screenshot");
  EXPECT_EQ(shot.status, 200);
  EXPECT_EQ(shot.headers["content-type"], "image/png");
  // The signature and the header chunk (size, depth, colour type): the
  // phone's own picture at its own size, passed on byte for byte. The
  // pixels themselves change from one capture to the next.
  const std::size_t HEADER_END = 8 + 4 + 4 + 13;
  ASSERT_GT(shot.body.size(), HEADER_END);
  EXPECT_EQ(shot.body.substr(0, 16), std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
  auto direct = f.adb({"-s", phone, "exec-out", "screencap", "-p"});
  ASSERT_EQ(direct.status, 0);
  ASSERT_GT(direct.output.size(), HEADER_END);
  EXPECT_EQ(shot.body.substr(0, HEADER_END), direct.output.substr(0, HEADER_END));
  const auto physical = f.sim_get("/api/phones/" + phone).value("physical_size", "");
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(shot.body[at])) << 24) | (std::uint32_t(std::uint8_t(shot.body[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(shot.body[at + 2])) << 8) | std::uint32_t(std::uint8_t(shot.body[at + 3]));
  };
  EXPECT_EQ(std::to_string(be32(16)) + "x" + std::to_string(be32(20)), physical);

  auto missing = f.get("/api/devices/NOPE/screenshot");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, R"({"error":"screenshot fallito"})");
}

TEST(DevicesRoutes, ScreenCommandsAndTheVerifiedSleep) {
  FarmService f(1);
  ASSERT_EQ(f.error(), "");
  ASSERT_TRUE(f.start_service()) << f.error();
  const std::string phone = f.serial(0);
  ASSERT_TRUE(f.wait_for(phone, "online", "")) << f.diagnostics();

  EXPECT_EQ(f.post("/api/devices/" + phone + "/screen-off").body, R"({"ok":true})");
  EXPECT_TRUE(f.wait_for_log("Schermo spento")) << f.diagnostics();
  EXPECT_EQ(f.record(phone)["screen_on"], false);
  EXPECT_EQ(f.post("/api/devices/" + phone + "/screen-on").body, R"({"ok":true})");
  EXPECT_TRUE(f.wait_for_log("Schermo acceso")) << f.diagnostics();
  EXPECT_EQ(f.record(phone)["screen_on"], true);

  // A phone that refuses the sleep key stays awake: the service says so,
  // with the phone's answer, instead of claiming the screen is off.
  f.sim_post("/api/phones/" + phone + "/command_error",
             {{"command", "input keyevent KEYCODE_SLEEP"}, {"message", "error: injection refused"}});
  const auto refused = f.post("/api/devices/" + phone + "/screen-off");
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(nlohmann::json::parse(refused.body, nullptr, false)["error"],
            "fallito: stato di uscita 1: error: injection refused")
      << refused.body;
  EXPECT_TRUE(f.wait_for_log("Spegnimento schermo: fallito: stato di uscita 1: error: injection refused"))
      << f.diagnostics();
  EXPECT_EQ(f.record(phone)["screen_on"], true);
  // A phone adb does not have is not "ok" either.
  for (const char* action : {"screen-on", "screen-off", "reboot"}) {
    const auto gone = f.post(std::string("/api/devices/emulator-9999/") + action);
    EXPECT_EQ(gone.status, 400) << action << " " << gone.body;
    EXPECT_EQ(nlohmann::json::parse(gone.body, nullptr, false)["error"], "telefono non trovato") << action;
  }
}

TEST(DevicesRoutes, AdbRestartBringsThePhonesBack) {
  FarmService f(2);
  ASSERT_EQ(f.error(), "");
  ASSERT_TRUE(f.start_service()) << f.error();
  ASSERT_TRUE(wait_until([&] { return all_online(f, 2); }, 60s)) << f.diagnostics();

  auto answer = f.post("/api/adb/restart");
  EXPECT_EQ(answer.status, 200) << answer.body << f.diagnostics();
  EXPECT_EQ(answer.body, R"({"ok":true,"message":"Daemon ADB riavviato"})");
  EXPECT_TRUE(f.wait_for_log("Re-enumerazione completata")) << f.diagnostics();
  EXPECT_TRUE(wait_until([&] { return all_online(f, 2); }, 60s)) << f.devices().dump(1) << f.diagnostics();
}

}  // namespace
}  // namespace tessaro::testing
