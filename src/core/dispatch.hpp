// The command dispatcher: the page's (or the driver's) only way into the
// backend. dispatch_command matches the name against the 25 commands, and
// hands a known call to the command pool, where its arguments are read and its
// body runs; it never runs a body on the caller's thread. Every handled call is
// answered exactly once through its Reply, also when the body throws.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "support/event_sink.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace ostrel {

class TokenStore;
class EngineHandle;
class TranscodeHandle;

// The shared objects command bodies may use (the shell's managed state).
// Members of later subsystems are null until those subsystems are wired in.
struct AppState {
  std::shared_ptr<EventSink> app;
  std::shared_ptr<TokenStore> store;
  std::shared_ptr<EngineHandle> engine;
  std::shared_ptr<TranscodeHandle> handle;
};

using Reply = std::function<void(Result<json::Json>)>;

// Returns false, without answering, for a name that is not a command; the
// caller then answers not_found_text(name).
bool dispatch_command(const std::string& name, json::Value args, Reply reply, std::shared_ptr<const AppState> state);

std::string not_found_text(const std::string& name);

}  // namespace ostrel
