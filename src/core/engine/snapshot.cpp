/*
 * Builds the progress view of a send from a session's journal and passes it to the event sink.
 * file_snapshot and uploaded_bytes give each entry its bytes and percent, and snapshot sums them
 * over the journal. The emit functions copy what they need under session.lock, release it, and
 * only then emit through emit_quietly. emit_session also writes the state and flag into the
 * journal and saves it before emitting.
 */
#include "core/engine/snapshot.hpp"

#include <algorithm>

#include "core/engine/constants.hpp"

namespace ostrel::engine {

namespace {

// Any exception thrown by the sink stops here, so a failing event never reaches the upload code
// that reported it.
void emit_quietly(EventSink& app, const char* name, const json::Json& payload) {
  try {
    app.emit(name, payload);
  } catch (...) {
    // A failed emit changes nothing and is not retried.
  }
}

}  // namespace

std::uint64_t uploaded_bytes(const JournalFile& file) {
  if (file.state == FileState::Verified) return file.file_size;
  std::uint64_t part = file.chunk_size.value_or(DEFAULT_PART_SIZE);
  std::uint64_t parts = file.completed_parts.size();
  // part × parts, saturating: a size from a journal may be anything.
  if (parts != 0 && part > file.file_size / parts) return file.file_size;
  // Example: with size 100 and part 40, two parts pass the check (40 ≤ 50) and give 80; three
  // parts fail it (40 > 33) and give 100 before the product is formed. Zero parts skip the check
  // and give 0.
  return std::min(file.file_size, part * parts);
}

double percent_of(std::uint64_t uploaded, std::uint64_t total) {
  if (total == 0) return 100.0;
  double p = static_cast<double>(uploaded) / static_cast<double>(total) * 100.0;
  // Callers of emit_file_progress pass uploaded and total unchecked, so uploaded may exceed total;
  // e.g. 5 of 4 would read 125 without this.
  return p > 100.0 ? 100.0 : p;
}

FileSnapshot file_snapshot(const JournalFile& file) {
  FileSnapshot s;
  s.client_ref = file.client_ref;
  s.file_id = file.file_id;
  s.state = file.state;
  s.uploaded_bytes = uploaded_bytes(file);
  s.file_size = file.file_size;
  // A zero-size file reads 100 percent even while still pending.
  s.percent = percent_of(s.uploaded_bytes, file.file_size);
  s.failure_reason = file.failure_reason;
  return s;
}

SessionSnapshot snapshot(const Journal& journal, const std::string& state, bool safe_to_delete) {
  SessionSnapshot s;
  s.session_id = journal.session_id;
  s.assignment_id = journal.assignment_id;
  s.state = state;
  s.safe_to_delete = safe_to_delete;
  s.files.reserve(journal.files.size());
  for (const auto& f : journal.files) {
    s.files.push_back(file_snapshot(f));
    // A file counts as uploaded only once verified, but its partial bytes still add to
    // uploaded_bytes below.
    if (f.state == FileState::Verified) ++s.uploaded_files;
    s.uploaded_bytes += s.files.back().uploaded_bytes;
    s.total_bytes += f.file_size;
  }
  s.total_files = journal.files.size();
  return s;
}

void emit_session(EventSink& app, Session& session, const std::string& state, bool safe_to_delete) {
  SessionSnapshot snap;
  {
    std::lock_guard lock(session.lock);
    session.journal.last_state = state;
    session.journal.safe_to_delete = safe_to_delete;
    // Taken in the same lock as the writes, so the event shows exactly the values stored.
    snap = snapshot(session.journal, state, safe_to_delete);
  }
  (void)save(session);
  emit_quietly(app, EVENT_SESSION_STATE, json::to_json(snap));
}

void emit_session_current(EventSink& app, Session& session) {
  SessionSnapshot snap;
  {
    std::lock_guard lock(session.lock);
    // The journal's last_state is neither read nor changed, so this event may differ from the
    // stored state.
    snap = snapshot(session.journal, STATE_UPLOADING, false);
  }
  emit_quietly(app, EVENT_SESSION_STATE, json::to_json(snap));
}

void emit_file_state(EventSink& app, const JournalFile& file) {
  FileStateEvent ev{file.client_ref, file.file_id, file.state, file.failure_reason};
  emit_quietly(app, EVENT_FILE_STATE, json::to_json(ev));
}

void emit_file_progress(EventSink& app, const std::string& client_ref, std::uint64_t uploaded, std::uint64_t total) {
  FileProgressEvent ev{client_ref, uploaded, total, percent_of(uploaded, total)};
  emit_quietly(app, EVENT_FILE_PROGRESS, json::to_json(ev));
}

}  // namespace ostrel::engine
