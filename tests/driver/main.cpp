// ostrel-driver: the backend of the application with the shell replaced by
// standard input and output, for integration and end-to-end tests. One JSON
// object per line in ({"id", "cmd", "args"}), one per line out ({"id", "ok"}
// or {"id", "err"} per call, {"event", "payload"} per event), flushed after
// each line. End of input ends the process at once with status 0.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/service/auth.hpp"
#include "core/config.hpp"
#include "core/dispatch.hpp"
#include "core/engine/engine.hpp"
#include "core/power.hpp"
#include "core/sweep.hpp"
#include "core/media/transcode.hpp"
#include "core/service/token.hpp"
#include "platform/credential_store.hpp"
#include "support/http_client.hpp"
#include "support/json.hpp"

namespace {

using ostrel::json::Json;

struct Options {
  std::string home;
  std::string api_base = std::string(ostrel::config::API_BASE);
  std::string ca_file;
  std::vector<std::string> connect_to;
  std::string credentials = "memory";
  std::string tools_dir;
  double time_scale = 1.0;
  std::optional<double> stop_grace;  // seconds, not scaled
};

// One writer for every line, so lines from command threads never interleave.
class Output {
 public:
  void line(const Json& object) {
    std::string text = ostrel::json::dump_compact(object);
    text += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

class DriverSink : public ostrel::EventSink {
 public:
  explicit DriverSink(Output& out) : out_(out) {}
  void emit(std::string_view name, const Json& payload) override {
    Json line = Json::object();
    line["event"] = std::string(name);
    line["payload"] = payload;
    out_.line(line);
  }

 private:
  Output& out_;
};

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "ostrel-driver: %s\n", problem.c_str());
  std::fprintf(stderr,
               "usage: ostrel-driver [--home DIR] [--api-base URL] [--ca-file PATH] [--connect-to H:P:A:P]...\n"
               "                     [--credentials memory|system] [--tools-dir DIR] [--time-scale F]\n"
               "                     [--stop-grace SECONDS]\n");
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + flag);
      return argv[++i];
    };
    if (flag == "--home") o.home = value();
    else if (flag == "--api-base") o.api_base = value();
    else if (flag == "--ca-file") o.ca_file = value();
    else if (flag == "--connect-to") o.connect_to.push_back(value());
    else if (flag == "--credentials") {
      o.credentials = value();
      if (o.credentials != "memory" && o.credentials != "system") usage("--credentials takes memory or system");
    } else if (flag == "--tools-dir") o.tools_dir = value();
    else if (flag == "--time-scale") {
      std::string v = value();
      char* end = nullptr;
      o.time_scale = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end || !(o.time_scale > 0)) usage("--time-scale takes a positive number");
    } else if (flag == "--stop-grace") {
      std::string v = value();
      char* end = nullptr;
      o.stop_grace = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end || !(*o.stop_grace >= 0)) usage("--stop-grace takes a number of seconds");
    } else usage("unknown option " + flag);
  }
  return o;
}

[[noreturn]] void fatal(const std::string& problem) {
  std::fprintf(stderr, "ostrel-driver: %s\n", problem.c_str());
  std::exit(1);
}

// The shared HTTP client, the credential store and the TokenStore on them,
// and what pairing's own client is built from.
void add_credentials(const Options& o, ostrel::AppState& state) {
  ostrel::http::Options http;
  if (!o.ca_file.empty()) http.extra_ca_file = o.ca_file;
  http.connect_to = o.connect_to;
  auto client = ostrel::http::Client::create(http);
  if (!client) fatal("http client: " + client.error());

  std::shared_ptr<ostrel::platform::CredentialStore> credentials;
  if (o.credentials == "system") credentials = ostrel::platform::secret_service_store();
  else credentials = std::make_shared<ostrel::platform::MemoryCredentialStore>();
  state.store = std::make_shared<ostrel::TokenStore>(*client, std::move(credentials), o.api_base, o.time_scale);

  auto pairing = std::make_shared<ostrel::auth::PairOptions>();
  pairing->api_base = o.api_base;
  pairing->http = std::move(http);
  state.pairing = std::move(pairing);
}

// The engine on the shared client and token store of `state`.
void add_engine(const Options& o, ostrel::AppState& state, std::shared_ptr<ostrel::PowerManager> power) {
  ostrel::engine::EngineCtx ctx;
  ctx.app = state.app;
  ctx.http = std::make_shared<ostrel::http::Client>(*state.store->client());
  ctx.tokens = state.store;
  ctx.power = std::move(power);
  ctx.api_base = o.api_base;
  ctx.time_scale = o.time_scale;
  if (o.stop_grace) ctx.stop_grace = std::chrono::milliseconds(static_cast<std::int64_t>(*o.stop_grace * 1000));
  state.engine = std::make_shared<ostrel::engine::EngineHandle>(ostrel::engine::spawn(std::move(ctx)));
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  // The backend reads its app-data folder from HOME, as the application does.
  if (!options.home.empty()) setenv("HOME", options.home.c_str(), 1);

  static Output out;
  auto state = std::make_shared<ostrel::AppState>();
  state->app = std::make_shared<DriverSink>(out);
  add_credentials(options, *state);
  state->tools.dir = options.tools_dir;
  state->tools.time_scale = options.time_scale;
  auto power = std::make_shared<ostrel::PowerManager>();
  add_engine(options, *state, power);
  state->handle = std::make_shared<ostrel::transcode::TranscodeHandle>(
      ostrel::transcode::spawn(state->app, power, {.tools = state->tools}));
  // As at the application's start: old journals, staging folders and
  // thumbnails are swept on a thread of their own, unordered with commands.
  std::thread([] { ostrel::commands::startup_sweep(); }).detach();

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = ostrel::json::parse(line);
    const ostrel::json::Value* id = request ? request->find("id") : nullptr;
    const ostrel::json::Value* cmd = request ? request->find("cmd") : nullptr;
    Json id_json = id ? ostrel::json::to_nlohmann(*id) : Json(nullptr);
    auto answer = [id_json](const ostrel::Result<Json>& result) {
      Json reply = Json::object();
      reply["id"] = id_json;
      if (result) reply["ok"] = *result;
      else reply["err"] = result.error();
      out.line(reply);
    };
    if (!request || !request->is_object() || !cmd || !cmd->is_string()) {
      answer(ostrel::fail(request ? std::string("request needs a \"cmd\" text") : "invalid request: " + request.error()));
      continue;
    }
    const ostrel::json::Value* args = request->find("args");
    ostrel::json::Value args_value = args ? *args : ostrel::json::Value{};
    if (!args) args_value.kind = ostrel::json::Value::Kind::Object;
    if (!ostrel::dispatch_command(cmd->text, std::move(args_value), answer, state))
      answer(ostrel::fail(ostrel::not_found_text(cmd->text)));
  }
  // End of input: stop at once, as "Quit" does; nothing is shut down in order.
  std::fflush(stdout);
  _exit(0);
}
