// What the page learns about a send: the SessionSnapshot computed from a
// session's journal, and the three send events.
//
// Snapshots hold no state; each is computed afresh from the journal, always
// with the session lock held by the caller (snapshot) or taken here (the
// emit_* functions). No lock is held while an event is emitted. Called from
// the engine thread, the session worker and the tasks it starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/journal.hpp"
#include "support/event_sink.hpp"
#include "support/json.hpp"

namespace ostrel::engine {

// Session state texts.
inline constexpr const char* STATE_UPLOADING = "uploading";
inline constexpr const char* STATE_PAUSED = "paused";
inline constexpr const char* STATE_VERIFIED = "verified";
inline constexpr const char* STATE_FAILED = "failed";
inline constexpr const char* STATE_EXPIRED = "expired";
inline constexpr const char* STATE_REPAIR = "re-pair-required";

inline constexpr const char* EVENT_SESSION_STATE = "send-session-state";
inline constexpr const char* EVENT_FILE_STATE = "send-file-state";
inline constexpr const char* EVENT_FILE_PROGRESS = "send-file-progress";

struct FileSnapshot {
  std::string client_ref;
  std::string file_id;
  FileState state = FileState::Pending;
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t file_size = 0;
  double percent = 0;
  std::optional<std::string> failure_reason;
};

struct SessionSnapshot {
  std::string session_id;
  std::string assignment_id;
  std::string state;
  std::vector<FileSnapshot> files;
  bool safe_to_delete = false;
  std::uint64_t uploaded_files = 0;
  std::uint64_t total_files = 0;
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t total_bytes = 0;
};

struct FileStateEvent {
  std::string client_ref;
  std::string file_id;
  FileState state = FileState::Pending;
  std::optional<std::string> failure_reason;
};

struct FileProgressEvent {
  std::string client_ref;
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  double percent = 0;
};

// Bytes of a file counted as uploaded: its size once verified, else its
// stored parts times its part size (16 MiB without one), at most its size.
std::uint64_t uploaded_bytes(const JournalFile& file);
// uploaded ÷ total × 100 (divided first, in double), 100 for an empty total,
// never above 100.
double percent_of(std::uint64_t uploaded, std::uint64_t total);

FileSnapshot file_snapshot(const JournalFile& file);
// The caller holds the session lock.
SessionSnapshot snapshot(const Journal& journal, const std::string& state, bool safe_to_delete);

// Stores state and flag in the journal, saves it (a failure is ignored), then
// emits send-session-state with the snapshot taken when they were stored.
void emit_session(EventSink& app, Session& session, const std::string& state, bool safe_to_delete);
// Emits send-session-state with "uploading" and false; stores nothing.
void emit_session_current(EventSink& app, Session& session);
// send-file-state of a journal entry (a copy taken by the caller).
void emit_file_state(EventSink& app, const JournalFile& file);
void emit_file_progress(EventSink& app, const std::string& client_ref, std::uint64_t uploaded, std::uint64_t total);

}  // namespace ostrel::engine

namespace ostrel::json {

template <>
struct Record<engine::FileSnapshot> {
  static constexpr const char* name = "FileSnapshot";
  static constexpr auto fields = std::make_tuple(
      field("client_ref", &engine::FileSnapshot::client_ref), field("file_id", &engine::FileSnapshot::file_id),
      field("state", &engine::FileSnapshot::state), field("uploaded_bytes", &engine::FileSnapshot::uploaded_bytes),
      field("file_size", &engine::FileSnapshot::file_size), field("percent", &engine::FileSnapshot::percent),
      field("failure_reason", &engine::FileSnapshot::failure_reason));
};

template <>
struct Record<engine::SessionSnapshot> {
  static constexpr const char* name = "SessionSnapshot";
  static constexpr auto fields = std::make_tuple(
      field("session_id", &engine::SessionSnapshot::session_id),
      field("assignment_id", &engine::SessionSnapshot::assignment_id), field("state", &engine::SessionSnapshot::state),
      field("files", &engine::SessionSnapshot::files), field("safe_to_delete", &engine::SessionSnapshot::safe_to_delete),
      field("uploaded_files", &engine::SessionSnapshot::uploaded_files),
      field("total_files", &engine::SessionSnapshot::total_files),
      field("uploaded_bytes", &engine::SessionSnapshot::uploaded_bytes),
      field("total_bytes", &engine::SessionSnapshot::total_bytes));
};

template <>
struct Record<engine::FileStateEvent> {
  static constexpr const char* name = "Ev";
  static constexpr auto fields = std::make_tuple(
      field("client_ref", &engine::FileStateEvent::client_ref), field("file_id", &engine::FileStateEvent::file_id),
      field("state", &engine::FileStateEvent::state), field("failure_reason", &engine::FileStateEvent::failure_reason));
};

template <>
struct Record<engine::FileProgressEvent> {
  static constexpr const char* name = "Ev";
  static constexpr auto fields = std::make_tuple(
      field("client_ref", &engine::FileProgressEvent::client_ref),
      field("uploaded_bytes", &engine::FileProgressEvent::uploaded_bytes),
      field("total_bytes", &engine::FileProgressEvent::total_bytes),
      field("percent", &engine::FileProgressEvent::percent));
};

}  // namespace ostrel::json
