// The engine's calls to the service API: every one carries the stored access
// token as a bearer token; a 401 leads to one token refresh through the
// TokenStore, the tokens-rotated event and one resent request.
//
// Called from the session worker and its heartbeat (their own threads), never
// with the session lock held across a request. The token is read from the
// credential store at each call and never kept, logged or put into a text.
// A refresh that has started always runs to its end, also when the caller is
// stopped meanwhile: rotated tokens are never lost.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/service/contract.hpp"
#include "core/engine/engine.hpp"
#include "support/http_client.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace ostrel::engine {

inline constexpr const char* EVENT_TOKENS_ROTATED = "tokens-rotated";
// How authed_json's text of a transport failure begins.
inline constexpr std::string_view REQUEST_ERROR_PREFIX = "request error: ";

// Sends method + url with the bearer token and, when given, the body as
// compact JSON (application/json), within `limit` (scaled by the context).
// Answers the response whatever its status, except a second 401, which is
// "re-pair-required"; no stored token is "re-pair-required" without a request;
// a transport failure is "request error: {}".
Result<http::Response> authed_json(const EngineCtx& ctx, std::string_view method, const std::string& url,
                                   const std::optional<json::Json>& body,
                                   std::chrono::milliseconds limit = SERVICE_CALL_TIMEOUT, std::stop_token stop = {});

// Nothing for a status from 200 to 299, else "{name} failed: {status text}".
Status ensure_ok(const http::Response& response, std::string_view name);

// GET of the session's verification (one request, two around a refresh).
// A request `stop` ends fails with the transport's text.
Result<contract::VerificationResponse> poll_verification(const EngineCtx& ctx, Session& session,
                                                         std::stop_token stop = {});
Result<contract::VerificationResponse> poll_verification(const EngineCtx& ctx, const std::string& session_id,
                                                         std::stop_token stop = {});

// The verification answered 404 or 410: the service no longer knows the
// session.
bool session_unknown(const Result<contract::VerificationResponse>& verification);

}  // namespace ostrel::engine
