// The engine's authorized service calls against the fake service on
// loopback HTTPS, with a token store over an in-memory credential store.
#include "core/engine/service.hpp"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "core/service/token.hpp"
#include "platform/credential_store.hpp"
#include "support/http_status.hpp"
#include "support/process.hpp"
#include "unit/engine_test_support.hpp"

namespace ostrel::engine {
namespace {

using namespace std::chrono_literals;
using testing_support::RecordingSink;
using testing_support::TempDir;

// Starts the Python fake service on a free port and learns its base URL and CA file from the first
// line it prints as JSON.
class FakeService {
 public:
  explicit FakeService(const fs::path& dir) {
    const std::string script = std::string(OSTREL_SOURCE_DIR) + "/tests/fake_service/fake_service.py";
    auto child = process::Child::spawn(
        {"python3", script, "--port", "0", "--cert-dir", (dir / "certs").string(), "--store-dir",
         (dir / "store").string()},
        [this](std::string_view chunk) {
          // The output callback may run on another thread, so output is appended under the mutex
          // and the constructor's wait is woken.
          std::lock_guard lock(mutex_);
          out_.append(chunk);
          ready_.notify_all();
        },
        {});
    if (!child) throw std::runtime_error("fake service: " + child.error());
    child_.emplace(std::move(*child));
    std::unique_lock lock(mutex_);
    // Waits up to 60 s for a complete first line; only that line is parsed.
    if (!ready_.wait_for(lock, 60s, [&] { return out_.find('\n') != std::string::npos; }))
      throw std::runtime_error("fake service did not start");
    auto first = json::Json::parse(out_.substr(0, out_.find('\n')));
    base_ = first["base"].get<std::string>();
    http::Options options;
    // The client trusts the fake service's own CA, so HTTPS to loopback succeeds.
    options.extra_ca_file = first["ca"].get<std::string>();
    auto client = http::Client::create(options);
    if (!client) throw std::runtime_error(client.error());
    client_ = std::make_shared<http::Client>(*client);
  }
  ~FakeService() {
    // child_ is empty only if the constructor threw before spawning completed.
    if (child_) child_->kill();
  }

  const std::string& base() const { return base_; }
  std::shared_ptr<http::Client> client() const { return client_; }

  // Sends to the fake's /__control/ routes; a JSON body is attached only when one is given.
  json::Json control(const std::string& method, const std::string& path, const json::Json& body = nullptr) {
    http::Request r;
    r.method = method;
    r.url = base_ + "/__control/" + path;
    std::string text;
    if (!body.is_null()) {
      text = body.dump();
      r.body = std::string_view(text);
      r.headers.push_back({"Content-Type", "application/json"});
    }
    r.time_limit = 30'000ms;
    auto out = client_->send(r);
    // Throws on transport failure; an HTTP error status is not checked and its body is parsed like
    // any other.
    if (!out) throw std::runtime_error("control: " + out.error().text);
    // An empty body gives a null Json.
    return out->body.empty() ? json::Json() : json::Json::parse(out->body);
  }
  // The fake's request log for one endpoint, each entry with headers, body, method and status.
  json::Json log(const std::string& endpoint) { return control("GET", "log?endpoint=" + endpoint)["entries"]; }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::string out_;
  std::string base_;
  std::optional<process::Child> child_;
  std::shared_ptr<http::Client> client_;
};

// Headers are logged as [name, value] pairs; names match case-insensitively and the first match
// wins.
std::optional<std::string> header_of(const json::Json& entry, const std::string& name) {
  for (const auto& h : entry["headers"])
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1].get<std::string>();
  return std::nullopt;
}

// One fake service process and temporary directory serve the whole suite; each test resets the
// fake's state in SetUp.
class Service : public ::testing::Test {
 protected:
  // Static and created once, since starting the fake process is the slow part.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    fake_ = new FakeService(dir_->path());
  }
  static void TearDownTestSuite() {
    delete fake_;
    delete dir_;
  }

  void SetUp() override {
    // Reset first, then the tokens and one upload session with a single 3-byte file are seeded.
    fake().control("POST", "reset", json::Json::object());
    fake().control("POST", "tokens", {{"session_id", "dev-1"}, {"access_token", "acc-1"}, {"refresh_token", "ref-1"}});
    auto session = fake().control("POST", "upload-sessions",
                                  {{"session_id", "up-1"},
                                   {"files", {{{"client_ref", "c1"}, {"size", 3}, {"sha256", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="}}}}});
    (void)session;
    // The local store mirrors the fake's tokens, so the first call is authorized without a
    // refresh.
    store->put("session_id", "dev-1");
    store->put("access_token", "acc-1");
    store->put("refresh_token", "ref-1");
    ctx.app = sink;
    ctx.http = fake().client();
    ctx.api_base = fake().base();
    // The token store writes rotated tokens into the same memory store that the tests peek into.
    ctx.tokens = std::make_shared<TokenStore>(endpoint(), store);
  }

  FakeService& fake() { return *fake_; }

  // The lambda copies the shared counter pointer, so every endpoint built in a test counts into
  // token_calls.
  token::TokenEndpoint endpoint() {
    auto client = fake().client();
    auto url = fake().base() + std::string(contract::TOKEN_PATH);
    auto calls = token_calls;
    return [client, url, calls](const contract::TokenRequest& request) -> Result<token::TokenReply> {
      ++*calls;
      std::string body = json::write_compact(request);
      http::Request r;
      r.method = "PUT";
      r.url = url;
      r.headers.push_back({"Content-Type", "application/json"});
      r.body = std::string_view(body);
      r.time_limit = 30'000ms;
      auto out = client->send(r);
      // Only a transport failure is an error; any HTTP status goes back as a reply for the token
      // store to judge.
      if (!out) return fail(out.error().text);
      token::TokenReply reply{out->status, http::status_text(out->status), out->body};
      // A failed body read replaces the body with its error text.
      if (out->body_error) reply.body = fail(*out->body_error);
      return reply;
    };
  }

  // Reports 1 file and 3 bytes, which the log shows as {"uploaded_files":1,"uploaded_bytes":3}.
  Result<http::Response> progress(std::chrono::milliseconds limit = SERVICE_CALL_TIMEOUT) {
    return authed_json(ctx, "PUT", fake().base() + "/v2/contractor/upload-sessions/up-1/progress",
                       json::to_json(contract::ProgressRequest{1, 3}), limit);
  }
  void add_fault(json::Json rule) { fake().control("POST", "faults", rule); }
  std::size_t rotated_events() {
    std::size_t n = 0;
    // Adds 1 for each event named tokens-rotated with a "null" payload.
    for (const auto& e : sink->events()) n += e.name == "tokens-rotated" && e.payload == "null";
    return n;
  }

  std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<int> token_calls = std::make_shared<int>(0);
  EngineCtx ctx;
  Session session{Journal{1, "up-1", "asg", "2026-01-01T00:00:00+00:00", false, std::nullopt, false, {}},
                  JournalFolder::app_data()};

  static TempDir* dir_;
  static FakeService* fake_;
};

TempDir* Service::dir_ = nullptr;
FakeService* Service::fake_ = nullptr;

TEST_F(Service, SendsTheBearerTokenAndTheBodyAsCompactJson) {
  auto r = progress();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 204);
  auto log = fake().log("progress");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(header_of(log[0], "Authorization"), "Bearer acc-1");
  EXPECT_EQ(header_of(log[0], "Content-Type"), "application/json");
  EXPECT_EQ(log[0]["body"], R"({"uploaded_files":1,"uploaded_bytes":3})");
  EXPECT_EQ(rotated_events(), 0u);
}

TEST_F(Service, WithoutAStoredTokenNothingIsSent) {
  // With no access token the call fails as re-pair-required and no request is sent.
  store->remove("access_token");
  auto r = progress();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "re-pair-required");
  auto v = poll_verification(ctx, session);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "re-pair-required");
  EXPECT_TRUE(fake().log("progress").empty());
  EXPECT_TRUE(fake().log("verification").empty());

  // A storage read error is returned unchanged and is not treated as a missing token.
  store->inject_failure("access_token", platform::MemoryCredentialStore::Op::Get, "Platform secure storage failure: x");
  r = progress();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Platform secure storage failure: x");
  v = poll_verification(ctx, session);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "Platform secure storage failure: x");
  EXPECT_TRUE(fake().log("progress").empty());
  EXPECT_TRUE(fake().log("verification").empty());
}

TEST_F(Service, A401RefreshesOnceEmitsTokensRotatedAndResends) {
  // Only the access token is expired, so the first request gets 401 and the refresh token still
  // works.
  fake().control("POST", "tokens/expire", {{"which", "access"}});
  auto r = progress();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(*token_calls, 1);
  EXPECT_EQ(rotated_events(), 1u);
  auto log = fake().log("progress");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["status"], 401);
  auto fresh = store->peek("access_token");
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, "acc-1");
  EXPECT_EQ(header_of(log[1], "Authorization"), "Bearer " + *fresh);
  // The resend carries the same body and the new token.
  EXPECT_EQ(log[1]["body"], log[0]["body"]);
}

TEST_F(Service, ARefusedRefreshIsReturnedWithoutAResend) {
  // With every token expired the refresh itself is refused, so there is no resend and no rotated
  // event.
  fake().control("POST", "tokens/expire", {{"which", "all"}});
  auto r = progress();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "re-pair-required");
  EXPECT_EQ(fake().log("progress").size(), 1u);
  auto v = poll_verification(ctx, session);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "re-pair-required");
  EXPECT_EQ(fake().log("verification").size(), 1u);
  EXPECT_EQ(rotated_events(), 0u);
}

// Lets the first `n` reads of the access token through only together, so that
// n concurrent calls all send the same token. Each reads before it waits: a
// call woken late must not see a token another call has rotated meanwhile.
class GatedStore final : public platform::CredentialStore {
 public:
  GatedStore(std::shared_ptr<platform::CredentialStore> inner, int n) : inner_(std::move(inner)), n_(n) {}
  // The value is read before waiting, so each gated call carries the token seen at arrival.
  Result<std::optional<std::string>> get(std::string_view account) override {
    auto value = inner_->get(account);
    if (account == "access_token") {
      std::unique_lock lock(mutex_);
      // Only the first n reads wait; later reads, such as those for the resends, pass straight
      // through.
      if (arrived_ < n_) {
        ++arrived_;
        all_.notify_all();
        // The 20 s limit keeps a test from hanging if fewer than n calls arrive.
        all_.wait_for(lock, 20s, [&] { return arrived_ >= n_; });
      }
    }
    return value;
  }
  Status set(std::string_view account, std::string_view value) override { return inner_->set(account, value); }
  Status remove(std::string_view account) override { return inner_->remove(account); }

 private:
  std::shared_ptr<platform::CredentialStore> inner_;
  int n_;
  std::mutex mutex_;
  std::condition_variable all_;
  int arrived_ = 0;
};

TEST_F(Service, Concurrent401sShareOneRefreshAndBothEmitTokensRotated) {
  // With two gated reads, both calls send acc-1 and both get a 401.
  ctx.tokens = std::make_shared<TokenStore>(endpoint(), std::make_shared<GatedStore>(store, 2));
  fake().control("POST", "tokens/expire", {{"which", "access"}});
  Result<http::Response> answers[2];
  {
    // The block's closing brace joins both threads before the checks.
    std::jthread a([&] { answers[0] = progress(); });
    std::jthread b([&] { answers[1] = progress(); });
  }
  for (const auto& r : answers) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 204);
  }
  EXPECT_EQ(*token_calls, 1) << "the second refresh finds the token rotated and asks nobody";
  EXPECT_EQ(rotated_events(), 2u);
  auto fresh = store->peek("access_token");
  ASSERT_TRUE(fresh);
  auto log = fake().log("progress");
  ASSERT_EQ(log.size(), 4u);
  std::size_t refused = 0;
  for (const auto& entry : log) {
    if (entry["status"] == 401) {
      ++refused;
      EXPECT_EQ(header_of(entry, "Authorization"), "Bearer acc-1");
    } else {
      EXPECT_EQ(header_of(entry, "Authorization"), "Bearer " + *fresh);
    }
  }
  EXPECT_EQ(refused, 2u);
}

TEST_F(Service, ASecond401IsRePairForCallsButAStatusTextForTheVerification) {
  // Both attempts get 401: the first is refreshed and resent, and the second gives up as
  // re-pair-required.
  add_fault({{"endpoint", "progress"}, {"times", 2}, {"action", {{"status", 401}}}});
  auto r = progress();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "re-pair-required");
  EXPECT_EQ(fake().log("progress").size(), 2u);

  add_fault({{"endpoint", "verification"}, {"times", 2}, {"action", {{"status", 401}}}});
  auto v = poll_verification(ctx, session);
  ASSERT_FALSE(v);
  // The same double 401 on verification is reported as a status text instead.
  EXPECT_EQ(v.error(), "verification failed: 401 Unauthorized");
  EXPECT_EQ(fake().log("verification").size(), 2u);
  // Each of the two refreshes emitted one event.
  EXPECT_EQ(rotated_events(), 2u);
}

TEST_F(Service, OtherStatusesGoBackToTheCaller) {
  add_fault({{"endpoint", "progress"}, {"action", {{"status", 500}}}});
  auto r = progress();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 500);
  // The label is only the prefix of the error text.
  auto ok = ensure_ok(*r, "presign");
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error(), "presign failed: 500 Internal Server Error");
}

TEST(EnsureOk, LooksAtTheStatusOnly) {
  struct Case {
    int status;
    const char* error;
  } cases[] = {{200, nullptr},
               {204, nullptr},
               {299, nullptr},
               {199, "complete failed: 199 <unknown status code>"},
               {300, "complete failed: 300 Multiple Choices"},
               {409, "complete failed: 409 Conflict"},
               {599, "complete failed: 599 <unknown status code>"}};
  for (const auto& c : cases) {
    http::Response response;
    response.status = c.status;
    auto r = ensure_ok(response, "complete");
    if (!c.error) {
      EXPECT_TRUE(r) << c.status;
    } else {
      ASSERT_FALSE(r) << c.status;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(Service, VerificationAnswersAndFailures) {
  auto v = poll_verification(ctx, session);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->state, "in_progress");
  ASSERT_EQ(v->files.size(), 1u);
  EXPECT_EQ(v->files[0].client_ref, "c1");
  EXPECT_FALSE(v->safe_to_delete);
  auto log = fake().log("verification");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(header_of(log[0], "Authorization"), "Bearer acc-1");

  // A 200 with truncated JSON fails in decoding, not as a status.
  add_fault({{"endpoint", "verification"}, {"action", {{"status", 200}, {"raw_body", "{\"state\":"}}}});
  v = poll_verification(ctx, session);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "verification decode: error decoding response body");

  add_fault({{"endpoint", "verification"}, {"action", {{"status", 503}}}});
  v = poll_verification(ctx, session);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "verification failed: 503 Service Unavailable");

  // The service id ".." is rejected before any request, as the error text shows.
  Session nameless{Journal{1, "..", "asg", "t", false, std::nullopt, false, {}}, JournalFolder::app_data()};
  v = poll_verification(ctx, nameless);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "invalid service id \"..\"");
}

TEST_F(Service, TransportFailuresAndScaledTimeLimits) {
  // Holds the request for 5 s at its start, much longer than the scaled limit.
  add_fault({{"endpoint", "progress"}, {"action", {{"stall", 5}, {"at", "start"}}}});
  ctx.time_scale = 0.005;  // 60 s becomes 300 ms
  auto started = std::chrono::steady_clock::now();
  auto r = progress();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("request error: ")) << r.error();
  // Well below the 5 s stall, so the scaled limit and not the stall ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  fake().control("POST", "reset", json::Json::object());  // ends the stall

  add_fault({{"endpoint", "verification"}, {"times", 0}, {"action", {{"drop", "headers"}}}});
  // Reset also cleared the tokens and the upload session, so both are seeded again before the
  // verification call.
  fake().control("POST", "tokens", {{"session_id", "dev-1"}, {"access_token", "acc-1"}, {"refresh_token", "ref-1"}});
  fake().control("POST", "upload-sessions", {{"session_id", "up-1"}, {"files", json::Json::array()}});
  auto v = poll_verification(ctx, session);
  ASSERT_FALSE(v);
  // Dropped headers are a transport failure, reported with the "verification error: " prefix and
  // not as a status.
  EXPECT_TRUE(v.error().starts_with("verification error: ")) << v.error();
}

}  // namespace
}  // namespace ostrel::engine
