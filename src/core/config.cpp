/*
 * Decides where uploads may go and builds service URLs. allowed parses a URL with url::parse and
 * accepts only https whose host equals the API base's host or has an S3 host form inside
 * STORAGE_DOMAIN. upload_target runs the same check, refuses path or query bytes that could not be
 * sent as they are, and rebuilds the URL from scheme, host, port and the raw path and query. The
 * overloads without an api_base pass API_BASE, and nothing here keeps state.
 */
#include "core/config.hpp"

#include <fmt/format.h>

#include "support/url.hpp"

namespace ostrel::config {

namespace {

// Only A to Z change; bytes from 0x80 up pass through untouched, so hosts are compared byte for
// byte beyond ASCII.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The host of an https URL, lower-cased; empty when there is none.
std::optional<std::string> https_host(const Result<url::Url>& parsed) {
  if (!parsed || parsed->scheme != "https" || !parsed->host || parsed->host->empty()) return std::nullopt;
  return lower_ascii(*parsed->host);
}

bool allowed(const Result<url::Url>& parsed, std::string_view api_base) {
  auto host = https_host(parsed);
  if (!host) return false;

  // The API base is parsed again on each call; when it fails to parse or has no host, only the
  // storage forms can match.
  auto api = url::parse(api_base);
  if (api && api->host && lower_ascii(*api->host) == *host) return true;

  // Trailing dots are dropped before the suffix test; a host of dots only becomes empty and is
  // refused.
  std::string_view h = *host;
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  if (h.empty()) return false;
  if (!h.ends_with(STORAGE_DOMAIN)) return false;
  // Past the suffix, the host must be STORAGE_GLOBAL_HOST itself, or hold "s3." or "s3-" at its
  // start or right after a dot.
  return h == STORAGE_GLOBAL_HOST || h.starts_with("s3.") || h.starts_with("s3-") ||
         h.find(".s3.") != std::string_view::npos || h.find(".s3-") != std::string_view::npos;
}

// Visible ASCII except backslash: spaces, controls, DEL and every byte from 0x80 up are refused.
bool sendable_byte(unsigned char c) { return c > 0x20 && c < 0x7F && c != '\\'; }

}  // namespace

std::string api_url(std::string_view path) { return api_url(API_BASE, path); }

std::string api_url(std::string_view api_base, std::string_view path) {
  std::string out(api_base);
  out += path;
  return out;
}

bool is_allowed_upload_url(std::string_view url) { return is_allowed_upload_url(url, API_BASE); }

bool is_allowed_upload_url(std::string_view url, std::string_view api_base) {
  return allowed(url::parse(url), api_base);
}

std::optional<UploadTarget> upload_target(std::string_view url) { return upload_target(url, API_BASE); }

std::optional<UploadTarget> upload_target(std::string_view url, std::string_view api_base) {
  auto parsed = url::parse(url);
  if (!allowed(parsed, api_base)) return std::nullopt;
  // The parser trims trailing spaces and controls off the text; they would
  // have ended the path or query, so they refuse the URL here.
  if (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) return std::nullopt;
  const std::string& raw = parsed->raw_path_query;
  for (char c : raw)
    if (!sendable_byte(static_cast<unsigned char>(c))) return std::nullopt;

  UploadTarget target;
  target.host = *parsed->host;
  target.port = parsed->effective_port();
  target.url = parsed->scheme + "://" + target.host;
  // The port enters the rebuilt URL only when the text gave one, while target.port always holds
  // the effective port.
  if (parsed->port) target.url += ":" + std::to_string(*parsed->port);
  if (raw.empty() || raw.front() != '/') target.url += "/";
  target.url += raw;
  return target;
}

Result<std::string> service_path_segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return fail(fmt::format("invalid service id \"{}\"", id));
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : id) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // Each other byte becomes %HH in upper-case hex, so the UTF-8 bytes 0xC3 0xA9 give "%C3%A9".
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xF]);
    }
  }
  return out;
}

}  // namespace ostrel::config
