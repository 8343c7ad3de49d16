#include "core/engine/stage.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "unit/engine_test_support.hpp"
#include "unit/irregular_files.hpp"

namespace ostrel::engine {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

// One-shot SHA-256 and Base64 straight from libcrypto, apart from the
// streaming code under test.
std::string reference_digest(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  unsigned char out[64] = {};
  int n = EVP_EncodeBlock(out, md, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

TEST(Stage, DigestsAgreeWithAnIndependentSha256) {
  TempDir tmp;
  constexpr std::size_t block = 8u * 1024 * 1024;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""}, {"abc", "abc"}, {"one block", pattern(block)}, {"one block and a byte", pattern(block + 1)},
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    auto p = (tmp / c.name).string();
    write_file(p, c.bytes);
    paths.push_back(p);
  }
  auto staged = stage_files(paths);
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_EQ(staged->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ((*staged)[i].staged_path, paths[i]);
    EXPECT_EQ((*staged)[i].file_size, cases[i].bytes.size()) << cases[i].name;
    EXPECT_EQ((*staged)[i].checksum_sha256, reference_digest(cases[i].bytes)) << cases[i].name;
    EXPECT_EQ((*staged)[i].checksum_sha256.size(), 44u);
  }
  EXPECT_EQ((*staged)[0].checksum_sha256, "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  EXPECT_EQ((*staged)[1].checksum_sha256, "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

TEST(Stage, AnswerListsEveryPathInOrderAsJson) {
  TempDir tmp;
  auto p = (tmp / "clip.mov").string();
  write_file(p, "abc");
  auto r = stage_finalize({p, p});
  ASSERT_TRUE(r) << r.error();
  const std::string one = R"({"staged_path":")" + p +
                          R"(","file_size":3,"checksum_sha256":"ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="})";
  EXPECT_EQ(json::dump_compact(*r), "[" + one + "," + one + "]");
  auto none = stage_finalize({});
  ASSERT_TRUE(none);
  EXPECT_EQ(json::dump_compact(*none), "[]");
}

TEST(Stage, FailuresEndTheWholeCall) {
  TempDir tmp;
  auto good = (tmp / "good").string();
  write_file(good, "abc");
  auto missing = (tmp / "missing.mov").string();

  auto r = stage_finalize({good, missing, good});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "open " + missing + ": No such file or directory");


  auto nul = hash_whole_file(std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "open " + std::string("/tmp/a\0b", 8) + ": nul byte found in provided data at position: 6");
}

TEST(Stage, OnlyRegularFilesAreHashed) {
  TempDir tmp;
  const auto clip = (tmp / "clip.mov").string();
  write_file(clip, "abc");
  std::filesystem::create_symlink(clip, tmp / "link.mov");
  for (const auto& path : testing_irregular::irregular_paths(tmp.path())) {
    auto r = stage_finalize({clip, path});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), "not a regular file: " + path);
  }
  // A link to a regular file is that file.
  auto linked = hash_whole_file((tmp / "link.mov").string());
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(linked->sha256_base64, reference_digest("abc"));
}

TEST(Stage, BytesReadThatDifferFromTheSizeAtOpenFail) {
  // Files under /proc report a size of 0 but read as text: the same mismatch
  // as a file that grows while it is hashed.
  auto r = hash_whole_file("/proc/self/status");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read: file changed while hashing");
}

}  // namespace
}  // namespace ostrel::engine
