// The session worker: the thread that sends one session. It keeps the
// machine awake for its whole run (one PowerGuard), first checks the staged
// copies of a session resumed at launch (check_staged_at_launch), reports
// progress to the service from a heartbeat thread every HEARTBEAT_INTERVAL,
// uploads the
// unfinished files one after another, honours pause and cancel between files
// (and, through the part transfer, between the batches of a file), and when
// no file is left asks the service for the verification and stores
// the session's final state. While the answer is no verdict (the service
// still says "uploading", or the call failed) it asks again after each of
// VERIFICATION_REASK_DELAYS, and from then on every last one of them for as
// long as the application runs, so a verdict that comes late still reaches
// the page in the same run. A verification answered 404 or 410 is the
// service's word that it no longer knows the session: the session ends
// "expired" at once. With nothing left to send, a pause has nothing to stop
// and a cancel waits for the first MAX_VERIFICATION_REQUESTS requests; after
// them a cancel ends the worker at once and leaves the session "paused".
//
// Started by the engine thread through EngineCtx::start_worker (spawn_worker
// by default), never waited for. It counts as alive while the session's
// WorkerState is Running and it (or its heartbeat) holds a receiver of the
// session's control channel. It shares the session with the engine thread
// only through the session lock, which it never holds across a network call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/service/contract.hpp"
#include "core/engine/engine.hpp"
#include "support/result.hpp"

namespace ostrel::engine {

// Starts run_session on a thread of its own and returns at once.
void spawn_worker(const EngineCtx& ctx, SessionPtr session, chan::WatchReceiver<Control> control);

// The worker's body.
void run_session(const EngineCtx& ctx, const SessionPtr& session, chan::WatchReceiver<Control> control);

// How a wait before the verification is asked again ended.
enum class WaitEnd {
  Due,       // the time has come: ask again
  Closed,    // the control channel closed (the engine is gone): ask no more
  Canceled,  // a cancel that ends the asking (when the wait takes one)
  ToSend,    // a file is to be sent (a retry came in): send it first
};

// Waits `delay` before the verification is asked again. A change of the
// control value wakes the wait without ending it, unless the value is Cancel
// and `cancel_ends`, or a file of `session` (when given) is to be sent.
WaitEnd wait_to_ask_again(chan::WatchReceiver<Control>& control, std::chrono::milliseconds delay,
                          Session* session = nullptr, bool cancel_ends = false);

// The files of a worker run whose completion went unanswered (by file id):
// failed here, but the service may still finish them, so they are no verdict
// until its verification lists them.
using Unanswered = std::set<std::string>;

// What the verification of a session with nothing left to send came to.
struct Asked {
  Result<contract::VerificationResponse> verification;
  bool canceled = false;  // a cancel ended the asking before a verdict
};

// The verification of a session with nothing left to send: one request, and
// more after the waits while the answer holds no verdict and nothing is to be
// sent, until a verdict, a file to send, a closed channel or (once the run has
// made MAX_VERIFICATION_REQUESTS) a cancel. `requests` counts the run's
// requests; the first MAX_VERIFICATION_REQUESTS follow
// VERIFICATION_REASK_DELAYS, every later one its last delay.
Asked verify(const EngineCtx& ctx, Session& session, chan::WatchReceiver<Control>& control, std::uint32_t& requests,
             const Unanswered& unanswered = {});

// A launch resume's check, done before the worker sends anything (and only
// when the session's staged_check_due is set, which it clears): every file
// not yet verified whose staged copy is missing or has another size. The
// service may hold what is gone here (the journal's saves failed and the
// footage was deleted as its verdict allowed, or the card is not mounted):
// one request, not one of verify's, and a file it lists as verified is
// verified; the others fail with STAGED_MISSING or STAGED_CHANGED.
void check_staged_at_launch(const EngineCtx& ctx, Session& session);

// The service's word on a file holds over a local failure: every file that
// the verification lists as "verified" is recorded verified, whatever the
// journal held for it (failed after a completion whose answer was lost, or
// left behind by journal saves that failed). The caller holds the session
// lock; answers the indices of the files it changed.
std::vector<std::size_t> adopt_verified(Journal& journal, const contract::VerificationResponse& verification);

// The service's word that a file failed holds too: a file recorded verified
// (or failed unanswered) that the verification lists as "failed" (also when
// it lists it verified as well) is recorded failed with the service's reason
// ("verification failed" without one), so
// the session's failure has a row that a retry can act on. Files to send are
// left alone. The caller holds the session lock; answers the indices changed.
std::vector<std::size_t> adopt_failed(Journal& journal, const contract::VerificationResponse& verification,
                                      const Unanswered& unanswered = {});

// One progress report (the snapshot's counts); whatever happens is dropped.
void throttled_progress(const EngineCtx& ctx, Session& session, std::stop_token stop = {});

// The session's final state and safe_to_delete flag from the verification
// result and the journal (which the caller has locked). Safe to delete only
// when the service says so, lists every file of the journal as verified and
// nothing else than verified, and every file is verified here; an answer that
// says so otherwise is no verdict. A file failed unanswered counts as failed
// only once the service lists it failed; a failed entry of a file the journal
// does not hold is no verdict.
std::pair<std::string, bool> final_state(const Result<contract::VerificationResponse>& verification,
                                         const Journal& journal, const Unanswered& unanswered = {});

// The worker's decisions to end, each taken under the session lock; on true
// (or a state) the session's worker is Leaving. At the end of a run: none
// while a file is pending or uploading (a retry came in), else the final
// state. At a boundary that read Cancel, or Pause on a closed channel: false
// when the value has changed since.
std::optional<std::pair<std::string, bool>> commit_final(Session& session,
                                                          const Result<contract::VerificationResponse>& verification,
                                                          const Unanswered& unanswered = {});
bool commit_paused(Session& session, const chan::WatchReceiver<Control>& control);

// Whether the pairing stored now is another contractor's than the one this
// worker's journal names (a send refused under it has no verdict).
bool paired_as_another(const EngineCtx& ctx);

// The worker has let go of the session (WorkerState::None; waiters woken).
void mark_ended(Session& session);

}  // namespace ostrel::engine
