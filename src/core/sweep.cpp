#include "core/sweep.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/engine/journal.hpp"
#include "core/engine/snapshot.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/paths.hpp"
#include "core/temporaries.hpp"
#include "core/media/transcode.hpp"
#include "support/fd.hpp"
#include "support/text.hpp"

namespace ostrel::commands {

namespace {

// The text after the last dot of a file name, when that dot is not its first
// character and the name is valid UTF-8.
std::optional<std::string> extension_of(const std::string& name) {
  if (!ostrel::text::is_utf8(name)) return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// The name of the folder holding `path` (the last component of its parent),
// when there is one and it is valid UTF-8.
std::optional<std::string> holding_folder_name(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // "." components inside a path do not count, except a leading one.
    if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 2) return std::nullopt;
  std::string_view parent = parts[parts.size() - 2];
  if (parent == "." || parent == "..") return std::nullopt;
  if (!ostrel::text::is_utf8(parent)) return std::nullopt;
  return std::string(parent);
}

// The entries of a folder. `complete` is false when the folder could not be
// opened or its listing broke off part-way (what was listed until then is
// still answered).
std::vector<fs::directory_entry> entries_of(const fs::path& dir, bool& complete) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  complete = !ec;
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      complete = false;
      break;
    }
    out.push_back(*it);
  }
  return out;
}

// What reading a journal file gave.
struct JournalRead {
  enum Kind { Bytes, NotThere, NotAFile, Unreadable } kind;
  std::string bytes;
};

// Reads the whole file. Only a read that delivered every byte counts: a
// failed open or read (EIO, EMFILE, EACCES, ...) says nothing about what the
// journal holds.
JournalRead read_journal_bytes(const fs::path& path) {
  // O_NONBLOCK: a FIFO of that name must not hold the sweep up.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {errno == ENOENT ? JournalRead::NotThere : JournalRead::Unreadable, {}};
  Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {JournalRead::Unreadable, {}};
  if (!S_ISREG(st.st_mode)) return {JournalRead::NotAFile, {}};
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {JournalRead::Unreadable, {}};
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return {JournalRead::Bytes, std::move(out)};
}

// Removes a file or a link, never a folder (fs::remove would take an empty
// one too).
void remove_file_quietly(const fs::path& path) { ::unlink(path.c_str()); }

// A journal with files still to send is stale when it was last saved more
// than MAX_AGE ago. One that only awaits its verdict is rewritten at every
// launch that asks for it, so its age counts from its creation: a verdict
// that never comes ends with it (its last save counts only when the creation
// time cannot be read). So does a session that the service no longer knew
// ("expired") and that has no file to send: its failed files cannot be sent
// there again, yet each launch takes it up and saves it.
bool stale(const engine::Journal& journal, const fs::path& path, const WallClock& now) {
  const auto& files = journal.files;
  const bool ended_expired = journal.last_state == engine::STATE_EXPIRED &&
                             std::none_of(files.begin(), files.end(), engine::to_send);
  if (engine::awaits_verdict(journal) || ended_expired) {
    // (Not now() - created: that overflows for a creation centuries ago.)
    if (auto created = engine::parse_rfc3339(journal.created_at)) return *created < now() - MAX_AGE;
  }
  return older_than_max(path, now);
}

// False when the keep set is not known to be complete: the journal folder
// could not be listed whole, or a journal in it could not be read (it stays,
// and the staging folders it may name must stay with it).
bool sweep_journals(const WallClock& now, std::set<std::string>& keep) {
  auto dir = paths::subdir("journal");
  if (!dir) return false;
  bool complete = false;
  auto entries = entries_of(*dir, complete);
  for (const auto& entry : entries) {
    auto ext = extension_of(entry.path().filename().native());
    if (!ext || *ext != "json") continue;
    auto read = read_journal_bytes(entry.path());
    if (read.kind == JournalRead::NotThere || read.kind == JournalRead::NotAFile) continue;
    if (read.kind == JournalRead::Unreadable) {
      complete = false;
      continue;
    }
    // Read whole: a journal that does not parse is corrupt, and goes.
    auto journal = engine::parse_journal(read.bytes);
    bool remove = !journal || journal->acknowledged;
    if (!remove) remove = !engine::unfinished(*journal) || stale(*journal, entry.path(), now);
    if (remove) {
      remove_file_quietly(entry.path());
      continue;
    }
    for (const auto& f : journal->files)
      if (auto name = holding_folder_name(f.staged_path)) keep.insert(*name);
  }
  return complete;
}

void sweep_staging(const WallClock& now, const std::set<std::string>& keep) {
  auto dir = paths::subdir("staging");
  if (!dir) return;
  bool ok = false;
  for (const auto& entry : entries_of(*dir, ok)) {
    std::error_code ec;
    if (!fs::is_directory(entry.path(), ec)) continue;
    std::string name = entry.path().filename().native();
    if (!ostrel::text::is_utf8(name)) continue;
    if (keep.count(name)) continue;
    if (auto draft = paths::draft_path(name)) {
      struct stat st {};
      if (::stat(draft->c_str(), &st) == 0 && !older_than_max(entry.path(), now)) continue;
    }
    // remove_all takes a link itself away, never what it points to.
    fs::remove_all(entry.path(), ec);
  }
}

// Hidden partial copies that transcode jobs left behind (the application quit
// or was restarted while ffmpeg was writing), directly in the staging folder
// or in one of its folders. The pid in their names cannot tell: an exec
// restart keeps it. A copy goes unless a job of this run has claimed it.
void sweep_partial_copies() {
  auto dir = paths::subdir("staging");
  if (!dir) return;
  auto remove_leftovers = [](const std::vector<fs::directory_entry>& entries) {
    for (const auto& entry : entries) {
      if (!transcode::partial_copy_pid(entry.path().filename().native())) continue;
      std::error_code ec;
      if (fs::is_regular_file(entry.symlink_status(ec))) temporaries::remove_unless_claimed(entry.path());
    }
  };
  bool complete = false;
  auto entries = entries_of(*dir, complete);
  remove_leftovers(entries);
  for (const auto& entry : entries) {
    std::error_code ec;
    if (!fs::is_directory(entry.symlink_status(ec))) continue;
    remove_leftovers(entries_of(entry.path(), complete));
  }
}

// Temporary files of atomic writes that never reached their rename (a crash
// or a power cut mid-write) in the folders the backend writes to, unless a
// write of this run has claimed them.
void sweep_write_temporaries() {
  for (const char* name : {"journal", "drafts"}) {
    auto dir = paths::subdir(name);
    if (!dir) continue;
    bool complete = false;
    for (const auto& entry : entries_of(*dir, complete)) {
      if (!paths::is_write_temporary(entry.path().filename().native())) continue;
      std::error_code ec;
      if (fs::is_regular_file(entry.symlink_status(ec))) temporaries::remove_unless_claimed(entry.path());
    }
  }
}

void sweep_thumbnails(const WallClock& now) {
  auto dir = paths::subdir("thumbnails");
  if (!dir) return;
  bool ok = false;
  for (const auto& entry : entries_of(*dir, ok)) {
    std::error_code ec;
    if (!fs::is_regular_file(entry.path(), ec)) continue;
    if (older_than_max(entry.path(), now)) remove_file_quietly(entry.path());
  }
}

}  // namespace

bool older_than_max(const fs::path& path, const WallClock& now) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  using namespace std::chrono;
  auto modified = system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
  auto current = now();
  if (modified > current) return false;
  return current - modified > MAX_AGE;
}

void startup_sweep(const WallClock& now) {
  // The sweep reports nothing; what a pass could not judge stays for the
  // next launch. Staging folders are judged only against a complete keep
  // set: without it they could hold the copies of an unfinished send.
  std::set<std::string> keep;
  bool journals_judged = false;
  try {
    journals_judged = sweep_journals(now, keep);
  } catch (...) {
  }
  try {
    if (journals_judged) sweep_staging(now, keep);
  } catch (...) {
  }
  try {
    sweep_partial_copies();
  } catch (...) {
  }
  try {
    sweep_write_temporaries();
  } catch (...) {
  }
  try {
    sweep_thumbnails(now);
  } catch (...) {
  }
}

}  // namespace ostrel::commands
