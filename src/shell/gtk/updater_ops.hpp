// The updater's shell operations: check the manifest, then download, verify
// and install the package, reporting progress on the page's channel.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/dispatch.hpp"

namespace ostrel::shell {

void updater_check(Reply reply);
void updater_download_and_install(const json::Value& args, const json::Json& generation, Reply reply);

// What a restart executes: when this copy belongs to an installation, the
// program of the version its link points at (resolved now, so that the
// version tried is known should it fail to start); otherwise `launched`,
// the path this copy was started from.
struct RestartTarget {
  std::string executable;
  std::filesystem::path installed;  // the version folder tried; empty outside an installation
};
RestartTarget restart_target(const std::string& launched);

// The exec of `target` failed: the installation's link goes back to the
// running version, so a later start through it runs, and the version that
// failed is offered no more in this run. Answers why the link could not go
// back, if it could not. Main thread.
std::optional<std::string> restart_failed(const RestartTarget& target);

}  // namespace ostrel::shell
