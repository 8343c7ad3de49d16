/*
 * Tests the send engine through EngineHandle. spawn starts the engine with an EngineCtx whose
 * journal folder, clock, event sink and worker starter the test supplies. FakeWorkers records each
 * started session together with its Control watch receiver and uploads nothing. Tests read the
 * control value, change the session's journal under its lock as a worker would, or end a worker by
 * dropping its receiver. The engine handles messages one at a time in order, so a trailing
 * get_send_state serves as a barrier before effects are checked. ResumeOnLaunch writes journals
 * straight into the folder to show which one resume_on_launch takes up. The last tests cover
 * handle errors and the two SendPlan forms.
 */
#include "core/engine/engine.hpp"

#include <algorithm>
#include <thread>

#include <tuple>

#include <gtest/gtest.h>

#include "core/engine/worker.hpp"
#include "unit/engine_test_support.hpp"

namespace ostrel::engine {
namespace {

using testing_support::read_file;
using testing_support::RecordingSink;
using testing_support::TempDir;
using testing_support::write_file;

// Stands in for the session worker: keeps what the engine hands over, so that
// a test can read the control value, change the journal like a worker, or end
// the worker by dropping its receiver.
class FakeWorkers {
 public:
  // The starter captures this, so FakeWorkers must outlive the engine. EngineTest declares workers
  // before engine, so engine is destroyed first.
  WorkerStarter starter() {
    return [this](const EngineCtx&, SessionPtr session, chan::WatchReceiver<Control> control) {
      std::lock_guard lock(mutex_);
      started_.push_back({std::move(session), std::move(control)});
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return started_.size();
  }
  SessionPtr session(std::size_t i) {
    std::lock_guard lock(mutex_);
    return started_.at(i).session;
  }
  Control value(std::size_t i) {
    std::lock_guard lock(mutex_);
    // borrow reads the current control value without waiting for a change.
    return started_.at(i).control.borrow();
  }
  // Waits for changes until the channel reports closed; false if it never does.
  bool closed(std::size_t i) {
    // The receiver is copied under the lock and then polled outside it, so a long poll never
    // blocks the other accessors.
    chan::WatchReceiver<Control> rx;
    {
      std::lock_guard lock(mutex_);
      rx = started_.at(i).control;
    }
    for (int n = 0; n < 10; ++n) {
      // A deadline of now makes each poll return at once. Closed means the sender is gone, any
      // other error is a timeout and gives false, and a success uses up one change and polls
      // again, up to ten times.
      auto r = rx.changed_until(std::chrono::steady_clock::now());
      if (!r && r.error() == chan::WatchError::Closed) return true;
      if (!r) return false;
    }
    return false;
  }
  void end(std::size_t i) {
    std::lock_guard lock(mutex_);
    // Swapping in an empty receiver drops the one that was started, which is how a test ends that
    // worker.
    started_.at(i).control = chan::WatchReceiver<Control>{};
  }

 private:
  struct Started {
    SessionPtr session;
    chan::WatchReceiver<Control> control;
  };
  std::mutex mutex_;
  std::vector<Started> started_;
};

class EngineTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  FakeWorkers workers;
  // Initialised after tmp, sink and workers, which context() reads.
  EngineHandle engine = spawn(context());

  // The round trip waits until the engine has handled every command posted before it, so none is
  // still in flight when the fixture goes away.
  void TearDown() override { (void)engine.get_send_state(); }

  EngineCtx context() {
    EngineCtx ctx;
    ctx.app = sink;
    ctx.journals = JournalFolder::at(tmp / "journal");
    ctx.clock = [] { return std::chrono::system_clock::time_point{} + std::chrono::seconds{1'781'000'000}; };
    ctx.start_worker = workers.starter();
    return ctx;
  }
  fs::path journal_file(const std::string& id) { return tmp / "journal" / (id + ".json"); }
  std::vector<std::string> journal_names() {
    std::vector<std::string> names;
    if (!fs::exists(tmp / "journal")) return names;
    for (const auto& e : fs::directory_iterator(tmp / "journal")) names.push_back(e.path().filename().string());
    return names;
  }
  // A staged file of the given size, and a plan entry for it.
  SendFileInput staged(const std::string& ref, std::size_t size) {
    auto path = (tmp / "staged" / (ref + ".mov")).string();
    write_file(path, std::string(size, 'x'));
    // The fields in order are client_ref, file_id, asset_id, source_path, staged_path, file_size
    // and checksum, the same order as the list form in SendPlanReader.
    return {ref, "file-" + ref, "asset-" + ref, "/card/" + ref + ".MOV", path, size, "sum-" + ref};
  }
  SendPlan plan(const std::string& id, std::vector<SendFileInput> files) { return {id, "asg-1", std::move(files)}; }
  std::string state_json() {
    auto r = engine.get_send_state();
    EXPECT_TRUE(r);
    return r ? json::dump_compact(*r) : "";
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : sink->events()) names.push_back(e.name);
    return names;
  }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

// With no session, every command answers null and leaves no journal, event or worker behind.
TEST_F(EngineTest, CommandsBeforeAnySessionAnswerNullAndChangeNothing) {
  for (auto r : {engine.pause_send(), engine.resume_send(), engine.cancel_send(), engine.retry_file("clip"),
                 engine.get_send_state(), engine.resume_on_launch()}) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
  }
  EXPECT_TRUE(journal_names().empty());
  EXPECT_TRUE(sink->events().empty());
  EXPECT_EQ(workers.count(), 0u);
}

TEST_F(EngineTest, StartSendWritesTheJournalReportsUploadingAndStartsAWorker) {
  // File b has zero bytes and still becomes a journal entry.
  auto r = engine.start_send(plan("S-1", {staged("a", 3), staged("b", 0)}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());

  auto j = read_journal(journal_file("S-1"));
  ASSERT_TRUE(j) << j.error();
  EXPECT_EQ(j->version, 1u);
  EXPECT_EQ(j->last_state, "uploading");
  EXPECT_FALSE(j->acknowledged);
  EXPECT_EQ(j->created_at, "2026-06-09T10:13:20+00:00");
  ASSERT_EQ(j->files.size(), 2u);
  for (const auto& f : j->files) {
    EXPECT_EQ(f.state, FileState::Pending);
    EXPECT_FALSE(f.upload_id || f.chunk_size || f.failure_reason);
    EXPECT_TRUE(f.completed_parts.empty());
  }
  const std::string text = read_file(journal_file("S-1"));
  // The journal file is indented, with a space after the colon, and keeps an empty completed_parts
  // as an explicit [].
  EXPECT_TRUE(has(text, R"("completed_parts": [])")) << text;

  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "send-session-state");
  // Event payloads are compact, beginning with session_id, assignment_id and state in that order.
  EXPECT_TRUE(has(events[0].payload, R"({"session_id":"S-1","assignment_id":"asg-1","state":"uploading",)"));

  ASSERT_EQ(workers.count(), 1u);
  EXPECT_EQ(workers.value(0), Control::Run);
  {
    auto s = workers.session(0);
    std::lock_guard lock(s->lock);
    // The engine copies the plan's session id into every file entry.
    for (const auto& f : s->journal.files) EXPECT_EQ(f.session_id, "S-1");
  }
  EXPECT_TRUE(has(state_json(), R"("session_id":"S-1","assignment_id":"asg-1","state":"uploading")"));
}

TEST_F(EngineTest, StartSendWhoseJournalCannotBeWrittenFailsAndKeepsThePreviousSession) {
  ASSERT_TRUE(engine.start_send(plan("A", {staged("a", 1)})));
  sink->clear();
  // A directory at B's journal path makes the final rename fail.
  fs::create_directories(journal_file("B"));  // the rename into place cannot replace a folder

  auto r = engine.start_send(plan("B", {staged("b", 1)}));
  ASSERT_FALSE(r);
  // The failure answers with the rename's message. It sends no event, starts no worker and leaves
  // A running as the current session.
  EXPECT_TRUE(r.error().starts_with("rename temp into place: ")) << r.error();
  EXPECT_TRUE(sink->events().empty());
  EXPECT_EQ(workers.count(), 1u);
  EXPECT_EQ(workers.value(0), Control::Run);
  EXPECT_TRUE(has(state_json(), R"("session_id":"A")"));
}

TEST_F(EngineTest, PauseResumeAndCancelSteerTheWorker) {
  ASSERT_TRUE(engine.start_send(plan("S", {staged("a", 1)})));
  struct Step {
    // Each step names a handle command by member pointer, together with the control value the
    // worker should then see.
    Result<json::Json> (EngineHandle::*command)() const;
    Control expected;
  } steps[] = {{&EngineHandle::pause_send, Control::Pause},
               {&EngineHandle::resume_send, Control::Run},
               {&EngineHandle::cancel_send, Control::Cancel}};
  for (const auto& step : steps) {
    auto r = (engine.*step.command)();
    ASSERT_TRUE(r && r->is_null());
    (void)engine.get_send_state();  // the engine handles messages in order
    EXPECT_EQ(workers.value(0), step.expected);
  }
  sink->clear();

  // Once the worker has ended, resume_send starts a second worker on the same session object.
  workers.end(0);  // the worker took the paused exit
  ASSERT_TRUE(engine.resume_send());
  (void)engine.get_send_state();
  ASSERT_EQ(workers.count(), 2u);
  EXPECT_EQ(workers.value(1), Control::Run);
  EXPECT_EQ(workers.session(1), workers.session(0));
  EXPECT_TRUE(sink->events().empty()) << "resume itself stores and emits nothing";
}

TEST_F(EngineTest, RetryFileResetsOnlyTheFirstMatchWhenItFailed) {
  // Two files share the ref "x", and the third file, "y", is Uploading.
  ASSERT_TRUE(engine.start_send(plan("S", {staged("x", 5), staged("x", 5), staged("y", 5)})));
  auto session = workers.session(0);
  {
    std::lock_guard lock(session->lock);
    for (int i : {0, 1}) {
      auto& f = session->journal.files[i];
      f.state = FileState::Failed;
      f.failure_reason = "part upload returned 404 Not Found";
      f.upload_id = "up";
      f.chunk_size = 4;
      f.completed_parts.push_back({1, "e", "c"});
    }
    session->journal.files[2].state = FileState::Uploading;
    session->journal.files[2].upload_id = "up-y";
  }
  sink->clear();

  // Retrying "x" resets only the first file with that ref. Retrying "y" does nothing, because that
  // file has not failed.
  ASSERT_TRUE(engine.retry_file("x"));
  ASSERT_TRUE(engine.retry_file("y"));
  (void)engine.get_send_state();
  {
    std::lock_guard lock(session->lock);
    const auto& f = session->journal.files;
    EXPECT_EQ(f[0].state, FileState::Pending);
    EXPECT_FALSE(f[0].failure_reason || f[0].upload_id);
    EXPECT_TRUE(f[0].completed_parts.empty());
    // The part size is kept while upload_id, failure_reason and the completed parts are cleared.
    EXPECT_EQ(f[0].chunk_size, 4u) << "the part size stays";
    EXPECT_EQ(f[1].state, FileState::Failed) << "a later file with the same ref is not looked at";
    EXPECT_EQ(f[1].completed_parts.size(), 1u);
    EXPECT_EQ(f[2].state, FileState::Uploading);
    EXPECT_EQ(f[2].upload_id, "up-y");
  }
  auto on_disk = read_journal(journal_file("S"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->files[0].state, FileState::Pending);
  EXPECT_EQ(on_disk->files[1].state, FileState::Failed);

  auto events = sink->events();
  // Each retry sends one session event even when it changed nothing.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.name, "send-session-state");
    EXPECT_TRUE(has(e.payload, R"("state":"uploading")"));
  }
  EXPECT_EQ(workers.count(), 1u) << "the live worker picks the file up itself";
}

TEST_F(EngineTest, RetryFileWithAnUnknownRefRewritesTheJournalAndRestartsAnEndedWorker) {
  ASSERT_TRUE(engine.start_send(plan("S", {staged("a", 5)})));
  workers.end(0);
  fs::remove(journal_file("S"));
  sink->clear();

  // An unknown ref still saves the journal, which recreates the removed file. It sends one event
  // and starts a new worker, because the old one has ended.
  ASSERT_TRUE(engine.retry_file("nobody"));
  (void)engine.get_send_state();
  EXPECT_TRUE(fs::exists(journal_file("S")));
  EXPECT_EQ(event_names(), std::vector<std::string>{"send-session-state"});
  ASSERT_EQ(workers.count(), 2u);
  EXPECT_EQ(workers.value(1), Control::Run);
}

TEST_F(EngineTest, GetSendStateAnswersTheStoredStateAndFlag) {
  ASSERT_TRUE(engine.start_send(plan("S", {staged("a", 5)})));
  auto session = workers.session(0);
  // What the worker does to the session, then what get_send_state answers and
  // the state of the last send-session-state event.
  struct Step {
    const char* name;
    std::function<void()> worker;
    const char* state;
    bool safe_to_delete;
    const char* last_event;
  } steps[] = {
      {"cancel stored paused, then a file ended",
       [&] {
         emit_session(*sink, *session, STATE_PAUSED, false);
         // The event may say uploading while the stored state stays paused. get_send_state answers
         // the stored state, not the last event.
         emit_session_current(*sink, *session);
       },
       "paused", false, "uploading"},
      {"final state with the service's verdict", [&] { emit_session(*sink, *session, STATE_VERIFIED, true); },
       "verified", true, "verified"},
      {"a journal without a stored state",
       [&] {
         std::lock_guard lock(session->lock);
         // With no stored state, the answer falls back to uploading, and the deletion flag set
         // earlier stays true.
         session->journal.last_state.reset();
       },
       "uploading", true, "verified"},
  };
  for (const auto& step : steps) {
    step.worker();
    auto r = engine.get_send_state();
    ASSERT_TRUE(r && !r->is_null()) << step.name;
    EXPECT_EQ((*r)["state"], step.state) << step.name;
    EXPECT_EQ((*r)["safe_to_delete"], step.safe_to_delete) << step.name;
    auto events = sink->events();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(has(events.back().payload, std::string(R"("state":")") + step.last_event + R"(")")) << step.name;
  }
}

TEST_F(EngineTest, StartSendForTheSessionOfALiveWorkerLeavesItAlone) {
  ASSERT_TRUE(engine.start_send(plan("S", {staged("a", 5)})));
  const std::string before = read_file(journal_file("S"));
  sink->clear();

  // A live worker already owns session S, so this plan is ignored. The journal stays byte for byte
  // the same, and no event is sent.
  auto r = engine.start_send(plan("S", {staged("other", 7)}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(read_file(journal_file("S")), before);
  EXPECT_EQ(workers.count(), 1u);
  EXPECT_EQ(workers.value(0), Control::Run);
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(EngineTest, ASessionWithAnotherIdTellsTheOldWorkerToCancel) {
  ASSERT_TRUE(engine.start_send(plan("A", {staged("a", 5)})));
  ASSERT_TRUE(engine.start_send(plan("B", {staged("b", 5)})));
  EXPECT_EQ(workers.value(0), Control::Cancel);
  // The old receiver is not closed, because the engine keeps its sender until that worker has
  // ended.
  EXPECT_FALSE(workers.closed(0)) << "kept while the old worker runs";
  ASSERT_EQ(workers.count(), 2u);
  EXPECT_EQ(workers.value(1), Control::Run);
  EXPECT_TRUE(has(state_json(), R"("session_id":"B")"));
}

TEST_F(EngineTest, AReplacedSessionWhoseWorkerStillRunsIsTakenBackNotStartedAgain) {
  ASSERT_TRUE(engine.start_send(plan("A", {staged("a", 5)})));
  ASSERT_TRUE(engine.start_send(plan("B", {staged("b", 5)})));
  auto a = workers.session(0);
  const std::string a_journal = read_file(journal_file("A"));
  sink->clear();

  // start_send of A again: A's worker goes on, B's is told to cancel.
  auto r = engine.start_send(plan("A", {staged("other", 7)}));
  ASSERT_TRUE(r && r->is_null());
  EXPECT_EQ(workers.count(), 2u);
  EXPECT_EQ(workers.value(0), Control::Run);
  EXPECT_EQ(workers.value(1), Control::Cancel);
  EXPECT_EQ(read_file(journal_file("A")), a_journal) << "A's journal is not rebuilt from the plan";
  EXPECT_TRUE(has(state_json(), R"("session_id":"A")"));
  ASSERT_EQ(event_names(), std::vector<std::string>{"send-session-state"});
  EXPECT_TRUE(has(sink->events()[0].payload, R"("session_id":"A","assignment_id":"asg-1","state":"uploading")"));

  // B's worker ends with B finished; resume_on_launch then picks A, which is
  // current with its worker alive: answered, nothing started.
  workers.end(1);
  {
    auto b = workers.session(1);
    std::lock_guard lock(b->lock);
    for (auto& f : b->journal.files) f.state = FileState::Verified;
    b->journal.last_state = "verified";  // with the verdict: finished
    b->journal.safe_to_delete = true;
    ASSERT_TRUE(save_locked(*b));
  }
  r = engine.resume_on_launch();
  ASSERT_TRUE(r && !r->is_null());
  EXPECT_EQ((*r)["session_id"], "A");
  EXPECT_EQ(workers.count(), 2u);
  EXPECT_EQ(workers.session(0), a);
}

// Shows that resume_on_launch, when it picks A whose replaced worker still runs, sets A's control
// back to Run instead of starting a second worker.
TEST_F(EngineTest, ResumeOnLaunchTakesBackAReplacedWorkerOfTheSessionItPicks) {
  ASSERT_TRUE(engine.start_send(plan("A", {staged("a", 5)})));
  ASSERT_TRUE(engine.start_send(plan("B", {staged("b", 5)})));
  workers.end(1);  // B was sent and verified
  {
    auto b = workers.session(1);
    std::lock_guard lock(b->lock);
    for (auto& f : b->journal.files) f.state = FileState::Verified;
    b->journal.last_state = "verified";  // with the verdict: finished
    b->journal.safe_to_delete = true;
    ASSERT_TRUE(save_locked(*b));
  }
  auto r = engine.resume_on_launch();
  ASSERT_TRUE(r && !r->is_null());
  EXPECT_EQ((*r)["session_id"], "A");
  EXPECT_EQ(workers.count(), 2u) << "no second worker on A's journal";
  EXPECT_EQ(workers.value(0), Control::Run);
  EXPECT_TRUE(has(state_json(), R"("session_id":"A")"));

  // Once A's worker has ended, A is resumed from its journal as usual.
  ASSERT_TRUE(engine.start_send(plan("C", {staged("c", 5)})));
  workers.end(0);
  workers.end(2);
  {
    auto c = workers.session(2);
    std::lock_guard lock(c->lock);
    for (auto& f : c->journal.files) f.state = FileState::Verified;
    c->journal.last_state = "verified";  // with the verdict: finished
    c->journal.safe_to_delete = true;
    ASSERT_TRUE(save_locked(*c));
  }
  r = engine.resume_on_launch();
  ASSERT_TRUE(r && !r->is_null());
  EXPECT_EQ((*r)["session_id"], "A");
  ASSERT_EQ(workers.count(), 4u);
  // Worker 3 gets a new session object read from disk, not A's earlier one.
  EXPECT_NE(workers.session(3), workers.session(0));
}

// A worker that has decided to end (Leaving) finishes its last save and event
// before a retry or a resume acts; then a new worker sends the session.
TEST_F(EngineTest, RetryAndResumeWaitForAWorkerThatIsLeavingAndThenStartANewOne) {
  // The same sequence runs once through retry_file and once through resume_send, and the ids R and
  // P keep the two sessions apart.
  for (bool retry : {true, false}) {
    SCOPED_TRACE(retry ? "retry_file" : "resume_send");
    const std::string id = retry ? "R" : "P";
    const std::size_t first = workers.count();
    ASSERT_TRUE(engine.start_send(plan(id, {staged("a", 5)})));
    auto session = workers.session(first);
    {
      std::lock_guard lock(session->lock);
      session->journal.files[0].state = FileState::Failed;
      session->journal.files[0].failure_reason = "part upload returned 503 Service Unavailable";
      // Leaving marks a worker that has decided to end but has not yet made its last save and
      // event.
      session->worker = WorkerState::Leaving;
    }
    sink->clear();
    auto posted = retry ? engine.retry_file("a") : engine.resume_send();
    ASSERT_TRUE(posted);
    // The 50 ms pause gives a wrongly eager engine time to start a worker before the count is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(workers.count(), first + 1) << "nothing starts while the old worker leaves";
    // The old worker's end: its last state, then it lets go.
    emit_session(*sink, *session, retry ? STATE_FAILED : STATE_PAUSED, false);
    workers.end(first);
    // mark_ended lets the engine go on. Only after it does the posted retry or resume start a
    // worker on the same session.
    mark_ended(*session);

    (void)engine.get_send_state();
    ASSERT_EQ(workers.count(), first + 2);
    EXPECT_EQ(workers.session(first + 1), session);
    EXPECT_EQ(workers.value(first + 1), Control::Run);
    auto events = sink->events();
    ASSERT_FALSE(events.empty());
    // The old worker's event comes first. For a retry, the reset to pending follows it, so the
    // reset never lands before the final save.
    EXPECT_TRUE(has(events[0].payload, retry ? R"("state":"failed")" : R"("state":"paused")"));
    if (retry) {
      ASSERT_EQ(events.size(), 2u);
      EXPECT_TRUE(has(events[1].payload, R"("state":"pending")")) << events[1].payload;
    }
  }
}

TEST_F(EngineTest, AcknowledgementSurvivesALaterSaveOfTheSameSession) {
  ASSERT_TRUE(engine.start_send(plan("S", {staged("a", 5)})));
  auto r = engine.acknowledge_session("S");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  // retry_file saves the engine's copy of the journal, so the acknowledgement must already be in
  // that copy.
  ASSERT_TRUE(engine.retry_file("a"));  // saves the engine's copy
  (void)engine.get_send_state();
  auto j = read_journal(journal_file("S"));
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->acknowledged);
}

// ------------------------------------------------------- resume at launch ---

class ResumeOnLaunch : public EngineTest {
 protected:
  // A journal with one pending file that was stopped in the paused state.
  Journal unfinished(const std::string& id, const std::string& created_at) {
    Journal j = journal_for(plan(id, {staged(id + "-clip", 4)}), {});
    j.created_at = created_at;
    j.last_state = "paused";
    return j;
  }
  void put(const std::string& name, const Journal& j) {
    fs::create_directories(tmp / "journal");
    ASSERT_TRUE(write_journal(tmp / "journal" / name, j));
  }
};

TEST_F(ResumeOnLaunch, PicksTheNewestUnfinishedUnacknowledgedJournal) {
  const std::string later = "2027-01-01T00:00:00+00:00";
  put("old.json", unfinished("old", "2026-01-01T00:00:00+00:00"));
  auto newest = unfinished("newest", "2026-03-01T00:00:00.5+00:00");
  // A journal with version 7 is still read, resumed and written back with its version unchanged.
  newest.version = 7;  // read, resumed and written back like version 1
  put("newest.json", newest);
  auto acked = unfinished("acked", later);
  acked.acknowledged = true;
  put("acked.json", acked);
  // Sent whole with the service's verdict: finished.
  for (const auto& [id, state, safe] : {std::tuple{"done", "verified", true}, {"listed-failed", "failed", false},
                                        {"expired", "expired", false}, {"re-pair", "re-pair-required", false}}) {
    auto done = unfinished(id, later);
    done.files[0].state = FileState::Verified;
    done.last_state = state;
    done.safe_to_delete = safe;
    put(std::string(id) + ".json", done);
  }
  put("empty.json", journal_for(plan("empty", {}), {}));
  // A name must end in lowercase .json with a non-empty stem. Temp files, names without the
  // extension, unreadable journals and directories are skipped as well.
  put("UPPER.JSON", unfinished("upper", later));
  put(".json", unfinished("nameless", later));
  put(".newest.json.tmp-6f1c1d2e-8a4b-4c57-9d0e-1f2a3b4c5d6e", unfinished("temp", later));
  put("noext", unfinished("noext", later));
  write_file(tmp / "journal" / "garbage.json", "{\"version\":");
  fs::create_directories(tmp / "journal" / "folder.json");

  // Of the candidates left, "newest" has the latest created_at, and a fractional second in it is
  // read correctly.
  auto r = engine.resume_on_launch();
  ASSERT_TRUE(r) << r.error();
  ASSERT_FALSE(r->is_null());
  const std::string snap = json::dump_compact(*r);
  // The snapshot reports uploading even though the journal said paused. The files still report
  // pending.
  EXPECT_TRUE(has(snap, R"({"session_id":"newest","assignment_id":"asg-1","state":"uploading",)")) << snap;
  EXPECT_TRUE(has(snap, R"("state":"pending")")) << snap;

  ASSERT_EQ(workers.count(), 1u);
  {
    auto s = workers.session(0);
    std::lock_guard lock(s->lock);
    EXPECT_EQ(s->journal.files[0].session_id, "newest");
  }
  auto on_disk = read_journal(journal_file("newest"));
  ASSERT_TRUE(on_disk);
  // Resuming writes uploading back to the journal on disk.
  EXPECT_EQ(on_disk->last_state, "uploading");
  EXPECT_EQ(on_disk->version, 7u);
  EXPECT_EQ(event_names(), std::vector<std::string>{"send-session-state"});
}

// Every file sent but no verdict (the application ended during the
// verification, or the service never said): the worker asks for it.
TEST_F(ResumeOnLaunch, TakesUpASessionSentWholeWithoutItsVerdict) {
  // Every file is Verified but the deletion flag is false, so the session is taken up whatever its
  // stored state.
  for (const auto& [state, safe] : {std::pair{"uploading", false}, {"verified", false}, {"paused", false}}) {
    std::string id = std::string("sent-") + state;
    auto sent = unfinished(id, "2026-01-01T00:00:00+00:00");
    sent.files[0].state = FileState::Verified;
    sent.last_state = state;
    sent.safe_to_delete = safe;
    // Clearing the folder first leaves exactly one journal for each resume to find.
    fs::remove_all(tmp / "journal");
    put(id + ".json", sent);

    auto r = engine.resume_on_launch();
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(r->is_null()) << state;
    const std::string snap = json::dump_compact(*r);
    EXPECT_TRUE(has(snap, R"({"session_id":")" + id + R"(","assignment_id":"asg-1","state":"uploading",)")) << snap;
    EXPECT_TRUE(has(snap, R"("state":"verified")")) << snap;
  }
  // One worker starts for each of the three journals.
  EXPECT_EQ(workers.count(), 3u);
}

// Footage still to send is taken up before a session with a failed file, and
// that before a session that only awaits its verdict, whatever their ages;
// a journal with no file is finished and never taken up.
TEST_F(ResumeOnLaunch, FootageStillToSendComesFirstAndAJournalWithoutFilesNever) {
  auto at = [&](const std::string& id, const std::string& created_at, std::vector<FileState> states,
                const std::string& last_state) {
    std::vector<SendFileInput> files;
    for (std::size_t i = 0; i < states.size(); ++i) files.push_back(staged(id + "-" + std::to_string(i), 4));
    Journal j = journal_for(plan(id, files), {});
    j.created_at = created_at;
    j.last_state = last_state;
    for (std::size_t i = 0; i < states.size(); ++i) j.files[i].state = states[i];
    put(id + ".json", j);
  };
  using V = FileState;
  at("to-send", "2026-01-01T00:00:00+00:00", {V::Verified, V::Verified, V::Pending}, "paused");
  // An Uploading file counts as footage still to send. Within that class the newer journal comes
  // first, so "interrupted" beats the older "to-send".
  at("interrupted", "2026-01-02T00:00:00+00:00", {V::Uploading, V::Failed}, "uploading");
  at("failed", "2026-02-01T00:00:00+00:00", {V::Verified, V::Failed}, "failed");
  // Both journals here wait only for a verdict, so the newer one comes first.
  at("verdict-only", "2026-03-01T00:00:00+00:00", {V::Verified}, "verified");
  at("verdict-only-older", "2026-02-15T00:00:00+00:00", {V::Verified}, "uploading");
  at("empty", "2026-04-01T00:00:00+00:00", {}, "uploading");
  at("empty-unstated", "2026-04-02T00:00:00+00:00", {}, "paused");

  for (const char* expected : {"interrupted", "to-send", "failed", "verdict-only", "verdict-only-older"}) {
    auto r = engine.resume_on_launch();
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(r->is_null()) << expected;
    EXPECT_EQ((*r)["session_id"], expected);
    // Removing each picked journal lets the next call show the next rank.
    fs::remove(journal_file(expected));
  }
  auto r = engine.resume_on_launch();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null()) << json::dump_compact(*r);
  EXPECT_EQ(workers.count(), 5u);
}

TEST_F(ResumeOnLaunch, EqualCreationTimesKeepTheListingOrder) {
  const std::string t = "2026-05-05T05:05:05+00:00";
  for (const char* id : {"p", "q", "r"}) put(std::string(id) + ".json", unfinished(id, t));
  std::string first;
  // The first entry of the directory listing decides the tie, so the expected id is read the same
  // way.
  for (const auto& e : fs::directory_iterator(tmp / "journal")) {
    first = e.path().stem().string();
    break;
  }
  auto r = engine.resume_on_launch();
  ASSERT_TRUE(r && !r->is_null());
  EXPECT_TRUE(has(json::dump_compact(*r), R"({"session_id":")" + first + "\""));
}

TEST_F(ResumeOnLaunch, ChecksEveryUnfinishedStagedFile) {
  Journal j = journal_for(plan("S", {staged("verified", 4), staged("missing", 4), staged("changed", 4),
                                     staged("same", 4), staged("failed", 4), staged("linked", 4)}),
                          {});
  j.created_at = "2026-01-01T00:00:00+00:00";
  auto& f = j.files;
  f[0].state = FileState::Verified;
  // The staged file of f[0] is removed, yet f[0] stays verified, because verified files are not
  // checked.
  fs::remove(f[0].staged_path);  // verified files are not looked at
  fs::remove(f[1].staged_path);
  // Five bytes where four were planned: same path, changed size.
  write_file(f[2].staged_path, "12345");
  f[3].state = FileState::Uploading;
  f[3].upload_id = "up";
  f[3].chunk_size = 2;
  f[3].completed_parts.push_back({1, "e", "c"});
  f[4].state = FileState::Failed;
  f[4].failure_reason = "expired";
  // f[5]'s staged path becomes a symlink to the moved file, and the check accepts it.
  auto target = f[5].staged_path + ".real";
  fs::rename(f[5].staged_path, target);
  fs::create_symlink(target, f[5].staged_path);
  put("S.json", j);

  // The resume answers the journal as it was; the worker checks first
  // (here without a token: the service is not asked, and the check decides).
  auto r = engine.resume_on_launch();
  ASSERT_TRUE(r && !r->is_null());
  // The resume answers before any check runs, so the missing file still shows pending.
  EXPECT_EQ((*r)["files"][1]["state"], "pending");
  ASSERT_EQ(workers.count(), 1u);
  sink->clear();
  // Called directly with a fresh context that points at the same journal folder.
  check_staged_at_launch(context(), *workers.session(0));
  auto files = (*engine.get_send_state())["files"];
  auto state = [&](int i) { return files[i]["state"].get<std::string>(); };
  auto reason = [&](int i) { return files[i]["failure_reason"]; };
  EXPECT_EQ(state(0), "verified");
  EXPECT_EQ(state(1), "failed");
  EXPECT_EQ(reason(1), "staged output missing; re-send from source");
  EXPECT_EQ(state(2), "failed");
  EXPECT_EQ(reason(2), "staged file changed since it was prepared");
  EXPECT_EQ(state(3), "uploading");
  // One completed part with a chunk size of 2 gives 2 uploaded bytes. The part and upload_id are
  // kept.
  EXPECT_EQ(files[3]["uploaded_bytes"], 2);
  EXPECT_EQ(state(4), "failed");
  EXPECT_EQ(reason(4), "expired");
  EXPECT_EQ(state(5), "pending");
  // Only the two files that newly failed send an event. f[4] was already failed and keeps its
  // reason.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"send-file-state", "send-file-state"}));

  auto on_disk = read_journal(journal_file("S"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->files[1].failure_reason, "staged output missing; re-send from source");
  EXPECT_EQ(on_disk->files[3].upload_id, "up");
  EXPECT_EQ(on_disk->files[3].completed_parts.size(), 1u);

  // Once per resume: a later worker of the session does not check again.
  fs::remove(f[3].staged_path);
  check_staged_at_launch(context(), *workers.session(0));
  EXPECT_EQ((*engine.get_send_state())["files"][3]["state"], "uploading");
}

TEST_F(ResumeOnLaunch, TheSessionOfALiveWorkerIsAnsweredNotStartedAgain) {
  ASSERT_TRUE(engine.start_send(plan("S", {staged("a", 5)})));
  sink->clear();
  auto r = engine.resume_on_launch();
  // A session whose worker is alive is answered as a snapshot, with no new worker and no event.
  ASSERT_TRUE(r && !r->is_null());
  EXPECT_TRUE(has(json::dump_compact(*r), R"({"session_id":"S","assignment_id":"asg-1","state":"uploading")"));
  EXPECT_EQ(workers.count(), 1u);
  EXPECT_EQ(workers.value(0), Control::Run);
  EXPECT_TRUE(sink->events().empty());

  workers.end(0);
  r = engine.resume_on_launch();
  ASSERT_TRUE(r && !r->is_null());
  EXPECT_EQ(workers.count(), 2u) << "an ended worker's session is resumed from its journal";
}

// ------------------------------------------------------ handle and records ---

TEST(EngineHandleErrors, StoppedAndDroppedEngines) {
  {
    // The receiver is dropped before any command, so every call fails with "engine stopped".
    auto [tx, rx] = chan::channel<EngineCmd>();
    // Built straight from a sender rather than through spawn, so the test controls the receiving
    // side.
    EngineHandle handle(tx, std::make_shared<CurrentSession>(), JournalFolder::app_data());
    { auto gone = std::move(rx); }
    for (auto r : {handle.start_send({}), handle.pause_send(), handle.retry_file("x"), handle.get_send_state(),
                   handle.resume_on_launch()}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "engine stopped");
    }
  }
  auto [tx, rx] = chan::channel<EngineCmd>();
  EngineHandle handle(tx, std::make_shared<CurrentSession>(), JournalFolder::app_data());
  // Receives exactly three commands and drops each without replying, matching the three calls
  // below, so the thread ends and join returns.
  std::thread dropper([rx = std::move(rx)]() mutable {
    for (int i = 0; i < 3; ++i) (void)rx.recv();  // each reply is let go unanswered
  });
  for (auto r : {handle.start_send({}), handle.get_send_state(), handle.resume_on_launch()}) {
    ASSERT_FALSE(r);
    // Each reply is dropped without an answer, which the handle reports as "engine dropped".
    EXPECT_EQ(r.error(), "engine dropped");
  }
  dropper.join();
}

// A SendPlan reads either as an object, with keys in any order and unknown keys such as extra
// ignored, or as a positional list. A file entry in the list has seven values. Errors are matched
// as substrings of the reader's message.
TEST(SendPlanReader, ObjectAndListForms) {
  const std::string file = R"({"client_ref":"c","file_id":"f","asset_id":"a","source_path":"/s","staged_path":"/t",)"
                           R"("file_size":9,"checksum_sha256":"x","extra":1})";
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {R"({"files":[)" + file + R"(],"assignment_id":"a","session_id":"s"})", nullptr},
      {R"(["s","a",[["c","f","a","/s","/t",9,"x"]]])", nullptr},
      {R"(["s","a"])", "invalid length 2, expected struct SendPlan with 3 elements"},
      {R"(["s","a",[["c","f"]]])", "invalid length 2, expected struct SendFileInput with 7 elements"},
      {R"("plan")", "expected struct SendPlan"},
      {R"(["s","a",[7]])", "expected struct SendFileInput"},
      {R"({"session_id":"s","session_id":"t","assignment_id":"a","files":[]})", "duplicate field `session_id`"},
      {R"({"session_id":"s","files":[]})", "missing field `assignment_id`"},
      {R"({"session_id":"s","assignment_id":"a","files":[{"client_ref":"c"}]})", "missing field `file_id`"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<SendPlan>(c.text);
    if (!c.error) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->session_id, "s");
      ASSERT_EQ(r->files.size(), 1u);
      // Both forms carry the same file, so the same field checks apply to each.
      EXPECT_EQ(r->files[0].file_size, 9u);
      EXPECT_EQ(r->files[0].staged_path, "/t");
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().find(c.error) != std::string::npos) << c.text << ": " << r.error();
    }
  }
}

}  // namespace
}  // namespace ostrel::engine
