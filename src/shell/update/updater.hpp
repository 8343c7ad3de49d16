// The updater's decisions and its installation, without the network: reading
// the update manifest, deciding whether it offers a version newer than both
// the running and the installed one over HTTPS, and installing a downloaded
// package. A package is verified (minisign signature by the compiled-in key,
// its key id and its trusted comment) before anything is written; it is then
// unpacked into a new versioned folder beside the running one, its executable
// checked against this machine, and made current by renaming a fresh symbolic
// link over the installation's link, so that a crash leaves either the old or
// the new version in place. Verifying and unpacking read the package file in
// blocks: memory stays bounded whatever its size. Installs into one
// installation run one at a time (InstallLock). The restart that applies an
// update executes the program of the version the link points at. Any thread.
//
// Manifest: {"version", "notes", "pub_date", "platforms": {"linux-x86_64":
// {"url", "signature"}}}, where signature is the text of the package's
// .minisig file (or that text in base64). Nothing signs the manifest, so the
// version that counts is the signed one: the trusted comment of a package is
// exactly "corvane-ostrel {version}", and that version must be the
// manifest's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/update/minisign.hpp"
#include "shell/update/version.hpp"
#include "support/fd.hpp"
#include "support/result.hpp"

namespace ostrel::shell::updater {

inline constexpr std::string_view PLATFORM = "linux-x86_64";
inline constexpr std::string_view EXECUTABLE = "corvane-ostrel";
inline constexpr std::string_view FOLDER_PREFIX = "corvane-ostrel-";
inline constexpr std::string_view SIGNED_PRODUCT = "corvane-ostrel";  // first word of the trusted comment

// The version a version folder's name ("corvane-ostrel-{version}") names;
// nullopt for any other name.
std::optional<Version> folder_version(const std::filesystem::path& folder);

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // of this platform's package
  std::string signature;  // the .minisig text
};

Result<Manifest> read_manifest(std::string_view text);

// What the page is offered: the update when the manifest's version is
// strictly newer than `current` and its package is served over https;
// nullopt when it is not newer. An unreadable version or a package URL that
// is not https is an error.
struct Offer {
  Version version;
  Manifest manifest;
};
Result<std::optional<Offer>> offer(const Manifest& manifest, const Version& current);

// Where the application is installed: the installation folder holds the
// version folders ("corvane-ostrel-{version}") and the symbolic link
// `current` to the one that starts; `running` is the folder of the running
// executable, one of those version folders (the link may already point at a
// newer one).
struct InstallLayout {
  std::filesystem::path link;     // {installation}/current
  std::filesystem::path running;  // {installation}/corvane-ostrel-{running version}
};

// The installation of the running executable `executable` (any path that
// leads to it: through `current`, through a link of its own, found through
// PATH, or /proc/self/exe), found from the file itself: its folder must be a
// version folder beside a `current` link (for a program removed since it
// started, the folder /proc/self/exe still names). A copy that belongs to no
// installation (a build folder) cannot update itself.
Result<InstallLayout> layout_for(const std::filesystem::path& executable);

// Serialises installs into one installation, also between processes (two
// users, or two home folders, sharing it): an exclusive flock on a file in
// the installation folder, held from before the download until the new
// version is current and the leftovers are gone. The file itself stays: a
// lock file removed while another process waits on it would let two installs
// in.
class InstallLock {
 public:
  // Fails with "update: another installation is in progress" while another
  // install holds it.
  static Result<InstallLock> take(const InstallLayout& layout);

 private:
  explicit InstallLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

inline constexpr std::string_view INSTALL_LOCK = ".install.lock";

// The version the link points at, read from its folder's name; nullopt when
// that is not a version folder's name. Once an update is installed, this is
// the version a restart runs, newer than the running one until then.
std::optional<Version> installed_version(const InstallLayout& layout);

// What updates are measured against: the newer of the running version and
// the installed one, so that while an installed version waits for its
// restart, that version is not offered again and nothing older replaces it.
Version newest_version(const InstallLayout& layout, const Version& running);

// Fails with "update {version} is not newer than {newest}" unless `version`
// is newer than both the running and the installed version.
Status check_newer(const InstallLayout& layout, const Version& version, const Version& running);

// Verifies the package file against `signature` with `key`, refuses it unless
// its trusted comment names this product and exactly `version` (the
// manifest's) and that version is newer than both `running` and the
// installed version, then unpacks it (in bounded memory), refuses it when its
// executable is not built for this machine, and switches the link. Once the
// new version is current, staging leftovers and version folders older than
// `running` are removed; the folder the link pointed at stays. Returns the
// new version's folder. Runs under the installation's lock: `held` when the
// caller took it (before its download), else it is taken here.
Result<std::filesystem::path> install(const InstallLayout& layout, const minisign::PublicKey& key,
                                      const std::filesystem::path& package, std::string_view signature,
                                      const Version& version, const Version& running,
                                      const InstallLock* held = nullptr);

// After a restart into the installed version failed: points the link back at
// the running version's folder (under the installation's lock), when the link
// still points at `tried` (the folder whose program would not start) and the
// running version's program is still there, so that a later start through the
// link runs.
Status switch_back(const InstallLayout& layout, const std::filesystem::path& tried);

// Where the package of `version` is downloaded to before it is installed: a
// hidden, fresh name in the installation folder, beside the version folders
// (a staging leftover should it survive), so a large package never passes
// through memory.
Result<std::filesystem::path> package_staging_path(const InstallLayout& layout, const Version& version);

}  // namespace ostrel::shell::updater
