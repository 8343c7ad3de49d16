/*
 * Tests dispatch_command, which looks up a command by name, reads its JSON arguments and runs the
 * body away from the caller's thread, answering through a callback. call() turns that callback
 * into a promise and counts the answers, so tests can assert that there is exactly one. The
 * DispatchDrafts fixture replaces AppState::run_task with a queue that the test runs newest first.
 * This shows that draft commands for one assignment apply in arrival order whatever order their
 * tasks start in, and that wait_for_draft_commands waits for them. The selfcheck test shows that
 * the first ffmpeg_selfcheck answers the check started at launch, while later ones run the tools
 * again.
 */
#include "core/dispatch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "unit/media_fixtures.hpp"

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace ostrel {
namespace {

// result starts as a failure, so an Answer that was never filled in cannot pass as a success.
// count holds how many answers arrived.
struct Answer {
  Result<json::Json> result = fail("none");
  std::thread::id thread;
  int count = 0;
};

// Dispatches one call and waits for its answer.
std::optional<Answer> call(const std::string& name, const std::string& args,
                           std::shared_ptr<AppState> state = std::make_shared<AppState>()) {
  // The callback captures the shared pointers by value, so the promise and counter stay alive for
  // as long as dispatch keeps the callback.
  auto done = std::make_shared<std::promise<Answer>>();
  auto count = std::make_shared<std::atomic<int>>(0);
  auto parsed = json::parse(args);
  EXPECT_TRUE(parsed) << args;
  bool handled = dispatch_command(name, *parsed, [done, count](Result<json::Json> r) {
    // Only the first answer fills the promise, since a second set_value would throw. Later answers
    // still raise the count.
    if (count->fetch_add(1) == 0) done->set_value(Answer{std::move(r), std::this_thread::get_id(), 1});
  }, state);
  // An unknown name never calls back, so waiting on the future here would block forever.
  if (!handled) return std::nullopt;
  auto answer = done->get_future().get();
  // The pause gives a stray second answer time to arrive before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  answer.count = count->load();
  return answer;
}

TEST(Dispatch, KnowsExactlyTheCommandNames) {
  // Names are matched exactly: case, surrounding spaces and a hyphen in place of an underscore all
  // miss.
  EXPECT_EQ(command_names().size(), 25u);
  for (const char* name : {"Pair", "pair ", "PAIR", "", "save-draft"}) {
    EXPECT_FALSE(call(name, "{}")) << name;
  }
  EXPECT_EQ(not_found_text("Pair"), "Command Pair not found");
}

TEST(Dispatch, ArgumentErrors) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  // Every error is "invalid args `key` for command `name`: " plus a reason. A missing top-level
  // key says "missing required key", and a problem inside a struct uses serde-style texts such as
  // "missing field". Top-level keys are camelCase, so snake_case spellings like client_ref or
  // job_id are not found.
  const Case cases[] = {
      {"save_draft", R"({"assignmentId":"a"})",
       "invalid args `contents` for command `save_draft`: command save_draft missing required key contents"},
      {"save_draft", R"({"assignmentId":1,"contents":"x"})",
       "invalid args `assignmentId` for command `save_draft`: invalid type: integer `1`, expected a string"},
      {"extract_thumbnail", R"({"path":"p","seekSeconds":"3"})",
       "invalid args `seekSeconds` for command `extract_thumbnail`: invalid type: string \"3\", expected f64"},
      {"stage_finalize", R"({"stagedPaths":["a",2]})",
       "invalid args `stagedPaths` for command `stage_finalize`: invalid type: integer `2`, expected a string"},
      {"refresh_tokens", R"({"staleAccess":5})",
       "invalid args `staleAccess` for command `refresh_tokens`: invalid type: integer `5`, expected a string"},
      {"start_send", R"({"plan":{"session_id":"s","assignment_id":"a"}})",
       "invalid args `plan` for command `start_send`: missing field `files`"},
      {"start_send", R"({"plan":["s","a"]})",
       "invalid args `plan` for command `start_send`: invalid length 2, expected struct SendPlan with 3 elements"},
      {"retry_file", R"({"client_ref":"x"})",
       "invalid args `clientRef` for command `retry_file`: command retry_file missing required key clientRef"},
      {"probe_file", R"({"file":"/a.mov"})",
       "invalid args `path` for command `probe_file`: command probe_file missing required key path"},
      {"extract_thumbnail", R"({"seekSeconds":1})",
       "invalid args `path` for command `extract_thumbnail`: command extract_thumbnail missing required key path"},
      {"transcode_enqueue", R"({"request":{}})",
       "invalid args `req` for command `transcode_enqueue`: command transcode_enqueue missing required key req"},
      {"transcode_enqueue", R"({"req":{"job_id":"j","draft_id":"d","input_path":"/a","width":1,"height":1,"source_size":1}})",
       "invalid args `req` for command `transcode_enqueue`: missing field `total_duration_secs`"},
      {"transcode_enqueue", R"({"req":"x"})",
       "invalid args `req` for command `transcode_enqueue`: invalid type: string \"x\", expected struct EnqueueRequest"},
      {"transcode_cancel", R"({"job_id":"j"})",
       "invalid args `jobId` for command `transcode_cancel`: command transcode_cancel missing required key jobId"},
  };
  for (const auto& c : cases) {
    auto a = call(c.name, c.args);
    ASSERT_TRUE(a) << c.name;
    ASSERT_FALSE(a->result) << c.name;
    EXPECT_EQ(a->result.error(), c.error);
    EXPECT_EQ(a->count, 1);
  }
}

TEST(Dispatch, ReadsArgumentsAndRunsOffTheCallersThread) {
  // Arguments that read correctly reach the body (which, for a subsystem not
  // wired in, answers its own failure rather than an invalid-args text).
  for (auto [name, args] : std::vector<std::pair<const char*, const char*>>{
           {"extract_thumbnail", R"({"path":"p","seekSeconds":3})"},
           {"extract_thumbnail", R"({"path":"p","seekSeconds":3.5,"seek_seconds":"x"})"},
           {"transcode_enqueue", R"({"req":["j","d","/a.mov",null,null,1,1,1,1,null,null,null]})"},
           {"transcode_cancel", R"({"jobId":"j","job_id":5})"},
           {"refresh_tokens", R"({})"},
           {"refresh_tokens", R"({"staleAccess":null})"}}) {
    auto a = call(name, args);
    ASSERT_TRUE(a);
    EXPECT_NE(a->thread, std::this_thread::get_id());
    if (!a->result) {
      EXPECT_EQ(a->result.error().find("invalid args"), std::string::npos) << a->result.error();
    }
  }
}

// Checks that the first selfcheck answers the check started at launch, and that later calls run
// the tools again.
TEST(Dispatch, TheFirstSelfcheckAnswersTheCheckStartedAtLaunchAndLaterOnesRunAfresh) {
  using namespace ostrel::testing_media;
  TempDir dir;
  fs::path log = dir.path() / "runs";
  // Each run logs its name; a new version replaces the file, so a run still
  // reading the old script keeps it.
  auto tool = [&](const std::string& name, const char* version) {
    // Each script prints its version line and appends its own name to the log. Writing to .new and
    // then renaming replaces the directory entry in one step.
    write_tool(dir.path(), name + ".new",
               fmt::format("echo '{} version {}'\necho {} >> '{}'\n", name, version, name, log.string()));
    fs::rename(dir.path() / (name + ".new"), dir.path() / name);
  };
  // Both tools report version 1 while EarlySelfCheck::start runs them; the test then switches to
  // version 2.
  tool("ffmpeg", "1");
  tool("ffprobe", "1");
  auto state = std::make_shared<AppState>();
  state->tools = ffmpeg::Tools{dir.path()};
  state->early_selfcheck = ffmpeg::EarlySelfCheck::start(state->tools);
  // ffprobe runs after ffmpeg: once it has run, the early check has seen version 1.
  for (int i = 0; i < 500 && read_file(log).find("ffprobe") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  tool("ffmpeg", "2");
  tool("ffprobe", "2");

  auto first = call("ffmpeg_selfcheck", "{}", state);
  ASSERT_TRUE(first && first->result);
  // The first answer still reports version 1 even though the tools now say 2, so it is the launch
  // check's result.
  EXPECT_EQ(first->result->dump(), json::to_json(ffmpeg::FfmpegSelfCheck{
      true, (dir.path() / "ffmpeg").string(), (dir.path() / "ffprobe").string(), "ffmpeg version 1",
      "ffprobe version 1", std::nullopt}).dump());
  // The log still holds one run of each tool, so the first call did not run them again.
  EXPECT_EQ(read_file(log), "ffmpeg\nffprobe\n");
  for (int i = 0; i < 2; ++i) {
    auto later = call("ffmpeg_selfcheck", "{}", state);
    ASSERT_TRUE(later && later->result);
    EXPECT_EQ((*later->result)["ffmpeg_version"], "ffmpeg version 2");
    EXPECT_EQ((*later->result)["ffprobe_version"], "ffprobe version 2");
  }
  // Each of the two later calls ran both tools once more.
  EXPECT_EQ(read_file(log), "ffmpeg\nffprobe\nffmpeg\nffprobe\nffmpeg\nffprobe\n");
}

// The draft commands of one shoot apply in the order they arrive, whatever
// order the pool's threads would start them in.
class DispatchDrafts : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created directory's path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-dispatch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    // The old HOME is kept, or its absence is noted, so TearDown can restore it exactly.
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", home_.c_str(), 1);
    // Tasks are held here and started later, newest first: the reverse of arrival.
    state_->run_task = [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(task));
    };
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1); else ::unsetenv("HOME");
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  void send(const std::string& name, const std::string& args) {
    auto parsed = json::parse(args);
    ASSERT_TRUE(parsed);
    // The ASSERT requires a known command name. Answers are appended under mutex_ because tasks
    // may run on another thread, as in the restart test.
    ASSERT_TRUE(dispatch_command(name, *parsed, [this, name](Result<json::Json> r) {
      std::lock_guard lock(mutex_);
      answers_.push_back(name + (r ? " " + r->dump() : " err " + r.error()));
    }, state_));
  }
  // Starts what is held, newest first, until nothing is left.
  void run_held_newest_first() {
    // The lock is released before task() runs because the task's callback in send takes mutex_
    // again, and std::mutex is not recursive.
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (held_.empty()) return;
        task = std::move(held_.back());
        held_.pop_back();
      }
      task();
    }
  }

  std::filesystem::path home_;
  std::optional<std::string> old_home_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::mutex mutex_;
  std::vector<std::function<void()>> held_;
  std::vector<std::string> answers_;
};

TEST_F(DispatchDrafts, OneShootsCommandsApplyInArrivalOrder) {
  // The three as-1 commands are started newest first, yet their answers come back as save, delete,
  // load, and the load finds nothing.
  send("save_draft", R"({"assignmentId":"as-1","contents":"old"})");
  send("delete_draft", R"({"assignmentId":"as-1"})");
  // "as.1" and "as1" name one draft file, another shoot's.
  send("save_draft", R"({"assignmentId":"as.1","contents":"other"})");
  send("load_draft", R"({"assignmentId":"as1"})");
  send("load_draft", R"({"assignmentId":"as-1"})");
  run_held_newest_first();
  // The other shoot's lane was started last, so it runs first here.
  EXPECT_EQ(answers_, (std::vector<std::string>{
                          "save_draft null", "load_draft \"other\"",
                          "save_draft null", "delete_draft null", "load_draft null"}));
}

TEST_F(DispatchDrafts, OnThePoolTheLastCommandOfAShootWins) {
  // With run_task cleared, dispatch falls back to its process-wide pool.
  state_->run_task = nullptr;  // the process-wide pool, its threads racing
  std::promise<std::string> last;
  auto parse = [](const std::string& text) { return *json::parse(text); };
  // Twenty rounds of five saves and then a delete. The last command for as-1 is always a delete,
  // so the final load must answer null.
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 5; ++i)
      dispatch_command("save_draft", parse(fmt::format(R"({{"assignmentId":"as-1","contents":"v{}"}})", i)),
                       [](Result<json::Json>) {}, state_);
    dispatch_command("delete_draft", parse(R"({"assignmentId":"as-1"})"), [](Result<json::Json>) {}, state_);
  }
  dispatch_command("load_draft", parse(R"({"assignmentId":"as-1"})"),
                   [&last](Result<json::Json> r) { last.set_value(r ? r->dump() : r.error()); }, state_);
  auto answer = last.get_future();
  // The twenty-second limit turns a lost answer into a failure instead of a hang.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(answer.get(), "null");
}

TEST_F(DispatchDrafts, ACallWithoutAShootStillGetsItsAnswer) {
  // The call that fails on its arguments is still queued and answered, not dropped. Because tasks
  // run newest first, the save answers first and this error is answers_[1].
  send("delete_draft", R"({})");
  send("save_draft", R"({"assignmentId":"as-1","contents":"x"})");
  run_held_newest_first();
  ASSERT_EQ(answers_.size(), 2u);
  EXPECT_EQ(answers_[1],
            "delete_draft err invalid args `assignmentId` for command `delete_draft`: command delete_draft missing "
            "required key assignmentId");
}

TEST_F(DispatchDrafts, ARestartWaitsForTheDraftCommandsSentBeforeIt) {
  // With no draft commands outstanding, the wait ends at once with true, even with a zero limit.
  EXPECT_TRUE(wait_for_draft_commands(std::chrono::milliseconds(0)));  // none sent
  send("save_draft", R"({"assignmentId":"as-1","contents":"newest"})");
  send("load_draft", R"({"assignmentId":"as.2"})");
  // Not started yet: the wait ends at its limit, with the commands still there.
  EXPECT_FALSE(wait_for_draft_commands(std::chrono::milliseconds(50)));
  // The held tasks start only after 100 ms, so the wait below must really wait for them.
  std::thread later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run_held_newest_first();
  });
  // When this returns true, both commands have answered.
  EXPECT_TRUE(wait_for_draft_commands(std::chrono::seconds(20)));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(answers_.size(), 2u);
  }
  later.join();
  send("load_draft", R"({"assignmentId":"as-1"})");
  run_held_newest_first();
  // The restart kept the earlier save, so loading as-1 reads "newest".
  EXPECT_EQ(answers_.back(), "load_draft \"newest\"");
}

}  // namespace
}  // namespace ostrel
