#include "core/commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "support/digest.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"
#include "support/fd.hpp"
#include "support/regular_file.hpp"

namespace ostrel::commands {

namespace {

constexpr std::size_t kChunk = 1024 * 1024;
constexpr std::size_t kMaxOpenFolders = 10;

std::string os_error(int code) { return os_error_text(code); }

// Valid UTF-8 is exactly what the lossy conversion leaves unchanged.

// A path handed to the C library ends at its first NUL, which would name a
// different file; such an argument is refused with this cause.
std::optional<std::string> nul_byte_cause(std::string_view path) {
  const auto at = path.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return fmt::format("nul byte found in provided data at position: {}", at);
}

// Fills `size` bytes; the cause when it cannot.
std::optional<std::string> read_exact(int fd, char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, out, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return std::string("failed to fill whole buffer");
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// ------------------------------------------------------------ the walk ---

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct Entry {
  std::string name;
  unsigned char type;  // a DT_ value
};

// One folder of the walk: read from the open stream, or, once the walk went
// deeper than the open-folder limit, from the entries read ahead into memory.
struct Frame {
  std::string path;
  std::unique_ptr<DIR, DirCloser> dir;
  std::vector<Entry> ahead;
  std::size_t next = 0;

  std::optional<Entry> take() {
    if (!dir) {
      if (next < ahead.size()) return std::move(ahead[next++]);
      return std::nullopt;
    }
    for (;;) {
      errno = 0;
      const dirent* d = ::readdir(dir.get());
      if (d == nullptr) {  // the end, or an unreadable rest: this folder is done
        dir.reset();
        return std::nullopt;
      }
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      return Entry{std::string(name), d->d_type};
    }
  }

  void read_ahead() {
    while (auto e = take()) ahead.push_back(std::move(*e));
    dir.reset();
    next = 0;
  }
};

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

unsigned char type_of(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  return DT_LNK;  // anything else is neither entered nor listed
}

// The extension is what follows the last dot, unless that dot starts the
// name. Only ASCII extensions can match: the Unicode lower case of a
// non-ASCII character is never one of the ASCII letters or digits that make
// up the list (the two that lower into ASCII at all, U+0130 and the Kelvin
// sign, give "i" plus a combining dot and "k"; no listed extension has a "k").
bool is_media_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(std::begin(kMediaExtensions), std::end(kMediaExtensions), ext) != std::end(kMediaExtensions);
}

std::unique_ptr<DIR, DirCloser> open_folder(const std::string& path, bool follow) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) ::close(fd);
  return std::unique_ptr<DIR, DirCloser>(d);
}

}  // namespace

Result<json::Json> save_draft(std::string_view assignment_id, std::string_view contents) {
  auto path = paths::draft_path(assignment_id);
  if (!path) return fail(path.error());
  if (auto written = paths::atomic_write(*path, contents); !written) return fail(written.error());
  return json::Json(nullptr);
}

Result<json::Json> load_draft(std::string_view assignment_id) {
  auto path = paths::draft_path(assignment_id);
  if (!path) return fail(path.error());
  const Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return json::Json(nullptr);
    return fail(fmt::format("read draft: {}", os_error(errno)));
  }
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("read draft: {}", os_error(errno)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!text::is_utf8(text)) return fail("read draft: stream did not contain valid UTF-8");
  return json::Json(std::move(text));
}

Result<json::Json> delete_draft(std::string_view assignment_id) {
  auto path = paths::draft_path(assignment_id);
  if (!path) return fail(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return fail(fmt::format("delete draft: {}", os_error(errno)));
  return json::Json(nullptr);
}

Result<json::Json> list_directory_recursive(std::string_view path, bool with_skipped) {
  if (auto cause = nul_byte_cause(path)) return fail(fmt::format("not a directory: {}", *cause));
  const std::string root(path);
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(fmt::format("not a directory: {}", root));

  json::Json out = json::Json::array();
  // Entries below the folder that are not taken in: files of another kind or
  // extension, links, and what could not be read (a folder counts as one).
  std::uint64_t skipped = 0;
  const auto answer = [&]() -> json::Json {
    if (!with_skipped) return std::move(out);
    json::Json listing = json::Json::object();
    listing["paths"] = std::move(out);
    listing["skipped"] = skipped;
    return listing;
  };
  if (!text::is_utf8(root)) return answer();  // no path below it could be answered

  std::vector<Frame> stack;
  std::size_t open_count = 0;
  const auto push = [&](std::string folder, bool follow) {
    if (open_count == kMaxOpenFolders) {
      for (auto& frame : stack) {
        if (frame.dir) {
          frame.read_ahead();
          --open_count;
          break;
        }
      }
    }
    auto dir = open_folder(folder, follow);
    if (!dir) {  // unreadable folders are skipped
      ++skipped;
      return;
    }
    stack.push_back(Frame{std::move(folder), std::move(dir), {}, 0});
    ++open_count;
  };

  push(root, true);
  while (!stack.empty()) {
    const bool was_open = static_cast<bool>(stack.back().dir);
    auto entry = stack.back().take();
    if (!entry) {
      if (was_open) --open_count;
      stack.pop_back();
      continue;
    }
    // Every path below an ill-formed name is ill-formed too: skip it whole.
    if (!text::is_utf8(entry->name)) {
      ++skipped;
      continue;
    }
    std::string full = join(stack.back().path, entry->name);
    const unsigned char type = entry->type == DT_UNKNOWN ? type_of(full) : entry->type;
    if (type == DT_DIR) {
      push(std::move(full), false);
    } else if (type == DT_REG && is_media_name(entry->name)) {
      out.push_back(std::move(full));
    } else {
      ++skipped;
    }
  }
  return answer();
}

Result<json::Json> partial_hash_file(std::string_view path) {
  if (auto cause = nul_byte_cause(path)) return fail(fmt::format("failed to open file: {}", *cause));
  // Only a regular file is read, and opening never waits: a FIFO or a device
  // under a footage name is refused at once. A regular file's reads end by
  // themselves, so no time limit is needed here.
  auto file = open_regular_file(std::string(path));
  if (!file) {
    const OpenFailure& why = file.error();
    if (why.step == OpenFailure::Step::NotRegular) return fail(not_regular_text(path));
    if (why.step == OpenFailure::Step::Stat) return fail(fmt::format("failed to get metadata: {}", os_error(why.error)));
    return fail(fmt::format("failed to open file: {}", os_error(why.error)));
  }
  const Fd fd = std::move(file->fd);
  const std::uint64_t size = file->size;

  digest::Sha256 hash;
  std::vector<char> chunk(kChunk);
  const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(size, kChunk));
  if (auto cause = read_exact(fd.get(), chunk.data(), first))
    return fail(fmt::format("failed to read first chunk: {}", *cause));
  hash.update(chunk.data(), first);

  if (size > kChunk) {
    if (::lseek(fd.get(), static_cast<off_t>(size - kChunk), SEEK_SET) < 0)
      return fail(fmt::format("failed to seek: {}", os_error(errno)));
    if (auto cause = read_exact(fd.get(), chunk.data(), kChunk))
      return fail(fmt::format("failed to read last chunk: {}", *cause));
    hash.update(chunk.data(), kChunk);
  }

  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(size >> (8 * i));
  hash.update(le, sizeof le);
  return json::Json(digest::hex(hash.finish()));
}

Result<json::Json> check_disk_space(std::string_view path) {
  auto bytes = free_bytes(path);
  if (!bytes) return fail(bytes.error());
  return json::Json(*bytes);
}

Result<std::uint64_t> free_bytes(std::string_view path) {
  if (auto cause = nul_byte_cause(path)) return fail(fmt::format("invalid path: {}", *cause));
  const std::string volume(path);
  struct statvfs vfs{};
  if (::statvfs(volume.c_str(), &vfs) != 0) return fail(fmt::format("statvfs failed: {}", os_error(errno)));
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

}  // namespace ostrel::commands
