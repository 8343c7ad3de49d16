#include "core/dispatch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "unit/media_fixtures.hpp"

#include <future>
#include <thread>

namespace ostrel {
namespace {

struct Answer {
  Result<json::Json> result = fail("none");
  std::thread::id thread;
  int count = 0;
};

// Dispatches one call and waits for its answer.
std::optional<Answer> call(const std::string& name, const std::string& args,
                           std::shared_ptr<AppState> state = std::make_shared<AppState>()) {
  auto done = std::make_shared<std::promise<Answer>>();
  auto count = std::make_shared<std::atomic<int>>(0);
  auto parsed = json::parse(args);
  EXPECT_TRUE(parsed) << args;
  bool handled = dispatch_command(name, *parsed, [done, count](Result<json::Json> r) {
    if (count->fetch_add(1) == 0) done->set_value(Answer{std::move(r), std::this_thread::get_id(), 1});
  }, state);
  if (!handled) return std::nullopt;
  auto answer = done->get_future().get();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  answer.count = count->load();
  return answer;
}

TEST(Dispatch, KnowsExactlyTheCommandNames) {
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

TEST(Dispatch, TheFirstSelfcheckAnswersTheCheckStartedAtLaunchAndLaterOnesRunAfresh) {
  using namespace ostrel::testing_media;
  TempDir dir;
  fs::path log = dir.path() / "runs";
  // Each run logs its name; a new version replaces the file, so a run still
  // reading the old script keeps it.
  auto tool = [&](const std::string& name, const char* version) {
    write_tool(dir.path(), name + ".new",
               fmt::format("echo '{} version {}'\necho {} >> '{}'\n", name, version, name, log.string()));
    fs::rename(dir.path() / (name + ".new"), dir.path() / name);
  };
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
  EXPECT_EQ(first->result->dump(), json::to_json(ffmpeg::FfmpegSelfCheck{
      true, (dir.path() / "ffmpeg").string(), (dir.path() / "ffprobe").string(), "ffmpeg version 1",
      "ffprobe version 1", std::nullopt}).dump());
  EXPECT_EQ(read_file(log), "ffmpeg\nffprobe\n");
  for (int i = 0; i < 2; ++i) {
    auto later = call("ffmpeg_selfcheck", "{}", state);
    ASSERT_TRUE(later && later->result);
    EXPECT_EQ((*later->result)["ffmpeg_version"], "ffmpeg version 2");
    EXPECT_EQ((*later->result)["ffprobe_version"], "ffprobe version 2");
  }
  EXPECT_EQ(read_file(log), "ffmpeg\nffprobe\nffmpeg\nffprobe\nffmpeg\nffprobe\n");
}

}  // namespace
}  // namespace ostrel
