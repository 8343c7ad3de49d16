// The command dispatcher: the page's (or the driver's) only way into the
// backend. dispatch_command matches the name byte for byte against the 25
// commands and hands a known call to the command pool, where its arguments
// are read and its body runs; it never runs a body on the caller's thread.
// Every handled call is answered exactly once through its Reply, also when
// the body throws. The draft commands of one shoot (load_draft, save_draft,
// delete_draft naming one draft file) run one at a time in the order
// dispatch_command received them; everything else starts at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/media/ffmpeg.hpp"
#include "support/event_sink.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace ostrel {

class TokenStore;
namespace auth { struct PairOptions; }
namespace engine { class EngineHandle; }
namespace transcode { class TranscodeHandle; }

// The shared objects command bodies may use (the shell's managed state).
// Members of subsystems not wired in yet are null; their commands then fail
// with "not available yet".
struct AppState {
  std::shared_ptr<EventSink> app;
  std::shared_ptr<TokenStore> store;
  // API base, trust anchors and connect-to mappings of pairing's own client;
  // null: the application's defaults.
  std::shared_ptr<const auth::PairOptions> pairing;
  std::shared_ptr<engine::EngineHandle> engine;
  std::shared_ptr<transcode::TranscodeHandle> handle;
  // Where ffmpeg and ffprobe are looked up (default: beside the executable).
  ffmpeg::Tools tools;
  // The launch check started at process start (the application's); null:
  // every ffmpeg_selfcheck runs the check when it is called.
  std::shared_ptr<ffmpeg::EarlySelfCheck> early_selfcheck;
  // Runs one command task; by default the process-wide command pool does.
  std::function<void(std::function<void()>)> run_task;
};

using Reply = std::function<void(Result<json::Json>)>;

// Returns false, without answering, for a name that is not a command; the
// caller then answers not_found_text(name).
bool dispatch_command(const std::string& name, json::Value args, Reply reply, std::shared_ptr<const AppState> state);

std::string not_found_text(const std::string& name);

// Waits until no draft command runs or waits for its turn, at most `limit`;
// true when none is left. A restart waits so that a save the page sent just
// before it is written rather than cut off by the new process image.
bool wait_for_draft_commands(std::chrono::milliseconds limit);

// The names of every command, in table order.
const std::vector<std::string>& command_names();

}  // namespace ostrel
