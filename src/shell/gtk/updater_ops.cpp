#include "shell/gtk/updater_ops.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "build_config.hpp"
#include "shell/gtk/shell.hpp"
#include "shell/updater.hpp"
#include "shell/updater_key.hpp"
#include "support/url.hpp"

namespace ostrel::shell {

namespace {

using json::Json;

// The update the last check offered; download_and_install takes its package
// from here, never from the page.
std::mutex offered_mutex;
std::optional<updater::Offer> offered;
std::atomic<bool> installing{false};

Result<std::string> get(const std::string& url, std::optional<std::chrono::milliseconds> limit) {
  auto parsed = url::parse(url);
  if (!parsed || parsed->scheme != "https") return fail("updates are fetched over https only");
  http::Request request;
  request.url = url;
  request.time_limit = limit;
  auto out = shell().http->send(request);
  if (!out) return fail(out.error().text);
  if (!http::is_success(out->status)) return fail(fmt::format("update download failed: status {}", out->status));
  if (out->body_error) return fail(*out->body_error);
  return std::move(out->body);
}

}  // namespace

void updater_check(Reply reply) {
  std::string current = shell().context.version.text;
  Version version = shell().context.version;
  std::thread([reply = std::move(reply), current, version]() mutable {
    try {
      auto body = get(build::update_manifest_url, std::chrono::milliseconds(30'000));
      if (!body) return reply(fail(body.error()));
      auto manifest = updater::read_manifest(*body);
      if (!manifest) return reply(fail(manifest.error()));
      auto o = updater::offer(*manifest, version);
      if (!o) return reply(fail(o.error()));
      if (!*o) return reply(Json(nullptr));
      Json answer{{"available", true},
                  {"version", (*o)->manifest.version},
                  {"body", (*o)->manifest.notes.value_or("")},
                  {"currentVersion", current},
                  {"date", (*o)->manifest.pub_date ? Json(*(*o)->manifest.pub_date) : Json(nullptr)}};
      {
        std::lock_guard lock(offered_mutex);
        offered = std::move(**o);
      }
      reply(answer);
    } catch (...) {
      reply(fail("update check failed"));
    }
  }).detach();
}

void updater_download_and_install(const json::Value& args, Reply reply) {
  const json::Value* channel_arg = args.find("channel");
  const json::Value* version_arg = args.find("version");
  if (!channel_arg || channel_arg->kind != json::Value::Kind::Unsigned || !version_arg || !version_arg->is_string())
    return reply(fail("download_and_install: needs version and channel"));
  std::optional<updater::Offer> offer;
  {
    std::lock_guard lock(offered_mutex);
    if (offered && offered->manifest.version == version_arg->text) offer = offered;
  }
  if (!offer) return reply(fail("no update of that version was offered"));
  if (installing.exchange(true)) return reply(fail("an update is already being installed"));
  std::uint64_t channel = channel_arg->unsigned_value;
  std::string exe = shell().exe_path;
  Version current = shell().context.version;
  std::thread([reply = std::move(reply), offer = std::move(*offer), channel, exe, current]() mutable {
    auto progress = [channel](Json payload) { post_to_page(channel_message(channel, payload)); };
    Result<std::filesystem::path> done = fail("update failed");
    try {
      auto layout = updater::layout_for(exe);
      auto key = minisign::read_public_key(UPDATER_PUBKEY);
      if (!layout) {
        done = fail(layout.error());
      } else if (!key) {
        done = fail(key.error());
      } else if (auto package = get(offer.manifest.url, std::nullopt); !package) {
        done = fail(package.error());
      } else {
        // The HTTP client hands over the whole body at once, so the progress
        // is reported when it has arrived.
        progress(Json{{"event", "Started"}, {"data", {{"contentLength", package->size()}}}});
        progress(Json{{"event", "Progress"}, {"data", {{"chunkLength", package->size()}}}});
        done = updater::install(*layout, *key, *package, offer.manifest.signature, offer.version, current);
        if (done) progress(Json{{"event", "Finished"}, {"data", Json::object()}});
      }
    } catch (...) {
      done = fail("update failed");
    }
    installing = false;
    reply(done ? Result<Json>(Json(nullptr)) : Result<Json>(fail(done.error())));
  }).detach();
}

}  // namespace ostrel::shell
