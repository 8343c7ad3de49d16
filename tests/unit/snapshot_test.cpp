#include "core/engine/snapshot.hpp"

#include <gtest/gtest.h>

#include "core/engine/constants.hpp"
#include "unit/engine_test_support.hpp"

namespace ostrel::engine {
namespace {

using testing_support::Event;
using testing_support::RecordingSink;
using testing_support::TempDir;

constexpr std::uint64_t MiB = 1024 * 1024;

JournalFile file_of(std::uint64_t size, FileState state, std::optional<std::uint64_t> chunk, std::size_t parts) {
  JournalFile f;
  f.client_ref = "c";
  f.file_id = "f";
  f.file_size = size;
  f.state = state;
  f.chunk_size = chunk;
  for (std::size_t i = 0; i < parts; ++i) f.completed_parts.push_back({static_cast<std::uint32_t>(i + 1), "e", "x"});
  return f;
}

TEST(Snapshot, FileTable) {
  struct Case {
    const char* name;
    JournalFile file;
    std::uint64_t uploaded;
    const char* percent;  // as written in JSON
  } cases[] = {
      {"empty pending file", file_of(0, FileState::Pending, std::nullopt, 0), 0, "100.0"},
      {"empty failed file", file_of(0, FileState::Failed, 16 * MiB, 0), 0, "100.0"},
      {"20 MiB with two 16 MiB parts", file_of(20 * MiB, FileState::Pending, 16 * MiB, 2), 20971520, "100.0"},
      {"chunk 1, size 3, one part", file_of(3, FileState::Uploading, 1, 1), 1, "33.33333333333333"},
      {"verified counts its size", file_of(5000, FileState::Verified, std::nullopt, 0), 5000, "100.0"},
      {"failed keeps its parts", file_of(40 * MiB, FileState::Failed, 16 * MiB, 1), 16 * MiB, "40.0"},
      {"no chunk size: 16 MiB parts", file_of(100 * MiB, FileState::Uploading, std::nullopt, 3), 48 * MiB, "48.0"},
      {"no chunk size, capped at size", file_of(40 * MiB, FileState::Uploading, std::nullopt, 3), 40 * MiB, "100.0"},
      {"single PUT counts nothing until verified", file_of(10 * MiB, FileState::Uploading, std::nullopt, 0), 0,
       "0.0"},
      {"huge part size from a journal", file_of(10, FileState::Pending, ~0ull, 2), 10, "100.0"},
  };
  for (const auto& c : cases) {
    auto s = file_snapshot(c.file);
    EXPECT_EQ(s.uploaded_bytes, c.uploaded) << c.name;
    EXPECT_EQ(json::dump_compact(json::Json(s.percent)), c.percent) << c.name;
  }
}

Journal journal_with(std::vector<JournalFile> files) {
  Journal j;
  j.session_id = "sess";
  j.assignment_id = "asg";
  j.created_at = "2026-01-01T00:00:00+00:00";
  j.last_state = "uploading";
  j.files = std::move(files);
  return j;
}

TEST(Snapshot, SessionTotalsAndExactPayload) {
  auto a = file_of(3, FileState::Verified, std::nullopt, 0);
  a.client_ref = "a";
  auto b = file_of(20 * MiB, FileState::Failed, 16 * MiB, 1);
  b.client_ref = "b";
  b.failure_reason = "expired";
  auto snap = snapshot(journal_with({a, b}), "failed", false);
  EXPECT_EQ(snap.uploaded_files, 1u);
  EXPECT_EQ(snap.total_files, 2u);
  EXPECT_EQ(snap.uploaded_bytes, 3 + 16 * MiB);
  EXPECT_EQ(snap.total_bytes, 3 + 20 * MiB);
  EXPECT_EQ(json::write_compact(snap),
            R"({"session_id":"sess","assignment_id":"asg","state":"failed","files":[)"
            R"({"client_ref":"a","file_id":"f","state":"verified","uploaded_bytes":3,"file_size":3,"percent":100.0,)"
            R"("failure_reason":null},)"
            R"({"client_ref":"b","file_id":"f","state":"failed","uploaded_bytes":16777216,"file_size":20971520,)"
            R"("percent":80.0,"failure_reason":"expired"}],)"
            R"("safe_to_delete":false,"uploaded_files":1,"total_files":2,"uploaded_bytes":16777219,)"
            R"("total_bytes":20971523})");

  auto empty = snapshot(journal_with({}), "verified", true);
  EXPECT_EQ(json::write_compact(empty),
            R"({"session_id":"sess","assignment_id":"asg","state":"verified","files":[],"safe_to_delete":true,)"
            R"("uploaded_files":0,"total_files":0,"uploaded_bytes":0,"total_bytes":0})");
}

class SessionEvents : public ::testing::Test {
 protected:
  TempDir tmp;
  RecordingSink sink;
  JournalFolder folder = JournalFolder::at(tmp / "journal");
  Session session{journal_with({file_of(10, FileState::Pending, std::nullopt, 0)}), folder};
  fs::path file() { return tmp / "journal" / "sess.json"; }
};

TEST_F(SessionEvents, EmitSessionWritesTheStateBeforeTheEventIsSent) {
  std::optional<std::string> seen_on_disk;
  sink.listener = [&](std::string_view name, const json::Json&) {
    if (name != EVENT_SESSION_STATE) return;
    auto j = read_journal(file());
    seen_on_disk = j ? j->last_state.value_or("none") : "unreadable";
  };
  emit_session(sink, session, STATE_PAUSED, false);
  EXPECT_EQ(seen_on_disk, "paused");
  auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "send-session-state");
  EXPECT_NE(events[0].payload.find(R"("state":"paused")"), std::string::npos);
  EXPECT_EQ(session.journal.last_state, "paused");
}

TEST_F(SessionEvents, EmitSessionStillEmitsWhenTheSaveFails) {
  testing_support::write_file(tmp / "blocker", "x");
  Session unsaved{journal_with({}), JournalFolder::at(tmp / "blocker" / "journal")};
  emit_session(sink, unsaved, STATE_VERIFIED, true);
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_NE(sink.events()[0].payload.find(R"("safe_to_delete":true)"), std::string::npos);
}

TEST_F(SessionEvents, EmitSessionCurrentReportsUploadingAndStoresNothing) {
  emit_session(sink, session, STATE_PAUSED, false);
  const std::string on_disk = testing_support::read_file(file());
  sink.clear();
  emit_session_current(sink, session);
  auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].payload.find(R"("state":"uploading")"), std::string::npos);
  EXPECT_EQ(session.journal.last_state, "paused");
  EXPECT_EQ(testing_support::read_file(file()), on_disk);
}

TEST(SendEvents, FileStateAndProgressPayloads) {
  RecordingSink sink;
  auto f = file_of(10, FileState::Failed, std::nullopt, 0);
  f.client_ref = "clip";
  f.file_id = "fid";
  f.failure_reason = "presign returned no URL";
  emit_file_state(sink, f);
  f.state = FileState::Uploading;
  f.failure_reason.reset();
  emit_file_state(sink, f);
  emit_file_progress(sink, "clip", 0, 0);
  emit_file_progress(sink, "clip", 1, 3);
  emit_file_progress(sink, "clip", 16 * MiB, 16 * MiB);
  auto events = sink.events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].name, "send-file-state");
  EXPECT_EQ(events[0].payload,
            R"({"client_ref":"clip","file_id":"fid","state":"failed","failure_reason":"presign returned no URL"})");
  EXPECT_EQ(events[1].payload, R"({"client_ref":"clip","file_id":"fid","state":"uploading","failure_reason":null})");
  EXPECT_EQ(events[2].name, "send-file-progress");
  EXPECT_EQ(events[2].payload, R"({"client_ref":"clip","uploaded_bytes":0,"total_bytes":0,"percent":100.0})");
  EXPECT_EQ(events[3].payload,
            R"({"client_ref":"clip","uploaded_bytes":1,"total_bytes":3,"percent":33.33333333333333})");
  EXPECT_EQ(events[4].payload,
            R"({"client_ref":"clip","uploaded_bytes":16777216,"total_bytes":16777216,"percent":100.0})");
}

}  // namespace
}  // namespace ostrel::engine
