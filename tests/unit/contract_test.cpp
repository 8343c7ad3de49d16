/*
 * Tests the contract layer between the app and its service. write_compact turns request records
 * into compact JSON, with keys in member order. decode_body and json::read_text read response
 * records strictly. The path builders turn ids into single percent-encoded path segments. Write
 * tests compare exact output text. Read tests check both the parsed fields and, through
 * expect_refused, that bad or out-of-range bodies fail on both entry points. Path tests pin the
 * fixed endpoint constants and the exact error text for ids that cannot form one segment.
 */
#include "core/service/contract.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::contract {
namespace {

using json::write_compact;

// Each expected string fixes both the key order and the escaping: a quote inside a value comes out
// as a backslash-escaped quote.
TEST(ContractWrite, RequestBodiesAreCompactInKeyOrder) {
  EXPECT_EQ(write_compact(PairRequest{"AB12CD34", "Studio \"B\" Mac"}),
            R"({"code":"AB12CD34","device_name":"Studio \"B\" Mac"})");
  EXPECT_EQ(write_compact(TokenRequest{"s-1", "r-1"}), R"({"session_id":"s-1","refresh_token":"r-1"})");
  // A default PresignRequest writes "{}", but one holding an empty vector writes "parts":[]. So
  // parts is left out only when absent, never when empty.
  EXPECT_EQ(write_compact(PresignRequest{}), "{}");
  EXPECT_EQ(write_compact(PresignRequest{std::vector<PresignPartRequest>{}}), R"({"parts":[]})");
  // 4294967295 is the largest u32, and it must come out as a plain integer with no sign or
  // exponent.
  EXPECT_EQ(write_compact(PresignRequest{std::vector<PresignPartRequest>{{1, "qq=="}, {4294967295u, "zz=="}}}),
            R"({"parts":[{"part_number":1,"checksum_sha256":"qq=="},)"
            R"({"part_number":4294967295,"checksum_sha256":"zz=="}]})");
  EXPECT_EQ(write_compact(CompleteRequest{"up-1", {}}), R"({"upload_id":"up-1","parts":[]})");
  // The etag value carries its own quote characters, and these are escaped again in the output.
  EXPECT_EQ(write_compact(CompleteRequest{"up-1", {{2, "\"e2\"", "c2"}}}),
            R"({"upload_id":"up-1","parts":[{"part_number":2,"etag":"\"e2\"","checksum_sha256":"c2"}]})");
  // 18446744073709551615 is the largest u64, so uploaded_bytes must be written without any loss
  // through a floating-point path.
  EXPECT_EQ(write_compact(ProgressRequest{3, 18446744073709551615ull}),
            R"({"uploaded_files":3,"uploaded_bytes":18446744073709551615})");
}

// Unlike PresignRequest's parts, these two records write every key. An absent optional field
// appears as an explicit null rather than being dropped.
TEST(ContractWrite, ContractorAndAssignmentWriteEveryKeyWithNulls) {
  EXPECT_EQ(write_compact(PairContractor{"c-1", "Ada", "ada@example.com", true}),
            R"({"id":"c-1","name":"Ada","email":"ada@example.com","is_contractor":true})");
  PairAssignment a{"a-1", "p-1", "Harbour", "Team ü", -1, "2026-01-02", std::nullopt, std::nullopt};
  EXPECT_EQ(write_compact(a),
            R"({"id":"a-1","project_id":"p-1","project_name":"Harbour","team_name":"Team ü","expected_days":-1,)"
            R"("shoot_start_date":"2026-01-02","shoot_end_date":null,"location":null})");
}

// Holds unknown keys at the top level and inside both nested records, plus a repeated unknown key
// "extra" and an unknown key set to null. shoot_end_date is left out entirely.
constexpr const char* pair_response = R"({
  "access_token": "at", "refresh_token": "rt", "session_id": "sid", "extra": {"deep": [1, 2]}, "extra": 5,
  "contractor": {"id": "c", "name": "N", "email": "e@x", "is_contractor": false, "role": "cam"},
  "assignment": {"id": "a", "project_id": "p", "project_name": "P", "team_name": "T", "expected_days": -1,
                 "shoot_start_date": null, "notes": null, "location": "Dock 4"}
})";

TEST(ContractRead, PairResponseSkipsUnknownKeysAtEveryLevel) {
  // Unknown keys are skipped even when they repeat, whereas a repeated known key is refused
  // further down.
  auto r = decode_body<PairResponse>(pair_response);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->access_token, "at");
  EXPECT_EQ(r->session_id, "sid");
  EXPECT_EQ(r->contractor.email, "e@x");
  EXPECT_FALSE(r->contractor.is_contractor);
  EXPECT_EQ(r->assignment.expected_days, -1);
  // An explicit null and a missing key both end as nullopt, as the next line shows for the absent
  // shoot_end_date.
  EXPECT_EQ(r->assignment.shoot_start_date, std::nullopt);
  EXPECT_EQ(r->assignment.shoot_end_date, std::nullopt);
  EXPECT_EQ(r->assignment.location, "Dock 4");
  // -1 is written back as -1.
  EXPECT_NE(write_compact(r->assignment).find(R"("expected_days":-1,)"), std::string::npos);
}

TEST(ContractRead, MissingAndNullOptionalTextReadAlike) {
  const char* base = R"({"id":"a","project_id":"p","project_name":"P","team_name":"T","expected_days":2,)"
                     R"("shoot_start_date":"d1","shoot_end_date":"d2")";
  // Both bodies carry every required key, so the only difference between them is how location is
  // left unset.
  auto missing = json::read_text<PairAssignment>(std::string(base) + "}");
  auto null = json::read_text<PairAssignment>(std::string(base) + R"(,"location":null})");
  ASSERT_TRUE(missing) << missing.error();
  ASSERT_TRUE(null) << null.error();
  EXPECT_EQ(missing->location, std::nullopt);
  EXPECT_EQ(null->location, std::nullopt);
}

// Checks both readers. read_text must fail, and decode_body must fail with exactly
// UNDECODABLE_BODY rather than passing on the parser's own message.
template <class T>
void expect_refused(const std::string& body, const std::string& why) {
  EXPECT_FALSE(json::read_text<T>(body)) << why << ": " << body;
  auto d = decode_body<T>(body);
  ASSERT_FALSE(d) << why;
  EXPECT_EQ(d.error(), UNDECODABLE_BODY);
}

// Builds a body with only the required assignment keys. The accepted cases below therefore also
// show that the dates and location are optional.
std::string assignment_with_days(const std::string& days) {
  return R"({"id":"a","project_id":"p","project_name":"P","team_name":"T","expected_days":)" + days + "}";
}

TEST(ContractRead, RefusesWhatTheRecordsCannotHold) {
  expect_refused<PairAssignment>(assignment_with_days("2.5"), "fraction");
  // Integer fields take only integer literals, so 3.0 is refused even though its value is whole.
  expect_refused<PairAssignment>(assignment_with_days("3.0"), "integer written with a fraction");
  expect_refused<PairAssignment>(assignment_with_days("1e3"), "exponent");
  expect_refused<PairAssignment>(assignment_with_days("\"3\""), "number given as text");
  // 9223372036854775808 is one above the largest i64. The next two lines accept the exact i64
  // bounds.
  expect_refused<PairAssignment>(assignment_with_days("9223372036854775808"), "above i64");
  expect_refused<PairAssignment>(assignment_with_days("null"), "null integer");
  EXPECT_TRUE(json::read_text<PairAssignment>(assignment_with_days("-9223372036854775808")));
  EXPECT_TRUE(json::read_text<PairAssignment>(assignment_with_days("9223372036854775807")));

  // Required text refuses null, unlike optional text, where null reads as absent.
  expect_refused<PairContractor>(R"({"id":"c","name":"N","email":null,"is_contractor":true})", "null email");
  expect_refused<PairContractor>(R"({"id":"c","name":"N","email":"e","is_contractor":"true"})", "bool as text");
  expect_refused<PairContractor>(R"({"id":"c","name":"N","is_contractor":true})", "missing email");

  // The %s is not a printf format: the lambda below replaces those two characters in place with
  // the number text.
  const char* part = R"({"part_number":%s,"url":"https://x/y","expires_at":"t"})";
  auto with_number = [&](const char* n) {
    std::string s = part;
    return s.replace(s.find("%s"), 2, n);
  };
  // 4294967296 is one above the largest u32, and -1 on the next line must not wrap around into
  // range.
  expect_refused<PresignedPart>(with_number("4294967296"), "above u32");
  expect_refused<PresignedPart>(with_number("-1"), "negative u32");
  EXPECT_TRUE(json::read_text<PresignedPart>(with_number("4294967295")));

  // chunk_size is unsigned, so a negative value is refused instead of being converted.
  expect_refused<PresignResponse>(R"({"upload_id":"u","chunk_size":-16,"parts":[]})", "negative u64");
  // A repeated known key is refused even when both values are equal.
  expect_refused<PresignResponse>(R"({"upload_id":"u","upload_id":"u","chunk_size":16,"parts":[]})",
                                  "repeated key with equal values");
  expect_refused<PresignResponse>(R"({"upload_id":"u","chunk_size":16,"parts":[{"part_number":1}]})",
                                  "list element missing keys");
  expect_refused<PresignResponse>(R"({"upload_id":"u","chunk_size":16,"parts":{}})", "list given as object");
  expect_refused<TokenResponse>(R"({"access_token":"a","refresh_token":"r"})", "missing session_id");
  // The closing brace is missing, so the body ends inside the object.
  expect_refused<TokenResponse>(R"({"access_token":"a","refresh_token":"r","session_id":"s")", "truncated body");
  // Response records have no positional list form; only the keyed object is read.
  expect_refused<TokenResponse>(R"(["a","r","s"])", "values given as a list");
}

TEST(ContractRead, VerificationFiles) {
  // An empty files list is accepted; only a missing files key is refused, as the last line of this
  // test shows.
  auto empty = decode_body<VerificationResponse>(R"({"state":"verifying","files":[],"safe_to_delete":false})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->files.empty());

  auto full = decode_body<VerificationResponse>(
      R"({"state":"verified","safe_to_delete":true,"files":[)"
      R"({"file_id":"f1","client_ref":"c1","status":"verified","verified_at":"t"},)"
      R"({"file_id":"f2","client_ref":"c2","status":"failed","verified_at":null,"failure_reason":"checksum"}]})");
  ASSERT_TRUE(full);
  ASSERT_EQ(full->files.size(), 2u);
  EXPECT_EQ(full->files[0].verified_at, "t");
  EXPECT_EQ(full->files[0].failure_reason, std::nullopt);
  EXPECT_EQ(full->files[1].failure_reason, "checksum");
  EXPECT_TRUE(full->safe_to_delete);

  expect_refused<VerificationResponse>(R"({"state":"verified","safe_to_delete":true})", "missing files");
}

TEST(ContractRead, CompleteResponseAndPresignResponse) {
  auto c = decode_body<CompleteResponse>(R"({"file_id":"f","client_ref":"c","status":"uploaded"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, "uploaded");
  // verified_at is absent from this body and reads as nullopt.
  EXPECT_EQ(c->verified_at, std::nullopt);

  auto p = decode_body<PresignResponse>(
      R"({"upload_id":"u","chunk_size":16777216,"parts":[{"part_number":1,"url":"https://b.s3.x/k?sig=1","expires_at":"t"}]})");
  ASSERT_TRUE(p);
  // 16777216 is 16 × 1024 × 1024, read into the unsigned chunk_size without change.
  EXPECT_EQ(p->chunk_size, 16777216u);
  ASSERT_EQ(p->parts.size(), 1u);
  EXPECT_EQ(p->parts[0].url, "https://b.s3.x/k?sig=1");
}

// Each id becomes exactly one path segment between fixed parts, and every builder returns a
// Result.
TEST(ContractPaths, IdsAreOneEncodedSegment) {
  EXPECT_EQ(PAIR_PATH, "/v2/contractor/pair");
  EXPECT_EQ(TOKEN_PATH, "/v2/contractor/token");
  EXPECT_EQ(presign_path("s1", "f1").value(), "/v2/contractor/upload-sessions/s1/files/f1/presign");
  EXPECT_EQ(complete_path("s1", "f1").value(), "/v2/contractor/upload-sessions/s1/files/f1/complete");
  EXPECT_EQ(progress_path("s1").value(), "/v2/contractor/upload-sessions/s1/progress");
  EXPECT_EQ(verification_path("s1").value(), "/v2/contractor/upload-sessions/s1/verification");

  // The slash, ?, = and # are encoded, so an id can add no segment, query or fragment. The leading
  // dots are left as they are.
  EXPECT_EQ(progress_path("../admin?x=1#y").value(), "/v2/contractor/upload-sessions/..%2Fadmin%3Fx%3D1%23y/progress");
  // A space becomes %20, each UTF-8 byte becomes uppercase hex, and a literal % becomes %25 so it
  // cannot be read as an escape.
  EXPECT_EQ(presign_path("a b", "\xc3\xbc/%").value(),
            "/v2/contractor/upload-sessions/a%20b/files/%C3%BC%2F%25/presign");

  // Empty, "." and ".." are refused outright, because encoding leaves them empty or as dot
  // segments. The error quotes the id, and this holds whichever argument is bad.
  for (const char* bad : {"", ".", ".."}) {
    const std::string text = std::string("invalid service id \"") + bad + "\"";
    EXPECT_EQ(progress_path(bad).error(), text);
    EXPECT_EQ(verification_path(bad).error(), text);
    EXPECT_EQ(complete_path("s", bad).error(), text);
    EXPECT_EQ(presign_path(bad, "f").error(), text);
  }
}

}  // namespace
}  // namespace ostrel::contract
