#include "core/engine/journal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/engine/snapshot.hpp"
#include "core/paths.hpp"
#include "support/os_error.hpp"

namespace ostrel::engine {

namespace {

Result<std::string> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("open {}: {}", path.string(), os_error_text(errno)));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(fmt::format("read {}: {}", path.string(), os_error_text(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

JournalFolder JournalFolder::app_data() {
  return {[] { return paths::subdir("journal"); }, [](std::string_view id) { return paths::journal_path(id); }};
}

JournalFolder JournalFolder::at(fs::path folder) {
  auto dir = [folder]() -> Result<fs::path> {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("create {}: {}", folder.string(), os_error_text(ec)));
    return folder;
  };
  auto file = [dir](std::string_view id) -> Result<fs::path> {
    auto d = dir();
    if (!d) return fail(d.error());
    return *d / (sanitize_component(id) + ".json");
  };
  return {dir, file};
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(t);
  auto day = floor<days>(ns);
  year_month_day ymd{day};
  auto in_day = ns - day;  // non-negative: floor rounds towards the past
  auto secs = floor<seconds>(in_day);
  auto sub = (in_day - secs).count();  // 0 .. 999,999,999
  hh_mm_ss hms{secs};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (sub != 0) {
    if (sub % 1'000'000 == 0) out += fmt::format(".{:03}", sub / 1'000'000);
    else if (sub % 1'000 == 0) out += fmt::format(".{:06}", sub / 1'000);
    else out += fmt::format(".{:09}", sub);
  }
  out += "+00:00";
  return out;
}

bool is_verdict(std::string_view state, bool safe_to_delete) {
  return safe_to_delete || state == STATE_FAILED || state == STATE_EXPIRED || state == STATE_REPAIR;
}

bool holds_verdict(const Journal& journal) {
  return is_verdict(journal.last_state.value_or(""), journal.safe_to_delete);
}

bool unfinished(const Journal& journal) {
  return !holds_verdict(journal) ||
         std::any_of(journal.files.begin(), journal.files.end(), [](const JournalFile& f) { return unfinished(f); });
}

Result<Journal> parse_journal(std::string_view text) { return json::read_text<Journal>(text); }

Result<Journal> read_journal(const fs::path& path) {
  auto text = read_whole(path);
  if (!text) return fail(text.error());
  return parse_journal(*text);
}

json::Json journal_json(const Journal& journal) { return json::to_json(journal); }

Status write_journal(const fs::path& path, const Journal& journal) {
  return paths::atomic_write_json(path, journal_json(journal));
}

Status save_locked(Session& session) {
  auto path = session.folder.file(session.journal.session_id);
  if (!path) return fail(path.error());
  return write_journal(*path, session.journal);
}

Status save(Session& session) {
  std::lock_guard lock(session.lock);
  return save_locked(session);
}

Result<json::Json> acknowledge_session(const JournalFolder& folder, std::string_view session_id,
                                       const std::function<void(const std::string&)>& mark_in_memory) {
  auto path = folder.file(session_id);
  if (!path) return fail(path.error());
  auto text = read_whole(*path);
  if (!text) return json::Json(nullptr);
  auto journal = parse_journal(*text);
  if (!journal) return json::Json(nullptr);
  journal->acknowledged = true;
  auto target = folder.file(journal->session_id);
  if (!target) return fail(target.error());
  if (mark_in_memory) mark_in_memory(journal->session_id);
  auto written = write_journal(*target, *journal);
  if (!written) return fail(written.error());
  return json::Json(nullptr);
}

}  // namespace ostrel::engine
