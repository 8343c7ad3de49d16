/*
 * Builds the upload-session endpoint paths under one fixed prefix. Each id first passes through
 * config::service_path_segment, the session id before the file id. The first refusal is returned
 * unchanged, so no path is ever built from a refused id.
 */
#include "core/service/contract.hpp"

#include <fmt/format.h>

#include "core/config.hpp"

namespace ostrel::contract {
namespace {

constexpr std::string_view SESSIONS = "/v2/contractor/upload-sessions/";

}  // namespace

Result<std::string> presign_path(std::string_view session_id, std::string_view file_id) {
  auto s = config::service_path_segment(session_id);
  if (!s) return s;
  auto f = config::service_path_segment(file_id);
  if (!f) return f;
  // For session "s1" and file "f2" this gives
  // "/v2/contractor/upload-sessions/s1/files/f2/presign".
  return fmt::format("{}{}/files/{}/presign", SESSIONS, *s, *f);
}

Result<std::string> complete_path(std::string_view session_id, std::string_view file_id) {
  auto s = config::service_path_segment(session_id);
  if (!s) return s;
  auto f = config::service_path_segment(file_id);
  if (!f) return f;
  return fmt::format("{}{}/files/{}/complete", SESSIONS, *s, *f);
}

Result<std::string> progress_path(std::string_view session_id) {
  auto s = config::service_path_segment(session_id);
  if (!s) return s;
  return fmt::format("{}{}/progress", SESSIONS, *s);
}

Result<std::string> verification_path(std::string_view session_id) {
  auto s = config::service_path_segment(session_id);
  if (!s) return s;
  return fmt::format("{}{}/verification", SESSIONS, *s);
}

}  // namespace ostrel::contract
