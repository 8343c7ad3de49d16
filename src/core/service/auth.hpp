// Signing the device in and out: the bodies of the five session commands
// (pair, session_restore, current_access_token, logout, refresh_tokens), the
// event tokens-rotated, and the device name sent when pairing.
//
// The credentials themselves belong to the TokenStore; these functions keep no
// state. Callers: the dispatcher, on command-pool threads, where the bodies
// block for their HTTP exchange, credential calls and the device-name helper.
// pair and logout write the credentials under the store's refresh lock, so a
// refresh in flight can never bring credentials back after them.
//
// Never log, print or put into an error text a token or any stored value.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/service/contract.hpp"
#include "core/service/token.hpp"
#include "support/event_sink.hpp"
#include "support/http_client.hpp"
#include "support/result.hpp"

namespace ostrel::auth {

// ------------------------------------------------------------------ texts ---

inline constexpr std::string_view TOO_MANY_ATTEMPTS = "Too many attempts. Please wait a minute and try again.";
inline constexpr std::string_view INVALID_CODE =
    "That code is invalid or expired. Contact your producer for a new one.";
inline constexpr std::string_view TOKENS_ROTATED = "tokens-rotated";

// ---------------------------------------------------------------- records ---

// The answer of pair. The refresh token is never handed to the page.
struct PairOutcome {
  std::string session_id;
  std::string access_token;
  contract::PairContractor contractor;
  contract::PairAssignment assignment;
};

// The answer of session_restore; user_data is the stored compact JSON text,
// handed over as a text.
struct SessionInfo {
  std::optional<std::string> access_token;
  std::optional<std::string> user_data;
  bool paired = false;
};

// ------------------------------------------------------------ device name ---

inline constexpr std::size_t DEVICE_NAME_MAX = 80;  // Unicode scalar values
inline constexpr std::chrono::seconds DEVICE_NAME_TIMEOUT{10};
inline constexpr std::string_view DEFAULT_DEVICE_NAME = "Mac";

// The host name from gethostname (256-byte buffer, cut at the first zero
// byte), as UTF-8 with invalid sequences replaced; "gethostname failed".
Result<std::string> hostname();

// Where the device name comes from. The helper prints the machine's pretty
// name; past its time limit it is killed and the host name is used.
struct DeviceNameSource {
  std::vector<std::string> program = {"/usr/bin/hostnamectl", "--pretty"};
  std::chrono::milliseconds time_limit = DEVICE_NAME_TIMEOUT;
  std::function<Result<std::string>()> hostname = auth::hostname;
};

// The helper's output, trimmed, when it exited 0 and printed more than white
// space; else the host name, untrimmed, when it is not empty; else "Mac".
// Cut to DEVICE_NAME_MAX scalar values. Never fails.
std::string resolve_device_name(const DeviceNameSource& source = {});

// -------------------------------------------------------------- commands ---

inline constexpr std::chrono::seconds PAIR_CONNECT_TIMEOUT{30};
inline constexpr std::chrono::seconds PAIR_REQUEST_TIMEOUT{30};

// What pair needs besides the store. Pairing builds a client of its own for
// every call from `http` (trust anchors, connect-to mappings) with the two
// time limits below; it never uses the shared client.
struct PairOptions {
  std::string api_base = std::string(config::API_BASE);
  http::Options http;
  std::chrono::milliseconds connect_timeout = PAIR_CONNECT_TIMEOUT;
  std::chrono::milliseconds request_time_limit = PAIR_REQUEST_TIMEOUT;
  DeviceNameSource device_name;
};

// Exchanges a pairing code (white space at both ends removed, nothing else
// changed) for credentials and stores them. Errors in the order they can
// arise: "http client: {}", "pairing network error: {}", TOO_MANY_ATTEMPTS
// (429), INVALID_CODE (any other non-2xx), "pairing decode error: {}",
// "serialize contractor: {}", then the credential store's text.
Result<PairOutcome> pair(std::string_view code, const TokenStore& store, const PairOptions& options = {});

// Not paired: all null and false. Paired: the stored access token and user
// data (either may be null); a credential store error on any of the reads,
// those that decide whether the device is paired included, is the error.
Result<SessionInfo> session_restore(const TokenStore& store);

// The stored access token, or none.
Result<std::optional<std::string>> current_access_token(const TokenStore& store);

// Deletes the four credentials; the first credential store error.
Status logout(const TokenStore& store);

// TokenStore::refresh; on success emits tokens-rotated (payload null) through
// `events` (when given), also when no request was needed. No event on failure.
Result<std::string> refresh_tokens(const TokenStore& store, const std::optional<std::string>& stale,
                                   EventSink* events);

// White space (Unicode White_Space) removed at both ends of UTF-8 text.
std::string_view trim(std::string_view text);
// The first `max` Unicode scalar values of UTF-8 text.
std::string_view first_scalars(std::string_view text, std::size_t max);

}  // namespace ostrel::auth

namespace ostrel::json {

template <>
struct Record<auth::PairOutcome> {
  using T = auth::PairOutcome;
  static constexpr const char* name = "PairOutcome";
  static constexpr auto fields =
      std::make_tuple(field("session_id", &T::session_id), field("access_token", &T::access_token),
                      field("contractor", &T::contractor), field("assignment", &T::assignment));
};

template <>
struct Record<auth::SessionInfo> {
  using T = auth::SessionInfo;
  static constexpr const char* name = "SessionInfo";
  static constexpr auto fields = std::make_tuple(field("access_token", &T::access_token),
                                                 field("user_data", &T::user_data), field("paired", &T::paired));
};

}  // namespace ostrel::json
