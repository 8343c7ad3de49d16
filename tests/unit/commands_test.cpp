#include "core/commands.hpp"

#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "unit/permission_fixtures.hpp"
#include "unit/irregular_files.hpp"

namespace fs = std::filesystem;
using namespace ostrel;

namespace {

void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> strings_of(const json::Json& array) {
  std::vector<std::string> out;
  for (const auto& v : array) out.push_back(v.get<std::string>());
  return out;
}

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-commands-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1); else ::unsetenv("HOME");
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  fs::path drafts() const { return home_ / ".local/share/com.corvane.contractor/drafts"; }

  fs::path home_;
  std::optional<std::string> old_home_;
};

}  // namespace

// ------------------------------------------------------------------ drafts ---

TEST_F(CommandsTest, DraftRoundTrip) {
  EXPECT_EQ(*commands::load_draft("asg-1"), json::Json(nullptr));  // never saved

  ASSERT_EQ(*commands::save_draft("asg-1", ""), json::Json(nullptr));
  EXPECT_EQ(*commands::load_draft("asg-1"), json::Json(""));  // empty text, not null

  const std::string text = "{\"clips\":[\"\xC3\xA9\"],\"notes\":\"x\\ny\"}";
  ASSERT_TRUE(commands::save_draft("asg-1", text));
  EXPECT_EQ(*commands::load_draft("asg-1"), json::Json(text));
  std::ifstream raw(drafts() / "asg-1.json", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(raw), {}), text);  // stored exactly as given

  EXPECT_EQ(*commands::delete_draft("asg-1"), json::Json(nullptr));
  EXPECT_EQ(*commands::delete_draft("asg-1"), json::Json(nullptr));  // twice is fine
  EXPECT_EQ(*commands::load_draft("asg-1"), json::Json(nullptr));
}

TEST_F(CommandsTest, IdsDifferingOnlyInDroppedCharactersShareOneDraft) {
  ASSERT_TRUE(commands::save_draft("a.b", "first"));
  EXPECT_EQ(*commands::load_draft("ab"), json::Json("first"));
  ASSERT_TRUE(commands::save_draft("ab", "second"));
  EXPECT_EQ(*commands::load_draft("a.b"), json::Json("second"));
  ASSERT_TRUE(commands::delete_draft("a/b"));
  EXPECT_EQ(*commands::load_draft("ab"), json::Json(nullptr));
}

TEST_F(CommandsTest, DraftFailures) {
  write_file(drafts() / "bad.json", "\xFF\xFE");
  EXPECT_EQ(commands::load_draft("bad").error(), "read draft: stream did not contain valid UTF-8");

  fs::create_directories(drafts() / "dir.json");
  EXPECT_EQ(commands::load_draft("dir").error(), "read draft: Is a directory");
  EXPECT_EQ(commands::delete_draft("dir").error(), "delete draft: Is a directory");
  EXPECT_EQ(commands::save_draft("dir", "x").error(), "rename temp into place: Is a directory");

  // Folder errors come through unchanged.
  fs::remove_all(drafts());
  write_file(drafts(), "not a folder");
  const std::string blocked = "create " + drafts().string() + ": File exists";
  EXPECT_EQ(commands::save_draft("a", "x").error(), blocked);
  EXPECT_EQ(commands::load_draft("a").error(), blocked);
  EXPECT_EQ(commands::delete_draft("a").error(), blocked);
}

// ----------------------------------------------------------------- listing ---

TEST_F(CommandsTest, ListingRefusesWhatIsNotAFolder) {
  write_file(home_ / "file.mov", "x");
  struct Case { std::string path, error; } cases[] = {
      {(home_ / "file.mov").string(), "not a directory: " + (home_ / "file.mov").string()},
      {(home_ / "missing").string(), "not a directory: " + (home_ / "missing").string()},
      {"", "not a directory: "},
      {std::string("/tm\0p", 5), "not a directory: nul byte found in provided data at position: 3"},
  };
  for (const auto& c : cases) {
    auto r = commands::list_directory_recursive(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
  fs::create_directories(home_ / "empty");
  EXPECT_EQ(*commands::list_directory_recursive((home_ / "empty").string()), json::Json::array());
}

TEST_F(CommandsTest, ListingKeepsTheMediaExtensionsCaseInsensitively) {
  const fs::path root = home_ / "card";
  std::set<std::string> expected;
  for (std::string_view ext : commands::kMediaExtensions) {
    std::string upper(ext);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    for (const std::string& name : {"clip." + std::string(ext), "CLIP." + upper}) {
      write_file(root / name, "x");
      expected.insert((root / name).string());
    }
  }
  struct Case { const char* name; bool listed; } cases[] = {
      // Stills and camera video that cards hold beside the rest.
      {"still.TIF", true},
      {"still.heic", true},
      {"still.HEIF", true},
      {"avchd.MTS", true},
      {"avchd.m2ts", true},
      {"phone.M4v", true},
      {"a.tar.MoV", true},      // the last extension counts
      {".hidden.wav", true},    // hidden, with a stem
      {"a.mov.txt", false},
      {".mov", false},          // no stem: no extension
      {"clip.", false},         // ends in a dot
      {"clip", false},
      {"clip.mkv", false},
      {"clip.jpe", false},
      {"clip.mov ", false},
      {"clip.m\xE2\x84\xAAv", false},  // Kelvin sign, lower-cases to "k"
      {"clip.\xC4\xB0", false},        // capital I with dot
  };
  for (const auto& c : cases) {
    write_file(root / c.name, "x");
    if (c.listed) expected.insert((root / c.name).string());
  }
  EXPECT_EQ(commands::kMediaExtensions[0], "mov");
  EXPECT_EQ(std::size(commands::kMediaExtensions), 27u);

  auto listed = commands::list_directory_recursive(root.string());
  ASSERT_TRUE(listed) << listed.error();
  const auto got = strings_of(*listed);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
  EXPECT_EQ(got.size(), expected.size());
}

namespace {

// A plain recursive walk in the file system's own order, as a reference.
void reference_walk(const fs::path& folder, const std::string& shown, std::vector<std::string>& out) {
  static const std::set<std::string> media = {"mov", "mp4", "mxf", "r3d", "ari", "jpg", "png",
                                              "raw", "cr2", "cr3", "nef", "arw", "dng", "wav",
                                              "mp3", "aac", "braw", "jpeg", "tiff", "flac", "aiff",
                                              "tif", "heic", "heif", "mts", "m2ts", "m4v"};
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const std::string path = shown + "/" + name;
    if (entry.is_symlink()) continue;
    if (entry.is_directory()) {
      reference_walk(entry.path(), path, out);
    } else if (entry.is_regular_file()) {
      std::string ext = entry.path().extension().string();
      if (ext.size() < 2) continue;
      ext = ext.substr(1);
      std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
      if (media.count(ext)) out.push_back(path);
    }
  }
}

}  // namespace

TEST_F(CommandsTest, ListingWalksDepthFirstInFileSystemOrderPastTheOpenFolderLimit) {
  // Sixteen levels deep, with files before and after each sub-folder in the
  // directory order, so that read-ahead of the oldest folders shows if it
  // changed the order.
  const fs::path root = home_ / "deep";
  fs::path level = root;
  for (int depth = 0; depth < 16; ++depth) {
    write_file(level / ("a" + std::to_string(depth) + ".mov"), "x");
    write_file(level / ("side" + std::to_string(depth)) / "s.jpg", "x");
    const std::string next = "level" + std::to_string(depth + 1);
    fs::create_directories(level / next);
    for (int i = 0; i < 12; ++i) write_file(level / ("z" + std::to_string(depth) + "_" + std::to_string(i) + ".WAV"), "x");
    write_file(level / "notes.txt", "x");
    level /= next;
  }
  std::vector<std::string> expected;
  reference_walk(root, root.string(), expected);
  ASSERT_EQ(expected.size(), 16u * 14);

  auto listed = commands::list_directory_recursive(root.string());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(strings_of(*listed), expected);

  // A trailing slash on the start folder is not doubled.
  auto slashed = commands::list_directory_recursive(root.string() + "/");
  ASSERT_TRUE(slashed);
  EXPECT_EQ(strings_of(*slashed), expected);
}

TEST_F(CommandsTest, ListingFollowsOnlyALinkedStartFolder) {
  const fs::path real = home_ / "real";
  write_file(real / "a.mov", "x");
  write_file(home_ / "elsewhere" / "b.mov", "x");
  write_file(home_ / "c.mov", "x");
  fs::create_directory_symlink(home_ / "elsewhere", real / "linked-folder");
  fs::create_symlink(home_ / "c.mov", real / "linked.mov");
  fs::create_directory_symlink(real, home_ / "root-link");

  auto listed = commands::list_directory_recursive((home_ / "root-link").string());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(strings_of(*listed), std::vector<std::string>{(home_ / "root-link" / "a.mov").string()});
}

TEST_F(CommandsTest, ListingSkipsPathsThatAreNotUtf8) {
  const fs::path root = home_ / "mixed";
  write_file(root / "ok.mov", "x");
  write_file(root / "\xFF.mov", "x");
  write_file(root / "bad\xC3(" / "inner.mov", "x");
  write_file(root / "caf\xC3\xA9" / "inner.mp4", "x");
  auto listed = commands::list_directory_recursive(root.string());
  ASSERT_TRUE(listed) << listed.error();
  const auto got = strings_of(*listed);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
            (std::set<std::string>{(root / "ok.mov").string(), (root / "caf\xC3\xA9" / "inner.mp4").string()}));
}

TEST_F(CommandsTest, ListingCountsWhatItLeavesOut) {
  const fs::path root = home_ / "card";
  write_file(root / "A001.mov", "x");
  write_file(root / "DCIM" / "B001.MP4", "x");
  fs::create_directories(root / "empty");
  write_file(home_ / "outside.mov", "x");
  write_file(home_ / "outside" / "C001.mov", "x");
  std::vector<std::string> left_out;  // one count each
  const auto leave_out = [&](const std::string& why, auto&& make) {
    make();
    left_out.push_back(why);
  };
  leave_out("another extension", [&] { write_file(root / "notes.txt", "x"); });
  leave_out("no extension", [&] { write_file(root / "DCIM" / "INDEX", "x"); });
  leave_out("a link to a clip", [&] { fs::create_symlink(home_ / "outside.mov", root / "linked.mov"); });
  leave_out("a link to a folder", [&] { fs::create_directory_symlink(home_ / "outside", root / "linked"); });
  leave_out("a dangling link", [&] { fs::create_symlink(home_ / "gone.mov", root / "gone.mov"); });
  leave_out("a FIFO", [&] { ASSERT_EQ(::mkfifo((root / "pipe.mov").c_str(), 0600), 0); });
  leave_out("a name that is not UTF-8", [&] { write_file(root / "bad\xFF.mov", "x"); });
  leave_out("a folder whose name is not UTF-8, once", [&] {
    write_file(root / "bad\xC3(" / "1.mov", "x");
    write_file(root / "bad\xC3(" / "2.mov", "x");
  });
  write_file(root / "locked" / "1.mov", "x");
  write_file(root / "locked" / "2.mov", "x");
  ::chmod((root / "locked").c_str(), 0);

  Result<json::Json> listed = fail("not run");
  bool in_force = false;
  {
    ostrel::testing::WithoutPermissionOverrides unprivileged;
    in_force = unprivileged.in_force();
    listed = commands::list_directory_recursive(root.string(), true);
  }
  ::chmod((root / "locked").c_str(), 0755);
  if (in_force) left_out.push_back("an unreadable folder, once");

  ASSERT_TRUE(listed) << listed.error();
  ASSERT_TRUE(listed->is_object()) << listed->dump();
  const auto got = strings_of(listed->at("paths"));
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
            (std::set<std::string>{(root / "A001.mov").string(), (root / "DCIM" / "B001.MP4").string()}));
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(listed->at("skipped"), left_out.size()) << ::testing::PrintToString(left_out);

  // Without the count the answer is the list alone, as before.
  auto plain = commands::list_directory_recursive(root.string());
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_TRUE(plain->is_array());
  EXPECT_EQ(plain->size(), 4u);  // the folder reads again
  // Nothing left out counts nothing.
  EXPECT_EQ(*commands::list_directory_recursive((root / "empty").string(), true),
            (json::Json{{"paths", json::Json::array()}, {"skipped", 0}}));
}

// ------------------------------------------------------------ partial hash ---

TEST_F(CommandsTest, PartialHashMatchesAnIndependentDigest) {
  constexpr std::size_t MiB = 1024 * 1024;
  std::mt19937 random(7);
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, MiB, MiB + 1, MiB + MiB / 2, 2 * MiB, 3 * MiB + 5}) {
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    const fs::path file = home_ / ("f" + std::to_string(size));
    write_file(file, data);

    // Head, tail when larger than 1 MiB (overlapping below 2 MiB), size LE.
    std::string input = data.substr(0, std::min(size, MiB));
    if (size > MiB) input += data.substr(size - MiB);
    for (int i = 0; i < 8; ++i) input += static_cast<char>((static_cast<std::uint64_t>(size) >> (8 * i)) & 0xFF);
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), md);
    char hex[65];
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);

    auto got = commands::partial_hash_file(file.string());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, json::Json(std::string(hex))) << "size " << size;
  }
  // An empty file is the digest of eight zero bytes.
  EXPECT_EQ(*commands::partial_hash_file((home_ / "f0").string()),
            json::Json("af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc"));
}

TEST_F(CommandsTest, PartialHashFailures) {
  struct Case { std::string path, error; };
  std::vector<Case> cases = {
      {(home_ / "missing").string(), "failed to open file: No such file or directory"},
      {std::string("/et\0c/passwd", 12), "failed to open file: nul byte found in provided data at position: 3"},
  };
  for (const auto& path : testing_irregular::irregular_paths(home_)) cases.push_back({path, "not a regular file: " + path});
  for (const auto& c : cases) {
    auto r = commands::partial_hash_file(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
}

// -------------------------------------------------------------- free space ---

TEST_F(CommandsTest, FreeSpace) {
  auto bytes = commands::free_bytes(home_.string());
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_GT(*bytes, 0u);
  auto answer = commands::check_disk_space(home_.string());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_number_unsigned());

  write_file(home_ / "some.file", "x");
  EXPECT_TRUE(commands::free_bytes((home_ / "some.file").string()));

  struct Case { std::string path, error; } cases[] = {
      {(home_ / "missing").string(), "statvfs failed: No such file or directory"},
      {std::string("/\0", 2), "invalid path: nul byte found in provided data at position: 1"},
      {"", "statvfs failed: No such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commands::free_bytes(c.path).error(), c.error);
    EXPECT_EQ(commands::check_disk_space(c.path).error(), c.error);
  }
}
