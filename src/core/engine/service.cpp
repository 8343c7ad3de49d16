#include "core/engine/service.hpp"

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/service/token.hpp"
#include "support/http_status.hpp"

namespace ostrel::engine {

namespace {

void emit_rotated(const EngineCtx& ctx);

// The access token as stored now; "re-pair-required" when there is none, and
// when the stored pairing is not the one of the contractor this send belongs
// to (another contractor paired meanwhile). The token and the contractor are
// read together under the lock that pairing holds around its writes, so a
// pairing half-written is never taken for the old one.
Result<std::string> access_token(const EngineCtx& ctx) {
  if (!ctx.tokens) return fail(std::string(token::RE_PAIR_REQUIRED));
  auto hold = ctx.tokens->lock_refresh();
  auto stored = token::kc_get(ctx.tokens->credentials(), KeychainAccount::AccessToken);
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(std::string(token::RE_PAIR_REQUIRED));
  if (ctx.contractor_id) {
    auto who = ctx.tokens->contractor_id();
    if (!who) return fail(who.error());
    if (*who != ctx.contractor_id) return fail(std::string(token::RE_PAIR_REQUIRED));
  }
  return std::move(**stored);
}

// After a refresh: the token to send again with. A refresh answers the token
// stored now, which after another pairing is that pairing's; the send's own
// contractor is checked again.
Result<std::string> refreshed_token(const EngineCtx& ctx, const std::string& stale) {
  auto fresh = ctx.tokens->refresh(stale);
  if (!fresh) return fresh;
  emit_rotated(ctx);
  if (!ctx.contractor_id) return fresh;
  return access_token(ctx);
}

void emit_rotated(const EngineCtx& ctx) {
  try {
    ctx.app->emit(EVENT_TOKENS_ROTATED, json::Json(nullptr));
  } catch (...) {
  }
}

http::Outcome send_with(const EngineCtx& ctx, std::string_view method, const std::string& url,
                        const std::string& token, const std::optional<std::string>& body,
                        std::chrono::milliseconds limit, std::stop_token stop) {
  http::Request request;
  request.method = std::string(method);
  request.url = url;
  request.headers.push_back({"Authorization", "Bearer " + token});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::string_view(*body);
  }
  request.time_limit = limit;
  return ctx.http->send(request, stop);
}

}  // namespace

Result<http::Response> authed_json(const EngineCtx& ctx, std::string_view method, const std::string& url,
                                   const std::optional<json::Json>& body, std::chrono::milliseconds limit,
                                   std::stop_token stop) {
  auto token = access_token(ctx);
  if (!token) return fail(token.error());
  std::optional<std::string> text;
  if (body) text = json::dump_compact(*body);
  limit = ctx.scaled(limit);

  auto first = send_with(ctx, method, url, *token, text, limit, stop);
  if (!first) return fail(fmt::format("{}{}", REQUEST_ERROR_PREFIX, first.error().text));
  if (first->status != 401) return std::move(*first);

  // Runs to its end whatever happens to the caller meanwhile.
  auto fresh = refreshed_token(ctx, *token);
  if (!fresh) return fail(fresh.error());

  auto second = send_with(ctx, method, url, *fresh, text, limit, stop);
  if (!second) return fail(fmt::format("{}{}", REQUEST_ERROR_PREFIX, second.error().text));
  if (second->status == 401) return fail(std::string(token::RE_PAIR_REQUIRED));
  return std::move(*second);
}

namespace {

std::string failed_text(std::string_view name, int status) {
  return fmt::format("{} failed: {}", name, http::status_text(status));
}

}  // namespace

Status ensure_ok(const http::Response& response, std::string_view name) {
  if (http::is_success(response.status)) return {};
  return fail(failed_text(name, response.status));
}

bool session_unknown(const Result<contract::VerificationResponse>& verification) {
  if (verification) return false;
  return verification.error() == failed_text("verification", 404) ||
         verification.error() == failed_text("verification", 410);
}

Result<contract::VerificationResponse> poll_verification(const EngineCtx& ctx, Session& session, std::stop_token stop) {
  std::string session_id;
  {
    std::lock_guard lock(session.lock);
    session_id = session.journal.session_id;
  }
  return poll_verification(ctx, session_id, stop);
}

Result<contract::VerificationResponse> poll_verification(const EngineCtx& ctx, const std::string& session_id,
                                                         std::stop_token stop) {
  auto path = contract::verification_path(session_id);
  if (!path) return fail(path.error());
  const std::string url = config::api_url(ctx.api_base, *path);
  auto token = access_token(ctx);
  if (!token) return fail(token.error());
  const auto limit = ctx.scaled(VERIFICATION_TIMEOUT);

  auto answer = send_with(ctx, "GET", url, *token, std::nullopt, limit, stop);
  if (!answer) return fail(fmt::format("verification error: {}", answer.error().text));
  if (answer->status == 401) {
    auto fresh = refreshed_token(ctx, *token);
    if (!fresh) return fail(fresh.error());
    answer = send_with(ctx, "GET", url, *fresh, std::nullopt, limit, stop);
    if (!answer) return fail(fmt::format("verification error: {}", answer.error().text));
  }
  if (auto ok = ensure_ok(*answer, "verification"); !ok) return fail(ok.error());
  if (answer->body_error) return fail(fmt::format("verification decode: {}", http::kUndecodableBody));
  auto decoded = contract::decode_body<contract::VerificationResponse>(answer->body);
  if (!decoded) return fail(fmt::format("verification decode: {}", decoded.error()));
  return decoded;
}

}  // namespace ostrel::engine
