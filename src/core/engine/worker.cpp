#include "core/engine/worker.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <sys/stat.h>
#include <thread>

#include "core/engine/service.hpp"
#include "core/engine/snapshot.hpp"
#include "core/engine/transfer.hpp"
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

namespace {

bool listed_as(const contract::VerificationResponse& verification, const std::string& file_id,
               std::string_view status) {
  return std::any_of(verification.files.begin(), verification.files.end(),
                     [&](const contract::VerificationFile& v) { return v.file_id == file_id && v.status == status; });
}

}  // namespace

std::vector<std::size_t> adopt_verified(Journal& journal, const contract::VerificationResponse& verification) {
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < journal.files.size(); ++i) {
    auto& f = journal.files[i];
    if (f.state == FileState::Verified) continue;
    if (!listed_as(verification, f.file_id, "verified")) continue;
    f.state = FileState::Verified;
    f.failure_reason.reset();
    f.upload_id.reset();
    changed.push_back(i);
  }
  return changed;
}

std::vector<std::size_t> adopt_failed(Journal& journal, const contract::VerificationResponse& verification,
                                      const Unanswered& unanswered) {
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < journal.files.size(); ++i) {
    auto& f = journal.files[i];
    const bool open_to_it =
        f.state == FileState::Verified || (f.state == FileState::Failed && unanswered.contains(f.file_id));
    if (!open_to_it) continue;
    // An answer that lists a file twice, verified and failed, is taken at
    // its word of failure: a failed row can be retried, a wrong verdict not.
    auto listed = std::find_if(verification.files.begin(), verification.files.end(),
                               [&](const contract::VerificationFile& v) {
                                 return v.file_id == f.file_id && v.status == "failed";
                               });
    if (listed == verification.files.end()) continue;
    f.state = FileState::Failed;
    f.failure_reason = listed->failure_reason.value_or("verification failed");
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
                                         const Journal& journal, const Unanswered& unanswered) {
  const auto& files = journal.files;
  // A file whose completion went unanswered is not failed for good while the
  // service may still finish it: its verification has the last word.
  auto failed = [&](const JournalFile& f) {
    if (f.state != FileState::Failed) return false;
    if (!unanswered.contains(f.file_id)) return true;
    return verification && listed_as(*verification, f.file_id, "failed");
  };
  const bool failed_here = std::any_of(files.begin(), files.end(), failed);
  const bool all_verified =
      std::all_of(files.begin(), files.end(), [](const JournalFile& f) { return f.state == FileState::Verified; });
  if (!verification) {
    if (verification.error() == STATE_REPAIR) return {STATE_REPAIR, false};
    // The service no longer knows the session: nothing will ever verify it.
    if (session_unknown(verification)) return {STATE_EXPIRED, false};
    if (all_verified) return {STATE_VERIFIED, false};
    if (failed_here) return {STATE_FAILED, false};
    return {STATE_UPLOADING, false};
  }
  // "Safe to delete" is believed only of an answer that lists every file of
  // the session as verified; one that says so of a file it shows otherwise,
  // leaves out or does not list at all is no verdict.
  // An answer whose list says anything but "verified" of an entry (a file
  // listed twice, once failed) does not say it either.
  const auto& listed = verification->files;
  if (verification->safe_to_delete && all_verified &&
      std::all_of(files.begin(), files.end(),
                  [&](const JournalFile& f) { return listed_as(*verification, f.file_id, "verified"); }) &&
      std::all_of(listed.begin(), listed.end(), [](const contract::VerificationFile& v) { return v.status == "verified"; }))
    return {STATE_VERIFIED, true};
  // A file that failed here stays failed until the user retries it, whether
  // or not the service has heard of the failure (unless the service verified
  // it: adopt_verified has recorded that before). A failed entry counts only
  // for a file of this session, which then has a failed row to retry; one
  // the journal does not hold is no verdict.
  auto in_journal = [&](const std::string& id) {
    return std::any_of(files.begin(), files.end(), [&](const JournalFile& f) { return f.file_id == id; });
  };
  if (failed_here || std::any_of(listed.begin(), listed.end(), [&](const contract::VerificationFile& v) {
        return v.status == "failed" && in_journal(v.file_id);
      }))
    return {STATE_FAILED, false};
  if (verification->state == "expired") return {STATE_EXPIRED, false};
  return {STATE_UPLOADING, false};
}

namespace {

bool has_file_to_send(Session& session) {
  std::lock_guard lock(session.lock);
  const auto& files = session.journal.files;
  return std::any_of(files.begin(), files.end(), unfinished_state);
}

}  // namespace

WaitEnd wait_to_ask_again(chan::WatchReceiver<Control>& control, std::chrono::milliseconds delay, Session* session,
                          bool cancel_ends) {
  const auto deadline = std::chrono::steady_clock::now() + delay;
  for (;;) {
    if (cancel_ends && control.borrow() == Control::Cancel) return WaitEnd::Canceled;
    if (session && has_file_to_send(*session)) return WaitEnd::ToSend;
    auto changed = control.changed_until(deadline);
    if (changed) continue;
    return changed.error() == chan::WatchError::TimedOut ? WaitEnd::Due : WaitEnd::Closed;
  }
}

namespace {

// The service's word on the files (verified, or failed after all) is
// recorded, saved and reported.
void record_service_word(const EngineCtx& ctx, Session& session, const contract::VerificationResponse& verification,
                         const Unanswered& unanswered) {
  std::vector<JournalFile> changed;
  {
    std::lock_guard lock(session.lock);
    for (auto i : adopt_verified(session.journal, verification)) changed.push_back(session.journal.files[i]);
    for (auto i : adopt_failed(session.journal, verification, unanswered)) changed.push_back(session.journal.files[i]);
  }
  if (changed.empty()) return;
  (void)save(session);
  for (const auto& f : changed) emit_file_state(*ctx.app, f);
}

// A cancel abandons a request that hangs (`abandoned` then says so); a
// pause does not, as the verdict is still wanted while nothing is left to
// send.
Result<contract::VerificationResponse> ask_verification(const EngineCtx& ctx, Session& session,
                                                        chan::WatchReceiver<Control>& control,
                                                        const Unanswered& unanswered, bool& abandoned) {
  StopOnControl steer(ctx, control, /*cancel_only=*/true);
  auto verification = poll_verification(ctx, session, steer.token());
  abandoned = !verification && steer.token().stop_requested();
  if (verification) record_service_word(ctx, session, *verification, unanswered);
  return verification;
}

// Another request is due when nothing is left to send and the answer gives
// no verdict.
bool ask_again(Session& session, const Result<contract::VerificationResponse>& verification,
               const Unanswered& unanswered) {
  std::lock_guard lock(session.lock);
  const auto& files = session.journal.files;
  if (std::any_of(files.begin(), files.end(), unfinished_state)) return false;
  auto [state, safe_to_delete] = final_state(verification, session.journal, unanswered);
  return !is_verdict(state, safe_to_delete);
}

}  // namespace

Asked verify(const EngineCtx& ctx, Session& session, chan::WatchReceiver<Control>& control, std::uint32_t& requests,
             const Unanswered& unanswered) {
  for (;;) {
    bool abandoned = false;
    auto verification = ask_verification(ctx, session, control, unanswered, abandoned);
    ++requests;
    if (abandoned) return {std::move(verification), true};
    if (!ask_again(session, verification, unanswered)) return {std::move(verification)};
    // The first requests are made whatever the control value says (unless a
    // dead connection would hold a cancel); after them the worker goes on
    // asking at the longest wait while the application runs, and a cancel
    // ends that.
    const bool lingering = requests >= MAX_VERIFICATION_REQUESTS;
    const auto wait = lingering ? VERIFICATION_REASK_DELAYS.back() : VERIFICATION_REASK_DELAYS[requests - 1];
    switch (wait_to_ask_again(control, ctx.scaled(wait), &session, lingering)) {
      case WaitEnd::Due:
        continue;
      case WaitEnd::Canceled:
        return {std::move(verification), true};
      case WaitEnd::Closed:
      case WaitEnd::ToSend:
        return {std::move(verification)};
    }
  }
}

std::optional<std::pair<std::string, bool>> commit_final(Session& session,
                                                          const Result<contract::VerificationResponse>& verification,
                                                          const Unanswered& unanswered) {
  std::lock_guard lock(session.lock);
  const auto& files = session.journal.files;
  // A retry while the verification ran: send it first.
  if (std::any_of(files.begin(), files.end(), unfinished_state)) return std::nullopt;
  session.worker = WorkerState::Leaving;
  return final_state(verification, session.journal, unanswered);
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
  // A worker started again (a resume after a cancel, a retry after the end)
  // sends or awaits the verdict: the session is in progress once more, also
  // for a screen that asks for its state.
  bool again = false;
  {
    std::lock_guard lock(session->lock);
    const auto& j = session->journal;
    again = j.last_state.value_or(STATE_UPLOADING) != STATE_UPLOADING &&
            (!holds_verdict(j) || std::any_of(j.files.begin(), j.files.end(), unfinished_state));
  }
  if (again) emit_session(*ctx.app, *session, STATE_UPLOADING, false);
  check_staged_at_launch(ctx, *session);
  std::optional<Heartbeat> heartbeat;
  heartbeat.emplace(ctx, session, control);

  std::uint32_t verification_requests = 0;
  Unanswered unanswered;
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
        std::string file_id;
        {
          std::lock_guard lock(session->lock);
          file_id = session->journal.files[*index].file_id;
        }
        if (upload_one_file(ctx, *session, *index, control))
          unanswered.insert(file_id);
        else
          unanswered.erase(file_id);
        StopOnControl steer(ctx, control);  // a report on a dead connection holds no pause
        throttled_progress(ctx, *session, steer.token());
      }
      continue;
    }
    // Nothing left to send: the verification, whatever the control value says.
    heartbeat.reset();
    auto asked = verify(ctx, *session, control, verification_requests, unanswered);
    if (asked.canceled) {
      if (commit_paused(*session, control)) {
        emit_session(*ctx.app, *session, STATE_PAUSED, false);
        break;
      }
    } else if (auto decided = commit_final(*session, asked.verification, unanswered)) {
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
