/*
 * Implements the session commands and the device-name lookup, plus the UTF-8 walkers they share.
 * scalar_at decodes one scalar at a byte offset, and trim and first_scalars step through text with
 * it, so they never cut inside a well-formed sequence. resolve_device_name passes the helper's
 * output, or else the host name, through those walkers before pair sends it. pair and logout write
 * credentials while holding the store's refresh lock; the other commands only read through the
 * TokenStore or forward to its refresh.
 */
#include "core/service/auth.hpp"

#include <unistd.h>

#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "support/process.hpp"
#include "support/text.hpp"

namespace ostrel::auth {

namespace {

// One scalar value of UTF-8 text at `i`: its code point and length. A byte
// that does not start a well-formed sequence counts as one scalar of its own.
struct Scalar {
  char32_t code;
  std::size_t length;
};

Scalar scalar_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
  // 11110xxx gives 4. Anything else, such as a stray continuation byte 10xxxxxx, gives 0.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  // A bad lead byte, or a sequence that runs past the end, yields U+FFFD with length 1, so every
  // caller advances by at least one byte.
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  char32_t code = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    // Each continuation byte adds its low six bits. For "é" encoded as C3 A9, the lead gives 0x03,
    // then (0x03 << 6) | 0x29 = 0xE9.
    code = (code << 6) | (b & 0x3F);
  }
  return {code, len};
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Output beyond this is not a name anyone typed.
constexpr std::size_t kMaxHelperOutput = 64 * 1024;

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto s = scalar_at(text, begin);
    if (!is_white_space(s.code)) break;
    begin += s.length;
  }
  // end marks the offset just past the last scalar that is not white space. If everything after
  // begin is white space, end stays at begin and the result is empty.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    auto s = scalar_at(text, i);
    i += s.length;
    if (!is_white_space(s.code)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::string_view first_scalars(std::string_view text, std::size_t max) {
  std::size_t i = 0;
  // Advances by one decoded length per scalar, so a malformed byte counts as one scalar. A max of
  // 0 or empty text gives an empty view.
  for (std::size_t n = 0; n < max && i < text.size(); ++n) i += scalar_at(text, i).length;
  return text.substr(0, i);
}

Result<std::string> hostname() {
  // The buffer is zero-filled and measured with strnlen, so the length stays within 256 bytes even
  // if no terminating zero is written.
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer) != 0) return fail("gethostname failed");
  return text::utf8_lossy(std::string_view(buffer, ::strnlen(buffer, sizeof buffer)));
}

std::string resolve_device_name(const DeviceNameSource& source) {
  if (!source.program.empty()) {
    process::RunOptions run;
    run.timeout = source.time_limit;
    run.max_output = kMaxHelperOutput;
    auto output = process::run(source.program, run);
    // The output is used only when the run succeeded, did not hit its time limit and exited with
    // success; otherwise the host name is tried. An empty program vector skips the helper
    // entirely.
    if (output && !output->timed_out && output->exit.success()) {
      const std::string name = text::utf8_lossy(output->out);
      const std::string_view trimmed = trim(name);
      // A name made only of white space falls through to the host name. The cut to DEVICE_NAME_MAX
      // is applied after trimming.
      if (!trimmed.empty()) return std::string(first_scalars(trimmed, DEVICE_NAME_MAX));
    }
  }
  // An empty hostname function skips this step. A failing or empty host name falls through to the
  // default.
  if (source.hostname) {
    auto host = source.hostname();
    if (host && !host->empty()) return std::string(first_scalars(*host, DEVICE_NAME_MAX));
  }
  return std::string(DEFAULT_DEVICE_NAME);
}

Result<PairOutcome> pair(std::string_view code, const TokenStore& store, const PairOptions& options) {
  // The name is resolved first, so the helper's time limit is spent before any connection is
  // opened.
  const std::string device_name = resolve_device_name(options.device_name);

  http::Options http_options = options.http;
  http_options.connect_timeout = options.connect_timeout;
  http_options.request_time_limit = options.request_time_limit;
  auto client = http::Client::create(std::move(http_options));
  if (!client) return fail("http client: " + client.error());

  const std::string body = json::write_compact(contract::PairRequest{std::string(trim(code)), device_name});
  http::Request request;
  request.method = "POST";
  request.url = config::api_url(options.api_base, contract::PAIR_PATH);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body;
  // The body is read only for 2xx answers, so the status checks below never depend on it.
  request.read_body_if = http::is_success;
  auto answer = client->send(request);
  if (!answer) return fail("pairing network error: " + answer.error().text);
  // 429 is tested before the general non-2xx case, which would otherwise report it as
  // INVALID_CODE.
  if (answer->status == 429) return fail(std::string(TOO_MANY_ATTEMPTS));
  if (!http::is_success(answer->status)) return fail(std::string(INVALID_CODE));
  if (answer->body_error) return fail("pairing decode error: " + *answer->body_error);
  auto response = contract::decode_body<contract::PairResponse>(answer->body);
  if (!response) return fail("pairing decode error: " + response.error());

  std::string user_data;
  try {
    // The contractor is written back as compact JSON and stored as user_data.
    // TokenStore::contractor_id later reads its "id" from this text.
    user_data = json::write_compact(response->contractor);
  } catch (const std::exception& e) {
    return fail(fmt::format("serialize contractor: {}", e.what()));
  }

  {
    auto hold = store.lock_refresh();
    // store_pair writes the four accounts in turn and returns on the first failure. The lock is
    // released at the closing brace, before the outcome is built.
    auto stored = store.store_pair(response->session_id, response->access_token, response->refresh_token, user_data);
    if (!stored) return fail(std::move(stored.error()));
  }
  return PairOutcome{std::move(response->session_id), std::move(response->access_token),
                     std::move(response->contractor), std::move(response->assignment)};
}

Result<SessionInfo> session_restore(const TokenStore& store) {
  // A store that cannot be read is an error, never "not paired": the page
  // would otherwise sign out while the credentials are still stored.
  auto paired = store.paired();
  if (!paired) return fail(std::move(paired.error()));
  // When the device is not paired, the default record is returned: both texts null and paired
  // false.
  if (!*paired) return SessionInfo{};
  auto access = token::kc_get(store.credentials(), KeychainAccount::AccessToken);
  if (!access) return fail(std::move(access.error()));
  auto user_data = token::kc_get(store.credentials(), KeychainAccount::UserData);
  if (!user_data) return fail(std::move(user_data.error()));
  return SessionInfo{std::move(*access), std::move(*user_data), true};
}

Result<std::optional<std::string>> current_access_token(const TokenStore& store) {
  return token::kc_get(store.credentials(), KeychainAccount::AccessToken);
}

Status logout(const TokenStore& store) {
  // The lock is held through clear, so a refresh cannot write tokens between the removals.
  auto hold = store.lock_refresh();
  return store.clear();
}

Result<std::string> refresh_tokens(const TokenStore& store, const std::optional<std::string>& stale,
                                   EventSink* events) {
  auto access = store.refresh(stale);
  if (!access) return access;
  if (events) {
    try {
      events->emit(TOKENS_ROTATED, json::Json(nullptr));
    } catch (...) {
      // An event that cannot be delivered changes nothing about the answer.
    }
  }
  return access;
}

}  // namespace ostrel::auth
