// The bulk action routes: install an APK or push a file (under its own
// name) on the chosen phones (the upload streamed to disk as it arrives), a shell command, and
// reboot, wake and sleep all. Each answers once every phone has finished;
// the phones' steps reach the dashboards on "/ws" as they happen.
#include "web/routes_bulk.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "automation/bulk_action_runner.hpp"
#include "core/json_text.hpp"
#include "platform/file_sync.hpp"
#include "platform/paths.hpp"
#include "platform/run_temp_dir.hpp"
#include "platform/utf8_path.hpp"
#include "web/app.hpp"
#include "web/multipart_file.hpp"
#include "web/params.hpp"
#include "web/router.hpp"

namespace tessaro::web {

using boost::asio::awaitable;

namespace {

constexpr const char* PUSH_PATH = "/api/bulk/push-file";
constexpr const char* REFUSED_REMOTE_PATH = "percorso remoto non consentito";

// Removes the file (or the folder and what it holds) when the request ends,
// however it ends (an answer, a failure, the service going away with the
// operation still running).
struct RemoveOnExit {
  std::filesystem::path path;
  ~RemoveOnExit() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A new file in this run's private temporary folder under a random name,
// created exclusively and kept after it is closed; its name ends with `suffix`.
std::optional<std::filesystem::path> create_temp_file(const std::string& suffix, std::FILE*& out) {
  std::filesystem::path path;
  std::error_code ec;
  try {
    out = platform::create_run_file("tessaro-bulk", suffix, path, ec);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (!out) return std::nullopt;
  return path;
}

// A new folder of its own in this run's private temporary folder holding a
// new file named `name`: adb names a file pushed into a phone's folder after
// the local file, so the phone gets the operator's own file name.
std::optional<std::filesystem::path> create_named_temp_file(const std::string& name, std::filesystem::path& folder,
                                                            std::FILE*& out) {
  std::filesystem::path dir;
  try {
    dir = platform::run_temp_dir();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::filesystem::path candidate = dir / platform::path_from_utf8("tessaro-bulk-" + platform::random_name_part());
    std::error_code ec;
    if (!std::filesystem::create_directory(candidate, ec)) {
      if (ec) return std::nullopt;
      continue;  // the name is taken
    }
    folder = candidate;
    std::filesystem::path path = candidate / platform::path_from_utf8(name);
    out = platform::open_private_file(path, false, ec);
    if (out) return path;
    return std::nullopt;
  }
  return std::nullopt;
}

// The name an upload keeps on the phone: the last component of the
// browser's name, "file" for none (or for "." and "..").
std::string pushed_name(const std::string& filename) {
  const auto slash = filename.find_last_of("/\\");
  std::string name = slash == std::string::npos ? filename : filename.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") name = "file";
  return name;
}

std::string remote_path_of(const HttpRequest& req) {
  return core::trim(text_param(req, "remote_path", automation::BULK_DEFAULT_REMOTE_PATH));
}

using CreateUpload = std::function<std::optional<std::filesystem::path>(const std::string&, std::FILE*&)>;

// The uploaded "file" part as a file of its own made by `create`.
StoredUpload take_upload(const HttpRequest& req, const CreateUpload& create) {
  auto type = req.header("content-type");
  if (!type || req.body_file.empty()) throw HttpError(422, {{"error", "modulo non valido"}});
  UploadExtraction taken = extract_form_file(req.body_file, *type, "file", create);
  // One copy on disk: the raw body goes as soon as its file is out.
  std::error_code ec;
  std::filesystem::remove(req.body_file, ec);
  if (!taken.upload) throw HttpError(taken.status, {{"error", taken.error}});
  return std::move(*taken.upload);
}

// "serial" (repeatable) names the phones of an action: a dashboard sends
// its own selection, or the phone whose card took a dropped file. Without
// it the service's selection rule applies, for clients without a dashboard.
std::vector<std::string> target_serials(const HttpRequest& req) {
  std::vector<std::string> serials;
  auto [first, last] = req.query.equal_range("serial");
  for (auto it = first; it != last; ++it)
    if (!it->second.empty()) serials.push_back(it->second);
  return serials;
}

automation::BulkActionRunner& runner(App& app) {
  if (!app.bulk) throw HttpError(500, {{"error", "azioni di gruppo non disponibili"}});
  return *app.bulk;
}

}  // namespace

void register_bulk_routes(App& app) {
  if (app.bulk) {
    app.bulk->set_observer([&app](const automation::BulkPhoneEvent& event) {
      app.pushes.publish(event.to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    });
  }

  // A refused remote path is answered before the upload is read, so no
  // byte of it reaches the disk.
  app.router().use([](HttpRequest& req) -> std::optional<HttpResponse> {
    if (req.method != "POST" || req.path != PUSH_PATH) return std::nullopt;
    if (!automation::remote_path_allowed(remote_path_of(req))) return error_response(400, REFUSED_REMOTE_PATH);
    return std::nullopt;
  });

  const BodyPolicy upload{UPLOAD_BODY_LIMIT, true, UPLOAD_TOO_LARGE};

  app.router().post(
      "/api/bulk/install-apk",
      [&app](HttpRequest& req) -> awaitable<HttpResponse> {
        automation::BulkActionRunner& bulk = runner(app);
        StoredUpload stored = take_upload(req, [](const std::string&, std::FILE*& out) {
          return create_temp_file(".apk", out);
        });
        RemoveOnExit remove{stored.path};
        std::vector<std::string> serials = target_serials(req);
        automation::BulkProgress progress =
            co_await bulk.install_apk(platform::utf8_of(stored.path), std::move(serials));
        co_return json_response(200, progress.to_dict());
      },
      upload);

  app.router().post(
      PUSH_PATH,
      [&app](HttpRequest& req) -> awaitable<HttpResponse> {
        automation::BulkActionRunner& bulk = runner(app);
        const std::string remote_path = remote_path_of(req);
        if (!automation::remote_path_allowed(remote_path)) co_return error_response(400, REFUSED_REMOTE_PATH);
        // A file of that name on the phone is replaced, as adb push does.
        RemoveOnExit remove;
        StoredUpload stored = take_upload(req, [&remove](const std::string& filename, std::FILE*& out) {
          return create_named_temp_file(pushed_name(filename), remove.path, out);
        });
        std::vector<std::string> serials = target_serials(req);
        automation::BulkProgress progress =
            co_await bulk.push_file(platform::utf8_of(stored.path), remote_path, std::move(serials));
        co_return json_response(200, progress.to_dict());
      },
      upload);

  app.router().post("/api/bulk/shell", [&app](HttpRequest& req) -> awaitable<HttpResponse> {
    automation::BulkActionRunner& bulk = runner(app);
    std::string command = require_text(req, "command");
    nlohmann::ordered_json outputs = co_await bulk.run_shell(std::move(command), target_serials(req));
    co_return json_response(200, outputs);
  });

  app.router().post("/api/bulk/reboot-all", [&app](HttpRequest& req) -> awaitable<HttpResponse> {
    automation::BulkActionRunner& bulk = runner(app);
    automation::BulkProgress progress = co_await bulk.reboot_all(target_serials(req));
    co_return json_response(200, progress.to_dict());
  });
  app.router().post("/api/bulk/wake-all", [&app](HttpRequest& req) -> awaitable<HttpResponse> {
    automation::BulkActionRunner& bulk = runner(app);
    automation::BulkProgress progress = co_await bulk.wake_all(target_serials(req));
    co_return json_response(200, progress.to_dict());
  });
  app.router().post("/api/bulk/sleep-all", [&app](HttpRequest& req) -> awaitable<HttpResponse> {
    automation::BulkActionRunner& bulk = runner(app);
    automation::BulkProgress progress = co_await bulk.sleep_all(target_serials(req));
    co_return json_response(200, progress.to_dict());
  });
}

}  // namespace tessaro::web
