// The pure pieces of the upload: part sizes, time limits, backoff, ETags,
// part ranges and part checksums (several threads, same digests as one), the
// control check between files and the final state of a session.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/transfer.hpp"
#include "core/engine/upload.hpp"
#include "core/engine/worker.hpp"
#include "engine_test_support.hpp"
#include "irregular_files.hpp"
#include "support/digest.hpp"

namespace ostrel::engine {
namespace {

using testing_support::TempDir;
using testing_support::write_file;
using namespace std::chrono_literals;

// Checks pure engine functions against fixed inputs and expected outputs, with one test group per
// function. The file tests write the patterned bytes of pattern() into a TempDir and compare them
// with a one-reader reference. The control tests hold the watch sender on a second thread that
// sends values or drops the sender after short sleeps, while the test thread blocks in the call
// under test. The session tests build journals with journal_of and service answers with answer;
// both name files f0, f1, … by position, so the two line up row for row.
constexpr std::uint64_t MiB = 1u << 20;

// The boundary is 16 MiB × 10,000 parts = 167,772,160,000 bytes. One byte more gives 32 MiB parts.
// For 10^12 bytes, 10^12 / 10,000 = 100,000,000, which rounds up to 6 × 16,777,216 = 100,663,296.
// A size of zero still gets the default.
TEST(PartSize, SixteenMebibytesUntilTenThousandPartsThenWholeMultiples) {
  struct Case {
    std::uint64_t size;
    std::uint64_t part;
  } cases[] = {
      {0, DEFAULT_PART_SIZE},
      {16 * MiB, DEFAULT_PART_SIZE},
      {167'772'160'000ull, DEFAULT_PART_SIZE},
      {167'772'160'001ull, 33'554'432ull},
      {1'000'000'000'000ull, 100'663'296ull},
  };
  // The size is streamed so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(part_size_for(c.size), c.part) << c.size;
}

// Arguments are the part size, then the file size. Zero is rejected, and so is one byte over 5
// GiB. A part of 4096 for 4096 × 10,001 bytes would need 10,001 parts and is rejected, while
// exactly 10,000 parts passes. A zero file size accepts any nonzero part.
TEST(PartSize, SizesTheServiceMustNotChoose) {
  EXPECT_EQ(unusable_part_size(0, 40 * MiB), "unusable part size 0 from the service");
  EXPECT_EQ(unusable_part_size((5ull << 30) + 1, 40 * MiB), "unusable part size 5368709121 from the service");
  EXPECT_EQ(unusable_part_size(4096, 4096 * 10'001), "unusable part size 4096 from the service");
  EXPECT_EQ(unusable_part_size(4096, 4096 * 10'000), std::nullopt);
  EXPECT_EQ(unusable_part_size(5ull << 30, 40 * MiB), std::nullopt);
  EXPECT_EQ(unusable_part_size(8 * MiB, 0), std::nullopt);
}

// 300 s plus 60 s per whole 4 MiB. 16 MiB is 4 × 60 + 300 = 540, and 32 MiB is 8 × 60 + 300 = 780.
// A size one byte under 4 MiB holds no whole 4 MiB, so it stays at 300.
TEST(PutTimeout, AMinuteMoreForEveryWholeFourMebibytes) {
  EXPECT_EQ(put_timeout_for(0), 300s);
  EXPECT_EQ(put_timeout_for(4 * MiB - 1), 300s);
  EXPECT_EQ(put_timeout_for(16 * MiB), 540s);
  EXPECT_EQ(put_timeout_for(33'554'432ull), 780s);
}

// The ceiling is 2 s × 2^(attempt−1), with attempt 0 treated like 1. Attempt 6 would be 64 s, so
// the 60 s cap takes over there and for every attempt after it.
TEST(Backoff, CeilingsDoubleFromTwoSecondsUpToAMinute) {
  const std::pair<std::uint32_t, std::chrono::milliseconds> cases[] = {
      {0, 2000ms}, {1, 2000ms}, {2, 4000ms}, {3, 8000ms}, {4, 16000ms}, {5, 32000ms}, {6, 60000ms}, {40, 60000ms}};
  for (auto [attempt, ceiling] : cases) EXPECT_EQ(backoff_ceiling(attempt), ceiling) << attempt;
}

TEST(Backoff, DelayIsTheCeilingTimesThePositionWithinTheMillisecond) {
  using std::chrono::system_clock;
  // Builds a system_clock time point from nanoseconds since the epoch, so the cases can place it
  // at a known fraction of a millisecond. Attempt 1 has a 2000 ms ceiling × 0.5 = 1000 ms, and
  // attempt 4 has 16,000 ms × 0.25 = 4000 ms.
  auto at = [](std::int64_t ns) { return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(ns))); };
  EXPECT_EQ(backoff_delay(1, at(1'700'000'000'000'000'000 + 500'000)), 1000ms);   // half a millisecond in
  EXPECT_EQ(backoff_delay(4, at(1'700'000'000'000'250'000)), 4000ms);             // a quarter
  EXPECT_EQ(backoff_delay(3, at(1'700'000'000'123'000'000)), 0ms);                // on a millisecond
  EXPECT_EQ(backoff_delay(2, at(-1'000'500'000)), 0ms);                           // before the epoch
}

// Bytes are kept unchanged when every one is printable ASCII or a tab, quotes and the W/ prefix
// included. Any non-ASCII byte, a control byte, or a missing header yields an empty string.
TEST(Etag, KeptAsSentWhenPrintableElseEmpty) {
  EXPECT_EQ(usable_etag(std::string_view("\"abc123\"")), "\"abc123\"");
  EXPECT_EQ(usable_etag(std::string_view("W/\"x\ty\"")), "W/\"x\ty\"");
  EXPECT_EQ(usable_etag(std::string_view("\"caf\xc3\xa9\"")), "");
  EXPECT_EQ(usable_etag(std::string_view("a\x01")), "");
  EXPECT_EQ(usable_etag(std::nullopt), "");
}

// Deterministic bytes: i × 131 alone would repeat every 256 bytes, and the i / 977 term shifts
// that cycle as i grows. Equal-length parts at different offsets therefore hold different bytes,
// and a digest put in the wrong slot would not match.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return s;
}

TEST(OpenPart, TheRangeMustLieInTheFile) {
  TempDir dir;
  const auto path = (dir / "clip.mov").string();
  write_file(path, pattern(10'000));

  // The accepted ranges include an empty range at the start, one ending exactly at byte 10,000,
  // and an empty range sitting at the end of the file.
  for (auto [offset, length] : {std::pair<std::uint64_t, std::uint64_t>{3'000, 4'000}, {0, 0}, {6'000, 4'000}, {10'000, 0}}) {
    auto part = open_part(path, offset, length);
    ASSERT_TRUE(part) << part.error();
    EXPECT_EQ(part->range().offset, offset);
    EXPECT_EQ(part->range().length, length);
    // A successful part carries an open descriptor along with its offset and length.
    EXPECT_GE(part->range().fd, 0);
  }
  // Rejected ranges: 8,000 + 4,000 ends 2,000 bytes past the end, an offset of 10,001 lies past
  // the end even with no length, and 0 + 10,001 is one byte over. All three report the same
  // end-of-file error.
  for (auto [offset, length] : {std::pair<std::uint64_t, std::uint64_t>{8'000, 4'000}, {10'001, 0}, {0, 10'001}}) {
    auto part = open_part(path, offset, length);
    ASSERT_FALSE(part) << offset << "+" << length;
    EXPECT_EQ(part.error(), "read part: unexpected end of file");
  }
  // A missing file reports the path with the system error text.
  auto missing = open_part((dir / "gone.mov").string(), 0, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open " + (dir / "gone.mov").string() + ": No such file or directory");
}

TEST(OpenPart, OnlyRegularFilesAreReadForTheSend) {
  TempDir dir;
  // Both open_part and compute_part_checksums refuse each irregular path with the same message,
  // even with a zero length or size. The file type is therefore checked before any byte count
  // matters.
  for (const auto& path : testing_irregular::irregular_paths(dir.path())) {
    auto part = open_part(path, 0, 0);
    ASSERT_FALSE(part) << path;
    EXPECT_EQ(part.error(), "not a regular file: " + path);
    auto checksums = compute_part_checksums(path, 0, 4096);
    ASSERT_FALSE(checksums) << path;
    EXPECT_EQ(checksums.error(), "not a regular file: " + path);
  }
}

// Reference result: one pass over the bytes in slices of `part`, where substr clamps the last
// slice to what remains. Zero bytes give an empty list.
std::vector<std::string> serial_checksums(const std::string& bytes, std::size_t part) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < bytes.size(); at += part)
    out.push_back(digest::base64(digest::sha256(std::string_view(bytes).substr(at, part))));
  return out;
}

// Cases around one part: 4095 bytes give one short digest, 4096 exactly one, and 4097 two, the
// second over 1 byte. 200 × 4096 + 17 gives 201 parts. 3 MiB + 5 = 3,145,733 bytes in parts of
// 1,048,579 gives two full parts and a third of 1,048,575, with a part size that is not a power of
// two.
TEST(PartChecksums, TheSameDigestsInTheSameOrderAsOneReaderWould) {
  TempDir dir;
  struct Case {
    std::size_t size;
    std::size_t part;
  } cases[] = {{0, 4096}, {1, 4096}, {4095, 4096}, {4096, 4096}, {4097, 4096}, {200 * 4096 + 17, 4096},
               {3 * MiB + 5, MiB + 3}};
  for (const auto& c : cases) {
    const auto path = (dir / ("f" + std::to_string(c.size))).string();
    const std::string bytes = pattern(c.size);
    write_file(path, bytes);
    // The second argument is the size the file is expected to have, passed here as its real
    // length.
    auto got = compute_part_checksums(path, c.size, c.part);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, serial_checksums(bytes, c.part)) << c.size << " in parts of " << c.part;
  }
}

TEST(PartChecksums, AFileShorterThanItsSizeOrMissingFails) {
  TempDir dir;
  const auto path = (dir / "short.mov").string();
  write_file(path, pattern(100 * 4096));
  // The file holds 409,600 bytes, and asking for one more fails at the end of the file rather than
  // digesting a short last part.
  auto shorter = compute_part_checksums(path, 100 * 4096 + 1, 4096);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error(), "read part: unexpected end of file");
  auto missing = compute_part_checksums((dir / "none").string(), 10, 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open " + (dir / "none").string() + ": No such file or directory");
  // A part size of zero returns success with no digests, not an error.
  auto no_size = compute_part_checksums(path, 10, 0);
  ASSERT_TRUE(no_size);
  EXPECT_TRUE(no_size->empty());
}

TEST(WaitRunnable, RunGoesOnCancelStopsPauseWaitsForTheNextValue) {
  {
    // Run lets the call go on at once, and a Cancel held in the channel makes it return false.
    auto [tx, rx] = chan::watch(Control::Run);
    EXPECT_TRUE(wait_runnable(rx));
    tx.send(Control::Cancel);
    EXPECT_FALSE(wait_runnable(rx));
  }
  {
    // A paused start blocks. A re-sent Pause keeps it waiting, and only the later Run releases it,
    // about 40 ms in.
    auto [tx, rx] = chan::watch(Control::Pause);
    std::jthread later([&tx] {
      std::this_thread::sleep_for(20ms);
      tx.send(Control::Pause);  // read again: still held
      std::this_thread::sleep_for(20ms);
      tx.send(Control::Run);
    });
    EXPECT_TRUE(wait_runnable(rx));
  }
  {
    auto [tx, rx] = chan::watch(Control::Pause);
    std::jthread later([&tx] {
      std::this_thread::sleep_for(20ms);
      tx.send(Control::Cancel);
    });
    EXPECT_FALSE(wait_runnable(rx));
  }
  {
    auto [tx, rx] = chan::watch(Control::Pause);
    // The sender is moved into the thread and destroyed there, which closes the channel about 20
    // ms after the wait begins.
    std::jthread later([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      auto gone = std::move(tx);
    });
    EXPECT_FALSE(wait_runnable(rx));  // closed while holding: the paused exit
  }
  {
    auto [tx, rx] = chan::watch(Control::Run);
    { auto gone = std::move(tx); }
    EXPECT_TRUE(wait_runnable(rx));  // a closed channel with Run goes on sending
  }
}

// The stop of the network work in flight: a pause or cancel that lasts its
// grace (or meets a closed channel) stops it; Run within the grace, or a
// channel closed while running, never does.
TEST(StopOnControl, APauseOrCancelThatLastsItsGraceStopsTheWorkInFlight) {
  // Polls the token every 5 ms until it is stopped or the bound passes, then reports the final
  // state. A false result therefore only means no stop within the bound.
  auto stopped_within = [](const std::stop_token& token, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!token.stop_requested() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return token.stop_requested();
  };
  struct Case {
    const char* name;
    std::chrono::milliseconds grace;
    std::vector<Control> values;  // sent one after the other
    bool close;                   // then every sender is dropped
    bool stops;
  };
  // A zero grace lets Pause or Cancel stop at once. Under an hour's grace, Cancel stops only
  // because the channel then closes. Pause taken back by Run within the grace never stops, and
  // closing while Run is held does not stop either.
  const Case cases[] = {
      {"pause past its grace", 0ms, {Control::Pause}, false, true},
      {"cancel past its grace", 0ms, {Control::Cancel}, false, true},
      {"cancel, then the channel closes", std::chrono::hours(1), {Control::Cancel}, true, true},
      {"pause taken back by run", std::chrono::hours(1), {Control::Pause, Control::Run}, false, false},
      {"closed while running", 0ms, {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineCtx ctx;
    ctx.stop_grace = c.grace;
    auto [tx, rx] = chan::watch(Control::Run);
    std::stop_token token;
    {
      // The token is copied out of the scope, so it can still be read after the watcher is
      // destroyed.
      StopOnControl steer(ctx, rx);
      token = steer.token();
      for (auto v : c.values) {
        // Without the sleep, Pause and Run could be sent back to back and only the last value
        // would be seen.
        std::this_thread::sleep_for(10ms);  // (each value has its turn to be seen)
        tx.send(v);
      }
      // Dropping the only sender closes the channel.
      if (c.close) { auto gone = std::move(tx); }
      if (c.stops) {
        EXPECT_TRUE(stopped_within(token, 10s));
      } else {
        // 100 ms only shows no stop so far. The check after the scope confirms that ending the
        // watcher does not request one either.
        EXPECT_FALSE(stopped_within(token, 100ms));
      }
    }
    EXPECT_EQ(token.stop_requested(), c.stops) << "once the watcher has ended";
  }
  // The grace of the context is scaled like its other limits.
  EngineCtx ctx;
  // With Pause held from the start, the grace is 5 s × 0.001 = 5 ms, so the stop comes well within
  // the 10 s bound.
  ctx.time_scale = 0.001;
  auto [tx, rx] = chan::watch(Control::Pause);
  StopOnControl steer(ctx, rx);
  EXPECT_TRUE(stopped_within(steer.token(), 10s)) << "5 s scaled by 0.001";
}

// The waits between verification requests: a pause, a cancel or a resume has
// nothing to stop while nothing is left to send; a closed channel ends it, and
// so do a cancel (once the wait takes one) and a file to send.
TEST(WaitToAskAgain, ControlChangesWakeButEndTheWaitOnlyWhenTheyMatter) {
  {
    // Without the last argument, the initial Cancel does not end the wait, and neither do the
    // Pause and Run sent later. The call returns Due only after the full 150 ms.
    auto [tx, rx] = chan::watch(Control::Cancel);
    std::jthread later([&tx] {
      std::this_thread::sleep_for(20ms);
      tx.send(Control::Pause);
      std::this_thread::sleep_for(20ms);
      tx.send(Control::Run);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_to_ask_again(rx, 150ms), WaitEnd::Due);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  }
  {
    // Dropping the sender ends the wait as Closed well before the 10 s limit.
    auto [tx, rx] = chan::watch(Control::Run);
    std::jthread later([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      auto gone = std::move(tx);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_to_ask_again(rx, 10s), WaitEnd::Closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  {
    // A cancel that ends the asking, sent during the wait or already there.
    auto [tx, rx] = chan::watch(Control::Pause);
    std::jthread later([&tx] {
      std::this_thread::sleep_for(20ms);
      tx.send(Control::Cancel);
    });
    const auto start = std::chrono::steady_clock::now();
    // With true as the fourth argument, a Cancel ends the wait. The second call returns at once
    // because the Cancel is already held.
    EXPECT_EQ(wait_to_ask_again(rx, 10s, nullptr, true), WaitEnd::Canceled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    later.join();
    EXPECT_EQ(wait_to_ask_again(rx, 10s, nullptr, true), WaitEnd::Canceled);
  }
  {
    // A retry puts a file back to pending and the engine sends the value again.
    Session s(Journal{}, JournalFolder::app_data());
    s.journal.files.push_back(JournalFile{});
    s.journal.files[0].state = FileState::Failed;
    auto [tx, rx] = chan::watch(Control::Run);
    std::jthread later([&] {
      std::this_thread::sleep_for(20ms);
      {
        // The state changes under the session lock, since the waiting call reads the journal from
        // the other thread.
        std::lock_guard lock(s.lock);
        s.journal.files[0].state = FileState::Pending;
      }
      // Re-sending the value already held wakes the waiter, which then finds a pending file and
      // returns ToSend.
      tx.send(tx.borrow());
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_to_ask_again(rx, 10s, &s, true), WaitEnd::ToSend);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// Declared here because the definition follows the test that uses it.
Journal journal_of(std::vector<FileState> states);

TEST(WorkerCommit, TheWorkerEndsOnlyWhenNothingChangedSinceItLooked) {
  using V = FileState;
  // A verification that failed with a timeout, so the verdict comes from the journal.
  const Result<contract::VerificationResponse> no_answer = fail("verification error: timeout");
  {
    Session s(journal_of({V::Verified, V::Pending}), JournalFolder::app_data());
    s.worker = WorkerState::Running;
    // While a file is Pending, commit_final decides nothing and leaves the worker Running.
    EXPECT_EQ(commit_final(s, no_answer), std::nullopt) << "a retried file is sent first";
    EXPECT_EQ(s.worker, WorkerState::Running);
    // With no file left pending, the Failed row decides "failed" and the worker moves to Leaving.
    s.journal.files[1].state = V::Failed;
    auto decided = commit_final(s, no_answer);
    ASSERT_TRUE(decided);
    EXPECT_EQ(decided->first, "failed");
    EXPECT_EQ(s.worker, WorkerState::Leaving);
  }
  struct Case {
    Control value;
    bool close;
    bool ends;
  } cases[] = {{Control::Cancel, false, true}, {Control::Cancel, true, true}, {Control::Pause, true, true},
               {Control::Pause, false, false}, {Control::Run, false, false}, {Control::Run, true, false}};
  for (const auto& c : cases) {
    Session s(journal_of({}), JournalFolder::app_data());
    s.worker = WorkerState::Running;
    auto [tx, rx] = chan::watch(c.value);
    if (c.close) { auto gone = std::move(tx); }
    EXPECT_EQ(commit_paused(s, rx), c.ends) << static_cast<int>(c.value) << " closed " << c.close;
    EXPECT_EQ(s.worker, c.ends ? WorkerState::Leaving : WorkerState::Running);
  }
}

Journal journal_of(std::vector<FileState> states) {
  Journal j;
  for (auto s : states) {
    JournalFile f;
    // Ids come from the row's position, f0, f1, …, matching the ids answer() gives.
    f.file_id = "f" + std::to_string(j.files.size());
    f.state = s;
    j.files.push_back(f);
  }
  return j;
}

// An answer listing f0, f1, ... with these statuses.
contract::VerificationResponse answer(std::string state, bool safe, std::vector<std::string> statuses) {
  contract::VerificationResponse r;
  r.state = std::move(state);
  r.safe_to_delete = safe;
  for (auto& s : statuses) r.files.push_back({"f" + std::to_string(r.files.size()), "c", s, std::nullopt, std::nullopt});
  return r;
}

TEST(FinalState, FromTheVerificationOrElseTheJournal) {
  using V = FileState;
  struct Case {
    Result<contract::VerificationResponse> verification;
    Journal journal;
    std::string state;
    bool safe;
    // The ids of files whose completion went unanswered, empty by default.
    Unanswered unanswered = {};
  };
  // A failed verification decides from the journal: all verified gives "verified", any Failed
  // gives "failed", and otherwise "uploading". The exceptions are "re-pair-required", which passes
  // through, and 404 or 410, which give "expired". Safe to delete holds only when the answer says
  // so and lists every journal file, and only those, as verified.
  const Case cases[] = {
      {fail("re-pair-required"), journal_of({V::Verified}), "re-pair-required", false},
      {fail("verification failed: 401 Unauthorized"), journal_of({}), "verified", false},
      // The service no longer knows the session: nothing will verify it.
      {fail("verification failed: 404 Not Found"), journal_of({V::Verified}), "expired", false},
      {fail("verification failed: 410 Gone"), journal_of({V::Verified, V::Failed}), "expired", false},
      {fail("verification failed: 500 Internal Server Error"), journal_of({V::Verified}), "verified", false},
      {fail("verification decode: error decoding response body"), journal_of({V::Verified}), "verified", false},
      {fail("verification error: timeout"), journal_of({V::Verified, V::Verified}), "verified", false},
      {fail("verification error: timeout"), journal_of({V::Verified, V::Failed, V::Pending}), "failed", false},
      {fail("verification error: timeout"), journal_of({V::Verified, V::Pending}), "uploading", false},
      {answer("verified", true, {"verified", "verified"}), journal_of({V::Verified, V::Verified}), "verified", true},
      // Safe to delete, said of a session with a file that is not verified
      // in the answer or here, is no verdict.
      {answer("verified", true, {"verified", "uploading"}), journal_of({V::Verified, V::Failed}), "failed", false},
      {answer("verified", true, {"verified"}), journal_of({V::Verified, V::Failed}), "failed", false},
      {answer("verified", true, {}), journal_of({V::Verified, V::Failed}), "failed", false},
      {answer("verified", true, {"verified", "failed"}), journal_of({V::Verified, V::Verified}), "failed", false},
      {answer("verified", true, {"verified"}), journal_of({V::Verified, V::Verified}), "uploading", false},
      {answer("verified", true, {}), journal_of({V::Verified}), "uploading", false},
      {answer("verified", true, {"verified", "uploading"}), journal_of({V::Verified, V::Verified}), "uploading", false},
      {answer("uploading", false, {"verified", "failed"}), journal_of({V::Verified, V::Failed}), "failed", false},
      // A failed entry of a file this session does not hold leaves no row to
      // retry: no verdict. Nor is an answer safe whose list says anything but
      // verified.
      {answer("failed", false, {"verified", "verified", "failed"}), journal_of({V::Verified, V::Verified}), "uploading",
       false},
      {answer("verified", true, {"verified", "verified", "failed"}), journal_of({V::Verified, V::Verified}),
       "uploading", false},
      {answer("verified", true, {"verified", "verified", "uploading"}), journal_of({V::Verified, V::Verified}),
       "uploading", false},
      // A file that failed here, unknown to the service's answer.
      {answer("in_progress", false, {"verified", "uploading"}), journal_of({V::Verified, V::Failed}), "failed", false},
      {answer("expired", false, {}), journal_of({V::Failed}), "failed", false},
      {answer("expired", false, {"verified"}), journal_of({}), "expired", false},
      {answer("verified", false, {"verified"}), journal_of({}), "uploading", false},
      // A file whose completion went unanswered is the service's to decide.
      {answer("in_progress", false, {"verified", "uploading"}), journal_of({V::Verified, V::Failed}), "uploading", false,
       {"f1"}},
      {fail("verification error: timeout"), journal_of({V::Verified, V::Failed}), "uploading", false, {"f1"}},
      {answer("failed", false, {"verified", "failed"}), journal_of({V::Verified, V::Failed}), "failed", false, {"f1"}},
      {answer("in_progress", false, {"verified", "uploading"}), journal_of({V::Failed, V::Failed}), "failed", false,
       {"f1"}},
  };
  for (const auto& c : cases) {
    auto got = final_state(c.verification, c.journal, c.unanswered);
    // The label is the answer's state and entry count, or the error text.
    const auto name = c.verification ? c.verification->state + " " + std::to_string(c.verification->files.size())
                                     : c.verification.error();
    EXPECT_EQ(got.first, c.state) << name << " of " << c.journal.files.size() << " files";
    EXPECT_EQ(got.second, c.safe) << name;
  }
}

// A file the service lists as failed is failed here with its reason, when it
// was verified here or its completion went unanswered; files to send and
// files failed for reasons of their own keep what they hold.
TEST(AdoptFailed, FilesTheServiceListsAsFailedAreFailedWithItsReason) {
  using V = FileState;
  // The rows are f0 and f1 verified here and failed there, f2 pending, f3 failed here for its own
  // reason, f4 failed here but unanswered, and f5 verified in both.
  Journal j = journal_of({V::Verified, V::Verified, V::Pending, V::Failed, V::Failed, V::Verified});
  j.files[3].failure_reason = "part upload returned 503 Service Unavailable";
  j.files[4].failure_reason = "request error: Timeout was reached";
  auto r = answer("failed", false, {"failed", "failed", "failed", "failed", "failed", "verified"});
  r.files[0].failure_reason = "assembled file's SHA-256 differs from the registered checksum";
  r.files[3].failure_reason = "no object was uploaded";
  r.files[4].failure_reason = "parts listed 2, needed 3";
  // Changed rows are returned by index. f1 has no reason from the service, so it gets
  // "verification failed". f3 keeps its own reason, and f4 takes the service's.
  EXPECT_EQ(adopt_failed(j, r, {"f4"}), (std::vector<std::size_t>{0, 1, 4}));
  const std::vector<V> states = {V::Failed, V::Failed, V::Pending, V::Failed, V::Failed, V::Verified};
  const std::vector<std::optional<std::string>> reasons = {
      "assembled file's SHA-256 differs from the registered checksum", "verification failed", std::nullopt,
      "part upload returned 503 Service Unavailable", "parts listed 2, needed 3", std::nullopt};
  for (std::size_t i = 0; i < j.files.size(); ++i) {
    EXPECT_EQ(j.files[i].state, states[i]) << i;
    EXPECT_EQ(j.files[i].failure_reason, reasons[i]) << i;
  }
}

// An answer that lists a file both verified and failed, in either order, is
// taken at its word of failure, and the session has a failed row.
TEST(AdoptFailed, AFileListedVerifiedAndFailedIsFailed) {
  using V = FileState;
  for (bool failed_first : {false, true}) {
    Journal j = journal_of({V::Verified, V::Verified});
    auto r = answer("verified", true, {"verified", "verified"});
    // A second entry for f0, marked failed with a reason, placed before or after its verified
    // entry.
    contract::VerificationFile twice{"f0", "c", "failed", std::nullopt, "read back 0 bytes"};
    r.files.insert(failed_first ? r.files.begin() : r.files.end(), twice);
    // adopt_verified reports no changed rows, since the journal already holds both files as
    // verified.
    EXPECT_TRUE(adopt_verified(j, r).empty());
    EXPECT_EQ(adopt_failed(j, r), (std::vector<std::size_t>{0})) << failed_first;
    EXPECT_EQ(j.files[0].state, V::Failed);
    EXPECT_EQ(j.files[0].failure_reason, "read back 0 bytes");
    // Called without the unanswered set, so f0 counts as failed here.
    EXPECT_EQ(final_state(r, j), (std::pair<std::string, bool>{"failed", false})) << failed_first;
  }
}

// The service's word on a file holds: every file it lists as verified is
// recorded verified, whatever the journal held; nothing else changes.
TEST(AdoptVerified, FilesTheServiceListsAsVerifiedAreVerifiedWhateverTheyHeld) {
  using V = FileState;
  // Every row gets an upload id, and each Failed row gets a reason, so the test can see which rows
  // are cleared.
  Journal j = journal_of({V::Failed, V::Pending, V::Uploading, V::Failed, V::Verified, V::Uploading});
  for (std::size_t i = 0; i < j.files.size(); ++i) {
    j.files[i].file_id = "f" + std::to_string(i);
    j.files[i].upload_id = "up";
    if (j.files[i].state == V::Failed) j.files[i].failure_reason = "staged output missing; re-send from source";
  }
  contract::VerificationResponse r;
  r.state = "verified";
  r.safe_to_delete = true;
  for (auto [id, status] : {std::pair{"f0", "verified"}, {"f1", "verified"}, {"f2", "verified"}, {"f3", "failed"},
                            {"f4", "verified"}, {"f5", "uploading"}, {"other", "verified"}})
    r.files.push_back({id, "c", status, std::nullopt, std::nullopt});

  // f0, f1 and f2 become Verified and are returned. f3 is listed failed, f4 is already verified,
  // f5 is listed uploading, and "other" matches no row.
  EXPECT_EQ(adopt_verified(j, r), (std::vector<std::size_t>{0, 1, 2}));
  const std::vector<V> states = {V::Verified, V::Verified, V::Verified, V::Failed, V::Verified, V::Uploading};
  for (std::size_t i = 0; i < j.files.size(); ++i) {
    EXPECT_EQ(j.files[i].state, states[i]) << i;
    EXPECT_EQ(j.files[i].failure_reason.has_value(), i == 3) << i;
    // Rows that change lose both their failure reason and their upload id. Untouched rows keep
    // both, f4 included.
    EXPECT_EQ(j.files[i].upload_id.has_value(), i >= 3) << i;
  }
  // A second call finds nothing left to change.
  EXPECT_TRUE(adopt_verified(j, r).empty());
}

}  // namespace
}  // namespace ostrel::engine
