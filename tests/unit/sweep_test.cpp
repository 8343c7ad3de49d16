#include "core/sweep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/engine/journal.hpp"
#include "core/paths.hpp"
#include "core/temporaries.hpp"
#include "unit/media_fixtures.hpp"

namespace ostrel::commands {
namespace {

using namespace ostrel::testing_media;
using namespace std::chrono;
using engine::FileState;

const system_clock::time_point kNow = system_clock::time_point(seconds(1800000000)) + nanoseconds(500);
WallClock fixed_now() { return [] { return kNow; }; }

void set_mtime(const fs::path& path, system_clock::duration age) {
  auto t = duration_cast<nanoseconds>((kNow - age).time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = t / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = t % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(OlderThanMax, Boundaries) {
  TempDir dir;
  fs::path f = dir.path() / "f";
  write_file(f, "x");
  struct Case { system_clock::duration age; bool old; };
  for (auto c : std::vector<Case>{{MAX_AGE, false}, {MAX_AGE + nanoseconds(1), true}, {hours(24 * 13), false},
                                  {hours(24 * 15), true}, {-seconds(10), false}}) {
    set_mtime(f, c.age);
    EXPECT_EQ(older_than_max(f, fixed_now()), c.old) << duration_cast<nanoseconds>(c.age).count();
  }
  EXPECT_FALSE(older_than_max(dir.path() / "missing", fixed_now()));
  // Links are followed.
  fs::create_symlink(f, dir.path() / "link");
  set_mtime(f, hours(24 * 15));
  EXPECT_TRUE(older_than_max(dir.path() / "link", fixed_now()));
}

class SweepTest : public ::testing::Test {
 protected:
  fs::path app() const { return home_.path() / ".local/share/com.corvane.contractor"; }
  fs::path journal_dir() const { return app() / "journal"; }
  fs::path staging(const std::string& name) const { return app() / "staging" / name; }
  fs::path thumb(const std::string& name) const { return app() / "thumbnails" / name; }

  // A journal whose files are in these states, each staged in its folder.
  // The session's stored end: its last state and safe_to_delete.
  struct End {
    std::string state;
    bool safe_to_delete = false;
  };

  fs::path journal(const std::string& name, std::vector<std::pair<FileState, std::string>> files,
                   bool acknowledged = false, system_clock::duration age = hours(1),
                   End end = {"uploading", false}, std::string created_at = "2027-01-15T08:00:00+00:00") {
    engine::Journal j;
    j.session_id = name;
    j.assignment_id = "a";
    j.created_at = std::move(created_at);
    j.acknowledged = acknowledged;
    j.last_state = end.state;
    j.safe_to_delete = end.safe_to_delete;
    for (auto& [state, folder] : files) {
      engine::JournalFile f;
      f.client_ref = "c";
      f.file_id = "f";
      f.asset_id = "x";
      f.source_path = "/src/a.mov";
      f.staged_path = (app() / "staging" / folder / "a.mp4").string();
      f.state = state;
      j.files.push_back(std::move(f));
    }
    fs::path path = journal_dir() / (name + ".json");
    fs::create_directories(journal_dir());
    EXPECT_TRUE(engine::write_journal(path, j));
    set_mtime(path, age);
    return path;
  }

  fs::path staging_folder(const std::string& name, system_clock::duration age = hours(1)) {
    fs::path dir = staging(name);
    write_file(dir / "a.mp4", "copy");
    set_mtime(dir, age);
    return dir;
  }

  void draft(const std::string& name) { write_file(app() / "drafts" / (name + ".json"), "{}"); }

  ScopedHome home_;
};

TEST_F(SweepTest, JournalsByStateAgeAndReadability) {
  const auto v = FileState::Verified;
  journal("verified", {{v, "v"}}, false, hours(1), {"verified", true});
  journal("empty", {}, false, hours(1), {"verified", true});
  journal("listed-failed", {{v, "lf"}}, false, hours(1), {"failed"});
  journal("expired", {{v, "e"}}, false, hours(1), {"expired"});
  journal("re-pair", {{v, "rp"}}, false, hours(1), {"re-pair-required"});
  // Sent whole, but the verdict never came: the next launch asks for it.
  journal("sent-uploading", {{v, "su"}});
  journal("sent-unconfirmed", {{v, "sv"}}, false, hours(1), {"verified", false});
  journal("sent-paused", {{v, "sp"}}, false, hours(1), {"paused"});
  journal("empty-unasked", {});  // no file: finished whatever its state
  journal("stale-unasked", {{v, "ss"}}, false, hours(24 * 15), {"uploading"}, "2026-12-31T08:00:00+00:00");
  auto acknowledged = journal("ack", {{FileState::Failed, "k"}}, true);
  auto recent = journal("recent", {{FileState::Verified, "r1"}, {FileState::Failed, "r2"}}, false, hours(24 * 13));
  auto stale = journal("stale", {{FileState::Pending, "s"}}, false, hours(24 * 15));
  write_file(journal_dir() / "broken.json", "{\"version\":1}");
  write_file(journal_dir() / "garbage.json", "not json");
  write_file(journal_dir() / "upper.JSON", "not json");
  write_file(journal_dir() / ".json", "not json");
  write_file(journal_dir() / "x.json.tmp", "partial");
  fs::create_directories(journal_dir() / "folder.json");  // not a journal file: never removed

  startup_sweep(fixed_now());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(journal_dir())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"recent.json", "sent-uploading.json", "sent-unconfirmed.json",
                                          "sent-paused.json", "upper.JSON", ".json",
                                          "x.json.tmp", "folder.json"}));
}

// A session that only awaits its verdict is rewritten at every launch that
// asks for it, so its age counts from its creation; a journal with anything
// else left (a file to send, a failed file) keeps its last save as its age,
// unless the session ended "expired" with no file to send. A removed journal
// no longer keeps its staging folders.
TEST_F(SweepTest, ASessionThatOnlyAwaitsItsVerdictAgesFromItsCreation) {
  const auto v = FileState::Verified;
  const std::string days15 = "2026-12-31T08:00:00+00:00", days13 = "2027-01-02T08:00:00+00:00";
  struct Case {
    std::string name;
    std::vector<std::pair<FileState, std::string>> files;
    End end;
    std::string created_at;
    system_clock::duration age;  // of the last save
    bool stays;
  };
  const std::vector<Case> cases = {
      {"overdue", {{v, "overdue-1"}, {v, "overdue-2"}}, {"uploading"}, days15, hours(1), false},
      {"overdue-unconfirmed", {{v, "overdue-u"}}, {"verified", false}, days15, minutes(1), false},
      {"overdue-paused", {{v, "overdue-p"}}, {"paused"}, days15, hours(1), false},
      {"overdue-offset", {{v, "overdue-o"}}, {"uploading"}, "2027-01-01T10:00:00+02:00", hours(1), false},
      {"due", {{v, "due"}}, {"uploading"}, days13, hours(1), true},
      {"exactly-max-age", {{v, "exact"}}, {"uploading"}, "2027-01-01T08:00:00.0000005Z", hours(1), true},
      {"created-unreadable", {{v, "unreadable"}}, {"uploading"}, "last winter", hours(1), true},
      {"created-unreadable-stale", {{v, "unreadable-s"}}, {"uploading"}, "last winter", hours(24 * 15), false},
      {"to-send", {{v, "to-send-1"}, {FileState::Pending, "to-send-2"}}, {"paused"}, days15, hours(1), true},
      {"interrupted", {{FileState::Uploading, "interrupted"}}, {"uploading"}, "2025-01-01T00:00:00+00:00", hours(24 * 13), true},
      {"failed", {{v, "failed-1"}, {FileState::Failed, "failed-2"}}, {"failed"}, days15, hours(1), true},
      {"to-send-stale", {{FileState::Pending, "to-send-s"}}, {"paused"}, days13, hours(24 * 15), false},
      // The service no longer knew the session: its failed files cannot be
      // sent again there, yet every launch takes it up and saves it.
      {"expired", {{v, "expired-1"}, {FileState::Failed, "expired-2"}}, {"expired"}, days15, hours(1), false},
      {"expired-recent", {{FileState::Failed, "expired-r"}}, {"expired"}, days13, hours(1), true},
      {"expired-unreadable", {{FileState::Failed, "expired-u"}}, {"expired"}, "last winter", hours(24 * 15), false},
      // A file retried since: footage to send again, aged from its last save.
      {"expired-retried", {{FileState::Pending, "expired-p"}}, {"expired"}, days15, hours(1), true},
      // Further back from now than the clock's nanoseconds reach.
      {"created-1700", {{v, "created-1700"}}, {"uploading"}, "1700-01-01T00:00:00+00:00", hours(1), false},
      // Beyond what the clock holds: not a time, so the last save counts.
      {"created-year-1", {{v, "created-year-1"}}, {"uploading"}, "0001-01-01T00:00:00Z", hours(1), true},
      {"created-far-ahead", {{v, "created-far-ahead"}}, {"uploading"}, "9999-12-31T23:59:59Z", hours(1), true},
  };
  for (const auto& c : cases) {
    journal(c.name, c.files, false, c.age, c.end, c.created_at);
    for (const auto& f : c.files) staging_folder(f.second);
  }

  startup_sweep(fixed_now());
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(journal_dir() / (c.name + ".json")), c.stays) << c.name;
    for (const auto& f : c.files) EXPECT_EQ(fs::exists(staging(f.second)), c.stays) << c.name << " " << f.second;
  }
}

TEST_F(SweepTest, StagingFoldersKeptByJournalsOrRecentDrafts) {
  journal("recent", {{FileState::Verified, "kept-verified"}, {FileState::Uploading, "kept-old"}});
  journal("stale", {{FileState::Pending, "stale-only"}}, false, hours(24 * 15));
  staging_folder("kept-verified");
  staging_folder("kept-old", hours(24 * 100));  // a kept journal protects it whatever its age
  staging_folder("stale-only");
  staging_folder("draft-recent");
  draft("draft-recent");
  staging_folder("draft-old", hours(24 * 15));
  draft("draft-old");
  staging_folder("orphan");
  write_file(app() / "staging" / "loose-file", "x");
  set_mtime(app() / "staging" / "loose-file", hours(24 * 100));

  startup_sweep(fixed_now());
  for (const char* kept : {"kept-verified", "kept-old", "draft-recent", "loose-file"})
    EXPECT_TRUE(fs::exists(staging(kept))) << kept;
  for (const char* gone : {"stale-only", "draft-old", "orphan"}) EXPECT_FALSE(fs::exists(staging(gone))) << gone;
}

TEST_F(SweepTest, StagingIsLeftAloneWhenJournalsCannotBeListed) {
  // "journal" is a file: the journal pass cannot run, so the keep set is
  // unknown and no staging folder is judged; thumbnails still are.
  write_file(journal_dir(), "not a folder");
  staging_folder("orphan");
  write_file(thumb("old.jpg"), "x");
  set_mtime(thumb("old.jpg"), hours(24 * 15));
  startup_sweep(fixed_now());
  EXPECT_TRUE(fs::exists(staging("orphan")));
  EXPECT_FALSE(fs::exists(thumb("old.jpg")));
}

TEST_F(SweepTest, UnreadableJournalKeepsItselfAndAllStaging) {
  // Reading /proc/self/mem at offset 0 fails with EIO, as a failing disk would.
  fs::create_directories(journal_dir());
  fs::create_symlink("/proc/self/mem", journal_dir() / "unreadable.json");
  std::vector<std::string> unreadable{"unreadable.json"};
  if (::geteuid() != 0) {  // root reads whatever the mode says
    journal("no-access", {{FileState::Pending, "no-access-copies"}});
    fs::permissions(journal_dir() / "no-access.json", fs::perms::none);
    unreadable.push_back("no-access.json");
  }
  journal("done", {{FileState::Verified, "done-copies"}}, false, hours(1), {"verified", true});
  write_file(journal_dir() / "corrupt.json", "{\"files\": [");
  staging_folder("orphan");
  staging_folder("no-access-copies");

  startup_sweep(fixed_now());
  for (const auto& name : unreadable) EXPECT_TRUE(fs::exists(fs::symlink_status(journal_dir() / name))) << name;
  EXPECT_FALSE(fs::exists(journal_dir() / "corrupt.json")) << "read whole and not a journal: removed";
  EXPECT_FALSE(fs::exists(journal_dir() / "done.json")) << "other journals are still judged";
  // The unreadable journal may name any staging folder: none is judged.
  EXPECT_TRUE(fs::exists(staging("orphan")));
  EXPECT_TRUE(fs::exists(staging("no-access-copies")));

  // Once it reads again (here: gone), the next launch judges staging.
  fs::remove(journal_dir() / "unreadable.json");
  if (fs::exists(journal_dir() / "no-access.json")) fs::permissions(journal_dir() / "no-access.json", fs::perms::owner_all);
  startup_sweep(fixed_now());
  EXPECT_FALSE(fs::exists(staging("orphan")));
}

// Partial copies go unless a job of this run has claimed them, whatever pid
// their names carry: an exec restart keeps the pid of the image before it.
TEST_F(SweepTest, LeftoverPartialCopiesNoJobOfThisRunClaims) {
  journal("live", {{FileState::Pending, "kept"}});
  staging_folder("kept");
  const std::string own = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() == 4242 ? 4243 : 4242);
  struct Case { fs::path path; bool stays; };
  const std::vector<Case> cases = {
      {staging("kept") / (".A001_job-1." + other + "-0.mp4"), false},
      {staging("kept") / (".A001_job-2." + other + "-17.mp4"), false},
      {app() / "staging" / (".clip_." + other + "-3.mp4"), false},  // a job with no draft id
      {staging("kept") / (".A001_job-3." + own + "-0.mp4"), false},  // the image before an exec restart
      {staging("kept") / (".A001_job-4." + own + "-1.mp4"), true},   // this run's running job
      {staging("kept") / "A001_job-1.mp4", true},                    // a finished copy
      {staging("kept") / (".A001_job-1." + other + "-0.mov"), true},
      {staging("kept") / (".A001_job-1." + other + ".mp4"), true},
      {staging("kept") / (".A001 job." + other + "-0.mp4"), true},
  };
  // (Claimed before the file exists, as a job does.)
  temporaries::Claim running(staging("kept") / (".A001_job-4." + own + "-1.mp4"));
  for (const auto& c : cases) write_file(c.path, "partial");

  startup_sweep(fixed_now());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), c.stays) << c.path;
}

// A write that crashed before its rename leaves ".{name}.tmp-{uuid}" behind.
TEST_F(SweepTest, TemporariesOfAtomicWritesNoWriteOfThisRunClaims) {
  const std::string uuid = "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  struct Case { fs::path path; bool stays; };
  const std::vector<Case> cases = {
      {journal_dir() / (".s1.json.tmp-" + uuid), false},
      {app() / "drafts" / (".as_1.json.tmp-" + uuid), false},
      {journal_dir() / (".s2.json.tmp-" + uuid.substr(0, 35) + "c"), true},  // this run's write
      {journal_dir() / ("s3.json.tmp-" + uuid), true},                        // not hidden
      {journal_dir() / (".s4.json.tmp-" + uuid.substr(1)), true},
      {journal_dir() / (".s5.json.tmp-" + uuid + "x"), true},
      {journal_dir() / (".s6.json.tmp-" + std::string(36, 'a')), true},
      {app() / "staging" / (".s7.json.tmp-" + uuid), true},  // not a folder atomic writes go to
  };
  temporaries::Claim writing(journal_dir() / (".s2.json.tmp-" + uuid.substr(0, 35) + "c"));
  for (const auto& c : cases) write_file(c.path, "{\"version\":");
  fs::create_directories(journal_dir() / (".s8.json.tmp-" + uuid));  // a folder: never removed

  startup_sweep(fixed_now());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), c.stays) << c.path;
  EXPECT_TRUE(fs::is_directory(journal_dir() / (".s8.json.tmp-" + uuid)));
}

// Links and special files in the swept folders: a link goes (or stays) as
// itself, what it points to is never touched, and a FIFO never holds the
// sweep up.
TEST_F(SweepTest, LinksAndSpecialFilesAreJudgedAsThemselves) {
  const fs::path outside = home_.path() / "footage";
  write_file(outside / "keep.mov", "original");
  write_file(outside / ".clip.4242-0.mp4", "someone else's file");
  fs::create_directories(app() / "staging");
  fs::create_symlink(outside, staging("linked-orphan"));
  fs::create_symlink(outside / ".clip.4242-0.mp4", app() / "staging" / ".linked.4242-0.mp4");
  fs::create_directories(journal_dir());
  ASSERT_EQ(::mkfifo((journal_dir() / "fifo.json").c_str(), 0600), 0);
  fs::create_directories(app() / "thumbnails");
  fs::create_symlink(outside / "keep.mov", thumb("old.jpg"));

  startup_sweep(fixed_now());
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging("linked-orphan")))) << "an orphan folder link goes";
  EXPECT_TRUE(fs::exists(fs::symlink_status(app() / "staging" / ".linked.4242-0.mp4"))) << "a link is no partial copy";
  EXPECT_TRUE(fs::exists(fs::symlink_status(journal_dir() / "fifo.json")));
  EXPECT_EQ(read_file(outside / "keep.mov"), "original");
  EXPECT_EQ(read_file(outside / ".clip.4242-0.mp4"), "someone else's file");
}

TEST_F(SweepTest, ThumbnailsOlderThanMaxAge) {
  struct Case { const char* name; system_clock::duration age; bool stays; };
  const std::vector<Case> cases = {{"exact.jpg", MAX_AGE, true},
                                   {"old.jpg", MAX_AGE + seconds(1), false},
                                   {"future.jpg", -hours(1), true},
                                   {"new.jpg", hours(1), true}};
  for (const auto& c : cases) {
    write_file(thumb(c.name), "x");
    set_mtime(thumb(c.name), c.age);
  }
  fs::create_directories(thumb("folder"));
  set_mtime(thumb("folder"), hours(24 * 100));
  startup_sweep(fixed_now());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(thumb(c.name)), c.stays) << c.name;
  EXPECT_TRUE(fs::exists(thumb("folder")));
}

}  // namespace
}  // namespace ostrel::commands
