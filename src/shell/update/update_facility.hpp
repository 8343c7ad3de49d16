// The updater facility behind the page's two updater operations: `check`
// reads the manifest and remembers what it offers; `download_and_install`
// installs exactly that offer (the page names only its version), streaming
// the package to a staging file beside the installation and reporting
// "Started", "Progress" per received chunk and "Finished". One installation
// runs at a time, and a failed one (a stall, a bad signature, a full disk)
// leaves the facility ready for the next attempt. A copy that belongs to no
// installation is offered nothing. Any thread; the calls
// block, so the shell runs them off the main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/update/download.hpp"
#include "shell/update/updater.hpp"
#include "shell/update/version.hpp"
#include "support/http_client.hpp"
#include "support/result.hpp"

namespace ostrel::shell::updater {

struct FacilitySettings {
  std::shared_ptr<const http::Client> client;
  std::string manifest_url;
  std::string public_key;          // as the build setting holds it
  std::filesystem::path executable;  // the running executable (any path that leads to it)
  Version current;                   // the running version
  std::chrono::milliseconds stall_limit = STALL_LIMIT;
  std::chrono::milliseconds manifest_time_limit{30'000};
};

struct InstallEvents : DownloadEvents {
  std::function<void()> finished;  // after the new version was made current
};

// What a check found. Offers are measured against the newest installed
// version, so an installed version that waits for its restart is not offered
// again; `waiting` names it, so a page that asks (also a page loaded after
// the install) can offer the restart.
struct CheckResult {
  std::optional<Offer> offer;      // a version newer than the running and the installed one
  std::optional<Version> waiting;  // an installed version newer than the running one
};

class Facility {
 public:
  explicit Facility(FacilitySettings settings) : settings_(std::move(settings)) {}

  // Reads the manifest. Which installed version waits for its restart is
  // known without it, so a check whose manifest cannot be read still answers
  // that (and fails only when nothing waits).
  Result<CheckResult> check();

  // Installs the offer of the last check whose version is `version`; that
  // offer is used up once it is installed.
  Status download_and_install(std::string_view version, const InstallEvents& events);

  // A restart into the installed version in `tried` failed: the link goes
  // back to the running version, and that version is neither offered nor
  // named as waiting again by this facility. Fails when the link could not
  // be switched back.
  Status restart_failed(const std::filesystem::path& tried);

 private:
  Result<Manifest> fetch_manifest();
  Status run(const Offer& offer, const InstallEvents& events);

  FacilitySettings settings_;
  std::mutex mutex_;
  std::optional<Offer> offered_;
  bool installing_ = false;
  std::vector<Version> refused_;  // versions whose restart failed
};

}  // namespace ostrel::shell::updater
