// The bulk action routes: install an APK or push a file on the selected
// phones (the upload streamed to disk as it arrives), a shell command, and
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

// Removes the file when the request ends, however it ends (an answer, a
// failure, the service going away with the operation still running).
struct RemoveOnExit {
  std::filesystem::path path;
  ~RemoveOnExit() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// The last component of a browser's file name ("C:\\x\\a.apk", "../a").
std::string last_component(const std::string& name) {
  const auto slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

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

std::string remote_path_of(const HttpRequest& req) {
  return core::trim(text_param(req, "remote_path", automation::BULK_DEFAULT_REMOTE_PATH));
}

// The uploaded "file" part as a file of its own named by `suffix_for`.
StoredUpload take_upload(const HttpRequest& req, const std::function<std::string(const std::string&)>& suffix_for) {
  auto type = req.header("content-type");
  if (!type || req.body_file.empty()) throw HttpError(422, {{"error", "modulo non valido"}});
  UploadExtraction taken =
      extract_form_file(req.body_file, *type, "file", [&](const std::string& filename, std::FILE*& out) {
        return create_temp_file(suffix_for(filename), out);
      });
  // One copy on disk: the raw body goes as soon as its file is out.
  std::error_code ec;
  std::filesystem::remove(req.body_file, ec);
  if (!taken.upload) throw HttpError(taken.status, {{"error", taken.error}});
  return std::move(*taken.upload);
}

// "serial" (repeatable) narrows an upload to those phones, for a file
// dropped on one phone's card; without it the selection rule applies.
std::vector<std::string> upload_serials(const HttpRequest& req) {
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
        StoredUpload stored = take_upload(req, [](const std::string&) { return std::string(".apk"); });
        RemoveOnExit remove{stored.path};
        std::vector<std::string> serials = upload_serials(req);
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
        StoredUpload stored = take_upload(req, [](const std::string& filename) {
          const std::string name = last_component(filename);
          return "_" + (name.empty() ? std::string("file") : name);
        });
        RemoveOnExit remove{stored.path};
        std::vector<std::string> serials = upload_serials(req);
        automation::BulkProgress progress =
            co_await bulk.push_file(platform::utf8_of(stored.path), remote_path, std::move(serials));
        co_return json_response(200, progress.to_dict());
      },
      upload);

  app.router().post("/api/bulk/shell", [&app](HttpRequest& req) -> awaitable<HttpResponse> {
    automation::BulkActionRunner& bulk = runner(app);
    std::string command = require_text(req, "command");
    nlohmann::ordered_json outputs = co_await bulk.run_shell(std::move(command));
    co_return json_response(200, outputs);
  });

  app.router().post("/api/bulk/reboot-all", [&app](HttpRequest&) -> awaitable<HttpResponse> {
    automation::BulkActionRunner& bulk = runner(app);
    automation::BulkProgress progress = co_await bulk.reboot_all();
    co_return json_response(200, progress.to_dict());
  });
  app.router().post("/api/bulk/wake-all", [&app](HttpRequest&) -> awaitable<HttpResponse> {
    automation::BulkActionRunner& bulk = runner(app);
    automation::BulkProgress progress = co_await bulk.wake_all();
    co_return json_response(200, progress.to_dict());
  });
  app.router().post("/api/bulk/sleep-all", [&app](HttpRequest&) -> awaitable<HttpResponse> {
    automation::BulkActionRunner& bulk = runner(app);
    automation::BulkProgress progress = co_await bulk.sleep_all();
    co_return json_response(200, progress.to_dict());
  });
}

}  // namespace tessaro::web
