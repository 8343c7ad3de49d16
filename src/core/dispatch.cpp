/*
 * Maps command names to bodies and runs each call away from the caller's thread. table builds the
 * named bodies once; each reads its arguments with ARG and calls into auth, the engine, ffmpeg,
 * transcode or commands, answering "not available yet" when the AppState part it needs is absent.
 * dispatch_command wraps a body so that an exception becomes failure text and reply is called
 * once, then starts it through state->run_task or the process-wide command pool. Draft commands
 * naming the same sanitised assignment id go through DraftLanes instead, which runs them one at a
 * time in arrival order.
 */
#include "core/dispatch.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "core/service/auth.hpp"
#include "core/commands.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/stage.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/paths.hpp"
#include "core/media/transcode.hpp"
#include "support/command_pool.hpp"


namespace ostrel {

namespace {

using json::Value;
using Body = std::function<Result<json::Json>(const Value& args, const AppState& state)>;

// Reads one argument by its exact key; the failure is the invalid-args text.
template <class T>
Result<T> arg(const Value& args, const char* key, const char* command) {
  // A missing key, or args that are not an object, fails unless T is an optional, which then reads
  // as empty; args {} in "pair" give "invalid args `code` for command `pair`: command pair missing
  // required key code".
  const Value* v = args.is_object() ? args.find(key) : nullptr;
  if (!v) {
    if constexpr (json::detail::is_optional<T>::value) return T{};
    return fail(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command,
                            command, key));
  }
  auto r = json::read_into<T>(*v);
  // A present key that does not convert fails with read_into's text after the key and command
  // names.
  if (!r) return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command, r.error()));
  return r;
}

// Needs `args` and a local `command` in scope; it declares `var`, or returns the argument's
// failure from the enclosing body.
#define ARG(type, var, key)                                \
  auto var##_arg = arg<type>(args, key, command);          \
  if (!var##_arg) return fail(std::move(var##_arg.error())); \
  type var = std::move(*var##_arg)

Result<json::Json> not_available() { return fail("not available yet"); }

struct Command {
  const char* name;
  Body body;
};

const std::vector<Command>& table() {
  // Filled once, on first use; the order of the adds is also the order of command_names.
  static const std::vector<Command> commands = [] {
    std::vector<Command> t;
    auto add = [&](const char* name, Body body) { t.push_back({name, std::move(body)}); };

    // Service API and credentials.
    add("pair", [](const Value& args, const AppState& state) -> Result<json::Json> {
      const char* command = "pair";
      ARG(std::string, code, "code");
      // The argument is read before the store is checked, so an invalid argument is reported even
      // when there is no store.
      if (!state.store) return not_available();
      // Default PairOptions are used when the state carries none.
      auto outcome = auth::pair(code, *state.store, state.pairing ? *state.pairing : auth::PairOptions{});
      if (!outcome) return fail(std::move(outcome.error()));
      return json::to_json(*outcome);
    });
    add("logout", [](const Value&, const AppState& state) -> Result<json::Json> {
      if (!state.store) return not_available();
      auto done = auth::logout(*state.store);
      if (!done) return fail(std::move(done.error()));
      return json::Json(nullptr);
    });
    add("session_restore", [](const Value&, const AppState& state) -> Result<json::Json> {
      if (!state.store) return not_available();
      auto info = auth::session_restore(*state.store);
      if (!info) return fail(std::move(info.error()));
      return json::to_json(*info);
    });
    add("current_access_token", [](const Value&, const AppState& state) -> Result<json::Json> {
      if (!state.store) return not_available();
      auto access = auth::current_access_token(*state.store);
      if (!access) return fail(std::move(access.error()));
      return json::to_json(*access);
    });
    add("refresh_tokens", [](const Value& args, const AppState& state) -> Result<json::Json> {
      const char* command = "refresh_tokens";
      ARG(std::optional<std::string>, stale, "staleAccess");
      if (!state.store) return not_available();
      auto access = auth::refresh_tokens(*state.store, stale, state.app.get());
      if (!access) return fail(std::move(access.error()));
      return json::Json(std::move(*access));
    });

    // Upload engine.
    add("start_send", [](const Value& args, const AppState& state) -> Result<json::Json> {
      const char* command = "start_send";
      ARG(engine::SendPlan, plan, "plan");
      if (!state.engine) return not_available();
      return state.engine->start_send(std::move(plan));
    });
    using EngineCall = Result<json::Json> (engine::EngineHandle::*)() const;
    // The five engine commands take no arguments and share one body, each calling its member
    // function pointer on state.engine.
    for (auto [name, call] : std::vector<std::pair<const char*, EngineCall>>{
             {"pause_send", &engine::EngineHandle::pause_send},
             {"resume_send", &engine::EngineHandle::resume_send},
             {"cancel_send", &engine::EngineHandle::cancel_send},
             {"get_send_state", &engine::EngineHandle::get_send_state},
             {"resume_on_launch", &engine::EngineHandle::resume_on_launch}}) {
      add(name, [call](const Value&, const AppState& state) -> Result<json::Json> {
        if (!state.engine) return not_available();
        return ((*state.engine).*call)();
      });
    }
    add("retry_file", [](const Value& args, const AppState& state) -> Result<json::Json> {
      const char* command = "retry_file";
      ARG(std::string, client_ref, "clientRef");
      if (!state.engine) return not_available();
      return state.engine->retry_file(std::move(client_ref));
    });
    add("acknowledge_session", [](const Value& args, const AppState& state) -> Result<json::Json> {
      const char* command = "acknowledge_session";
      ARG(std::string, session_id, "sessionId");
      if (!state.engine) return not_available();
      return state.engine->acknowledge_session(session_id);
    });
    // Needs no AppState part, so it runs even when no engine is set.
    add("stage_finalize", [](const Value& args, const AppState&) -> Result<json::Json> {
      const char* command = "stage_finalize";
      ARG(std::vector<std::string>, staged_paths, "stagedPaths");
      return engine::stage_finalize(staged_paths);
    });

    // Media tools and transcoding.
    add("probe_file", [](const Value& args, const AppState& state) -> Result<json::Json> {
      const char* command = "probe_file";
      ARG(std::string, path, "path");
      auto probe = ffmpeg::probe_file(path, state.tools);
      if (!probe) return fail(std::move(probe.error()));
      return json::to_json(*probe);
    });
    add("extract_thumbnail", [](const Value& args, const AppState& state) -> Result<json::Json> {
      const char* command = "extract_thumbnail";
      ARG(std::string, path, "path");
      ARG(double, seek_seconds, "seekSeconds");
      auto thumbnail = ffmpeg::extract_thumbnail(path, seek_seconds, state.tools);
      if (!thumbnail) return fail(std::move(thumbnail.error()));
      return json::Json(*thumbnail);
    });
    add("ffmpeg_selfcheck", [](const Value&, const AppState& state) -> Result<json::Json> {
      // Whatever early_selfcheck->take() yields is answered in place of a new check; when it
      // yields nothing, ffmpeg_selfcheck runs with state.tools.
      if (state.early_selfcheck)
        if (auto early = state.early_selfcheck->take()) return json::to_json(*early);
      return json::to_json(ffmpeg::ffmpeg_selfcheck(state.tools));
    });
    add("transcode_enqueue", [](const Value& args, const AppState& state) -> Result<json::Json> {
      const char* command = "transcode_enqueue";
      ARG(transcode::EnqueueRequest, req, "req");
      if (!state.handle) return not_available();
      return transcode::transcode_enqueue(*state.handle, req);
    });
    add("transcode_cancel", [](const Value& args, const AppState& state) -> Result<json::Json> {
      const char* command = "transcode_cancel";
      ARG(std::string, job_id, "jobId");
      if (!state.handle) return not_available();
      return transcode::transcode_cancel(*state.handle, job_id);
    });

    // Drafts and local files.
    add("save_draft", [](const Value& args, const AppState&) -> Result<json::Json> {
      const char* command = "save_draft";
      ARG(std::string, assignment_id, "assignmentId");
      ARG(std::string, contents, "contents");
      return commands::save_draft(assignment_id, contents);
    });
    add("load_draft", [](const Value& args, const AppState&) -> Result<json::Json> {
      const char* command = "load_draft";
      ARG(std::string, assignment_id, "assignmentId");
      return commands::load_draft(assignment_id);
    });
    add("delete_draft", [](const Value& args, const AppState&) -> Result<json::Json> {
      const char* command = "delete_draft";
      ARG(std::string, assignment_id, "assignmentId");
      return commands::delete_draft(assignment_id);
    });
    add("list_directory_recursive", [](const Value& args, const AppState&) -> Result<json::Json> {
      const char* command = "list_directory_recursive";
      ARG(std::string, path, "path");
      ARG(std::optional<bool>, with_skipped, "withSkipped");
      // An absent withSkipped means false, giving the plain array of paths.
      return commands::list_directory_recursive(path, with_skipped.value_or(false));
    });
    add("partial_hash_file", [](const Value& args, const AppState&) -> Result<json::Json> {
      const char* command = "partial_hash_file";
      ARG(std::string, path, "path");
      return commands::partial_hash_file(path);
    });
    add("check_disk_space", [](const Value& args, const AppState&) -> Result<json::Json> {
      const char* command = "check_disk_space";
      ARG(std::string, path, "path");
      return commands::check_disk_space(path);
    });
    return t;
  }();
  return commands;
}

// Command bodies run here. The pool lives as long as the process: the
// application has no orderly shutdown that could wait for its workers.
CommandPool& command_pool() {
  // Allocated with new and never deleted, so no destructor runs at exit to wait on workers still
  // busy.
  static CommandPool& pool = *new CommandPool();
  return pool;
}

// The draft commands of one shoot (one draft file) run one after another in
// the order they arrive, so a save sent before a delete never lands after it.
// The order is fixed here, on the caller's thread, as each call arrives: a
// lane exists while its calls run or wait, and only its first call starts a
// runner, which works through the lane and removes it when it is empty.
class DraftLanes {
 public:
  struct Call {
    std::function<void()> run;
    // run is the wrapped command; refuse is used instead when no runner could be started.
    std::function<void()> refuse;  // answers the call when no thread could run it
  };

  // Queues the call; true when the lane was idle and its runner must be started.
  bool enter(const std::string& key, Call call) {
    std::lock_guard lock(mutex_);
    auto& lane = lanes_[key];
    lane.push_back(std::move(call));
    // A size of 1 means the lane was empty, so this caller must start the runner; later calls only
    // wait in the deque behind it.
    return lane.size() == 1;
  }

  // Runs the lane's calls until it is empty; the front call stays queued while it runs.
  void run(const std::string& key) {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(mutex_);
        // The call is moved out under the lock but run without it, so new calls can enter
        // meanwhile; its entry stays at the front, keeping the lane non-empty, so no second runner
        // starts and at() always finds the lane.
        next = std::move(lanes_.at(key).front().run);
      }
      next();
      std::lock_guard lock(mutex_);
      auto lane = lanes_.find(key);
      // The entry is popped only after its call ran; erasing an emptied lane lets the next call
      // for this key start a fresh runner.
      lane->second.pop_front();
      if (lane->second.empty()) {
        lanes_.erase(lane);
        // Wakes wait_for_draft_commands once no lane is left.
        if (lanes_.empty()) idle_.notify_all();
        return;
      }
    }
  }

  // The runner could not be started: every call of the lane is answered and the lane goes.
  void refuse(const std::string& key) {
    std::deque<Call> calls;
    {
      std::lock_guard lock(mutex_);
      auto lane = lanes_.find(key);
      calls = std::move(lane->second);
      lanes_.erase(lane);
      if (lanes_.empty()) idle_.notify_all();
    }
    // Answered after the lock is released, so the refusals run without the mutex held.
    for (auto& call : calls) call.refuse();
  }

  // Waits until no lane is left, at most `limit`; true when none is.
  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is checked again on each wakeup; false means the limit passed with lanes still
    // open.
    return idle_.wait_for(lock, limit, [this] { return lanes_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::string, std::deque<Call>> lanes_;
};

DraftLanes& draft_lanes() {
  // Never freed, like the pool, so runners still working at exit keep a live object.
  static DraftLanes& lanes = *new DraftLanes();
  return lanes;
}

// The draft file a draft command names, when its call names one.
std::optional<std::string> draft_lane_of(const std::string& name, const Value& args) {
  // Only the three draft commands get a lane, keyed by sanitize_component of the id, so ids that
  // sanitise alike share one lane.
  if (name != "save_draft" && name != "load_draft" && name != "delete_draft") return std::nullopt;
  const Value* id = args.is_object() ? args.find("assignmentId") : nullptr;
  // Such a call gets no lane and runs like any other command.
  if (!id || !id->is_string()) return std::nullopt;  // the body answers the invalid argument
  return sanitize_component(id->text);
}

const Command* find_command(const std::string& name) {
  // A linear search over the table in its add order.
  for (const auto& c : table())
    if (name == c.name) return &c;
  return nullptr;
}

}  // namespace

bool wait_for_draft_commands(std::chrono::milliseconds limit) { return draft_lanes().wait_idle(limit); }

std::string not_found_text(const std::string& name) { return fmt::format("Command {} not found", name); }

const std::vector<std::string>& command_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& c : table()) n.emplace_back(c.name);
    return n;
  }();
  return names;
}

bool dispatch_command(const std::string& name, json::Value args, Reply reply, std::shared_ptr<const AppState> state) {
  const Command* command = find_command(name);
  // For an unknown name reply is never called, and false is returned.
  if (!command) return false;
  // A copy kept for refuse, since reply itself moves into task.
  Reply unstarted = reply;
  // Taken before args moves into task.
  const auto lane = draft_lane_of(name, args);
  auto task = [command, args = std::move(args), reply = std::move(reply), state]() mutable {
    // Replaced by the body's result or the caught exception's text, so task hands reply exactly
    // one answer.
    Result<json::Json> answer = fail("command ended without an answer");
    try {
      answer = command->body(args, *state);
    } catch (const std::exception& e) {
      // A std::runtime_error("x") thrown inside probe_file answers "probe_file failed: x".
      answer = fail(fmt::format("{} failed: {}", command->name, e.what()));
    } catch (...) {
      answer = fail(fmt::format("{} failed", command->name));
    }
    try {
      reply(std::move(answer));
    } catch (...) {
      // A reply that cannot be delivered is dropped; the task must not end the process.
    }
  };
  auto refuse = [command, unstarted] {
    // No thread could be started; the call still gets its one answer.
    unstarted(fail(fmt::format("{} failed: no thread for the command", command->name)));
  };
  // A set run_task takes the place of the pool and always counts as started; otherwise submit's
  // result tells whether a thread took the call.
  auto start = [&state](std::function<void()> run) {
    if (state->run_task) {
      state->run_task(std::move(run));
      return true;
    }
    return command_pool().submit(std::move(run));
  };
  if (!lane) {
    // A call outside any lane is answered by refuse when it cannot be started.
    if (!start(std::move(task))) refuse();
    return true;
  }
  // Only the call that found its lane idle starts a runner; the others return at once and run when
  // the runner reaches them.
  if (!draft_lanes().enter(*lane, {std::move(task), std::move(refuse)})) return true;  // waits its turn
  // When the runner cannot start, refuse answers every call queued in the lane, including calls
  // that entered after this one.
  if (!start([key = *lane] { draft_lanes().run(key); })) draft_lanes().refuse(*lane);
  return true;
}

}  // namespace ostrel
