/*
 * Serves the page's update check and install, and records failed restarts. check measures the
 * manifest's offer against the newest installed version, skips versions whose restart failed, and
 * records the result in offered_. download_and_install takes only that recorded offer, sets
 * installing_, and hands a copy to run. run downloads to a staging file and installs under the
 * installation lock. mutex_ guards only offered_, installing_ and refused_; network and disk work
 * run outside it.
 */
#include "shell/update/update_facility.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "support/os_error.hpp"
#include "support/url.hpp"

namespace ostrel::shell::updater {

namespace fs = std::filesystem;

namespace {

// Removes the staging file of the download however the attempt ends.
struct RemoveOnExit {
  fs::path path;
  // The error_code overload keeps the destructor from throwing when the file never came to exist
  // or cannot be removed.
  ~RemoveOnExit() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

}  // namespace

Result<CheckResult> Facility::check() {
  // Only a copy that can install an update is offered one.
  auto layout = layout_for(settings_.executable);
  if (!layout) return CheckResult{};
  std::vector<Version> refused;
  {
    std::lock_guard lock(mutex_);
    // A copy is taken so that the comparisons and the network fetch below run without holding
    // mutex_.
    refused = refused_;
  }
  auto is_refused = [&refused](const Version& v) {
    for (const auto& r : refused)
      if (compare(r, v) == std::strong_ordering::equal) return true;
    return false;
  };
  CheckResult found;
  Version newest = newest_version(*layout, settings_.current);
  if (compare(newest, settings_.current) == std::strong_ordering::greater && !is_refused(newest))
    found.waiting = newest;
  auto manifest = fetch_manifest();
  if (!manifest) {
    // A waiting version still answers the page when the manifest cannot be read; the error
    // surfaces only when nothing waits.
    if (found.waiting) return found;
    return fail(manifest.error());
  }
  // Measured against newest, not the running version: running 1.2.0 with 1.3.0 installed and a
  // manifest of 1.3.0 gives no offer, only waiting.
  auto o = offer(*manifest, newest);
  if (!o) {
    if (found.waiting) return found;
    return fail(o.error());
  }
  // This return leaves offered_ as an earlier check set it.
  if (*o && is_refused((*o)->version)) return found;
  found.offer = *o;
  std::lock_guard lock(mutex_);
  // Replaced even with an empty offer, so a stale offer cannot be installed after a check finds
  // nothing newer.
  offered_ = found.offer;
  return found;
}

Status Facility::restart_failed(const fs::path& tried) {
  auto layout = layout_for(settings_.executable);
  std::error_code ec;
  // A restart of the running version itself changes nothing here.
  if (!layout || fs::canonical(tried, ec) == layout->running) return {};
  if (auto v = folder_version(tried)) {
    std::lock_guard lock(mutex_);
    refused_.push_back(*v);
    // Dropping the matching offer makes download_and_install refuse that version from now on.
    if (offered_ && compare(offered_->version, *v) == std::strong_ordering::equal) offered_.reset();
  }
  return switch_back(*layout, tried);
}

Result<Manifest> Facility::fetch_manifest() {
  auto parsed = url::parse(settings_.manifest_url);
  if (!parsed || parsed->scheme != "https") return fail("updates are fetched over https only");
  http::Request request;
  request.url = settings_.manifest_url;
  request.time_limit = settings_.manifest_time_limit;
  auto out = settings_.client->send(request);
  if (!out) return fail(out.error().text);
  if (!http::is_success(out->status)) return fail(fmt::format("update check failed: status {}", out->status));
  if (out->body_error) return fail(*out->body_error);
  return read_manifest(out->body);
}

Status Facility::download_and_install(std::string_view version, const InstallEvents& events) {
  Offer chosen;
  {
    std::lock_guard lock(mutex_);
    if (!offered_ || offered_->manifest.version != version) return fail("no update of that version was offered");
    if (installing_) return fail("an update is already being installed");
    installing_ = true;
    chosen = *offered_;
  }
  // Clears installing_ on every exit, exceptions included, so a failed attempt never blocks the
  // next one.
  struct Done {
    Facility& f;
    ~Done() {
      std::lock_guard lock(f.mutex_);
      f.installing_ = false;
    }
  } done{*this};
  try {
    Status done = run(chosen, events);
    if (done) {
      std::lock_guard lock(mutex_);
      // A check that ran during the install may have recorded another offer; only the installed
      // one is used up.
      if (offered_ && offered_->manifest.version == chosen.manifest.version) offered_.reset();
    }
    return done;
  } catch (const std::exception& e) {
    return fail(fmt::format("update failed: {}", e.what()));
  } catch (...) {
    return fail("update failed");
  }
}

Status Facility::run(const Offer& offer, const InstallEvents& events) {
  auto layout = layout_for(settings_.executable);
  if (!layout) return fail(layout.error());
  // The lock covers the download too: its staging file lies in the
  // installation folder, where another install removes leftovers.
  auto lock = InstallLock::take(*layout);
  if (!lock) return fail(lock.error());
  // Before the download: an offer of an earlier check may be no newer than
  // what was installed since.
  if (auto newer = check_newer(*layout, offer.version, settings_.current); !newer) return fail(newer.error());
  auto key = minisign::read_public_key(settings_.public_key);
  if (!key) return fail(key.error());
  auto staging = package_staging_path(*layout, offer.version);
  if (!staging) return fail(staging.error());
  // Declared after the lock, so it is destroyed first and the staging file is removed while the
  // lock is still held.
  RemoveOnExit remove{*staging};
  if (auto got = download(*settings_.client, offer.manifest.url, *staging, events, settings_.stall_limit); !got)
    return fail(got.error());
  auto installed =
      install(*layout, *key, *staging, offer.manifest.signature, offer.version, settings_.current, &*lock);
  if (!installed) return fail(installed.error());
  if (events.finished) events.finished();
  return {};
}

}  // namespace ostrel::shell::updater
