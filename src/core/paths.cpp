#include "core/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/temporaries.hpp"
#include "platform/full_sync.hpp"
#include "platform/home_folder.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace ostrel::paths {

namespace {

constexpr const char* kAppFolder = ".local/share/com.corvane.contractor";

std::string os_error(int code) { return os_error_text(code); }

// Valid UTF-8 is exactly what the lossy conversion leaves unchanged.

std::string display(const std::string& path) { return text::utf8_lossy(path); }

bool is_dir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A path taken apart into an optional root and its components; empty and "."
// components are dropped, except a leading "." (the current folder). A
// trailing slash therefore does not hide the last name.
struct Components {
  bool rooted = false;
  std::vector<std::string> parts;  // ".", "..", or a name
};

Components components(const std::string& path) {
  Components c;
  c.rooted = !path.empty() && path.front() == '/';
  std::size_t i = 0;
  bool first = true;
  while (i <= path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    std::string part = path.substr(i, end - i);
    if (!part.empty() && (part != "." || (first && !c.rooted))) c.parts.push_back(std::move(part));
    first = false;
    i = end + 1;
  }
  return c;
}

// The parent folder: none for an empty path or a root; "" for a bare name.
std::optional<std::string> parent_of(const std::string& path) {
  const Components c = components(path);
  if (c.parts.empty()) return std::nullopt;
  std::string out = c.rooted ? "/" : "";
  for (std::size_t i = 0; i + 1 < c.parts.size(); ++i) {
    if (i > 0) out += '/';
    out += c.parts[i];
  }
  return out;
}

std::optional<std::string> file_name_of(const std::string& path) {
  const Components c = components(path);
  if (c.parts.empty() || c.parts.back() == "." || c.parts.back() == "..") return std::nullopt;
  return c.parts.back();
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Creates a folder and its missing parents (0777 before the umask). An
// existing folder is fine. Returns 0 or the errno of the failing step.
int create_dir_all(const std::string& path) {
  if (path.empty()) return 0;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  const int first = errno;
  if (first != ENOENT) return is_dir(path) ? 0 : first;
  const auto parent = parent_of(path);
  if (!parent) return first;
  if (const int rc = create_dir_all(*parent); rc != 0) return rc;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  const int second = errno;
  return is_dir(path) ? 0 : second;
}

Status create_folder(const fs::path& folder) {
  if (const int rc = create_dir_all(folder.native()); rc != 0)
    return fail(fmt::format("create {}: {}", display(folder.native()), os_error(rc)));
  return {};
}

std::string fresh_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// Owns the temporary file of one atomic write until it has been renamed into
// place; on every earlier exit it closes the file and removes it. The file is
// claimed for this run from before it is created until then.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)), claim_(path_) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    close();
    if (!committed_ && created_) ::unlink(path_.c_str());
  }

  int open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return errno;
    created_ = true;
    return 0;
  }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);  // the result of the close is of no use here
    fd_ = -1;
  }
  const std::string& path() const { return path_; }
  void committed() { committed_ = true; }

 private:
  std::string path_;
  temporaries::Claim claim_;
  int fd_ = -1;
  bool created_ = false;
  bool committed_ = false;
};

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

Result<fs::path> app_dir() {
  const auto home = platform::home_folder();
  if (!home) return fail("could not resolve Application Support directory");
  return fs::path(*home) / kAppFolder;
}

Result<fs::path> subdir(std::string_view name) {
  auto app = app_dir();
  if (!app) return app;
  if (auto made = create_folder(*app); !made) return fail(made.error());
  fs::path folder = *app / fs::path(std::string(name));
  if (auto made = create_folder(folder); !made) return fail(made.error());
  return folder;
}

Result<fs::path> draft_path(std::string_view assignment_id) {
  auto folder = subdir("drafts");
  if (!folder) return folder;
  return *folder / (sanitize_component(assignment_id) + ".json");
}

Result<fs::path> journal_path(std::string_view session_id) {
  auto folder = subdir("journal");
  if (!folder) return folder;
  return *folder / (sanitize_component(session_id) + ".json");
}

Result<fs::path> staging_dir_for(std::string_view draft_id) {
  auto folder = subdir("staging");
  if (!folder) return folder;
  const std::string name = sanitize_component(draft_id);
  if (name.empty()) return folder;  // the staging folder itself
  fs::path staging = *folder / name;
  if (auto made = create_folder(staging); !made) return fail(made.error());
  return staging;
}

Status atomic_write(const fs::path& destination, std::string_view bytes) {
  const std::string& target = destination.native();
  const auto parent = parent_of(target);
  if (!parent) return fail(fmt::format("no parent dir for {}", display(target)));
  if (const int rc = create_dir_all(*parent); rc != 0)
    return fail(fmt::format("create {}: {}", display(*parent), os_error(rc)));
  const auto name = file_name_of(target);
  if (!name || !text::is_utf8(*name)) return fail(fmt::format("bad destination name {}", display(target)));

  TempFile temp(join(*parent, fmt::format(".{}.tmp-{}", *name, fresh_uuid())));
  if (const int rc = temp.open(); rc != 0) return fail(fmt::format("create temp: {}", os_error(rc)));
  if (const int rc = write_all(temp.fd(), bytes); rc != 0) return fail(fmt::format("write temp: {}", os_error(rc)));
  if (const int rc = platform::full_sync(temp.fd()); rc != 0)
    return fail(fmt::format("fsync temp: {}", os_error(rc)));
  temp.close();
  if (::rename(temp.path().c_str(), target.c_str()) != 0)
    return fail(fmt::format("rename temp into place: {}", os_error(errno)));
  temp.committed();
  // The new content is in place; flushing the folder makes the rename itself
  // durable. A failure here cannot be undone and is not reported.
  platform::sync_folder(*parent);
  return {};
}

bool is_write_temporary(std::string_view name) {
  constexpr std::string_view marker = ".tmp-";
  constexpr std::size_t uuid_size = 36;
  if (name.size() < 2 + marker.size() + uuid_size || name.front() != '.') return false;
  const std::string_view uuid = name.substr(name.size() - uuid_size);
  if (name.substr(name.size() - uuid_size - marker.size(), marker.size()) != marker) return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Status atomic_write_json(const fs::path& destination, const json::Json& value) {
  std::string text;
  try {
    text = json::dump_pretty(value);
  } catch (const std::exception& e) {
    return fail(fmt::format("serialize json: {}", e.what()));
  }
  return atomic_write(destination, text);
}

}  // namespace ostrel::paths

namespace ostrel {

std::string sanitize_component(std::string_view text) {
  // Every byte of a multi-byte UTF-8 sequence is >= 0x80, so dropping bytes
  // outside the kept ASCII set drops whole characters.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_') out += c;
  }
  return out;
}

}  // namespace ostrel
