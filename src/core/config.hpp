// Where the backend may talk to: the one service API base that every service
// call starts from, and the allow-list that every presigned upload URL must
// pass before a single file byte is sent to it.
//
// The values are settings of the build (build_config.hpp); nothing at run time
// changes them. Tests and the backend driver pass another API base explicitly
// through the overloads that take one. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "build_config.hpp"
#include "support/result.hpp"

namespace ostrel::config {

inline constexpr std::string_view API_BASE = build::api_base;
inline constexpr std::string_view STORAGE_DOMAIN = build::storage_domain;
inline constexpr std::string_view STORAGE_GLOBAL_HOST = build::storage_global_host;

// The base immediately followed by the path: nothing inserted or removed.
std::string api_url(std::string_view path);
std::string api_url(std::string_view api_base, std::string_view path);

// True when an upload may go to `url`: https, and a host that is the API
// base's host or one of the object store's S3 host forms. Never fails; every
// malformed input is refused.
bool is_allowed_upload_url(std::string_view url);
bool is_allowed_upload_url(std::string_view url, std::string_view api_base);

// Where a PUT to an allowed presigned URL goes. `url` is rebuilt from the
// parsed scheme, host and port, followed by the path and query bytes exactly
// as received (a signed query must not be re-encoded); user info and fragment
// are dropped. `port` is the effective port.
struct UploadTarget {
  std::string url;
  std::string host;
  std::uint16_t port = 0;
};

// Empty when the URL is not allowed, or its path or query holds a space, a
// control character, a backslash or a non-ASCII byte (trailing ones, which
// the parser would trim, included).
std::optional<UploadTarget> upload_target(std::string_view url);
std::optional<UploadTarget> upload_target(std::string_view url, std::string_view api_base);

// An id (session, file) as one percent-encoded path segment of a service URL.
// Fails with "invalid service id \"{}\"" for the empty id, "." and "..".
Result<std::string> service_path_segment(std::string_view id);

}  // namespace ostrel::config
