// The device's credentials with the service and their rotation.
//
// The four credentials (pairing session id, access token, refresh token, the
// signed-in contractor's record) live only in the platform credential store,
// one item each; nothing here keeps a token in memory between uses, every
// caller reads the store afresh. TokenStore rotates the tokens with the
// service, one refresh at a time for the whole process.
//
// Callers: the pairing and session commands (command pool threads) and the
// upload engine's threads. TokenStore is cheap to copy; every copy shares the
// same token endpoint and HTTP client (the shared one), credential store and
// refresh lock, so a refresh asked for by the page and one asked for by the engine
// never overlap. Only refresh() takes the lock by itself; sign-out and pairing
// take it around their writes (lock_refresh()) so that a refresh in flight
// cannot bring credentials back after them.
//
// Never log, print or put into an error text a token or any stored value.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/service/contract.hpp"
#include "platform/credential_store.hpp"
#include "support/http_client.hpp"
#include "support/result.hpp"

namespace ostrel {

// The credential store's items; the account name of each is the item's
// account attribute.
enum class KeychainAccount {
  SessionId = 0,     // "session_id"
  AccessToken = 1,   // "access_token"
  RefreshToken = 2,  // "refresh_token"
  UserData = 3,      // "user_data": compact JSON of the PairContractor; only its id is read back
};

namespace token {

// The stored credentials cannot be used; the device must be paired again.
inline constexpr std::string_view RE_PAIR_REQUIRED = "re-pair-required";

// Time limit of the whole token request, on the shared client.
inline constexpr std::chrono::seconds REFRESH_TIMEOUT{30};

std::string_view account_name(KeychainAccount account);

// The item's value; nullopt when there is no such item; otherwise the
// credential store's error text.
Result<std::optional<std::string>> kc_get(platform::CredentialStore& store, KeychainAccount account);
// Creates the item or replaces its value.
Status kc_set(platform::CredentialStore& store, KeychainAccount account, std::string_view value);

// What the token endpoint (PUT contract::TOKEN_PATH) answered.
struct TokenReply {
  int status = 0;
  // The status as its three-digit code, a space and the standard reason
  // phrase ("503 Service Unavailable"), as the HTTP client writes it.
  std::string status_text;
  // The whole body, or the HTTP client's description of why it could not be
  // read in full. Looked at only for a 2xx status.
  Result<std::string> body;
};

// Sends one token request: PUT of the compact TokenRequest to the token path
// under the API base, Content-Type application/json, no bearer token, time
// limit REFRESH_TIMEOUT, on the shared HTTP client. The error is the client's
// description of a failure before any response arrived.
//
// It must not be abortable by whoever called refresh(): a refresh that has
// started always runs to its end and writes the credential store, so rotated
// tokens are never lost.
using TokenEndpoint = std::function<Result<TokenReply>(const contract::TokenRequest& request)>;

// The token endpoint on `client` under `api_base`. `time_scale` multiplies
// REFRESH_TIMEOUT (the driver's --time-scale; 1 in the application). The
// request carries no stop token, so nothing can end it half-way.
TokenEndpoint http_endpoint(http::Client client, std::string api_base, double time_scale = 1.0);

}  // namespace token

class TokenStore {
 public:
  // A fresh refresh lock; `endpoint` wraps the shared HTTP client.
  TokenStore(token::TokenEndpoint endpoint, std::shared_ptr<platform::CredentialStore> credentials);
  // The application's form: refreshes through token::http_endpoint on the
  // shared client, which the store also hands to the engine (client()).
  TokenStore(http::Client client, std::shared_ptr<platform::CredentialStore> credentials, std::string api_base,
             double time_scale = 1.0);

  // Writes session_id, access_token, refresh_token and user_data in that
  // order; the first failure stops it and is returned (earlier writes stay).
  Status store_pair(std::string_view session_id, std::string_view access_token, std::string_view refresh_token,
                    std::string_view user_data) const;

  // Deletes the four items in order; a missing item counts as deleted. Every
  // item is tried; the first failure's text is returned.
  Status clear() const;

  // refresh_token present, then session_id present; any store error is "no".
  bool is_paired() const;
  // The same reads, with a store error answered as it is rather than as "no":
  // for answers that would otherwise say "not paired" while the items may
  // still be stored (a locked keyring).
  Result<bool> paired() const;

  // The signed-in contractor's id from the stored contractor record; none
  // when no record is stored or it holds no id (a store error is answered as
  // it is). Sends belong to this contractor.
  Result<std::optional<std::string>> contractor_id() const;

  // Rotates the tokens and returns the access token to use from now on.
  // `stale` is the access token the caller's request was refused with (none
  // when it had none); when the stored token already differs from it, another
  // refresh has rotated the tokens and the stored one is returned without a
  // request. Holds the refresh lock throughout and runs on the calling thread
  // to its end; it cannot be cancelled. Emits no event: callers do.
  Result<std::string> refresh(const std::optional<std::string>& stale) const;

  // Holds the refresh lock, for the credential writes of sign-out and pairing.
  // Not re-entrant: never call refresh() while holding it.
  [[nodiscard]] std::unique_lock<std::mutex> lock_refresh() const;

  platform::CredentialStore& credentials() const { return *credentials_; }

  // The shared HTTP client; empty for a store built on a bare endpoint.
  const std::optional<http::Client>& client() const { return client_; }

 private:
  std::optional<http::Client> client_;
  std::shared_ptr<const token::TokenEndpoint> endpoint_;
  std::shared_ptr<platform::CredentialStore> credentials_;
  std::shared_ptr<std::mutex> refresh_lock_;
};

}  // namespace ostrel
