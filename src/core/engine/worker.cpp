#include "core/engine/worker.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <sys/stat.h>
#include <thread>

#include "core/engine/service.hpp"
#include "core/engine/snapshot.hpp"
#include "core/engine/upload.hpp"
#include "core/power.hpp"
#include "core/service/token.hpp"

namespace ostrel::engine {

namespace {

// The heartbeat: a progress report every HEARTBEAT_INTERVAL; any change of
// the control value starts the wait over, Cancel holds the reports until the
// value changes again, a closed channel ends it.
class Heartbeat {
 public:
  Heartbeat(EngineCtx ctx, SessionPtr session, chan::WatchReceiver<Control> control) {
    try {
      thread_ = std::jthread([ctx = std::move(ctx), session = std::move(session),
                              control = std::move(control)](std::stop_token stop) mutable {
        try {
          run(ctx, *session, control, stop);
        } catch (...) {
        }
      });
    } catch (const std::exception&) {
      // No heartbeat: the worker still sends; only the timed reports are missing.
    }
  }
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;
  ~Heartbeat() { stop(); }

  // Ends the heartbeat; a report in flight is dropped.
  void stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

 private:
  // Out of line: inlined into the thread's entry, g++ 12 takes the copies of
  // the stop token for a use after free (a false -Wuse-after-free under
  // ThreadSanitizer).
  [[gnu::noinline]] static void run(const EngineCtx& ctx, Session& session, chan::WatchReceiver<Control>& control,
                                    std::stop_token stop) {
    for (;;) {
      const auto deadline = std::chrono::steady_clock::now() + ctx.scaled(HEARTBEAT_INTERVAL);
      auto changed = control.changed_until(deadline, stop);
      if (changed) {
        // Cancelled: no reports. The engine may still take the worker back
        // (Run) before it reaches a boundary; the reports then go on.
        while (control.borrow() == Control::Cancel)
          if (!control.changed(stop)) return;  // closed or stopped
        continue;
      }
      if (changed.error() != chan::WatchError::TimedOut) return;  // closed or stopped
      throttled_progress(ctx, session, stop);
    }
  }

  std::jthread thread_;
};

bool unfinished_state(const JournalFile& f) { return f.state == FileState::Pending || f.state == FileState::Uploading; }

std::optional<std::size_t> next_unfinished(Session& session) {
  std::lock_guard lock(session.lock);
  const auto& files = session.journal.files;
  auto it = std::find_if(files.begin(), files.end(), unfinished_state);
  if (it == files.end()) return std::nullopt;
  return static_cast<std::size_t>(it - files.begin());
}

}  // namespace

void throttled_progress(const EngineCtx& ctx, Session& session, std::stop_token stop) {
  contract::ProgressRequest report;
  std::string session_id;
  {
    std::lock_guard lock(session.lock);
    auto snap = snapshot(session.journal, STATE_UPLOADING, false);
    report.uploaded_files = snap.uploaded_files;
    report.uploaded_bytes = snap.uploaded_bytes;
    session_id = session.journal.session_id;
  }
  auto path = contract::progress_path(session_id);
  if (!path) return;
  (void)authed_json(ctx, "PUT", config::api_url(ctx.api_base, *path), json::to_json(report), SERVICE_CALL_TIMEOUT,
                    stop);
}

std::vector<std::size_t> adopt_verified(Journal& journal, const contract::VerificationResponse& verification) {
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < journal.files.size(); ++i) {
    auto& f = journal.files[i];
    if (f.state == FileState::Verified) continue;
    const bool verified = std::any_of(verification.files.begin(), verification.files.end(),
                                      [&](const contract::VerificationFile& v) {
                                        return v.file_id == f.file_id && v.status == "verified";
                                      });
    if (!verified) continue;
    f.state = FileState::Verified;
    f.failure_reason.reset();
    f.upload_id.reset();
    changed.push_back(i);
  }
  return changed;
}

namespace {

// Why a staged copy cannot be sent as prepared; none when it can.
const char* staged_problem(const std::string& path, std::uint64_t size) {
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return STAGED_MISSING;
  if (static_cast<std::uint64_t>(st.st_size) != size) return STAGED_CHANGED;
  return nullptr;
}

}  // namespace

void check_staged_at_launch(const EngineCtx& ctx, Session& session) {
  struct Staged {
    std::size_t index;
    std::string path;
    std::uint64_t size;
  };
  std::vector<Staged> staged;
  {
    std::lock_guard lock(session.lock);
    if (!session.staged_check_due) return;
    session.staged_check_due = false;
    const auto& files = session.journal.files;
    for (std::size_t i = 0; i < files.size(); ++i)
      if (unfinished(files[i])) staged.push_back({i, files[i].staged_path, files[i].file_size});
  }
  std::vector<std::pair<std::size_t, const char*>> gone;
  for (const auto& s : staged)
    if (const char* why = staged_problem(s.path, s.size)) gone.emplace_back(s.index, why);
  if (gone.empty()) return;

  auto answer = poll_verification(ctx, session);
  std::vector<JournalFile> changed;
  {
    std::lock_guard lock(session.lock);
    if (answer)
      for (auto i : adopt_verified(session.journal, *answer)) changed.push_back(session.journal.files[i]);
    for (auto [i, why] : gone) {
      auto& f = session.journal.files[i];
      if (f.state == FileState::Verified) continue;
      f.state = FileState::Failed;
      f.failure_reason = why;
      changed.push_back(f);
    }
  }
  (void)save(session);
  for (const auto& f : changed) emit_file_state(*ctx.app, f);
}

std::pair<std::string, bool> final_state(const Result<contract::VerificationResponse>& verification,
                                         const Journal& journal) {
  const auto& files = journal.files;
  const bool failed_here =
      std::any_of(files.begin(), files.end(), [](const JournalFile& f) { return f.state == FileState::Failed; });
  if (!verification) {
    if (verification.error() == STATE_REPAIR) return {STATE_REPAIR, false};
    // The service no longer knows the session: nothing will ever verify it.
    if (session_unknown(verification)) return {STATE_EXPIRED, false};
    if (std::all_of(files.begin(), files.end(), [](const JournalFile& f) { return f.state == FileState::Verified; }))
      return {STATE_VERIFIED, false};
    if (failed_here) return {STATE_FAILED, false};
    return {STATE_UPLOADING, false};
  }
  if (verification->safe_to_delete) return {STATE_VERIFIED, true};
  // A file that failed here stays failed until the user retries it, whether
  // or not the service has heard of the failure (unless the service verified
  // it: adopt_verified has recorded that before).
  const auto& listed = verification->files;
  if (failed_here || std::any_of(listed.begin(), listed.end(),
                                 [](const contract::VerificationFile& f) { return f.status == "failed"; }))
    return {STATE_FAILED, false};
  if (verification->state == "expired") return {STATE_EXPIRED, false};
  return {STATE_UPLOADING, false};
}

bool wait_to_ask_again(chan::WatchReceiver<Control>& control, std::chrono::milliseconds delay) {
  const auto deadline = std::chrono::steady_clock::now() + delay;
  for (;;) {
    auto changed = control.changed_until(deadline);
    if (changed) continue;
    return changed.error() == chan::WatchError::TimedOut;
  }
}

namespace {

// The files the verification lists as verified are recorded so, saved and
// reported.
void record_verified(const EngineCtx& ctx, Session& session, const contract::VerificationResponse& verification) {
  std::vector<JournalFile> changed;
  {
    std::lock_guard lock(session.lock);
    for (auto i : adopt_verified(session.journal, verification)) changed.push_back(session.journal.files[i]);
  }
  if (changed.empty()) return;
  (void)save(session);
  for (const auto& f : changed) emit_file_state(*ctx.app, f);
}

Result<contract::VerificationResponse> ask_verification(const EngineCtx& ctx, Session& session) {
  auto verification = poll_verification(ctx, session);
  if (verification) record_verified(ctx, session, *verification);
  return verification;
}

// Another request is due when nothing is left to send and the answer gives
// no verdict.
bool ask_again(Session& session, const Result<contract::VerificationResponse>& verification) {
  std::lock_guard lock(session.lock);
  const auto& files = session.journal.files;
  if (std::any_of(files.begin(), files.end(), unfinished_state)) return false;
  auto [state, safe_to_delete] = final_state(verification, session.journal);
  return !is_verdict(state, safe_to_delete);
}

}  // namespace

Result<contract::VerificationResponse> verify(const EngineCtx& ctx, Session& session,
                                              chan::WatchReceiver<Control>& control, std::uint32_t& requests) {
  // Files retried during the run's last requests are sent, but not asked
  // about again: the journal decides, and the next launch asks.
  if (requests >= MAX_VERIFICATION_REQUESTS) return fail(std::string(VERIFICATION_SPENT));
  auto verification = ask_verification(ctx, session);
  ++requests;
  while (requests < MAX_VERIFICATION_REQUESTS && ask_again(session, verification)) {
    if (!wait_to_ask_again(control, ctx.scaled(VERIFICATION_REASK_DELAYS[requests - 1]))) break;
    verification = ask_verification(ctx, session);
    ++requests;
  }
  return verification;
}

std::optional<std::pair<std::string, bool>> commit_final(Session& session,
                                                          const Result<contract::VerificationResponse>& verification) {
  std::lock_guard lock(session.lock);
  const auto& files = session.journal.files;
  // A retry while the verification ran: send it first.
  if (std::any_of(files.begin(), files.end(), unfinished_state)) return std::nullopt;
  session.worker = WorkerState::Leaving;
  return final_state(verification, session.journal);
}

bool commit_paused(Session& session, const chan::WatchReceiver<Control>& control) {
  std::lock_guard lock(session.lock);
  const Control value = control.borrow();
  // A resume (or a pause) that arrived since the boundary was read is honoured.
  if (value != Control::Cancel && !(value == Control::Pause && control.closed())) return false;
  session.worker = WorkerState::Leaving;
  return true;
}

namespace {

// Marks the session free of its worker when the worker's body ends, however
// it ends.
class WorkerExit {
 public:
  explicit WorkerExit(Session& session) : session_(session) {}
  WorkerExit(const WorkerExit&) = delete;
  WorkerExit& operator=(const WorkerExit&) = delete;
  ~WorkerExit() { mark_ended(session_); }

 private:
  Session& session_;
};

}  // namespace

bool paired_as_another(const EngineCtx& ctx) {
  if (!ctx.contractor_id || !ctx.tokens) return false;
  auto who = ctx.tokens->contractor_id();
  return who && *who && **who != *ctx.contractor_id;
}

void mark_ended(Session& session) {
  {
    std::lock_guard lock(session.lock);
    session.worker = WorkerState::None;
  }
  session.worker_gone.notify_all();
}

void run_session(const EngineCtx& ctx, const SessionPtr& session, chan::WatchReceiver<Control> control) {
  WorkerExit exit(*session);
  std::optional<PowerGuard> guard;
  if (ctx.power) guard.emplace(ctx.power->guard());
  check_staged_at_launch(ctx, *session);
  std::optional<Heartbeat> heartbeat;
  heartbeat.emplace(ctx, session, control);

  std::uint32_t verification_requests = 0;
  for (;;) {
    if (next_unfinished(*session)) {
      if (!wait_runnable(control)) {
        heartbeat.reset();
        if (commit_paused(*session, control)) {
          emit_session(*ctx.app, *session, STATE_PAUSED, false);
          break;
        }
        heartbeat.emplace(ctx, session, control);
        continue;
      }
      if (auto index = next_unfinished(*session)) {
        upload_one_file(ctx, *session, *index, control);
        throttled_progress(ctx, *session);
      }
      continue;
    }
    // Nothing left to send: the verification, whatever the control value says.
    heartbeat.reset();
    auto verification = verify(ctx, *session, control, verification_requests);
    if (auto decided = commit_final(*session, verification)) {
      // Refused because another contractor is paired now: that is no verdict
      // on this send, which waits (paused) for its own contractor's pairing.
      if (decided->first == STATE_REPAIR && paired_as_another(ctx)) decided = {STATE_PAUSED, false};
      emit_session(*ctx.app, *session, decided->first, decided->second);
      break;
    }
    heartbeat.emplace(ctx, session, control);
  }
  guard.reset();
}

void spawn_worker(const EngineCtx& ctx, SessionPtr session, chan::WatchReceiver<Control> control) {
  try {
    std::thread([ctx, session, control = std::move(control)]() mutable {
      try {
        run_session(ctx, session, std::move(control));
      } catch (...) {
        // A worker that fails unexpectedly ends; its session stays resumable.
      }
    }).detach();
  } catch (const std::exception&) {
    // No thread: no worker; a later resume starts one.
    mark_ended(*session);
  }
}

}  // namespace ostrel::engine
