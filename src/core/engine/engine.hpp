// The upload engine: one thread that owns the current send session and is
// driven by EngineCmd messages over an unbounded channel, handled one at a
// time, each completely (with every wait inside it) before the next.
//
// The engine thread owns the current session (its journal behind the session
// lock, shared with that session's worker) and the sending end of the
// session's Control watch channel. It starts workers through
// EngineCtx::start_worker and never holds the session lock across anything
// but computing or writing the journal. It makes no request of its own: the
// staged copies of a session resumed at launch are checked by its worker.
//
// A session has at most one worker in the process. A session replaced by
// another one is kept track of while its worker still holds its channel, and
// a start or resume of it takes that worker back. Before it starts a worker
// for a session, the engine waits for a previous worker of it that has
// decided to end (WorkerState::Leaving) to finish its last save and event.
//
// EngineHandle is what command bodies hold: the sending end of the channel.
// Its functions are the send commands' bodies; they block the calling
// command-pool thread until the engine answers where an answer is due.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/config.hpp"
#include "core/engine/constants.hpp"
#include "core/engine/journal.hpp"
#include "core/engine/snapshot.hpp"
#include "support/channel.hpp"
#include "support/event_sink.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace ostrel {
class TokenStore;
class PowerManager;
namespace http {
class Client;
}
}  // namespace ostrel

namespace ostrel::engine {

struct SendFileInput {
  std::string client_ref;
  std::string file_id;
  std::string asset_id;
  std::string source_path;
  std::string staged_path;
  std::uint64_t file_size = 0;
  std::string checksum_sha256;
};

struct SendPlan {
  std::string session_id;
  std::string assignment_id;
  std::vector<SendFileInput> files;
};

// The value of a session's control channel.
enum class Control : std::uint8_t { Run = 0, Pause = 1, Cancel = 2 };

// The control check of a send, between files and between the batches of a
// multipart upload: true to go on sending, false to stop (Cancel, or the
// channel closed while holding on a pause). Pause holds until the value
// changes, then decides anew; a closed channel with Run goes on.
inline bool wait_runnable(chan::WatchReceiver<Control>& control) {
  for (;;) {
    switch (control.borrow()) {
      case Control::Run:
        return true;
      case Control::Cancel:
        return false;
      case Control::Pause:
        if (auto changed = control.changed(); !changed) return false;  // the channel closed
        break;
    }
  }
}

struct EngineCtx;
using WorkerStarter = std::function<void(const EngineCtx& ctx, SessionPtr session, chan::WatchReceiver<Control> control)>;

// What every task of the engine is given; copied into each worker.
struct EngineCtx {
  std::shared_ptr<EventSink> app;
  std::shared_ptr<http::Client> http;
  std::shared_ptr<TokenStore> tokens;
  std::shared_ptr<PowerManager> power;
  JournalFolder journals = JournalFolder::app_data();
  Clock clock = system_clock();
  // The service's API base (tests and the driver point it at a fake).
  std::string api_base = std::string(config::API_BASE);
  // Multiplies the heartbeat interval, the backoff delays, the waits before
  // the verification is asked again, the time limits of service calls and
  // part PUTs, the no-byte limit of a part PUT and the grace of a pause or
  // cancel (tests and the driver speed them up).
  double time_scale = 1.0;
  // How long the parts and service calls in flight may still finish after a
  // pause or cancel. Absent: STOP_GRACE, scaled. (The backend driver sets it
  // for tests whose held requests stand for a healthy network.)
  std::optional<std::chrono::milliseconds> stop_grace;
  // Starts the session worker as a task of its own and returns at once. The
  // worker counts as alive while it (or a task it started) holds a receiver.
  WorkerStarter start_worker;
  // The contractor under whose pairing a worker's service calls may go (its
  // journal's); none: whoever is paired. Set by the engine for each worker.
  std::optional<std::string> contractor_id;

  template <class Rep, class Period>
  std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) const {
    auto ms = std::chrono::duration<double, std::milli>(d) * time_scale;
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms.count()));
  }
};

// Replies.
using StartReply = chan::OneshotSender<Status>;
using SnapshotReply = chan::OneshotSender<std::optional<SessionSnapshot>>;

struct CmdStart {
  SendPlan plan;
  StartReply reply;
};
struct CmdPause {};
struct CmdResume {};
struct CmdCancel {};
struct CmdRetryFile {
  std::string client_ref;
};
struct CmdGetState {
  SnapshotReply reply;
};
struct CmdResumeOnLaunch {
  SnapshotReply reply;
};
using EngineCmd = std::variant<CmdStart, CmdPause, CmdResume, CmdCancel, CmdRetryFile, CmdGetState, CmdResumeOnLaunch>;

// The engine's current session as other threads may see it: only for the
// acknowledgement, which marks the engine's copy of a session it rewrites.
struct CurrentSession {
  std::mutex mutex;
  SessionPtr session;  // guarded by mutex
};

inline constexpr const char* ENGINE_STOPPED = "engine stopped";
inline constexpr const char* ENGINE_DROPPED = "engine dropped";
inline constexpr const char* STAGED_MISSING = "staged output missing; re-send from source";
inline constexpr const char* STAGED_CHANGED = "staged file changed since it was prepared";

class EngineHandle {
 public:
  EngineHandle(chan::Sender<EngineCmd> tx, std::shared_ptr<CurrentSession> current, JournalFolder journals);

  // The send command bodies. Errors: "engine stopped" when the engine is
  // gone, "engine dropped" when it let a reply go unanswered, or start's own.
  Result<json::Json> start_send(SendPlan plan) const;
  Result<json::Json> pause_send() const;
  Result<json::Json> resume_send() const;
  Result<json::Json> cancel_send() const;
  Result<json::Json> retry_file(std::string client_ref) const;
  Result<json::Json> get_send_state() const;
  Result<json::Json> resume_on_launch() const;
  // Marks the journal file acknowledged, and the engine's copy of the same
  // session too, so that a later save of it keeps the mark.
  Result<json::Json> acknowledge_session(std::string_view session_id) const;

 private:
  Result<json::Json> post(EngineCmd cmd) const;
  Result<json::Json> ask_snapshot(bool resume) const;
  chan::Sender<EngineCmd> tx_;
  std::shared_ptr<CurrentSession> current_;
  JournalFolder journals_;
};

// Starts the engine thread with no session and returns its handle. The
// thread ends when every handle is gone.
EngineHandle spawn(EngineCtx ctx);

// The journal of a new send (version 1, "uploading", every file pending).
Journal journal_for(const SendPlan& plan, std::chrono::system_clock::time_point now);

}  // namespace ostrel::engine

namespace ostrel::json {

template <>
struct Record<engine::SendFileInput> {
  static constexpr const char* name = "SendFileInput";
  static constexpr bool accepts_list = true;
  static constexpr auto fields = std::make_tuple(
      field("client_ref", &engine::SendFileInput::client_ref), field("file_id", &engine::SendFileInput::file_id),
      field("asset_id", &engine::SendFileInput::asset_id), field("source_path", &engine::SendFileInput::source_path),
      field("staged_path", &engine::SendFileInput::staged_path), field("file_size", &engine::SendFileInput::file_size),
      field("checksum_sha256", &engine::SendFileInput::checksum_sha256));
};

template <>
struct Record<engine::SendPlan> {
  static constexpr const char* name = "SendPlan";
  static constexpr bool accepts_list = true;
  static constexpr auto fields = std::make_tuple(field("session_id", &engine::SendPlan::session_id),
                                                 field("assignment_id", &engine::SendPlan::assignment_id),
                                                 field("files", &engine::SendPlan::files));
};

}  // namespace ostrel::json
