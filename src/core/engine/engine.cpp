#include "core/engine/engine.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "core/engine/worker.hpp"
#include "core/service/token.hpp"

namespace ostrel::engine {

namespace {

class NullSink final : public EventSink {
 public:
  void emit(std::string_view, const json::Json&) override {}
};

// The extension as the resume scan reads it: the text after the last dot; a
// name whose only dot is its first character (".json") has none.
bool has_json_extension(const std::string& name) {
  if (name == "..") return false;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, "json") == 0;
}

class EngineTask {
 public:
  EngineTask(EngineCtx ctx, chan::Receiver<EngineCmd> rx, std::shared_ptr<CurrentSession> shared)
      : ctx_(std::move(ctx)), rx_(std::move(rx)), shared_(std::move(shared)) {}

  void run() {
    while (auto cmd = rx_.recv()) {
      try {
        std::visit([this](auto& c) { on(c); }, *cmd);
      } catch (...) {
        // A handler that throws answers nothing ("engine dropped" for its
        // caller); the engine goes on with the next message.
      }
    }
    control_ = {};
    replaced_.clear();
    set_current(nullptr);
  }

 private:
  // A session replaced while its worker still ran, kept until that worker
  // has let go of its control channel.
  struct Replaced {
    SessionPtr session;
    chan::WatchSender<Control> control;
  };

  // Alive: started and not yet committed to ending. The caller holds the
  // session's lock.
  static bool alive_locked(const Session& s, const chan::WatchSender<Control>& control) {
    return s.worker == WorkerState::Running && control && control.has_receivers();
  }

  static void wait_not_leaving(std::unique_lock<std::mutex>& lock, Session& s) {
    s.worker_gone.wait(lock, [&] { return s.worker != WorkerState::Leaving; });
  }

  void set_current(SessionPtr s) {
    current_ = s;
    std::lock_guard lock(shared_->mutex);
    shared_->session = std::move(s);
  }

  void prune() {
    std::erase_if(replaced_, [](const Replaced& r) { return !r.control.has_receivers(); });
  }

  // Lets go of the current session. Its worker, if it still holds the
  // channel, is told to cancel and kept track of.
  void retire_current() {
    if (control_ && control_.has_receivers()) {
      control_.send(Control::Cancel);
      replaced_.push_back({current_, std::move(control_)});
    }
    control_ = {};
    prune();
  }

  // The contractor signed in now; none when nobody is, or when the stored
  // record cannot be read (then no recorded contractor's send goes on).
  std::optional<std::string> signed_in() const {
    if (!ctx_.tokens) return std::nullopt;
    auto id = ctx_.tokens->contractor_id();
    if (!id) return std::nullopt;
    return std::move(*id);
  }

  bool current_belongs_to_signed_in() {
    if (!current_) return false;
    auto who = signed_in();
    std::lock_guard lock(current_->lock);
    return belongs_to(current_->journal, who);
  }

  // A new control channel holding Run and a worker on its receiver. The
  // session has no worker (None). The worker's calls go only under the
  // pairing of the contractor its journal names.
  void launch(const SessionPtr& session) {
    EngineCtx ctx = ctx_;
    {
      std::lock_guard lock(session->lock);
      session->worker = WorkerState::Running;
      ctx.contractor_id = session->journal.contractor_id;
    }
    auto [tx, rx] = chan::watch(Control::Run);
    control_ = std::move(tx);
    if (ctx.start_worker) ctx.start_worker(ctx, session, std::move(rx));
  }

  bool live_worker_for(const std::string& session_id) {
    if (!current_) return false;
    std::lock_guard lock(current_->lock);
    return current_->journal.session_id == session_id && alive_locked(*current_, control_);
  }

  // A replaced session of this id whose worker still runs becomes current
  // again, its worker told to go on.
  bool take_back(const std::string& session_id) {
    prune();
    for (auto it = replaced_.begin(); it != replaced_.end(); ++it) {
      {
        std::lock_guard lock(it->session->lock);
        if (it->session->journal.session_id != session_id || !alive_locked(*it->session, it->control)) continue;
        it->control.send(Control::Run);
      }
      Replaced back = std::move(*it);
      replaced_.erase(it);
      retire_current();
      set_current(std::move(back.session));
      control_ = std::move(back.control);
      emit_session_current(*ctx_.app, *current_);
      return true;
    }
    return false;
  }

  // Waits until no worker of this session id is in the middle of ending, so
  // that its last save and event come before anything that follows.
  void settle(const std::string& session_id) {
    auto wait = [&](const SessionPtr& s) {
      if (!s) return;
      std::unique_lock lock(s->lock);
      if (s->journal.session_id == session_id) wait_not_leaving(lock, *s);
    };
    wait(current_);
    for (const auto& r : replaced_) wait(r.session);
  }

  SessionSnapshot uploading_snapshot(Session& s) {
    std::lock_guard lock(s.lock);
    return snapshot(s.journal, STATE_UPLOADING, false);
  }

  void on(CmdStart& c) {
    // One session never has two workers: a running send of this session is
    // left alone, or taken back when it had been replaced.
    if (live_worker_for(c.plan.session_id) || take_back(c.plan.session_id)) {
      c.reply.send(Status{});
      return;
    }
    // The send is its contractor's from the start: while the store cannot
    // say who is signed in, it does not start (a journal naming nobody would
    // be carried by whoever pairs next).
    std::optional<std::string> who;
    if (ctx_.tokens) {
      auto read = ctx_.tokens->contractor_id();
      if (!read) {
        c.reply.send(fail(read.error()));
        return;
      }
      who = std::move(*read);
    }
    settle(c.plan.session_id);
    Journal journal = journal_for(c.plan, ctx_.clock());
    journal.contractor_id = std::move(who);
    auto path = ctx_.journals.file(journal.session_id);
    if (!path) {
      c.reply.send(fail(path.error()));
      return;
    }
    if (auto written = write_journal(*path, journal); !written) {
      c.reply.send(fail(written.error()));
      return;
    }
    auto session = std::make_shared<Session>(std::move(journal), ctx_.journals);
    emit_session(*ctx_.app, *session, STATE_UPLOADING, false);
    retire_current();
    set_current(session);
    launch(session);
    c.reply.send(Status{});
  }

  void on(CmdPause&) {
    if (control_) control_.send(Control::Pause);
  }

  void on(CmdCancel&) {
    if (control_) control_.send(Control::Cancel);
  }

  // Resume and retry go on with the current send only under the pairing of
  // the contractor who started it.
  void on(CmdResume&) {
    if (!current_belongs_to_signed_in()) return;
    {
      std::unique_lock lock(current_->lock);
      wait_not_leaving(lock, *current_);
      if (alive_locked(*current_, control_)) {
        control_.send(Control::Run);
        return;
      }
    }
    launch(current_);
  }

  void on(CmdRetryFile& c) {
    if (!current_belongs_to_signed_in()) return;
    bool alive = false;
    {
      std::unique_lock lock(current_->lock);
      // A worker that has decided to end finishes first; one that has not
      // will still see the file.
      wait_not_leaving(lock, *current_);
      auto& files = current_->journal.files;
      auto it = std::find_if(files.begin(), files.end(), [&](const JournalFile& f) { return f.client_ref == c.client_ref; });
      if (it != files.end() && it->state == FileState::Failed) {
        it->state = FileState::Pending;
        it->failure_reason.reset();
        it->upload_id.reset();
        it->completed_parts.clear();
      }
      (void)save_locked(*current_);
      alive = alive_locked(*current_, control_);
    }
    emit_session_current(*ctx_.app, *current_);
    // A worker waiting to ask for the verification again wakes on any value
    // sent and finds the file to send; the value itself stays as it was.
    if (alive)
      control_.send(control_.borrow());
    else
      launch(current_);
  }

  // Another contractor's send is not shown to whoever is signed in now.
  void on(CmdGetState& c) {
    if (!current_belongs_to_signed_in()) {
      c.reply.send(std::nullopt);
      return;
    }
    SessionSnapshot snap;
    {
      std::lock_guard lock(current_->lock);
      const auto& j = current_->journal;
      snap = snapshot(j, j.last_state.value_or(STATE_UPLOADING), j.safe_to_delete);
    }
    c.reply.send(std::move(snap));
  }

  // The unacknowledged journal to take up at launch: of the unfinished ones
  // that belong to the contractor signed in, the newest of the most urgent
  // rank (footage still to send first; a session that only awaits its verdict
  // last). Other contractors' journals stay as they are for when they pair.
  std::optional<Journal> load_candidate(const std::optional<std::string>& who) {
    auto dir = ctx_.journals.dir();
    if (!dir) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    if (ec) return std::nullopt;
    std::vector<Journal> candidates;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& entry = *it;
      if (!has_json_extension(entry.path().filename().string())) continue;
      auto journal = read_journal(entry.path());
      if (!journal || journal->acknowledged || !belongs_to(*journal, who)) continue;
      // (Every file sent but no verdict: the worker asks for the verification.)
      if (!unfinished(*journal)) continue;
      candidates.push_back(std::move(*journal));
    }
    if (candidates.empty()) return std::nullopt;
    std::stable_sort(candidates.begin(), candidates.end(), [](const Journal& a, const Journal& b) {
      auto ra = resume_rank(a), rb = resume_rank(b);
      if (ra != rb) return ra < rb;
      return a.created_at > b.created_at;
    });
    return std::move(candidates.front());
  }

  void on(CmdResumeOnLaunch& c) {
    const auto who = signed_in();
    std::optional<Journal> journal;
    for (;;) {
      journal = load_candidate(who);
      if (!journal) {
        c.reply.send(std::nullopt);
        return;
      }
      // One session never has two workers: when the pick is the session being
      // sent, answer its state and start nothing; when it is a replaced one
      // whose worker still runs, take that worker back.
      if (live_worker_for(journal->session_id) || take_back(journal->session_id)) {
        c.reply.send(uploading_snapshot(*current_));
        return;
      }
      // A worker of this session that is ending saves once more: read the
      // journals again after it.
      if (!leaving(journal->session_id)) break;
      settle(journal->session_id);
    }
    for (auto& f : journal->files) f.session_id = journal->session_id;
    // A journal that names nobody is taken up by the contractor signed in,
    // and belongs to them from now on.
    if (!journal->contractor_id) journal->contractor_id = who;
    if (auto path = ctx_.journals.file(journal->session_id)) (void)write_journal(*path, *journal);
    auto session = std::make_shared<Session>(std::move(*journal), ctx_.journals);
    // The staged copies are checked by the worker before it sends anything
    // (check_staged_at_launch): the check may ask the service.
    session->staged_check_due = true;
    emit_session(*ctx_.app, *session, STATE_UPLOADING, false);
    auto snap = uploading_snapshot(*session);
    retire_current();
    set_current(session);
    launch(session);
    c.reply.send(std::move(snap));
  }

  bool leaving(const std::string& session_id) {
    auto is = [&](const SessionPtr& s) {
      if (!s) return false;
      std::lock_guard lock(s->lock);
      return s->journal.session_id == session_id && s->worker == WorkerState::Leaving;
    };
    if (is(current_)) return true;
    return std::any_of(replaced_.begin(), replaced_.end(), [&](const Replaced& r) { return is(r.session); });
  }

  EngineCtx ctx_;
  chan::Receiver<EngineCmd> rx_;
  std::shared_ptr<CurrentSession> shared_;
  SessionPtr current_;
  chan::WatchSender<Control> control_;  // the current session's; empty when there is none
  std::vector<Replaced> replaced_;
};

}  // namespace

Journal journal_for(const SendPlan& plan, std::chrono::system_clock::time_point now) {
  Journal j;
  j.version = 1;
  j.session_id = plan.session_id;
  j.assignment_id = plan.assignment_id;
  j.created_at = rfc3339(now);
  j.acknowledged = false;
  j.last_state = STATE_UPLOADING;
  j.safe_to_delete = false;
  j.files.reserve(plan.files.size());
  for (const auto& in : plan.files) {
    JournalFile f;
    f.client_ref = in.client_ref;
    f.file_id = in.file_id;
    f.asset_id = in.asset_id;
    f.source_path = in.source_path;
    f.staged_path = in.staged_path;
    f.file_size = in.file_size;
    f.checksum_sha256 = in.checksum_sha256;
    f.state = FileState::Pending;
    f.session_id = plan.session_id;
    j.files.push_back(std::move(f));
  }
  return j;
}

EngineHandle spawn(EngineCtx ctx) {
  if (!ctx.app) ctx.app = std::make_shared<NullSink>();
  if (!ctx.clock) ctx.clock = system_clock();
  if (!ctx.start_worker) ctx.start_worker = spawn_worker;
  auto [tx, rx] = chan::channel<EngineCmd>();
  auto shared = std::make_shared<CurrentSession>();
  JournalFolder journals = ctx.journals;
  auto task = std::make_unique<EngineTask>(std::move(ctx), std::move(rx), shared);
  std::thread([task = std::move(task)]() mutable {
    try {
      task->run();
    } catch (...) {
    }
    task.reset();
  }).detach();
  return EngineHandle(std::move(tx), std::move(shared), std::move(journals));
}

// ----------------------------------------------------------- EngineHandle ---

EngineHandle::EngineHandle(chan::Sender<EngineCmd> tx, std::shared_ptr<CurrentSession> current, JournalFolder journals)
    : tx_(std::move(tx)), current_(std::move(current)), journals_(std::move(journals)) {}

Result<json::Json> EngineHandle::post(EngineCmd cmd) const {
  if (!tx_.send(std::move(cmd))) return fail(ENGINE_STOPPED);
  return json::Json(nullptr);
}

Result<json::Json> EngineHandle::start_send(SendPlan plan) const {
  auto [reply, answer] = chan::oneshot<Status>();
  if (!tx_.send(CmdStart{std::move(plan), std::move(reply)})) return fail(ENGINE_STOPPED);
  auto got = answer.recv();
  if (!got) return fail(ENGINE_DROPPED);
  if (!*got) return fail(got->error());
  return json::Json(nullptr);
}

Result<json::Json> EngineHandle::pause_send() const { return post(CmdPause{}); }
Result<json::Json> EngineHandle::resume_send() const { return post(CmdResume{}); }
Result<json::Json> EngineHandle::cancel_send() const { return post(CmdCancel{}); }
Result<json::Json> EngineHandle::retry_file(std::string client_ref) const {
  return post(CmdRetryFile{std::move(client_ref)});
}

Result<json::Json> EngineHandle::ask_snapshot(bool resume) const {
  auto [reply, answer] = chan::oneshot<std::optional<SessionSnapshot>>();
  bool posted = resume ? tx_.send(CmdResumeOnLaunch{std::move(reply)}) : tx_.send(CmdGetState{std::move(reply)});
  if (!posted) return fail(ENGINE_STOPPED);
  auto got = answer.recv();
  if (!got) return fail(ENGINE_DROPPED);
  if (!*got) return json::Json(nullptr);
  return json::to_json(**got);
}

Result<json::Json> EngineHandle::get_send_state() const { return ask_snapshot(false); }
Result<json::Json> EngineHandle::resume_on_launch() const { return ask_snapshot(true); }

Result<json::Json> EngineHandle::acknowledge_session(std::string_view session_id) const {
  auto current = current_;
  return engine::acknowledge_session(journals_, session_id, [current](const std::string& id) {
    SessionPtr s;
    {
      std::lock_guard lock(current->mutex);
      s = current->session;
    }
    if (!s) return;
    std::lock_guard lock(s->lock);
    if (s->journal.session_id == id) s->journal.acknowledged = true;
  });
}

}  // namespace ostrel::engine
