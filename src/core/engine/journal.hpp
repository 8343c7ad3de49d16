// The send journal: the on-disk record of one send session, and the session
// lock around the engine's in-memory copy of it.
//
// One journal file per session ("{id}.json" of the sanitised session id in the
// app-data folder "journal"), always replaced whole by an atomic write. The
// engine thread, the session worker and the tasks it starts change a session's
// journal only while holding that session's lock, and save() writes it while
// the lock is held, so a file never holds a half-changed journal. Nobody holds
// the lock across a network call, a file read or a hash.
//
// The readers here are plain functions: the start-up sweep and
// acknowledge_session read journals without the engine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace ostrel::engine {

namespace fs = std::filesystem;

enum class FileState { Pending = 0, Uploading = 1, Verified = 2, Failed = 3 };

struct JournalPart {
  std::uint32_t part_number = 0;
  std::string etag;
  std::string checksum_sha256;
};

struct JournalFile {
  std::string client_ref;
  std::string file_id;
  std::string asset_id;
  std::string source_path;
  std::string staged_path;
  std::uint64_t file_size = 0;
  std::string checksum_sha256;
  FileState state = FileState::Pending;
  std::optional<std::string> upload_id;
  std::optional<std::uint64_t> chunk_size;
  std::vector<JournalPart> completed_parts;
  std::optional<std::string> failure_reason;
  // The session this file belongs to; never written or read. Filled from the
  // journal's session_id when a send starts or a journal is resumed.
  std::string session_id;
};

struct Journal {
  std::uint32_t version = 1;
  std::string session_id;
  std::string assignment_id;
  std::string created_at;
  bool acknowledged = false;
  std::optional<std::string> last_state;
  bool safe_to_delete = false;
  std::vector<JournalFile> files;
  // The id of the contractor whose pairing started the send; the send is
  // sent on only under that pairing. None in journals written before it was
  // recorded: such a journal is taken up by whoever is signed in, and then
  // belongs to them.
  std::optional<std::string> contractor_id;
};

// Whether a send of this journal may go on under the pairing of `signed_in`
// (none: nobody, or a contractor record that could not be read).
inline bool belongs_to(const Journal& journal, const std::optional<std::string>& signed_in) {
  return !journal.contractor_id || (signed_in && *signed_in == *journal.contractor_id);
}

// A file is unfinished until the service has verified it.
inline bool unfinished(const JournalFile& f) { return f.state != FileState::Verified; }

// A session's end is the service's verdict when it is safe to delete, or
// "failed", "expired" or "re-pair-required"; anything else ("uploading",
// "paused", "verified" without safe_to_delete) leaves the verdict to come.
bool is_verdict(std::string_view state, bool safe_to_delete);
bool holds_verdict(const Journal& journal);

// A file still to send: pending, or interrupted while uploading.
inline bool to_send(const JournalFile& f) { return f.state == FileState::Pending || f.state == FileState::Uploading; }

// A session is unfinished while a file is, and also when every file was sent
// but no verdict came: such a journal is sent on (verified) at the next launch.
// A journal with no file is finished.
bool unfinished(const Journal& journal);

// Every file verified, but no verdict yet: all that is left is to ask for it.
bool awaits_verdict(const Journal& journal);

// How urgently an unfinished journal is taken up at launch, most urgent
// first: footage still to send, then a failed file (the user may retry it),
// then a session that only awaits its verdict. Such a session never stands in
// front of footage still to send, whatever their ages.
enum class ResumeRank { FilesToSend = 0, FailedFiles = 1, VerdictOnly = 2 };
ResumeRank resume_rank(const Journal& journal);

// ------------------------------------------------------------ locations ---

// Where journal files live. Production: the app-data folder's "journal"
// (created on use). Tests and tools may point it at any folder.
struct JournalFolder {
  std::function<Result<fs::path>()> dir;
  std::function<Result<fs::path>(std::string_view session_id)> file;

  static JournalFolder app_data();
  static JournalFolder at(fs::path folder);
};

// ------------------------------------------------------------- clock ---

using Clock = std::function<std::chrono::system_clock::time_point()>;
inline Clock system_clock() { return [] { return std::chrono::system_clock::now(); }; }

// RFC 3339 in UTC: whole seconds, then a fraction of 3, 6 or 9 digits only
// when the sub-second part is not zero (the fewest that hold it exactly), then
// "+00:00".
std::string rfc3339(std::chrono::system_clock::time_point t);
// The time an RFC 3339 text names ("Z" or a numeric offset, any fraction);
// none when the text is not of that form or names a time the clock cannot hold.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// ------------------------------------------------------- read and write ---

Result<Journal> parse_journal(std::string_view text);
Result<Journal> read_journal(const fs::path& path);
json::Json journal_json(const Journal& journal);
// Pretty JSON, atomically replacing the file.
Status write_journal(const fs::path& path, const Journal& journal);

// ------------------------------------------------------------ sessions ---

// Where a session's worker stands. Running from the moment the engine starts
// one until the worker commits to ending, which it decides under the session
// lock after a last look at the control value and for unfinished files;
// Leaving from then until it has stored and emitted its last state. The
// engine starts no other worker for the session before it is None again.
enum class WorkerState { None, Running, Leaving };

// A send session's journal behind its session lock.
struct Session {
  Session(Journal j, JournalFolder f) : journal(std::move(j)), folder(std::move(f)) {}
  std::mutex lock;
  Journal journal;      // guarded by lock
  JournalFolder folder; // immutable
  WorkerState worker = WorkerState::None;  // guarded by lock
  std::condition_variable worker_gone;     // notified when `worker` becomes None
  bool staged_check_due = false;           // guarded by lock: a launch resume's, done by the worker
};
using SessionPtr = std::shared_ptr<Session>;

// Writes the journal to its file; the caller holds the session lock.
Status save_locked(Session& session);
// Takes the session lock and writes the journal to its file.
Status save(Session& session);

// ------------------------------------------------------ acknowledgement ---

// acknowledge_session's rewrite: reads the journal file of session_id, marks
// it acknowledged and writes it to the file of the session id it holds.
// Answers null for a missing or unreadable journal. `mark_in_memory` is called
// with the session id read from the file before the file is written, so that
// the engine can mark its own copy of that session too.
Result<json::Json> acknowledge_session(const JournalFolder& folder, std::string_view session_id,
                                       const std::function<void(const std::string&)>& mark_in_memory = {});

}  // namespace ostrel::engine

namespace ostrel::json {

template <>
struct Enum<engine::FileState> {
  static constexpr std::pair<engine::FileState, const char*> names[] = {
      {engine::FileState::Pending, "pending"},
      {engine::FileState::Uploading, "uploading"},
      {engine::FileState::Verified, "verified"},
      {engine::FileState::Failed, "failed"},
  };
};

template <>
struct Record<engine::JournalPart> {
  static constexpr const char* name = "JournalPart";
  static constexpr bool accepts_list = true;
  static constexpr auto fields = std::make_tuple(field("part_number", &engine::JournalPart::part_number),
                                                 field("etag", &engine::JournalPart::etag),
                                                 field("checksum_sha256", &engine::JournalPart::checksum_sha256));
};

template <>
struct Record<engine::JournalFile> {
  static constexpr const char* name = "JournalFile";
  static constexpr bool accepts_list = true;
  static constexpr auto fields = std::make_tuple(
      field("client_ref", &engine::JournalFile::client_ref), field("file_id", &engine::JournalFile::file_id),
      field("asset_id", &engine::JournalFile::asset_id), field("source_path", &engine::JournalFile::source_path),
      field("staged_path", &engine::JournalFile::staged_path), field("file_size", &engine::JournalFile::file_size),
      field("checksum_sha256", &engine::JournalFile::checksum_sha256), field("state", &engine::JournalFile::state),
      field("upload_id", &engine::JournalFile::upload_id), field("chunk_size", &engine::JournalFile::chunk_size),
      field_default("completed_parts", &engine::JournalFile::completed_parts),
      field("failure_reason", &engine::JournalFile::failure_reason));
};

template <>
struct Record<engine::Journal> {
  static constexpr const char* name = "Journal";
  static constexpr bool accepts_list = true;
  static constexpr auto fields = std::make_tuple(
      field("version", &engine::Journal::version), field("session_id", &engine::Journal::session_id),
      field("assignment_id", &engine::Journal::assignment_id), field("created_at", &engine::Journal::created_at),
      field_default("acknowledged", &engine::Journal::acknowledged), field("last_state", &engine::Journal::last_state),
      field_default("safe_to_delete", &engine::Journal::safe_to_delete), field("files", &engine::Journal::files),
      field_omit("contractor_id", &engine::Journal::contractor_id));
};

}  // namespace ostrel::json
