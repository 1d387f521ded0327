// Routes of the inspection and fault API.
#include "api/inspection_api.hpp"

#include "farm/farm.hpp"
#include "farm/phone_profiles.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace tessaro::sim {
namespace {

using json = nlohmann::ordered_json;

// Answers the JSON routes under /api/phones: list or add phones, show one, read its logs, or apply
// a fault or action to it. handle_inspection_request splits the path, checks the method and body,
// and picks the route by the number of segments. Work on a single phone goes through
// farm.on_phone, whose lambda builds the result that is sent back. Errors are JSON objects with an
// "error" text, and an action's name is the last path segment, which act() looks up.
HttpResponse reply(int status, const json& body) { return {status, body.dump(2)}; }
HttpResponse error(int status, std::string_view message) { return reply(status, {{"error", message}}); }

// Empty segments vanish, so "/api/phones/" and "//api/phones?x=1" both give api and phones.
// Percent escapes are not decoded.
std::vector<std::string> path_segments(std::string_view target) {
    target = target.substr(0, target.find('?'));
    std::vector<std::string> out;
    while (!target.empty()) {
        if (target.front() == '/') {
            target.remove_prefix(1);
            continue;
        }
        auto slash = target.find('/');
        out.emplace_back(target.substr(0, slash));
        if (slash == std::string_view::npos) break;
        target.remove_prefix(slash);
    }
    return out;
}

// The value of `name` in the target's query string, if present.
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    auto query = target.substr(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        // The first match wins. A key without "=" is skipped, while "since_ns=" counts as present
        // with an empty value.
        if (auto eq = pair.find('='); eq != std::string_view::npos && pair.substr(0, eq) == name)
            return std::string(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// The logs; with ?since_ns=T only control messages received after T (steady
// clock), so that a benchmark polling for its input reads only what is new.
HttpResponse logs_reply(FarmPhone& p, std::string_view target) {
    json logs = p.phone->logs_to_json();
    if (auto since = query_value(target, "since_ns")) {
        long long t = 0;
        try {
            // stoll throws on text that does not start with a number and on one out of range; both
            // become a 422.
            t = std::stoll(*since);
        } catch (const std::exception&) {
            return error(422, "since_ns must be an integer");
        }
        // The comparison is strict, so a poller can pass the last time it saw: with entries at
        // 100, 200 and 300, since_ns=200 returns only 300. An entry without a time counts as 0.
        // Moving entries out is fine because logs is a local value.
        json recent = json::array();
        for (auto& entry : logs["control_log"])
            if (entry.value("monotonic_ns", 0LL) > t) recent.push_back(std::move(entry));
        logs["control_log"] = std::move(recent);
    }
    return reply(200, logs);
}

// Closes the control socket of every server the phone runs; false when none had one.
bool drop_scrcpy_control(Phone& phone) {
    bool dropped = false;
    auto servers = phone.scrcpy_servers;  // a handle may change the map
    // Goes through all servers without stopping at the first success. An empty drop_control is
    // tested first, since calling an empty std::function throws.
    for (auto& [scid, handle] : servers)
        if (handle.drop_control && handle.drop_control()) dropped = true;
    return dropped;
}

// Everything that reads or changes a phone runs on the phone's own thread.
json phone_summary(Farm& farm, FarmPhone& p, bool with_logs = false) {
    return farm.on_phone(p, [&] {
        json out = p.phone->to_json();
        out["transport"] = farm.link_json(p);
        if (with_logs) out["logs"] = p.phone->logs_to_json();
        return out;
    });
}

// A fault or action on one phone; body is the request's JSON (an object, maybe empty).
HttpResponse act(Farm& farm, FarmPhone& p, const std::string& action, const json& body) {
    auto& faults = p.phone->faults;
    // value() throws when a key is present with the wrong type, and the caller turns that into a
    // 422. This holds for "command" and "on" with every action, even one that uses neither.
    auto command = body.value("command", std::string());
    // A fault is switched on by default: an empty body starts it and {"on": false} ends it.
    auto on = body.value("on", true);
    auto needs_command = [&] { return command.empty() ? std::optional(error(422, "\"command\" is required")) : std::nullopt; };

    if (action == "unplug") {
        farm.unplug(p);
    } else if (action == "plug") {
        if (auto e = farm.plug(p); !e.empty()) return error(500, e);
    } else if (action == "offline") {
        p.endpoint->set_offline(true);
    } else if (action == "online") {
        p.endpoint->set_offline(false);
    } else if (action == "unauthorize") {
        p.endpoint->set_authorized(false);
    } else if (action == "authorize") {
        p.endpoint->set_authorized(true);
    } else if (action == "reboot") {
        farm.reboot(p);
    } else if (action == "kill_scrcpy") {
        farm.kill_scrcpy(p);
    } else if (action == "drop_control") {
        if (!drop_scrcpy_control(*p.phone)) return error(409, "no running scrcpy server with a control socket");
    } else if (action == "keyframe_interval") {
        // The contains() test must come first, because operator[] on a const object requires the
        // key to exist.
        if (!body.contains("seconds") || !body["seconds"].is_number()) return error(422, "\"seconds\" must be a number");
        const double seconds = body["seconds"].get<double>();
        if (auto bad = keyframe_interval_error(seconds); !bad.empty()) return error(422, bad);
        p.phone->profile.encoder.keyframe_interval_s = seconds;
    } else if (action == "video_units") {
        auto& encoder = p.phone->profile.encoder;
        // A key left out of the body keeps its present setting, so either flag can be changed
        // alone.
        encoder.access_unit_delimiters = body.value("aud", encoder.access_unit_delimiters);
        encoder.sei_before_idr = body.value("sei", encoder.sei_before_idr);
    } else if (action == "stall_video") {
        faults.video_stalled = on;
    } else if (action == "fail_encoder") {
        faults.hardware_encoder_fails = on;
    } else if (action == "monkey_crash") {
        faults.monkey_crashes = on;
    } else if (action == "slow_command") {
        if (auto e = needs_command()) return *e;
        // Without "delay_ms" the delay is 5000. Naming the same command again replaces its delay.
        faults.slow_commands[command] = body.value("delay_ms", 5000);
    } else if (action == "hang_command") {
        if (auto e = needs_command()) return *e;
        faults.hanging_commands.insert(command);
    } else if (action == "command_error") {
        if (auto e = needs_command()) return *e;
        faults.command_errors[command] = body.value("message", std::string("error: device offline"));
    } else if (action == "clear_faults") {
        // The offline and authorization flags belong to the endpoint and not to Faults, so they
        // are restored separately. Changes made to the profile, such as keyframe_interval or
        // install_result, stay, and an unplugged phone is not plugged in.
        faults = Faults{};
        p.endpoint->set_offline(false);
        p.endpoint->set_authorized(true);
    } else if (action == "clear_logs") {
        p.phone->shell_log.clear();
        p.phone->control_log.clear();
        p.phone->pushed_files.clear();
        p.phone->installed_packages.clear();
    } else if (action == "install_result") {
        auto result = body.value("result", std::string());
        if (result.empty()) return error(422, "\"result\" is required");
        p.phone->profile.install_result = result;
    } else if (action == "devtools") {
        if (auto e = farm.set_devtools(p, on); !e.empty()) return error(500, e);
    } else {
        return error(404, "unknown action " + action);
    }
    // link_json is read after the action, so the reply shows the transport as the action left it.
    return reply(200, {{"ok", true}, {"serial", p.phone->profile.serial}, {"transport", farm.link_json(p)}});
}

}  // namespace

HttpResponse handle_inspection_request(Farm& farm, const HttpRequest& request) {
    auto seg = path_segments(request.target);
    // From here on seg has at least two entries; the size checks below guard seg[2] and seg[3].
    if (seg.size() < 2 || seg[0] != "api" || seg[1] != "phones") return error(404, "not found");
    bool get = request.method == "GET";
    bool post = request.method == "POST";

    if (seg.size() == 2 && post) {
        json body = json::object();
        // With these arguments parse() does not throw but returns a discarded value, which the
        // next line turns into a 400. An empty body counts as {}.
        if (!request.body.empty()) body = json::parse(request.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) return error(400, "the body must be a JSON object");
        // The overrides are tried on a throwaway profile, so a bad value gives a 422 before the
        // farm is touched. A 409 is left for what add_phone itself refuses.
        PhoneProfile scratch;
        if (auto bad = apply_profile_overrides(scratch, body); !bad.empty()) return error(422, bad);
        std::string problem;
        auto* added = farm.add_phone(body, problem);
        if (!added) return error(409, problem);
        return reply(201, phone_summary(farm, *added));
    }
    if (seg.size() == 2) {
        if (!get) return error(405, "method not allowed");
        json list = json::array();
        // Each summary is taken on its own phone's thread, one after another, so the list is not a
        // snapshot of a single moment.
        for (auto& p : farm.phones()) list.push_back(phone_summary(farm, *p));
        return reply(200, {{"phones", list}});
    }
    auto* p = farm.find(seg[2]);
    if (!p) return error(404, "no such phone: " + seg[2]);
    if (seg.size() == 3) {
        if (!get) return error(405, "method not allowed");
        return reply(200, phone_summary(farm, *p, true));
    }
    // Has to stand before the action route, which also has four segments and would answer a GET
    // with 405. A POST to logs therefore never reaches act().
    if (seg.size() == 4 && seg[3] == "logs") {
        if (!get) return error(405, "method not allowed");
        return farm.on_phone(*p, [&] { return logs_reply(*p, request.target); });
    }
    if (seg.size() == 4) {
        if (!post) return error(405, "method not allowed");
        json body = json::object();
        if (!request.body.empty()) {
            body = json::parse(request.body, nullptr, false);
            if (body.is_discarded() || !body.is_object()) return error(400, "the body must be a JSON object");
        }
        return farm.on_phone(*p, [&] {
            // Caught inside the lambda, so a body value of the wrong type becomes an ordinary 422
            // result of the phone's job.
            try {
                return act(farm, *p, seg[3], body);
            } catch (const nlohmann::json::exception& e) {
                return error(422, e.what());
            }
        });
    }
    // Reached by paths with more than four segments.
    return error(404, "not found");
}

}  // namespace tessaro::sim
