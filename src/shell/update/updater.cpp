#include "shell/update/updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "shell/update/tarball.hpp"
#include "support/fd.hpp"
#include "support/json.hpp"
#include "support/os_error.hpp"
#include "support/url.hpp"

namespace ostrel::shell::updater {

namespace fs = std::filesystem;

namespace {

std::string random_suffix() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  std::uint8_t bytes[8];
  randombytes_buf(bytes, sizeof bytes);
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

void fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

// The folder name of a version: its core and pre-release (build metadata may
// hold characters a file name should not).
std::string folder_name(const Version& v) {
  std::string name = fmt::format("{}{}.{}.{}", FOLDER_PREFIX, v.major, v.minor, v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i) name += (i ? "." : "-") + v.pre[i];
  return name;
}

}  // namespace

std::optional<Version> folder_version(const fs::path& folder) {
  std::string name = folder.filename().string();
  if (!name.starts_with(FOLDER_PREFIX)) return std::nullopt;
  return parse_version(std::string_view(name).substr(FOLDER_PREFIX.size()));
}

namespace {

std::string signature_text(std::string signature) {
  if (signature.starts_with("untrusted comment:")) return signature;
  std::string decoded(signature.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), signature.data(),
                        signature.size(), "\r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0) {
    decoded.resize(len);
    return decoded;
  }
  return signature;
}

constexpr std::string_view STAGING_MARK = ".tmp-";

// The signed version, when the trusted comment is "corvane-ostrel {version}".
Result<std::string> signed_version(std::string_view comment, const Version& offered) {
  std::string prefix = fmt::format("{} ", SIGNED_PRODUCT);
  if (!comment.starts_with(prefix) || comment.size() == prefix.size() ||
      comment.find(' ', prefix.size()) != std::string_view::npos)
    return fail("update signature: the package is not signed as an update of corvane-ostrel");
  std::string_view version = comment.substr(prefix.size());
  if (version != offered.text)
    return fail(fmt::format("update signature: the package is signed as version {}, the manifest offers {}", version,
                            offered.text));
  return std::string(version);
}

bool is_staging_name(const std::string& name, std::string_view stem) {
  return name.size() > 1 && name[0] == '.' && std::string_view(name).substr(1).starts_with(stem) &&
         name.find(STAGING_MARK) != std::string::npos;
}

// After a successful switch: hidden staging entries (unpacked folders,
// downloads, fresh links of earlier attempts) and version folders older than
// `previous`. The folder the link now points at and the previous one stay.
void remove_leftovers(const InstallLayout& layout, const fs::path& parent, const fs::path& installed,
                      const fs::path& previous_folder, const Version& previous) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p == installed || p == previous_folder) continue;
    std::string name = p.filename().string();
    std::error_code ignored;
    if (is_staging_name(name, FOLDER_PREFIX)) {
      fs::remove_all(p, ignored);
    } else if (auto v = folder_version(p); v && !it->is_symlink(ignored) && it->is_directory(ignored)) {
      if (compare(*v, previous) == std::strong_ordering::less) fs::remove_all(p, ignored);
    }
  }
  const std::string link_stem = layout.link.filename().string();
  for (fs::directory_iterator it(layout.link.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code ignored;
    if (is_staging_name(name, link_stem + std::string(STAGING_MARK)) && it->is_symlink(ignored))
      fs::remove(it->path(), ignored);
  }
}

// Which machine an ELF file is built for: its class, data encoding and
// e_machine (two bytes in that encoding); nullopt for anything else.
std::optional<std::array<unsigned char, 4>> elf_machine(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  unsigned char h[20];
  if (!fd.valid() || ::pread(fd.get(), h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return std::nullopt;
  if (std::memcmp(h, "\x7f" "ELF", 4) != 0) return std::nullopt;
  return std::array<unsigned char, 4>{h[4], h[5], h[18], h[19]};
}

bool is_script(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  char h[2];
  return fd.valid() && ::pread(fd.get(), h, sizeof h, 0) == 2 && h[0] == '#' && h[1] == '!';
}

// A program is taken when it is built like the running one, so that the
// restart can execute it; a script is run by this machine's interpreter.
Status built_for_this_machine(const fs::path& executable) {
  static const auto running = elf_machine("/proc/self/exe");
  if (is_script(executable)) return {};
  auto package = elf_machine(executable);
  if (!running || !package || *package != *running) return fail("update: the package is not built for this machine");
  return {};
}

// Makes the installation's link point at `folder`: a fresh link beside it,
// renamed over it, so the link is never missing.
Status point_link_at(const InstallLayout& layout, const fs::path& folder) {
  std::error_code ec;
  fs::path fresh = layout.link.parent_path() / fmt::format(".{}.tmp-{}", layout.link.filename().string(), random_suffix());
  fs::create_directory_symlink(folder, fresh, ec);
  if (ec) return fail(fmt::format("update: link: {}", os_error_text(ec)));
  fs::rename(fresh, layout.link, ec);
  if (ec) {
    std::string error = fmt::format("update: switch link: {}", os_error_text(ec));
    std::error_code ignored;
    fs::remove(fresh, ignored);
    return fail(std::move(error));
  }
  fsync_dir(layout.link.parent_path());
  return {};
}

}  // namespace

Result<Manifest> read_manifest(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return fail("update manifest: not a JSON object");
  auto str = [](const json::Value* x) -> std::optional<std::string> {
    if (x && x->is_string()) return x->text;
    return std::nullopt;
  };
  Manifest m;
  auto version = str(v->find("version"));
  if (!version) return fail("update manifest: missing version");
  m.version = *version;
  m.notes = str(v->find("notes"));
  m.pub_date = str(v->find("pub_date"));
  const json::Value* platforms = v->find("platforms");
  const json::Value* mine = platforms && platforms->is_object() ? platforms->find(PLATFORM) : nullptr;
  if (!mine || !mine->is_object()) return fail(fmt::format("update manifest: no package for {}", PLATFORM));
  auto url = str(mine->find("url"));
  auto signature = str(mine->find("signature"));
  if (!url || !signature) return fail("update manifest: package needs url and signature");
  m.url = *url;
  m.signature = signature_text(*signature);
  return m;
}

Result<std::optional<Offer>> offer(const Manifest& manifest, const Version& current) {
  auto version = parse_version(manifest.version);
  if (!version) return fail(fmt::format("update manifest: invalid version {}", manifest.version));
  if (compare(*version, current) != std::strong_ordering::greater) return std::optional<Offer>{};
  auto url = url::parse(manifest.url);
  if (!url || url->scheme != "https" || !url->host) return fail("update manifest: the package must be served over https");
  return std::optional<Offer>{Offer{*version, manifest}};
}

Result<InstallLayout> layout_for(const fs::path& executable) {
  constexpr std::string_view NONE = "this copy of the application does not belong to an installation and cannot update itself";
  std::error_code ec;
  fs::path program = executable.empty() ? fs::path() : fs::canonical(executable, ec);
  if (ec) {
    // /proc/self/exe of a program whose folder was removed since it started
    // (an install of another copy removed older versions) still names the
    // folder it ran from.
    constexpr std::string_view DELETED = " (deleted)";
    std::error_code unread;
    std::string gone = fs::read_symlink(executable, unread).string();
    program.clear();
    if (!unread && gone.starts_with('/') && gone.ends_with(DELETED))
      program = fs::path(gone.substr(0, gone.size() - DELETED.size())).lexically_normal();
  }
  if (program.empty()) return fail(std::string(NONE));
  fs::path folder = program.parent_path();
  if (!folder_version(folder)) return fail(std::string(NONE));
  fs::path link = folder.parent_path() / "current";
  if (!fs::is_symlink(link, ec)) return fail(std::string(NONE));
  return InstallLayout{link, folder};
}

Result<InstallLock> InstallLock::take(const InstallLayout& layout) {
  fs::path file = layout.link.parent_path() / INSTALL_LOCK;
  // Read access is enough for flock: a user who may install but not write
  // the file another user created still takes part in the lock.
  // Never through a link, never waiting on a FIFO: only a plain file locks.
  const std::string not_plain = fmt::format("update: lock {}: not a regular file", file.string());
  Fd fd(::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
  if (!fd.valid()) {
    if (errno == ELOOP || errno == ENXIO) return fail(not_plain);  // a link; a socket
    return fail(fmt::format("update: lock {}: {}", file.string(), os_error_text(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(fmt::format("update: lock {}: {}", file.string(), os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail(not_plain);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return fail("update: another installation is in progress");
    return fail(fmt::format("update: lock {}: {}", file.string(), os_error_text(errno)));
  }
  return InstallLock(std::move(fd));
}

std::optional<Version> installed_version(const InstallLayout& layout) {
  std::error_code ec;
  fs::path folder = fs::canonical(layout.link, ec);
  if (ec) return std::nullopt;
  return folder_version(folder);
}

Version newest_version(const InstallLayout& layout, const Version& running) {
  auto installed = installed_version(layout);
  return installed && compare(*installed, running) == std::strong_ordering::greater ? *installed : running;
}

Status check_newer(const InstallLayout& layout, const Version& version, const Version& running) {
  Version newest = newest_version(layout, running);
  if (compare(version, newest) != std::strong_ordering::greater)
    return fail(fmt::format("update {} is not newer than {}", version.text, newest.text));
  return {};
}

Result<fs::path> install(const InstallLayout& layout, const minisign::PublicKey& key, const fs::path& package,
                         std::string_view signature, const Version& version, const Version& running,
                         const InstallLock* held) {
  std::optional<InstallLock> taken;
  if (!held) {
    auto lock = InstallLock::take(layout);
    if (!lock) return fail(lock.error());
    taken.emplace(std::move(*lock));
  }
  // Everything below runs under the lock, the comparison with the installed
  // version included: an install that finished meanwhile counts.
  if (auto newer = check_newer(layout, version, running); !newer) return fail(newer.error());
  Fd file(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail(fmt::format("update package: open {}: {}", package.string(), os_error_text(errno)));
  auto verified = minisign::verify_file(key, signature, file.get());
  if (!verified) return fail(verified.error());
  auto signed_as = signed_version(*verified, version);
  if (!signed_as) return fail(signed_as.error());
  auto signed_v = parse_version(*signed_as);
  if (!signed_v) return fail(fmt::format("update signature: invalid signed version {}", *signed_as));
  if (auto newer = check_newer(layout, *signed_v, running); !newer) return fail(newer.error());

  std::error_code ec;
  fs::path previous = fs::canonical(layout.link, ec);
  if (ec) return fail(fmt::format("update: the installation link cannot be read: {}", os_error_text(ec)));
  fs::path parent = layout.link.parent_path();
  fs::path target = parent / folder_name(version);
  if (target == previous) return fail("update: that version is the installed one");

  fs::path staging = parent / fmt::format(".{}.tmp-{}", folder_name(version), random_suffix());
  // Each failure's text is built before the staging folder is removed, so
  // the removal's own outcome never stands in for the cause.
  auto failed = [&](std::string error) -> Result<fs::path> {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return fail(std::move(error));
  };
  if (auto unpacked = extract_tar_gz(file.get(), staging); !unpacked) return failed(unpacked.error());
  if (::access((staging / EXECUTABLE).c_str(), X_OK) != 0)
    return failed(fmt::format("update package: it holds no executable {}", EXECUTABLE));
  if (auto machine = built_for_this_machine(staging / EXECUTABLE); !machine) return failed(machine.error());
  std::error_code removed;
  fs::remove_all(target, removed);  // the remains of an earlier attempt
  fs::rename(staging, target, ec);
  if (ec) return failed(fmt::format("update: rename into place: {}", os_error_text(ec)));
  fsync_dir(parent);

  if (auto switched = point_link_at(layout, target); !switched) return fail(switched.error());
  remove_leftovers(layout, parent, target, previous, running);
  return target;
}

Status switch_back(const InstallLayout& layout, const fs::path& tried) {
  // A moment's wait for an install of another copy that holds the lock; it
  // makes its own version current anyway.
  constexpr int ATTEMPTS = 20;
  constexpr auto PAUSE = std::chrono::milliseconds(50);
  Result<InstallLock> lock = fail("update: another installation is in progress");
  for (int i = 0; i < ATTEMPTS; ++i) {
    lock = InstallLock::take(layout);
    if (lock || lock.error() != "update: another installation is in progress") break;
    std::this_thread::sleep_for(PAUSE);
  }
  if (!lock) return fail(lock.error());
  std::error_code ec;
  fs::path now = fs::canonical(layout.link, ec);
  if (ec || now != fs::canonical(tried, ec) || now == layout.running) return {};
  if (::access((layout.running / EXECUTABLE).c_str(), X_OK) != 0)
    return fail(fmt::format("update: the running version's program is gone: {}", os_error_text(errno)));
  return point_link_at(layout, layout.running);
}

Result<fs::path> package_staging_path(const InstallLayout& layout, const Version& version) {
  std::error_code ec;
  // As the install itself, this needs a link that leads somewhere.
  if (fs::canonical(layout.link, ec).empty())
    return fail(fmt::format("update: the installation link cannot be read: {}", os_error_text(ec)));
  return layout.link.parent_path() / fmt::format(".{}.tar.gz{}{}", folder_name(version), STAGING_MARK, random_suffix());
}

}  // namespace ostrel::shell::updater
