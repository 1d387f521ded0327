// The five self-update routes: check, start, progress, apply and result.
#include "web/routes_update.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "config/config_dir.hpp"
#include "logging/log_manager.hpp"
#include "platform/desktop.hpp"
#include "platform/detached_process.hpp"
#include "platform/paths.hpp"
#include "platform/quit_signals.hpp"
#include "platform/utf8_path.hpp"
#include "update/manifest.hpp"
#include "update/pending_marker.hpp"
#include "update/sha256.hpp"
#include "update/schedule_install.hpp"
#include "update/update_transport.hpp"
#include "update/version.hpp"
#include "web/app.hpp"
#include "web/app_version.hpp"
#include "web/form_data.hpp"
#include "web/routes.hpp"

namespace tessaro::web {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

void fill_defaults(UpdateRouteHooks& hooks) {
  if (!hooks.fetch) {
    hooks.fetch = [](std::string url) { return update::fetch_remote_info(std::move(url)); };
  }
  if (!hooks.download) {
    hooks.download = [](std::string url, fs::path dest, update::UpdateState state, update::DownloadOptions options) {
      return update::download_file(std::move(url), std::move(dest), state, std::move(options));
    };
  }
  if (!hooks.schedule) hooks.schedule = update::schedule_install;
  if (!hooks.quit) {
    hooks.quit = [] {
      if (!platform::request_quit()) platform::exit_now(0);
    };
  }
  if (!hooks.windows) hooks.windows = platform::running_on_windows();
  if (!hooks.public_key) hooks.public_key = update::compiled_public_key();
}

// Gives nullopt for a body that is not an object, a missing key or a value that is not text. An
// empty string comes back as it is, so the start route tests for that separately.
std::optional<std::string> text_member(const json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing or null key gives an empty list, which equals an offer without arguments; a value that
// is not an array, or a single item that is not text, gives nullopt. A body that is not an object
// would look like a missing key, so the caller tests is_object() first.
std::optional<std::vector<std::string>> text_list_member(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::vector<std::string>{};
  if (!it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

HttpResponse error_response(int status, const char* text) { return json_response(status, {{"error", text}}); }

}  // namespace

void register_update_routes(App& app) { register_update_routes(app, {}); }

void register_update_routes(App& app, UpdateRouteHooks given) {
  auto hooks = std::make_shared<UpdateRouteHooks>(std::move(given));
  fill_defaults(*hooks);

  app.router().get("/api/check-update", [&app, hooks](HttpRequest&) -> asio::awaitable<HttpResponse> {
    const std::string url = app.settings.update_url;
    update::CheckOutcome outcome;
    if (!url.empty() && !update::is_https_address(url)) {
      outcome = update::refused_manifest_address(url, APP_VERSION);
    } else {
      auto fetch = hooks->fetch(url);
      auto manifest = co_await std::move(fetch);
      update::CheckContext context{APP_VERSION, *hooks->windows, false, *hooks->public_key};
      if (context.windows) context.installed = hooks->installed.value_or(update::is_installed());
      outcome = update::evaluate_manifest(manifest, context);
    }
    // The panel says when updates are checked by their digest only.
    outcome.answer["signed_updates"] = hooks->public_key->has_value();
    if (outcome.warning) logs().warn(*outcome.warning);
    app.update_offer = outcome.offer;
    co_return json_response(200, outcome.answer);
  });

  app.router().post("/api/update/start", [&app, hooks](HttpRequest& req) -> asio::awaitable<HttpResponse> {
    const json body = json_body(req, json::object());
    const auto url = text_member(body, "download_url");
    const auto version = text_member(body, "version");
    const auto args = body.is_object() ? text_list_member(body, "silent_args") : std::nullopt;
    const auto& offer = app.update_offer;
    if (!url || url->empty() || !version || version->empty() || !args || !offer || offer->download_url != *url ||
        offer->version != *version || offer->silent_args != *args || !update::is_safe_version(*version)) {
      co_return error_response(400, "dati mancanti");
    }
    const std::string status = app.update_state.status();
    if (status == "starting" || status == "downloading" || status == "installing") {
      co_return error_response(409, "aggiornamento già in corso");
    }
    fs::path dest;
    try {
      dest = update::installer_destination(*version);
    } catch (const std::exception& e) {
      logs().error(std::string("Aggiornamento: cartella temporanea non disponibile: ") + e.what());
      co_return error_response(500, "cartella temporanea non disponibile");
    }
    update::UpdateFields fields;
    fields.status = "starting";
    fields.version = *version;
    fields.download_url = *url;
    fields.silent_args = *args;
    fields.installer = platform::utf8_of(dest);
    fields.sha256 = offer->sha256;
    app.update_state.replace(std::move(fields));

    update::DownloadOptions options;
    options.sha256 = offer->sha256;
    auto executor = co_await asio::this_coro::executor;
    // The task holds its own handle on the record and on the hooks, so it
    // may outlive this request (and the application).
    asio::co_spawn(
        executor,
        [hooks, url = *url, dest, state = app.update_state, options]() -> asio::awaitable<void> {
          // The call's temporaries stay out of the co_await (g++ 12).
          auto download = hooks->download(url, dest, state, options);
          const bool ok = co_await std::move(download);
          (void)ok;  // the record tells the dashboard
        },
        asio::detached);
    co_return json_response(200, {{"ok", true}});
  });

  app.router().get("/api/update/progress", [&app](HttpRequest&) -> asio::awaitable<HttpResponse> {
    co_return json_response(200, app.update_state.to_json());
  });

  app.router().post("/api/update/apply", [&app, hooks](HttpRequest&) -> asio::awaitable<HttpResponse> {
    const update::UpdateFields record = app.update_state.snapshot();
    if (record.status != "ready") co_return error_response(409, "download non pronto");
    std::error_code ec;
    const fs::path installer = platform::path_from_utf8(record.installer.value_or(""));
    if (!record.installer || !fs::is_regular_file(installer, ec)) {
      co_return error_response(500, "installer non trovato");
    }
    // What runs is what was verified: the file is checked once more now,
    // since it lay on disk between the download and this request.
    if (!record.sha256 || update::sha256_of_file(installer) != record.sha256) {
      app.update_state.finish(false, "il file scaricato non corrisponde più allo sha256 atteso: scaricalo di nuovo");
      std::error_code removed;
      fs::remove(installer, removed);
      co_return error_response(409, "file scaricato non valido");
    }
    app.update_state.set_status("installing");
    app.update_state.set_percent(100);
    std::optional<fs::path> restart_path;
    if (platform::is_packaged()) restart_path = platform::executable_path();
    update::write_pending_marker(config::config_dir(), record.version.value_or(""));

    std::string error;
    if (!hooks->schedule(installer, record.silent_args, restart_path, platform::current_pid(), error)) {
      logs().error("Aggiornamento: avvio dell'installazione fallito: " + error);
      co_return json_response(500, {{"error", "avvio dell'installazione fallito: " + error}});
    }
    logs().info("Aggiornamento: installazione avviata, Tessaro si chiude");
    auto executor = co_await asio::this_coro::executor;
    // The pause lets this answer reach the dashboard before the service goes.
    asio::co_spawn(
        executor,
        [hooks]() -> asio::awaitable<void> {
          auto loop = co_await asio::this_coro::executor;
          asio::steady_timer timer(loop, hooks->exit_delay);
          co_await timer.async_wait(asio::use_awaitable);
          hooks->quit();
        },
        asio::detached);
    co_return json_response(200, {{"closing", true}});
  });

  app.router().get("/api/update/result", [](HttpRequest&) -> asio::awaitable<HttpResponse> {
    co_return json_response(200, update::take_update_result(config::config_dir(), APP_VERSION));
  });
}

}  // namespace tessaro::web
