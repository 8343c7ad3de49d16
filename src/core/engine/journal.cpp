/*
 * Implements the journal file store: where journal files live, how they are read whole and written
 * atomically, the RFC 3339 timestamps written into them, and the predicates that rank and classify
 * sessions by their files and verdict. save and save_locked resolve a session's file through its
 * JournalFolder and write the in-memory journal there. acknowledge_session works on the file alone
 * and reaches the engine only through its callback.
 */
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

// Reads in 64 KiB chunks until read returns 0, so the result is the whole file whatever its size;
// an empty file yields an empty string.
Result<std::string> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("open {}: {}", path.string(), os_error_text(errno)));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because the close below may overwrite it before the message is built.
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
  // The folder is created on every call, not once; create_directories reports no error when it
  // already exists, so repeated calls are harmless.
  auto dir = [folder]() -> Result<fs::path> {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("create {}: {}", folder.string(), os_error_text(ec)));
    return folder;
  };
  auto file = [dir](std::string_view id) -> Result<fs::path> {
    auto d = dir();
    if (!d) return fail(d.error());
    // The id is sanitised before it becomes a file name, so two ids that sanitise alike share one
    // file.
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
    // The fraction uses the fewest of 3, 6 or 9 digits that are exact: 500,000,000 ns gives
    // ".500", 1,500,000 ns gives ".001500", and 123 ns gives ".000000123".
    if (sub % 1'000'000 == 0) out += fmt::format(".{:03}", sub / 1'000'000);
    else if (sub % 1'000 == 0) out += fmt::format(".{:06}", sub / 1'000);
    else out += fmt::format(".{:09}", sub);
  }
  out += "+00:00";
  return out;
}

namespace {

// Reads `width` decimal digits at `pos`, advancing it.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t width) {
  // Fails without moving pos when fewer than width characters remain, or when any of them is not a
  // digit.
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += width;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  auto y = digits(text, pos, 4);
  if (!y || !expect(text, pos, '-')) return std::nullopt;
  auto mo = digits(text, pos, 2);
  if (!mo || !expect(text, pos, '-')) return std::nullopt;
  auto d = digits(text, pos, 2);
  // Both the upper- and lower-case separator are accepted, so "2024-01-02t03:04:05Z" parses.
  if (!d || pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return std::nullopt;
  ++pos;
  auto h = digits(text, pos, 2);
  if (!h || !expect(text, pos, ':')) return std::nullopt;
  auto mi = digits(text, pos, 2);
  if (!mi || !expect(text, pos, ':')) return std::nullopt;
  auto s = digits(text, pos, 2);
  if (!s) return std::nullopt;
  nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // Each digit is weighted by a scale that drops tenfold: ".5" gives 500,000,000 ns. After the
    // ninth digit the scale reaches 0, so further digits are consumed but truncated, not rounded.
    std::int64_t ns = 0, scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      ns += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
    fraction = nanoseconds(ns);
  }
  minutes offset{0};
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    auto oh = digits(text, pos, 2);
    if (!oh || !expect(text, pos, ':')) return std::nullopt;
    auto om = digits(text, pos, 2);
    // Offsets beyond 23:59 are rejected, and so are minutes over 59.
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is subtracted below to reach UTC: "-05:30" is -330 minutes, so 10:00-05:30
    // becomes 15:30 UTC.
    offset = minutes(sign * (*oh * 60 + *om));
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  // A second of 60 is accepted and simply adds into the next minute.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  // Whole seconds first: the clock's nanoseconds hold only about 292 years
  // either side of 1970, and a time beyond them is none the clock can name.
  const sys_seconds t = sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*s) - offset;
  // The bounds are pulled one second inside the clock's limits, so a whole-second time plus its
  // sub-second fraction stays representable.
  const auto earliest = time_point_cast<seconds>(system_clock::time_point::min()) + seconds(1);
  const auto latest = time_point_cast<seconds>(system_clock::time_point::max()) - seconds(1);
  if (t < earliest || t > latest) return std::nullopt;
  return time_point_cast<system_clock::duration>(t) + duration_cast<system_clock::duration>(fraction);
}

bool is_verdict(std::string_view state, bool safe_to_delete) {
  return safe_to_delete || state == STATE_FAILED || state == STATE_EXPIRED || state == STATE_REPAIR;
}

bool holds_verdict(const Journal& journal) {
  return is_verdict(journal.last_state.value_or(""), journal.safe_to_delete);
}

bool unfinished(const Journal& journal) {
  const auto& files = journal.files;
  if (files.empty()) return false;
  // With files present, the session stays unfinished until it holds a verdict and every file is
  // verified; for example, a "failed" verdict with one failed file is still unfinished.
  return !holds_verdict(journal) || std::any_of(files.begin(), files.end(), [](const JournalFile& f) { return unfinished(f); });
}

bool awaits_verdict(const Journal& journal) {
  const auto& files = journal.files;
  // An empty journal never awaits a verdict, matching unfinished returning false for it.
  return !files.empty() && !holds_verdict(journal) &&
         std::none_of(files.begin(), files.end(), [](const JournalFile& f) { return unfinished(f); });
}

ResumeRank resume_rank(const Journal& journal) {
  const auto& files = journal.files;
  // Any pending or uploading file outranks failed ones. A journal with no unfinished file, or with
  // no files at all, ranks VerdictOnly.
  if (std::any_of(files.begin(), files.end(), to_send)) return ResumeRank::FilesToSend;
  if (std::any_of(files.begin(), files.end(), [](const JournalFile& f) { return unfinished(f); }))
    return ResumeRank::FailedFiles;
  return ResumeRank::VerdictOnly;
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
  // The path is resolved on each save, so a folder that cannot be created fails the save.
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
  // A missing or unparsable journal answers null rather than an error. Only a path that cannot be
  // resolved, or a failed write, is reported as an error.
  if (!text) return json::Json(nullptr);
  auto journal = parse_journal(*text);
  if (!journal) return json::Json(nullptr);
  journal->acknowledged = true;
  // The file is written under the session id it contains, which can differ from the id asked for.
  auto target = folder.file(journal->session_id);
  if (!target) return fail(target.error());
  if (mark_in_memory) mark_in_memory(journal->session_id);
  // If this write fails, the in-memory mark made just above stays set although the file is
  // unchanged.
  auto written = write_journal(*target, *journal);
  if (!written) return fail(written.error());
  return json::Json(nullptr);
}

}  // namespace ostrel::engine
