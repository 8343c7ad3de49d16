// The service's wire records and endpoint paths: every JSON body the backend
// sends to the service or reads from it, declared once here and read and
// written through the strict JSON records of support/json.hpp.
//
// Writing: compact, keys in declared order, an absent optional text as null;
// only PresignRequest::parts is left out when absent. Reading: unknown keys
// are skipped, a repeated known key, a missing required key, a wrong type or an
// integer out of its width fails.
//
// Callers: pairing and session commands, the token store, the upload engine.
// Pure data and functions; no state, any thread. What a caller does with a
// status code is the caller's business, not this module's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace ostrel::contract {

// ------------------------------------------------------------ sent records ---

struct PairRequest {
  std::string code;
  std::string device_name;
};

struct TokenRequest {
  std::string session_id;
  std::string refresh_token;
};

struct PresignPartRequest {
  std::uint32_t part_number = 0;
  std::string checksum_sha256;
};

struct PresignRequest {
  std::optional<std::vector<PresignPartRequest>> parts;  // absent: the body is "{}"
};

struct CompletePartRequest {
  std::uint32_t part_number = 0;
  std::string etag;
  std::string checksum_sha256;
};

struct CompleteRequest {
  std::string upload_id;
  std::vector<CompletePartRequest> parts;
};

struct ProgressRequest {
  std::uint64_t uploaded_files = 0;
  std::uint64_t uploaded_bytes = 0;
};

// ------------------------------------------------------------ read records ---

struct PairContractor {
  std::string id;
  std::string name;
  std::string email;
  bool is_contractor = false;
};

struct PairAssignment {
  std::string id;
  std::string project_id;
  std::string project_name;
  std::string team_name;
  std::int64_t expected_days = 0;
  std::optional<std::string> shoot_start_date;
  std::optional<std::string> shoot_end_date;
  std::optional<std::string> location;
};

struct PairResponse {
  std::string access_token;
  std::string refresh_token;
  std::string session_id;
  PairContractor contractor;
  PairAssignment assignment;
};

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::string session_id;
};

struct PresignedPart {
  std::uint32_t part_number = 0;
  std::string url;  // checked against the upload allow-list before any use
  std::string expires_at;
};

struct PresignResponse {
  std::string upload_id;
  std::uint64_t chunk_size = 0;
  std::vector<PresignedPart> parts;
};

struct CompleteResponse {
  std::string file_id;
  std::string client_ref;
  std::string status;
  std::optional<std::string> verified_at;
  std::optional<std::string> failure_reason;
};

struct VerificationFile {
  std::string file_id;
  std::string client_ref;
  std::string status;
  std::optional<std::string> verified_at;
  std::optional<std::string> failure_reason;
};

struct VerificationResponse {
  std::string state;
  std::vector<VerificationFile> files;
  bool safe_to_delete = false;
};

// --------------------------------------------------------------- endpoints ---
// Paths below the API base (config::api_url joins them). Methods:
//   pair POST, token PUT, presign POST, complete PUT, progress PUT,
//   verification GET.

inline constexpr std::string_view PAIR_PATH = "/v2/contractor/pair";
inline constexpr std::string_view TOKEN_PATH = "/v2/contractor/token";

// The service's ids are put into paths as one percent-encoded segment each
// (config::service_path_segment); an empty id, "." or ".." is refused with
// "invalid service id \"{}\"" before any request.
Result<std::string> presign_path(std::string_view session_id, std::string_view file_id);
Result<std::string> complete_path(std::string_view session_id, std::string_view file_id);
Result<std::string> progress_path(std::string_view session_id);
Result<std::string> verification_path(std::string_view session_id);

// -------------------------------------------------------------- reading ---

// What callers wrap into their decode texts ("presign decode: {}", ...): the
// generic description of a body that is not the expected record. The details
// of the failure are deliberately not passed on.
inline constexpr std::string_view UNDECODABLE_BODY = "error decoding response body";

// Reads a whole response body as T; on any failure the error is
// UNDECODABLE_BODY.
template <class T>
Result<T> decode_body(std::string_view body) {
  auto r = json::read_text<T>(body);
  if (!r) return fail(std::string(UNDECODABLE_BODY));
  return r;
}

}  // namespace ostrel::contract

// ------------------------------------------------------------- declarations ---

namespace ostrel::json {

template <>
struct Record<contract::PairRequest> {
  using T = contract::PairRequest;
  static constexpr const char* name = "PairRequest";
  static constexpr auto fields = std::make_tuple(field("code", &T::code), field("device_name", &T::device_name));
};

template <>
struct Record<contract::TokenRequest> {
  using T = contract::TokenRequest;
  static constexpr const char* name = "TokenRequest";
  static constexpr auto fields =
      std::make_tuple(field("session_id", &T::session_id), field("refresh_token", &T::refresh_token));
};

template <>
struct Record<contract::PresignPartRequest> {
  using T = contract::PresignPartRequest;
  static constexpr const char* name = "PresignPartRequest";
  static constexpr auto fields =
      std::make_tuple(field("part_number", &T::part_number), field("checksum_sha256", &T::checksum_sha256));
};

template <>
struct Record<contract::PresignRequest> {
  using T = contract::PresignRequest;
  static constexpr const char* name = "PresignRequest";
  static constexpr auto fields = std::make_tuple(field_omit("parts", &T::parts));
};

template <>
struct Record<contract::CompletePartRequest> {
  using T = contract::CompletePartRequest;
  static constexpr const char* name = "CompletePartRequest";
  static constexpr auto fields = std::make_tuple(field("part_number", &T::part_number), field("etag", &T::etag),
                                                 field("checksum_sha256", &T::checksum_sha256));
};

template <>
struct Record<contract::CompleteRequest> {
  using T = contract::CompleteRequest;
  static constexpr const char* name = "CompleteRequest";
  static constexpr auto fields = std::make_tuple(field("upload_id", &T::upload_id), field("parts", &T::parts));
};

template <>
struct Record<contract::ProgressRequest> {
  using T = contract::ProgressRequest;
  static constexpr const char* name = "ProgressRequest";
  static constexpr auto fields =
      std::make_tuple(field("uploaded_files", &T::uploaded_files), field("uploaded_bytes", &T::uploaded_bytes));
};

template <>
struct Record<contract::PairContractor> {
  using T = contract::PairContractor;
  static constexpr const char* name = "PairContractor";
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("name", &T::name),
                                                 field("email", &T::email), field("is_contractor", &T::is_contractor));
};

template <>
struct Record<contract::PairAssignment> {
  using T = contract::PairAssignment;
  static constexpr const char* name = "PairAssignment";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("project_id", &T::project_id), field("project_name", &T::project_name),
      field("team_name", &T::team_name), field("expected_days", &T::expected_days),
      field("shoot_start_date", &T::shoot_start_date), field("shoot_end_date", &T::shoot_end_date),
      field("location", &T::location));
};

template <>
struct Record<contract::PairResponse> {
  using T = contract::PairResponse;
  static constexpr const char* name = "PairResponse";
  static constexpr auto fields =
      std::make_tuple(field("access_token", &T::access_token), field("refresh_token", &T::refresh_token),
                      field("session_id", &T::session_id), field("contractor", &T::contractor),
                      field("assignment", &T::assignment));
};

template <>
struct Record<contract::TokenResponse> {
  using T = contract::TokenResponse;
  static constexpr const char* name = "TokenResponse";
  static constexpr auto fields =
      std::make_tuple(field("access_token", &T::access_token), field("refresh_token", &T::refresh_token),
                      field("session_id", &T::session_id));
};

template <>
struct Record<contract::PresignedPart> {
  using T = contract::PresignedPart;
  static constexpr const char* name = "PresignedPart";
  static constexpr auto fields = std::make_tuple(field("part_number", &T::part_number), field("url", &T::url),
                                                 field("expires_at", &T::expires_at));
};

template <>
struct Record<contract::PresignResponse> {
  using T = contract::PresignResponse;
  static constexpr const char* name = "PresignResponse";
  static constexpr auto fields = std::make_tuple(field("upload_id", &T::upload_id),
                                                 field("chunk_size", &T::chunk_size), field("parts", &T::parts));
};

template <>
struct Record<contract::CompleteResponse> {
  using T = contract::CompleteResponse;
  static constexpr const char* name = "CompleteResponse";
  static constexpr auto fields =
      std::make_tuple(field("file_id", &T::file_id), field("client_ref", &T::client_ref), field("status", &T::status),
                      field("verified_at", &T::verified_at), field("failure_reason", &T::failure_reason));
};

template <>
struct Record<contract::VerificationFile> {
  using T = contract::VerificationFile;
  static constexpr const char* name = "VerificationFile";
  static constexpr auto fields =
      std::make_tuple(field("file_id", &T::file_id), field("client_ref", &T::client_ref), field("status", &T::status),
                      field("verified_at", &T::verified_at), field("failure_reason", &T::failure_reason));
};

template <>
struct Record<contract::VerificationResponse> {
  using T = contract::VerificationResponse;
  static constexpr const char* name = "VerificationResponse";
  static constexpr auto fields = std::make_tuple(field("state", &T::state), field("files", &T::files),
                                                 field("safe_to_delete", &T::safe_to_delete));
};

}  // namespace ostrel::json
