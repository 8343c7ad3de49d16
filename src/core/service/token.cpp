/*
 * Implements the credential accounts and the token refresh. kc_get and kc_set map a
 * KeychainAccount to its account name in the platform credential store. http_endpoint wraps an
 * HTTP client into the callable that sends the PUT token request. TokenStore holds that endpoint,
 * the credential store and one refresh mutex. refresh runs entirely under the mutex, and
 * lock_refresh hands the same mutex to callers that write or clear credentials, so a rotation
 * never interleaves with a pairing or sign-out.
 */
#include "core/service/token.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "core/config.hpp"
#include "support/http_status.hpp"

namespace ostrel {
namespace token {

std::string_view account_name(KeychainAccount account) {
  switch (account) {
    case KeychainAccount::SessionId: return "session_id";
    case KeychainAccount::AccessToken: return "access_token";
    case KeychainAccount::RefreshToken: return "refresh_token";
    case KeychainAccount::UserData: return "user_data";
  }
  // Reached only for a value outside the four enumerators.
  return "unknown";
}

Result<std::optional<std::string>> kc_get(platform::CredentialStore& store, KeychainAccount account) {
  return store.get(account_name(account));
}

Status kc_set(platform::CredentialStore& store, KeychainAccount account, std::string_view value) {
  return store.set(account_name(account), value);
}

TokenEndpoint http_endpoint(http::Client client, std::string api_base, double time_scale) {
  // A scale that is zero, negative, NaN or infinite falls back to 1.0; NaN fails the > 0 test.
  if (!(time_scale > 0) || !std::isfinite(time_scale)) time_scale = 1.0;
  const double ms = std::chrono::duration<double, std::milli>(REFRESH_TIMEOUT).count() * time_scale;
  // The scaled milliseconds are clamped to 1..1e12 before rounding. A tiny scale therefore still
  // gives a 1 ms limit, and a huge one stays within the range llround returns.
  const auto limit = std::chrono::milliseconds(std::llround(std::clamp(ms, 1.0, 1e12)));
  return [client = std::move(client), url = config::api_url(api_base, contract::TOKEN_PATH),
          limit](const contract::TokenRequest& token_request) -> Result<TokenReply> {
    const std::string body = json::write_compact(token_request);
    http::Request request;
    request.method = "PUT";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    request.time_limit = limit;
    request.read_body_if = http::is_success;
    auto answer = client.send(request);  // deliberately no stop token
    if (!answer) return fail(std::move(answer.error().text));
    TokenReply reply{answer->status, http::status_text(answer->status), std::string()};
    // A failed body read does not fail the call. It is kept in reply.body, so refresh can judge
    // the status before looking at the body.
    if (answer->body_error) reply.body = fail(std::move(*answer->body_error));
    else reply.body = std::move(answer->body);
    return reply;
  };
}

}  // namespace token

namespace {

// Sets the order in which store_pair matches values to accounts and clear removes them.
constexpr KeychainAccount all_accounts[] = {KeychainAccount::SessionId, KeychainAccount::AccessToken,
                                            KeychainAccount::RefreshToken, KeychainAccount::UserData};

std::unexpected<std::string> re_pair() { return fail(std::string(token::RE_PAIR_REQUIRED)); }

}  // namespace

// The endpoint is held as shared const and the mutex sits behind a shared_ptr, which lets the
// const methods lock it.
TokenStore::TokenStore(token::TokenEndpoint endpoint, std::shared_ptr<platform::CredentialStore> credentials)
    : endpoint_(std::make_shared<const token::TokenEndpoint>(std::move(endpoint))),
      credentials_(std::move(credentials)),
      refresh_lock_(std::make_shared<std::mutex>()) {}

TokenStore::TokenStore(http::Client client, std::shared_ptr<platform::CredentialStore> credentials,
                       std::string api_base, double time_scale)
    : TokenStore(token::http_endpoint(client, std::move(api_base), time_scale), std::move(credentials)) {
  // The client is copied into the endpoint's lambda and also kept in client_.
  client_ = std::move(client);
}

Status TokenStore::store_pair(std::string_view session_id, std::string_view access_token,
                              std::string_view refresh_token, std::string_view user_data) const {
  const std::string_view values[] = {session_id, access_token, refresh_token, user_data};
  for (int i = 0; i < 4; ++i) {
    auto r = token::kc_set(*credentials_, all_accounts[i], values[i]);
    if (!r) return r;
  }
  return {};
}

Status TokenStore::clear() const {
  Status first;
  for (auto account : all_accounts) {
    auto r = credentials_->remove(token::account_name(account));
    // Every account is removed even after a failure. Only the first error is kept, because first
    // is replaced only while it still holds success.
    if (!r && first) first = r;
  }
  return first;
}

bool TokenStore::is_paired() const {
  auto answer = paired();
  // A read error counts as not paired here; paired() reports the error instead.
  return answer && *answer;
}

Result<bool> TokenStore::paired() const {
  auto refresh = token::kc_get(*credentials_, KeychainAccount::RefreshToken);
  if (!refresh) return fail(std::move(refresh.error()));
  // A missing refresh token answers false without reading the session id. Both must be present for
  // true.
  if (!*refresh) return false;
  auto session = token::kc_get(*credentials_, KeychainAccount::SessionId);
  if (!session) return fail(std::move(session.error()));
  return session->has_value();
}

Result<std::optional<std::string>> TokenStore::contractor_id() const {
  auto record = token::kc_get(*credentials_, KeychainAccount::UserData);
  if (!record) return fail(std::move(record.error()));
  if (!*record) return std::optional<std::string>{};
  auto parsed = json::parse(**record);
  // Malformed user data, or an id that is missing, not a string or empty, yields none rather than
  // an error. Only a failed read is an error.
  if (!parsed || !parsed->is_object()) return std::optional<std::string>{};
  const json::Value* id = parsed->find("id");
  if (!id || !id->is_string() || id->text.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{id->text};
}

std::unique_lock<std::mutex> TokenStore::lock_refresh() const { return std::unique_lock(*refresh_lock_); }

Result<std::string> TokenStore::refresh(const std::optional<std::string>& stale) const {
  // The whole check, request and write sequence runs under the refresh lock, so concurrent callers
  // are served one after another.
  std::lock_guard hold(*refresh_lock_);
  auto& store = *credentials_;

  auto stored = token::kc_get(store, KeychainAccount::AccessToken);
  if (!stored) return fail(stored.error());
  // If the stored token differs from the stale one the caller presented, it is returned without a
  // request. With no stale token, or none stored, a request is always made.
  if (*stored && stale && **stored != *stale) return std::move(**stored);  // rotated by another refresh

  auto session = token::kc_get(store, KeychainAccount::SessionId);
  if (!session) return fail(session.error());
  if (!*session) return re_pair();
  auto refresh_token = token::kc_get(store, KeychainAccount::RefreshToken);
  if (!refresh_token) return fail(refresh_token.error());
  if (!*refresh_token) return re_pair();

  contract::TokenRequest request{std::move(**session), std::move(**refresh_token)};
  // Starts as a failure so it holds a value before the call. Any exception from the endpoint
  // becomes an error text instead of leaving this method.
  Result<token::TokenReply> reply = fail("no answer");
  try {
    reply = (*endpoint_)(request);
  } catch (const std::exception& e) {
    reply = fail(e.what());
  } catch (...) {
    reply = fail("unknown error");
  }
  if (!reply) return fail("token refresh network error: " + reply.error());
  // A 401 asks for re-pairing. Any other status outside 200..299 reports its status text.
  if (reply->status == 401) return re_pair();
  if (reply->status < 200 || reply->status > 299) return fail("token refresh failed: " + reply->status_text);
  if (!reply->body) return fail("token refresh decode error: " + reply->body.error());
  auto tokens = contract::decode_body<contract::TokenResponse>(*reply->body);
  if (!tokens) return fail("token refresh decode error: " + tokens.error());

  // The new tokens are written in the order access, refresh, session, stopping at the first failed
  // write.
  if (auto r = token::kc_set(store, KeychainAccount::AccessToken, tokens->access_token); !r) return fail(r.error());
  if (auto r = token::kc_set(store, KeychainAccount::RefreshToken, tokens->refresh_token); !r) return fail(r.error());
  if (auto r = token::kc_set(store, KeychainAccount::SessionId, tokens->session_id); !r) return fail(r.error());
  return std::move(tokens->access_token);
}

}  // namespace ostrel
