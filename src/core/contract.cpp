/*
 * Builds the service paths of an upload session's endpoints. Each session or file id is checked by
 * segment and percent-encoded into exactly one path segment, then formatted after the fixed
 * SESSIONS prefix. When a builder takes two ids, the session id is checked first and its failure
 * is returned unchanged, before the file id is looked at.
 */
#include "core/contract.hpp"

#include <fmt/format.h>

namespace ostrel::contract {
namespace {

Result<std::string> segment(std::string_view id) {
  // "." and ".." are refused because, as path segments, they would be read as the current or
  // parent folder.
  if (id.empty() || id == "." || id == "..") return fail(fmt::format("invalid service id \"{}\"", id));
  return encode_path_segment(id);
}

constexpr std::string_view SESSIONS = "/v2/contractor/upload-sessions/";

}  // namespace

std::string encode_path_segment(std::string_view id) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  // Only the unreserved characters are kept; "a b/c" becomes "a%20b%2Fc", so an id can never add a
  // segment or a query.
  for (unsigned char c : id) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xF]);
    }
  }
  return out;
}

Result<std::string> presign_path(std::string_view session_id, std::string_view file_id) {
  auto s = segment(session_id);
  if (!s) return s;
  auto f = segment(file_id);
  if (!f) return f;
  // Session "s1" and file "f 1" give "/v2/contractor/upload-sessions/s1/files/f%201/presign".
  return fmt::format("{}{}/files/{}/presign", SESSIONS, *s, *f);
}

Result<std::string> complete_path(std::string_view session_id, std::string_view file_id) {
  auto s = segment(session_id);
  if (!s) return s;
  auto f = segment(file_id);
  if (!f) return f;
  return fmt::format("{}{}/files/{}/complete", SESSIONS, *s, *f);
}

Result<std::string> progress_path(std::string_view session_id) {
  auto s = segment(session_id);
  if (!s) return s;
  return fmt::format("{}{}/progress", SESSIONS, *s);
}

Result<std::string> verification_path(std::string_view session_id) {
  auto s = segment(session_id);
  if (!s) return s;
  return fmt::format("{}{}/verification", SESSIONS, *s);
}

}  // namespace ostrel::contract
