// The updater: manifests, offers and installation of signed packages, with
// keys and signatures made by the minisign tool in the test.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "shell/updater.hpp"

namespace fs = std::filesystem;
using namespace ostrel;
using namespace ostrel::shell;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, std::string_view bytes, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

std::string unb64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &len,
                    nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(len);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

std::string join(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// Every path below `root` with its content (files) or target (links).
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = read(it->path());
    else out[rel] = "/";
  }
  return out;
}

class Updater : public ::testing::Test {
 protected:
  fs::path tmp;
  fs::path root;  // the installation: corvane-ostrel-0.3.1 and the link current
  minisign::PublicKey key;
  std::string package, signature;

  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "updater_test.XXXXXX").string();
    tmp = mkdtemp(t.data());
    for (const char* k : {"a", "b"})
      run(fmt::format("minisign -G -W -f -p {0}/{1}.pub -s {0}/{1}.key >/dev/null", tmp.string(), k));
    auto k = minisign::read_public_key(b64(read(tmp / "a.pub")));
    ASSERT_TRUE(k) << k.error();
    key = *k;

    root = tmp / "opt";
    write(root / "corvane-ostrel-0.3.1" / "corvane-ostrel", "#!/bin/sh\necho 0.3.1\n", true);
    fs::create_directory_symlink(root / "corvane-ostrel-0.3.1", root / "current");

    write(tmp / "pkg" / "corvane-ostrel", "#!/bin/sh\necho 0.4.0\n", true);
    write(tmp / "pkg" / "icons" / "corvane-ostrel.png", "png");
    fs::create_symlink("corvane-ostrel", tmp / "pkg" / "alias");
    run(fmt::format("tar -C {0}/pkg -czf {0}/package.tar.gz .", tmp.string()));
    package = read(tmp / "package.tar.gz");
    signature = sign("a");
  }
  void TearDown() override { fs::remove_all(tmp); }

  std::string sign(const char* k, const std::string& extra = "") {
    run(fmt::format("minisign -S {2} -s {0}/{1}.key -m {0}/package.tar.gz -x {0}/sig -t 'corvane-ostrel 0.4.0' >/dev/null",
                    tmp.string(), k, extra));
    return read(tmp / "sig");
  }

  Result<fs::path> install(std::string_view pkg, std::string_view sig, const char* version = "0.4.0") {
    return updater::install(updater::InstallLayout{root / "current"}, key, pkg, sig, *parse_version(version),
                            *parse_version("0.3.1"));
  }
};

}  // namespace

TEST_F(Updater, ASignedNewerPackageIsUnpackedBesideTheRunningOneAndMadeCurrent) {
  auto installed = install(package, signature);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, root / "corvane-ostrel-0.4.0");
  EXPECT_EQ(fs::canonical(root / "current"), fs::canonical(root / "corvane-ostrel-0.4.0"));
  EXPECT_EQ(read(root / "current" / "corvane-ostrel"), "#!/bin/sh\necho 0.4.0\n");
  EXPECT_EQ(::access((root / "current" / "corvane-ostrel").c_str(), X_OK), 0);
  EXPECT_EQ(read(root / "current" / "icons" / "corvane-ostrel.png"), "png");
  EXPECT_EQ(fs::read_symlink(root / "current" / "alias"), "corvane-ostrel");
  EXPECT_EQ(read(root / "corvane-ostrel-0.3.1" / "corvane-ostrel"), "#!/bin/sh\necho 0.3.1\n");
  // Nothing of the staging is left behind.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(root)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"corvane-ostrel-0.3.1", "corvane-ostrel-0.4.0", "current"}));
}

TEST_F(Updater, TheLegacySignatureFormVerifiesToo) {
  auto installed = install(package, sign("a", "-l"));
  EXPECT_TRUE(installed) << installed.error();
}

TEST_F(Updater, BadPackagesAndOldVersionsAreRefusedAndLeaveTheInstallationUntouched) {
  auto sig_lines = lines(signature);
  auto with_line = [&](std::size_t i, std::string line) {
    auto ls = sig_lines;
    ls[i] = std::move(line);
    return join(ls);
  };
  std::string flipped = package;
  flipped[flipped.size() / 2] ^= 0x01;
  std::string other_key_id = unb64(sig_lines[1]);
  other_key_id[2] ^= 0xff;

  struct Case {
    const char* name;
    std::string pkg, sig;
    const char* version;
    std::string error_start;
  } cases[] = {
      {"flipped byte", flipped, signature, "0.4.0", "update signature: the package does not match"},
      {"another key", package, sign("b"), "0.4.0", "update signature: signed with key"},
      {"wrong key id", package, with_line(1, b64(other_key_id)), "0.4.0", "update signature: signed with key"},
      {"tampered trusted comment", package, with_line(2, "trusted comment: corvane-ostrel 9.9.9"), "0.4.0",
       "update signature: the trusted comment does not match"},
      {"no signature", package, "", "0.4.0", "update signature: malformed"},
      {"equal version", package, signature, "0.3.1", "update 0.3.1 is not newer than 0.3.1"},
      {"older version", package, signature, "0.3.0", "update 0.3.0 is not newer than 0.3.1"},
      {"pre-release of the running version", package, signature, "0.3.1-rc.1", "update 0.3.1-rc.1 is not newer"},
  };
  auto before = tree(root);
  for (const auto& c : cases) {
    auto r = install(c.pkg, c.sig, c.version);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.name << ": " << r.error();
    EXPECT_EQ(tree(root), before) << c.name;
  }
}

TEST_F(Updater, ArchivesThatLeaveTheirFolderOrHoldNoExecutableAreRefused) {
  auto before = tree(root);
  auto signed_archive = [&](const std::string& make) {
    run(make);
    signature = sign("a");
    return read(tmp / "package.tar.gz");
  };
  // An entry with "..", an entry below a symbolic link, and a package without the executable.
  std::string dotdot = signed_archive(fmt::format(
      "cd {0} && python3 -c \"import tarfile,io; t=tarfile.open('package.tar.gz','w:gz'); "
      "i=tarfile.TarInfo('../escaped'); i.size=1; t.addfile(i, io.BytesIO(b'x')); t.close()\"", tmp.string()));
  auto r1 = install(dotdot, signature);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), "update package: entry ../escaped leaves the folder");
  EXPECT_FALSE(fs::exists(root / "escaped"));

  std::string through_link = signed_archive(fmt::format(
      "cd {0} && python3 -c \"import tarfile,io; t=tarfile.open('package.tar.gz','w:gz'); "
      "l=tarfile.TarInfo('up'); l.type=tarfile.SYMTYPE; l.linkname='..'; t.addfile(l); "
      "i=tarfile.TarInfo('up/escaped'); i.size=1; t.addfile(i, io.BytesIO(b'x')); t.close()\"", tmp.string()));
  auto r2 = install(through_link, signature);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "update package: up/escaped lies below a non-folder");
  EXPECT_FALSE(fs::exists(root / "escaped"));

  fs::remove(tmp / "pkg" / "corvane-ostrel");
  fs::remove(tmp / "pkg" / "alias");
  std::string empty = signed_archive(fmt::format("tar -C {0}/pkg -czf {0}/package.tar.gz .", tmp.string()));
  auto r3 = install(empty, signature);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error(), "update package: it holds no executable corvane-ostrel");
  EXPECT_EQ(tree(root), before);
}

TEST(UpdaterManifest, OffersOnlyStrictlyNewerVersionsOverHttps) {
  auto current = *parse_version("0.3.1");
  auto manifest = [](const char* version, const char* url) {
    return fmt::format(R"({{"version":"{}","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z",
      "platforms":{{"linux-x86_64":{{"url":"{}","signature":"untrusted comment: x\nAAAA\ntrusted comment: y\nBBBB\n"}}}}}})",
                       version, url);
  };
  auto m = updater::read_manifest(manifest("0.4.0", "https://cdn.example.com/corvane-ostrel-0.4.0.tar.gz"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->notes, "Fixes");
  EXPECT_TRUE(m->signature.starts_with("untrusted comment: x\n"));
  auto o = updater::offer(*m, current);
  ASSERT_TRUE(o && *o);
  EXPECT_EQ((*o)->version.text, "0.4.0");

  for (const char* not_newer : {"0.3.1", "0.3.0", "0.3.1-beta.1"}) {
    auto same = updater::offer(*updater::read_manifest(manifest(not_newer, "https://cdn.example.com/p.tar.gz")), current);
    ASSERT_TRUE(same) << not_newer;
    EXPECT_FALSE(*same) << not_newer;
  }
  auto plain = updater::offer(*updater::read_manifest(manifest("0.4.0", "http://cdn.example.com/p.tar.gz")), current);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "update manifest: the package must be served over https");
  EXPECT_FALSE(updater::offer(*updater::read_manifest(manifest("four", "https://cdn.example.com/p")), current));
  EXPECT_FALSE(updater::read_manifest(R"({"version":"0.4.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})"));
  EXPECT_FALSE(updater::read_manifest("[]"));
}

TEST(UpdaterKey, TheBuildSettingFormIsTheBase64OfTheKeyFile) {
  char t[] = "/tmp/updater_key.XXXXXX";
  fs::path dir = mkdtemp(t);
  // minisign writes the key id without leading zeros, so a key whose id starts
  // with a zero digit has a shorter file; the 152-character form is that of a
  // full-length id (15 keys in 16).
  std::string file;
  do {
    run(fmt::format("minisign -G -W -f -p {0}/k.pub -s {0}/k.key >/dev/null", dir.string()));
    file = read(dir / "k.pub");
  } while (lines(file)[0].size() != std::string_view("untrusted comment: minisign public key ").size() + 16);
  std::string setting = b64(file);
  EXPECT_EQ(setting.size(), 152u);
  auto from_setting = minisign::read_public_key(setting);
  auto from_file = minisign::read_public_key(file);
  auto from_line = minisign::read_public_key(lines(file)[1]);
  ASSERT_TRUE(from_setting && from_file && from_line);
  EXPECT_EQ(from_setting->key, from_file->key);
  EXPECT_EQ(from_line->key_id, from_file->key_id);
  EXPECT_NE(file.find(minisign::key_id_text(from_file->key_id)), std::string::npos);
  EXPECT_FALSE(minisign::read_public_key(""));
  EXPECT_FALSE(minisign::read_public_key("not a key"));
  fs::remove_all(dir);
}

TEST(UpdaterLayout, OnlyACopyStartedThroughALinkCanUpdateItself) {
  char t[] = "/tmp/updater_layout.XXXXXX";
  fs::path dir = mkdtemp(t);
  fs::create_directories(dir / "corvane-ostrel-0.3.1");
  fs::create_directory_symlink(dir / "corvane-ostrel-0.3.1", dir / "current");
  auto linked = updater::layout_for(dir / "current" / "corvane-ostrel");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->link, dir / "current");
  EXPECT_FALSE(updater::layout_for(dir / "corvane-ostrel-0.3.1" / "corvane-ostrel"));
  fs::remove_all(dir);
}
