// Canonical texts of HTTP status codes: the code, a space and the reason
// phrase registered with IANA ("503 Service Unavailable"). Error texts that
// quote a status ("token refresh failed: {}", "part upload returned {}",
// "{} failed: {}") build it here. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::http {

// The registered reason phrase, or none for a code without one (unassigned,
// unused, or outside 100 to 599).
std::optional<std::string_view> reason_phrase(int code);

// "404 Not Found"; a code without a phrase gives "599 <unknown status code>".
std::string status_text(int code);

}  // namespace ostrel::http
