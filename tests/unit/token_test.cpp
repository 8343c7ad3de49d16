/*
 * Exercises TokenStore's refresh, pairing, clearing and identity reads against an in-memory
 * credential store and a scripted token endpoint. Each fixture starts with a session id, access
 * token, refresh token and user record stored. FakeEndpoint records every request under its mutex
 * and answers through a swappable function given the call's 1-based number. Gate holds the
 * endpoint mid-request, so concurrent refreshes, sign-out and the lock shared by copies of a store
 * can be put in a set order. Other tests check which errors come back unchanged, which items
 * survive a failure, and how kc_get and kc_set name their accounts.
 */
#include "core/service/token.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

using platform::MemoryCredentialStore;
using Op = MemoryCredentialStore::Op;
using token::TokenReply;

// A door that threads wait at until the test opens it.
class Gate {
 public:
  // The flag is set under the lock before notifying, so a waiter that checks the predicate
  // afterwards cannot miss the opening.
  void open() {
    { std::lock_guard l(m_); open_ = true; }
    cv_.notify_all();
  }
  // The predicate covers spurious wakeups, and a gate that is already open lets the caller through
  // at once.
  void wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The body defaults to an empty string; a failed Result models a body that could not be read, as
// one failure case uses.
TokenReply reply(int status, std::string status_text, Result<std::string> body = std::string()) {
  return TokenReply{status, std::move(status_text), std::move(body)};
}
// Gives a 200 reply whose JSON body holds all three new items and an expiry. The values are
// spliced in without escaping, so they must not contain quotes.
TokenReply rotated(const std::string& access, const std::string& refresh, const std::string& session) {
  return reply(200, "200 OK",
               R"({"access_token":")" + access + R"(","refresh_token":")" + refresh + R"(","session_id":")" +
                   session + R"(","expires_in":3600})");
}

// The token endpoint as a script: each call is recorded and answered by
// `answer` (by default a rotation to at-2 / rt-2 / sid-2).
struct FakeEndpoint {
  std::mutex mutex;
  std::vector<contract::TokenRequest> calls;
  std::function<Result<TokenReply>(int call)> answer = [](int) -> Result<TokenReply> {
    return rotated("at-2", "rt-2", "sid-2");
  };

  // The closure captures this, so the FakeEndpoint must outlive every TokenStore built from it;
  // the fixture declares endpoint before store, so store is destroyed first.
  token::TokenEndpoint fn() {
    return [this](const contract::TokenRequest& request) -> Result<TokenReply> {
      int n;
      {
        std::lock_guard l(mutex);
        calls.push_back(request);
        // The call number is taken under the lock, so concurrent requests get distinct numbers.
        // answer runs outside the lock, so a Gate can block one call without blocking the
        // recording of another.
        n = static_cast<int>(calls.size());
      }
      return answer(n);
    };
  }
  // Locks because a refresh on another thread may still be appending.
  std::size_t count() {
    std::lock_guard l(mutex);
    return calls.size();
  }
};

class TokenStoreTest : public ::testing::Test {
 protected:
  // Some tests call this again mid-body to restore the four items; put overwrites, so each account
  // ends with one value again.
  void SetUp() override {
    creds->put("session_id", "sid-1");
    creds->put("access_token", "at-1");
    creds->put("refresh_token", "rt-1");
    creds->put("user_data", R"({"id":"c"})");
  }
  // A null pointer means the account must be absent.
  void expect_items(const char* session, const char* access, const char* refresh) {
    EXPECT_EQ(creds->peek("session_id"), session ? std::optional<std::string>(session) : std::nullopt);
    EXPECT_EQ(creds->peek("access_token"), access ? std::optional<std::string>(access) : std::nullopt);
    EXPECT_EQ(creds->peek("refresh_token"), refresh ? std::optional<std::string>(refresh) : std::nullopt);
  }

  std::shared_ptr<MemoryCredentialStore> creds = std::make_shared<MemoryCredentialStore>();
  FakeEndpoint endpoint;
  // Built from endpoint.fn() and the shared creds, so the tests see the store's writes through
  // creds and its requests through endpoint.
  TokenStore store{endpoint.fn(), creds};
};

// The stale token equals the stored one, so the store sends the stored session id and refresh
// token and writes all three values from the reply; user_data is left alone.
TEST_F(TokenStoreTest, StaleTokenEqualToStoredRotatesAllThree) {
  auto r = store.refresh("at-1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "at-2");
  ASSERT_EQ(endpoint.count(), 1u);
  EXPECT_EQ(endpoint.calls[0].session_id, "sid-1");
  EXPECT_EQ(endpoint.calls[0].refresh_token, "rt-1");
  expect_items("sid-2", "at-2", "rt-2");
  EXPECT_EQ(creds->peek("user_data"), R"({"id":"c"})");
}

// A stale token that differs means another caller already rotated, so the stored access token is
// returned. Because this works with the session and refresh tokens gone, the comparison is made
// before the pairing check.
TEST_F(TokenStoreTest, StaleTokenDifferentFromStoredReturnsStoredWithoutRequest) {
  creds->remove("session_id");
  creds->remove("refresh_token");
  auto r = store.refresh("at-0");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "at-1");
  EXPECT_EQ(endpoint.count(), 0u);
  expect_items(nullptr, "at-1", nullptr);
}

TEST_F(TokenStoreTest, RefreshIsMadeWhenNothingToCompare) {
  // No stale token given: always ask the service.
  ASSERT_EQ(store.refresh(std::nullopt).value(), "at-2");
  EXPECT_EQ(endpoint.count(), 1u);
  // No access token stored: ask whatever the stale token is, and restore it.
  for (std::optional<std::string> stale : {std::optional<std::string>("at-9"), std::optional<std::string>()}) {
    creds->remove("access_token");
    ASSERT_EQ(store.refresh(stale).value(), "at-2");
    EXPECT_EQ(creds->peek("access_token"), "at-2");
  }
  EXPECT_EQ(endpoint.count(), 3u);
}

// SetUp restores all items before each removal. The re-pair error comes before any request, and
// the access token stays in place.
TEST_F(TokenStoreTest, MissingSessionOrRefreshTokenNeedsRePairingWithoutRequest) {
  for (const char* missing : {"session_id", "refresh_token"}) {
    SetUp();
    creds->remove(missing);
    auto r = store.refresh("at-1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "re-pair-required") << missing;
  }
  EXPECT_EQ(endpoint.count(), 0u);
  EXPECT_EQ(creds->peek("access_token"), "at-1");
}

// Each case answers the next request differently. After every failure all three items must still
// hold their first values, so refresh writes nothing until a reply has decoded. A 503 with a valid
// body is still a failure; a body without session_id, or with a repeated key, is a decode error; a
// body read error keeps its own text.
TEST_F(TokenStoreTest, EndpointFailuresLeaveEveryItemUnchanged) {
  struct Case {
    Result<TokenReply> answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {fail("Timeout was reached"), "token refresh network error: Timeout was reached"},
      {reply(401, "401 Unauthorized"), "re-pair-required"},
      {reply(500, "500 Internal Server Error"), "token refresh failed: 500 Internal Server Error"},
      {reply(503, "503 Service Unavailable", R"({"access_token":"x","refresh_token":"y","session_id":"z"})"),
       "token refresh failed: 503 Service Unavailable"},
      {reply(302, "302 Found"), "token refresh failed: 302 Found"},
      {reply(200, "200 OK", R"({"access_token":"x","refresh_token":"y"})"),
       "token refresh decode error: error decoding response body"},
      {reply(200, "200 OK", R"({"access_token":"x","refresh_token":"y","session_id":"z","session_id":"z"})"),
       "token refresh decode error: error decoding response body"},
      {reply(200, "200 OK", "not json"), "token refresh decode error: error decoding response body"},
      {reply(200, "200 OK", fail("connection reset while reading the body")),
       "token refresh decode error: connection reset while reading the body"},
  };
  for (const auto& c : cases) {
    // Captures c by reference; the lambda is replaced in the next iteration before c changes.
    endpoint.answer = [&](int) { return c.answer; };
    auto r = store.refresh("at-1");
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    expect_items("sid-1", "at-1", "rt-1");
  }
  // One request per case: no failure is retried.
  EXPECT_EQ(endpoint.count(), cases.size());
}

// A status of 299 is accepted just as 200 is, while the 302 case above fails.
TEST_F(TokenStoreTest, AnyTwoHundredStatusIsASuccess) {
  endpoint.answer = [](int) {
    auto r = rotated("at-3", "rt-3", "sid-3");
    r.status = 299;
    return Result<TokenReply>(r);
  };
  EXPECT_EQ(store.refresh("at-1").value(), "at-3");
  expect_items("sid-3", "at-3", "rt-3");
}

// The first call throws. The second refresh succeeds, which shows that the exception became a
// network error and that the refresh lock was released on that path.
TEST_F(TokenStoreTest, EndpointThatThrowsIsANetworkErrorAndFreesTheLock) {
  endpoint.answer = [](int n) -> Result<TokenReply> {
    if (n == 1) throw std::runtime_error("curl exploded");
    return rotated("at-2", "rt-2", "sid-2");
  };
  EXPECT_EQ(store.refresh("at-1").error(), "token refresh network error: curl exploded");
  EXPECT_EQ(store.refresh("at-1").value(), "at-2");
}

// heal clears earlier injections, so only one account fails to read per pass. The storage error
// text comes back as it is, and no request is made. An access token that is not UTF-8 then fails
// with its own message.
TEST_F(TokenStoreTest, KeychainErrorsAreReturnedAsTheyAre) {
  const std::string text = platform::storage_failure_text("The operation failed");
  for (const char* account : {"access_token", "session_id", "refresh_token"}) {
    creds->heal();
    creds->inject_failure(account, Op::Get, text);
    auto r = store.refresh("at-1");
    ASSERT_FALSE(r) << account;
    EXPECT_EQ(r.error(), text);
  }
  EXPECT_EQ(endpoint.count(), 0u);

  creds->heal();
  creds->put("access_token", "\xff\xfe");
  EXPECT_EQ(store.refresh("at-1").error(), "Data is not UTF-8 encoded");
}

// The access token is written before the refresh token, and the session id is not written before
// it. A failing refresh_token write leaves the new access token beside the old session id, and a
// failing access_token write changes nothing.
TEST_F(TokenStoreTest, FailedWriteKeepsTheWritesBeforeIt) {
  const std::string text = platform::storage_unreachable_text("Could not connect");
  creds->inject_failure("refresh_token", Op::Set, text);
  auto r = store.refresh("at-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), text);
  expect_items("sid-1", "at-2", "rt-1");  // new access token, old session id

  SetUp();
  creds->heal();
  creds->inject_failure("access_token", Op::Set, text);
  EXPECT_EQ(store.refresh("at-1").error(), text);
  expect_items("sid-1", "at-1", "rt-1");
}

// The first refresh is held inside its request while a copy of the store calls with the same stale
// token. Copies share one lock, so the second caller waits, then finds at-2 stored and returns it
// without a request. The answer numbers tokens by call, so a second request would show up as at-3.
TEST_F(TokenStoreTest, ConcurrentRefreshesWithTheSameStaleTokenMakeOneRequest) {
  Gate entered, release;
  endpoint.answer = [&](int n) -> Result<TokenReply> {
    if (n == 1) {
      entered.open();
      release.wait();
    }
    return rotated("at-" + std::to_string(n + 1), "rt-" + std::to_string(n + 1), "sid-" + std::to_string(n + 1));
  };
  TokenStore engine_copy = store;  // the engine's copy shares the same lock
  auto first = std::async(std::launch::async, [&] { return store.refresh("at-1"); });
  entered.wait();
  auto second = std::async(std::launch::async, [&] { return engine_copy.refresh("at-1"); });
  // Give the second caller time to queue on the lock while the first is in
  // its request; the outcome must be the same if it arrives later.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  release.open();
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, "at-2");
  EXPECT_EQ(*b, "at-2");
  EXPECT_EQ(endpoint.count(), 1u);
  expect_items("sid-2", "at-2", "rt-2");
}

// After the first caller fails, the stored access token still equals the stale one, so the waiting
// caller makes its own request, using the refresh token that was never replaced.
TEST_F(TokenStoreTest, WhenTheFirstConcurrentRefreshFailsTheSecondAsksAgain) {
  Gate entered, release;
  endpoint.answer = [&](int n) -> Result<TokenReply> {
    if (n == 1) {
      entered.open();
      release.wait();
      return reply(503, "503 Service Unavailable");
    }
    return rotated("at-2", "rt-2", "sid-2");
  };
  auto first = std::async(std::launch::async, [&] { return store.refresh("at-1"); });
  entered.wait();
  auto second = std::async(std::launch::async, [&] { return store.refresh("at-1"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  release.open();
  EXPECT_EQ(first.get().error(), "token refresh failed: 503 Service Unavailable");
  EXPECT_EQ(second.get().value(), "at-2");
  ASSERT_EQ(endpoint.count(), 2u);
  EXPECT_EQ(endpoint.calls[1].refresh_token, "rt-1");
}

// lock_refresh returns a guard on the lock that refresh uses. Sign-out holds it while clearing, so
// it must wait for the refresh in flight. Its clear then removes the rotated tokens too, leaving
// the store unpaired.
TEST_F(TokenStoreTest, SignOutUnderTheRefreshLockWaitsForARefreshInFlight) {
  Gate entered, release;
  endpoint.answer = [&](int) -> Result<TokenReply> {
    entered.open();
    release.wait();
    return rotated("at-2", "rt-2", "sid-2");
  };
  auto refresh = std::async(std::launch::async, [&] { return store.refresh("at-1"); });
  entered.wait();
  // Atomic because the main thread reads it while the sign-out thread may be writing it.
  std::atomic<bool> cleared{false};
  auto logout = std::async(std::launch::async, [&] {
    auto hold = store.lock_refresh();
    auto r = store.clear();
    cleared = true;
    return r;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The check can only catch a wrong order if the sign-out thread gets scheduled within the pause.
  EXPECT_FALSE(cleared) << "sign-out ran while the refresh was in flight";
  release.open();
  EXPECT_EQ(refresh.get().value(), "at-2");
  EXPECT_TRUE(logout.get());
  // The rotated tokens did not come back after sign-out.
  expect_items(nullptr, nullptr, nullptr);
  EXPECT_FALSE(store.is_paired());
}

// store_pair writes the session id, access token, refresh token and user data in that order and
// returns at the first failure. With refresh_token failing, the first two hold new values and
// user_data keeps the old record.
TEST_F(TokenStoreTest, StorePairWritesInOrderAndStopsAtTheFirstFailure) {
  ASSERT_TRUE(store.store_pair("sid-9", "at-9", "rt-9", R"({"id":"d"})"));
  expect_items("sid-9", "at-9", "rt-9");
  EXPECT_EQ(creds->peek("user_data"), R"({"id":"d"})");

  const std::string text = platform::storage_failure_text("disk full");
  creds->inject_failure("refresh_token", Op::Set, text);
  EXPECT_EQ(store.store_pair("sid-10", "at-10", "rt-10", "{}").error(), text);
  expect_items("sid-10", "at-10", "rt-9");
  EXPECT_EQ(creds->peek("user_data"), R"({"id":"d"})");
}

// Unlike store_pair, clear goes on after a failure. The session and refresh tokens are removed
// despite the failing access_token, and the error returned is that first failure, not user_data's.
TEST_F(TokenStoreTest, ClearTriesEveryItemAndReportsTheFirstFailure) {
  creds->inject_failure("access_token", Op::Remove, "first");
  creds->inject_failure("user_data", Op::Remove, "second");
  EXPECT_EQ(store.clear().error(), "first");
  expect_items(nullptr, "at-1", nullptr);
  EXPECT_EQ(creds->peek("user_data"), R"({"id":"c"})");

  creds->heal();
  EXPECT_TRUE(store.clear());
  EXPECT_TRUE(store.clear()) << "clearing nothing succeeds";
  EXPECT_EQ(creds->peek("access_token"), std::nullopt);
}

// Pairing needs a readable refresh token and a readable session id. A failing read of either
// counts as unpaired rather than as an error, and the access token plays no part.
TEST_F(TokenStoreTest, IsPairedNeedsRefreshTokenAndSessionId) {
  struct Case {
    bool refresh, session, access;
    std::optional<std::string> read_error;  // account whose read fails
    bool paired;
  };
  const Case cases[] = {
      {true, true, false, {}, true},  {true, true, true, {}, true},
      {false, true, true, {}, false}, {true, false, true, {}, false},
      {true, true, true, "refresh_token", false}, {true, true, true, "session_id", false},
      {true, true, true, "access_token", true},
  };
  for (const auto& c : cases) {
    auto fresh = std::make_shared<MemoryCredentialStore>();
    if (c.refresh) fresh->put("refresh_token", "r");
    if (c.session) fresh->put("session_id", "s");
    if (c.access) fresh->put("access_token", "a");
    if (c.read_error) fresh->inject_failure(*c.read_error, Op::Get, "boom");
    // A fresh store per case, so injected failures and missing items do not carry over between
    // cases.
    TokenStore s(endpoint.fn(), fresh);
    EXPECT_EQ(s.is_paired(), c.paired) << c.refresh << c.session << c.access << c.read_error.value_or("");
  }
}

// An id is returned only when user_data is a JSON object with a non-empty string id. A missing
// record, an id of another type, broken JSON or a top-level array all give an empty optional
// inside a success; only a failing read is an error.
TEST_F(TokenStoreTest, ContractorIdIsTheStoredRecordsIdOrNone) {
  struct Case {
    std::optional<std::string> record;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"id":"c_rui","name":"Rui Costa","email":"r@x","is_contractor":true})", "c_rui"},
      {std::nullopt, std::nullopt},
      {R"({"name":"no id"})", std::nullopt},
      {R"({"id":""})", std::nullopt},
      {R"({"id":7})", std::nullopt},
      {"{broken", std::nullopt},
      {R"(["c_rui"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto fresh = std::make_shared<MemoryCredentialStore>();
    if (c.record) fresh->put("user_data", *c.record);
    TokenStore s(endpoint.fn(), fresh);
    auto id = s.contractor_id();
    ASSERT_TRUE(id) << c.record.value_or("(none)");
    EXPECT_EQ(*id, c.id) << c.record.value_or("(none)");
  }
  creds->inject_failure("user_data", Op::Get, "locked");
  EXPECT_EQ(store.contractor_id().error(), "locked");
}

// kc_get reports a missing account as an empty optional, and kc_set on an existing account
// overwrites it, as the second access token shows.
TEST(TokenItems, KcGetAndSetUseTheAccountNames) {
  MemoryCredentialStore store;
  EXPECT_EQ(token::kc_get(store, KeychainAccount::UserData).value(), std::nullopt);
  ASSERT_TRUE(token::kc_set(store, KeychainAccount::SessionId, "s"));
  ASSERT_TRUE(token::kc_set(store, KeychainAccount::AccessToken, "a"));
  ASSERT_TRUE(token::kc_set(store, KeychainAccount::RefreshToken, "r"));
  ASSERT_TRUE(token::kc_set(store, KeychainAccount::UserData, "u"));
  ASSERT_TRUE(token::kc_set(store, KeychainAccount::AccessToken, "a2"));
  EXPECT_EQ(store.peek("session_id"), "s");
  EXPECT_EQ(store.peek("access_token"), "a2");
  EXPECT_EQ(store.peek("refresh_token"), "r");
  EXPECT_EQ(store.peek("user_data"), "u");
  EXPECT_EQ(token::kc_get(store, KeychainAccount::AccessToken).value(), "a2");
}

}  // namespace
}  // namespace ostrel
