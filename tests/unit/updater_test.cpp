// The updater: manifests, offers and installation of signed packages, with
// keys and signatures made by the minisign tool in the test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "shell/update/download.hpp"
#include "shell/update/update_facility.hpp"
#include "shell/update/updater.hpp"
#include "unit/https_test_server.hpp"
#include "unit/permission_fixtures.hpp"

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

// Creates missing parent folders and overwrites any existing file. With `executable` set, the mode
// becomes 0744 (owner_all is rwx, plus read for group and others), so the installer can check that
// the execute bit survives unpacking.
void write(const fs::path& p, std::string_view bytes, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// An ASSERT inside a void helper ends only this helper, so a failing command marks the test failed
// while the caller goes on; the message names the command that failed.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// sodium_base64_ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes, so the last
// character is dropped. For example, 3 bytes need 4 characters plus the NUL, giving a buffer of 5
// and a result of 4.
std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// Decoding never yields more bytes than there are characters, so a buffer of the text's length is
// enough; it is then cut to the decoded length reported in `len`.
std::string unb64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &len,
                    nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(len);
  return out;
}

// Splits on '\n' and drops the newlines. A final newline adds no empty element, and a last line
// without one is still kept.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// Ends every line with '\n', so join(lines(s)) == s for text that ends in a newline, as minisign's
// signature files do. This lets a test rebuild a signature with one line replaced.
std::string join(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// Every path below `root` with its content (files) or target (links). The
// installation's lock file, made by the first install and kept, is left out.
std::map<std::string, std::string> tree(const fs::path& root) {
  // Directories are recorded as "/". Comparing two snapshots shows any path that was added,
  // removed, rewritten or retargeted.
  std::map<std::string, std::string> out;
  // The iterator does not follow symbolic links by default, so a link is recorded by its target
  // and what lies behind it is not entered.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = fs::relative(it->path(), root).string();
    // Compared with the relative path, so only a lock file directly under `root` is skipped.
    if (rel == updater::INSTALL_LOCK) continue;
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = read(it->path());
    else out[rel] = "/";
  }
  return out;
}

// Each test gets a fresh temporary folder with two minisign key pairs, "a" and "b". It also gets
// an installation under opt, holding the version folder 0.3.1 and an absolute `current` link to
// it, plus a 0.4.0 package signed with key a. Only key a's public key is given to the updater.
class Updater : public ::testing::Test {
 protected:
  // Unique per test, made by mkdtemp and removed whole in TearDown.
  fs::path tmp;
  fs::path root;  // the installation: corvane-ostrel-0.3.1 and the link current
  // Public key of pair "a". Anything signed with "b" must be refused.
  minisign::PublicKey key;
  // Bytes of the package archive and the text of its minisign signature. make_package and sign
  // overwrite them, and tests rely on the latest values.
  std::string package, signature;

  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place in `t`'s buffer and returns that buffer's path.
    std::string t = (fs::temp_directory_path() / "updater_test.XXXXXX").string();
    tmp = mkdtemp(t.data());
    // -W makes a key without a password, so no prompt blocks the test; -f overwrites, and each
    // pair is written as <name>.pub and <name>.key.
    for (const char* k : {"a", "b"})
      run(fmt::format("minisign -G -W -f -p {0}/{1}.pub -s {0}/{1}.key >/dev/null", tmp.string(), k));
    // The key is given as the base64 of the whole .pub file, the form the build setting uses (see
    // the UpdaterKey test).
    auto k = minisign::read_public_key(b64(read(tmp / "a.pub")));
    // A fatal failure here stops SetUp, and gtest then skips the test body.
    ASSERT_TRUE(k) << k.error();
    key = *k;

    root = tmp / "opt";
    // The running version's executable is a script printing 0.3.1, so later checks can tell which
    // version's file a path reaches.
    write(root / "corvane-ostrel-0.3.1" / "corvane-ostrel", "#!/bin/sh\necho 0.3.1\n", true);
    fs::create_directory_symlink(root / "corvane-ostrel-0.3.1", root / "current");

    // The package holds a regular executable, a file in a subfolder and a relative link.
    // Installing it must therefore handle files, folders and symbolic links.
    write(tmp / "pkg" / "corvane-ostrel", "#!/bin/sh\necho 0.4.0\n", true);
    write(tmp / "pkg" / "icons" / "corvane-ostrel.png", "png");
    fs::create_symlink("corvane-ostrel", tmp / "pkg" / "alias");
    // Archiving "." gives relative entry names, so everything unpacks inside the new version
    // folder.
    run(fmt::format("tar -C {0}/pkg -czf {0}/package.tar.gz .", tmp.string()));
    package = read(tmp / "package.tar.gz");
    // Signed with key a and the default trusted comment, which matches the 0.4.0 that install()
    // offers by default.
    signature = sign("a");
  }
  void TearDown() override { fs::remove_all(tmp); }

  // Signs package.tar.gz as the release process does: the trusted comment
  // names the product and the version.
  std::string sign(const char* k, const std::string& extra = "", const std::string& comment = "corvane-ostrel 0.4.0") {
    // {2} inserts extra flags such as -l. -x writes the signature to tmp/sig and -t sets the
    // trusted comment. The file signed is always tmp/package.tar.gz, so callers must write the
    // archive there before signing.
    run(fmt::format("minisign -S {2} -s {0}/{1}.key -m {0}/package.tar.gz -x {0}/sig -t '{3}' >/dev/null",
                    tmp.string(), k, extra, comment));
    return read(tmp / "sig");
  }

  // A package of `version` whose executable prints it, signed for it.
  void make_package(const std::string& version) {
    // Only the executable changes. The icon, the alias and any filler.bin already in pkg are
    // carried into every later package.
    write(tmp / "pkg" / "corvane-ostrel", "#!/bin/sh\necho " + version + "\n", true);
    run(fmt::format("tar -C {0}/pkg -czf {0}/package.tar.gz .", tmp.string()));
    package = read(tmp / "package.tar.gz");
    // The trusted comment names the same version as the executable, as a release is signed.
    signature = sign("a", "", "corvane-ostrel " + version);
  }

  // Lists top-level names only. The lock is removed because it appears after the first install, so
  // checks for leftover staging do not depend on whether an install ran.
  std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    names.erase(std::string(updater::INSTALL_LOCK));
    return names;
  }

  // Installs `pkg` under a running 0.3.1 (or `running`).
  Result<fs::path> install(std::string_view pkg, std::string_view sig, const char* version = "0.4.0",
                           const char* running = "0.3.1") {
    // Every call overwrites tmp/to-install.tar.gz. Both versions are dereferenced without a check,
    // so each literal passed must parse.
    write(tmp / "to-install.tar.gz", pkg);
    // The layout is given only the link; the offered version and the running version are passed
    // separately.
    return updater::install(updater::InstallLayout{root / "current"}, key, tmp / "to-install.tar.gz", sig,
                            *parse_version(version), *parse_version(running));
  }
};

}  // namespace

TEST_F(Updater, ASignedNewerPackageIsUnpackedBesideTheRunningOneAndMadeCurrent) {
  // On success the result is the new version folder, named after the offered version and placed
  // beside the running one.
  auto installed = install(package, signature);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, root / "corvane-ostrel-0.4.0");
  // canonical resolves the link, so this checks where `current` points and not how the link is
  // spelled.
  EXPECT_EQ(fs::canonical(root / "current"), fs::canonical(root / "corvane-ostrel-0.4.0"));
  EXPECT_EQ(read(root / "current" / "corvane-ostrel"), "#!/bin/sh\necho 0.4.0\n");
  // The execute permission from the archive must survive unpacking.
  EXPECT_EQ(::access((root / "current" / "corvane-ostrel").c_str(), X_OK), 0);
  EXPECT_EQ(read(root / "current" / "icons" / "corvane-ostrel.png"), "png");
  // The package's link is recreated with its relative target as stored, not resolved.
  EXPECT_EQ(fs::read_symlink(root / "current" / "alias"), "corvane-ostrel");
  // The running version's folder is left untouched by the switch.
  EXPECT_EQ(read(root / "corvane-ostrel-0.3.1" / "corvane-ostrel"), "#!/bin/sh\necho 0.3.1\n");
  // Nothing of the staging is left behind.
  EXPECT_EQ(names_in(root), (std::set<std::string>{"corvane-ostrel-0.3.1", "corvane-ostrel-0.4.0", "current"}));
}

// -l makes minisign write the legacy signature, made over the file itself rather than over its
// hash. install must accept it as well as the default form.
TEST_F(Updater, TheLegacySignatureFormVerifiesToo) {
  auto installed = install(package, sign("a", "-l"));
  EXPECT_TRUE(installed) << installed.error();
}

TEST_F(Updater, BadPackagesAndOldVersionsAreRefusedAndLeaveTheInstallationUntouched) {
  // A minisign signature file has four lines: untrusted comment, base64 signature, trusted
  // comment, base64 global signature. So index 1 is the signature and index 2 the trusted comment.
  auto sig_lines = lines(signature);
  // Returns the signature with line `i` replaced, for tampering with one part only.
  auto with_line = [&](std::size_t i, std::string line) {
    auto ls = sig_lines;
    ls[i] = std::move(line);
    return join(ls);
  };
  std::string flipped = package;
  // Flips one bit in the middle of the gzip archive, so the signature no longer matches the
  // package.
  flipped[flipped.size() / 2] ^= 0x01;
  // The decoded signature line starts with two algorithm bytes followed by the 8-byte key id. Byte
  // 2 is the id's first byte, and flipping all its bits names an unknown key while the signature
  // bytes stay the same.
  std::string other_key_id = unb64(sig_lines[1]);
  other_key_id[2] ^= 0xff;

  struct Case {
    const char* name;
    std::string pkg, sig;
    const char* version;
    // Matched as a prefix, because the messages go on with details such as key ids.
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
  // One snapshot serves all cases; each refusal must leave the installation exactly as it was,
  // with no staging folder left.
  auto before = tree(root);
  for (const auto& c : cases) {
    auto r = install(c.pkg, c.sig, c.version);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.name << ": " << r.error();
    EXPECT_EQ(tree(root), before) << c.name;
  }
}

// The trusted comment must be exactly "<product> <version>", where the version has the offered
// version's text. "0.4.0+build.7" is refused although build metadata does not change precedence,
// and so is any trailing word or a missing version.
TEST_F(Updater, TheSignedVersionMustBeTheManifestsAndNewer) {
  // An old release, properly signed, must not come in under a newer manifest
  // version; nor may a package signed for another product or version.
  struct Case {
    const char* name;
    std::string comment;
    const char* offered;
    std::string error;
  } cases[] = {
      {"old release offered as newer", "corvane-ostrel 0.3.0", "9.9.9",
       "update signature: the package is signed as version 0.3.0, the manifest offers 9.9.9"},
      {"the running release offered as newer", "corvane-ostrel 0.3.1", "0.4.0",
       "update signature: the package is signed as version 0.3.1, the manifest offers 0.4.0"},
      {"another version", "corvane-ostrel 0.4.1", "0.4.0",
       "update signature: the package is signed as version 0.4.1, the manifest offers 0.4.0"},
      {"same version, other spelling", "corvane-ostrel 0.4.0+build.7", "0.4.0",
       "update signature: the package is signed as version 0.4.0+build.7, the manifest offers 0.4.0"},
      {"another product", "corvane-uploader 0.4.0", "0.4.0",
       "update signature: the package is not signed as an update of corvane-ostrel"},
      {"minisign's default comment", "timestamp:1760000000\tfile:package.tar.gz\thashed", "0.4.0",
       "update signature: the package is not signed as an update of corvane-ostrel"},
      {"more after the version", "corvane-ostrel 0.4.0 beta", "0.4.0",
       "update signature: the package is not signed as an update of corvane-ostrel"},
      {"product only", "corvane-ostrel", "0.4.0",
       "update signature: the package is not signed as an update of corvane-ostrel"},
  };
  // Every case is signed with the trusted key a, so only the trusted comment makes it fail.
  auto before = tree(root);
  for (const auto& c : cases) {
    auto r = install(package, sign("a", "", c.comment), c.offered);
    ASSERT_FALSE(r) << c.name;
    // Whole messages are compared here, so the wording of these errors is part of what the test
    // fixes.
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(tree(root), before) << c.name;
  }
  // After all the refusals, a package signed for the offered version still installs, showing the
  // refusals left nothing behind that blocks it.
  auto signed_right = install(package, sign("a", "", "corvane-ostrel 0.4.0"), "0.4.0");
  EXPECT_TRUE(signed_right) << signed_right.error();
}

TEST_F(Updater, AfterTwoUpdatesOnlyTheCurrentAndThePreviousVersionRemain) {
  // Remains of earlier attempts and an old version, and a folder that is not ours.
  fs::create_directories(root / "corvane-ostrel-0.2.0");
  // Leftovers named like those an interrupted install makes: a staging folder, a partial download
  // and a temporary link, each with ".tmp-" and 16 hex digits. `plugins` follows no such pattern
  // and must survive.
  fs::create_directories(root / ".corvane-ostrel-0.4.0.tmp-0123456789abcdef" / "icons");
  write(root / ".corvane-ostrel-0.4.0.tar.gz.tmp-0123456789abcdef", "partial");
  fs::create_directory_symlink(root / "corvane-ostrel-0.2.0", root / ".current.tmp-0123456789abcdef");
  fs::create_directories(root / "plugins");

  make_package("0.4.0");
  // Running 0.3.1: it is kept as the running version, while 0.2.0 and every .tmp- leftover are
  // removed.
  auto first = install(package, signature, "0.4.0", "0.3.1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(names_in(root), (std::set<std::string>{"corvane-ostrel-0.3.1", "corvane-ostrel-0.4.0", "current", "plugins"}));

  make_package("0.5.0");
  // Now 0.4.0 runs, so 0.3.1 is neither running nor current and is removed; only the new current
  // and the previous version stay.
  auto second = install(package, signature, "0.5.0", "0.4.0");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(names_in(root), (std::set<std::string>{"corvane-ostrel-0.4.0", "corvane-ostrel-0.5.0", "current", "plugins"}));
  EXPECT_EQ(read(root / "current" / "corvane-ostrel"), "#!/bin/sh\necho 0.5.0\n");
  EXPECT_EQ(read(root / "corvane-ostrel-0.4.0" / "corvane-ostrel"), "#!/bin/sh\necho 0.4.0\n");
}

TEST_F(Updater, ArchivesThatLeaveTheirFolderOrHoldNoExecutableAreRefused) {
  auto before = tree(root);
  // Runs a command that writes tmp/package.tar.gz, signs it (updating the `signature` member as
  // well) and returns its bytes. The install that follows therefore uses a valid signature, and
  // only the archive's contents can fail it.
  auto signed_archive = [&](const std::string& make) {
    run(make);
    signature = sign("a");
    return read(tmp / "package.tar.gz");
  };
  // An entry with "..", an entry below a symbolic link, and a package without the executable.
  std::string dotdot = signed_archive(fmt::format(
      "cd {0} && python3 -c \"import tarfile,io; t=tarfile.open('package.tar.gz','w:gz'); "
      "i=tarfile.TarInfo('../escaped'); i.size=1; t.addfile(i, io.BytesIO(b'x')); t.close()\"", tmp.string()));
  // Signed properly, so the ".." entry itself must cause the refusal.
  auto r1 = install(dotdot, signature);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), "update package: entry ../escaped leaves the folder");
  EXPECT_FALSE(fs::exists(root / "escaped"));

  // A link "up" pointing at "..", then a file written through it. The second entry must be refused
  // because a part of its path is not a real folder.
  std::string through_link = signed_archive(fmt::format(
      "cd {0} && python3 -c \"import tarfile,io; t=tarfile.open('package.tar.gz','w:gz'); "
      "l=tarfile.TarInfo('up'); l.type=tarfile.SYMTYPE; l.linkname='..'; t.addfile(l); "
      "i=tarfile.TarInfo('up/escaped'); i.size=1; t.addfile(i, io.BytesIO(b'x')); t.close()\"", tmp.string()));
  auto r2 = install(through_link, signature);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "update package: up/escaped lies below a non-folder");
  EXPECT_FALSE(fs::exists(root / "escaped"));

  // Both the executable and the link to it go, leaving only the icon, so the package has no
  // executable at its top.
  fs::remove(tmp / "pkg" / "corvane-ostrel");
  fs::remove(tmp / "pkg" / "alias");
  std::string empty = signed_archive(fmt::format("tar -C {0}/pkg -czf {0}/package.tar.gz .", tmp.string()));
  auto r3 = install(empty, signature);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error(), "update package: it holds no executable corvane-ostrel");
  // None of the three refusals changed the installation, and none created anything outside it.
  EXPECT_EQ(tree(root), before);
}

// Each archive here holds a valid 3-byte executable with mode 755, so every refusal comes from the
// hostile entry and not from a missing program.
TEST_F(Updater, HostileArchivesAreRefusedAndLeaveTheInstallationUntouched) {
  // Each archive holds the executable and one hostile part, written by Python's tarfile.
  const fs::path outside = tmp / "escaped";
  // {0} picks the tar format, {1} adds the hostile entries and {2} is the expression written to
  // disk: `d` is the whole gzip stream, a slice writes part of it. The \\n in this C++ text
  // becomes \n in the Python source, a newline byte.
  const std::string entry = "import tarfile,io,gzip; b=io.BytesIO(); t=tarfile.open(fileobj=b,mode='w',format={0}); "
                            "e=tarfile.TarInfo('corvane-ostrel'); e.size=3; e.mode=0o755; "
                            "t.addfile(e, io.BytesIO(b'#!\\n')); {1}; t.close(); d=gzip.compress(b.getvalue()); "
                            "open('package.tar.gz','wb').write({2})";
  // `format` and `written` have defaults, though every case below gives them explicitly.
  struct Case {
    const char* name;
    std::string body, format = "tarfile.GNU_FORMAT", written = "d";
    std::string error;
  } cases[] = {
      {"absolute name", fmt::format("i=tarfile.TarInfo('{}'); i.size=1; t.addfile(i, io.BytesIO(b'x'))", outside.string()),
       "tarfile.GNU_FORMAT", "d", fmt::format("update package: entry {} leaves the folder", outside.string())},
      {"hard link out", "i=tarfile.TarInfo('h'); i.type=tarfile.LNKTYPE; i.linkname='/etc/passwd'; t.addfile(i)",
       "tarfile.GNU_FORMAT", "d", "update package: entry h has an unsupported type"},
      {"file through a link", "i=tarfile.TarInfo('l'); i.type=tarfile.SYMTYPE; i.linkname='/proc/self'; t.addfile(i); "
       "i=tarfile.TarInfo('l'); i.size=1; t.addfile(i, io.BytesIO(b'x'))", "tarfile.GNU_FORMAT", "d", "File exists"},
      {"long name over the cap", "i=tarfile.TarInfo('a/'*32768); i.size=1; t.addfile(i, io.BytesIO(b'x'))",
       "tarfile.GNU_FORMAT", "d", "update package: tar header record too large"},
      {"pax path cut by a NUL", "i=tarfile.TarInfo('p'); i.size=1; i.pax_headers={'path':'..\\x00/x'}; "
       "t.addfile(i, io.BytesIO(b'x'))", "tarfile.PAX_FORMAT", "d", "File exists"},
      {"truncated gzip", "i=tarfile.TarInfo('n'); n=__import__('os').urandom(99999); i.size=len(n); "
       "t.addfile(i, io.BytesIO(n))", "tarfile.GNU_FORMAT", "d[:len(d)//2]", "update package: truncated gzip stream"},
  };
  auto before = tree(root);
  for (const auto& c : cases) {
    // fmt::runtime is needed because `entry` is a runtime string. The Python source sits in double
    // quotes for the shell, so Python strings use single quotes.
    run(fmt::format("cd {} && python3 -c \"{}\"", tmp.string(), fmt::format(fmt::runtime(entry), c.format, c.body, c.written)));
    // The archive is signed after it is written, so the signature always matches and only the
    // contents can fail.
    auto r = install(read(tmp / "package.tar.gz"), sign("a"));
    ASSERT_FALSE(r) << c.name;
    // Searched anywhere in the error, because some of these texts come from the system inside a
    // longer message.
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    EXPECT_EQ(tree(root), before) << c.name;
    EXPECT_FALSE(fs::exists(outside)) << c.name;
  }
}

// The first bytes of an executable for a machine: this process's own ELF
// header with its class or machine changed, or no ELF at all.
std::string executable_header(int elf_class = 0, int machine = -1) {
  // The first 64 bytes of this test binary form its ELF64 header, which matches the machine the
  // tests run on.
  std::string header = read("/proc/self/exe").substr(0, 64);
  // Byte 4 is EI_CLASS, the 32- or 64-bit class.
  if (elf_class) header[4] = static_cast<char>(elf_class);
  if (machine >= 0) {
    // Bytes 18 and 19 hold e_machine, written low byte first.
    header[18] = static_cast<char>(machine & 0xff);  // little-endian, as on this machine
    header[19] = static_cast<char>(machine >> 8);
  }
  // Padding makes the file more than a bare header.
  return header + std::string(4096, '\0');
}

TEST_F(Updater, APackageBuiltForAnotherMachineIsRefusedBeforeAnythingIsSwitched) {
  struct Case {
    const char* name;
    std::string executable;
  } cases[] = {
      {"aarch64", executable_header(0, 183)},
      {"32-bit x86", executable_header(1, 3)},
      {"not a program", "MZ\x90\0 a file of another system"},
      {"this machine, big-endian", [] {
         // Byte 5 is EI_DATA. Swapping bytes 18 and 19 keeps e_machine's value as read in the
         // declared byte order, so only the byte order differs from this machine.
         std::string h = executable_header();
         h[5] = 2;  // ELFDATA2MSB, with e_machine written that way
         std::swap(h[18], h[19]);
         return h;
       }()},
  };
  auto before = tree(root);
  for (const auto& c : cases) {
    // Only the executable changes; the icon and the alias stay in the package.
    write(tmp / "pkg" / "corvane-ostrel", c.executable, true);
    run(fmt::format("tar -C {0}/pkg -czf {0}/package.tar.gz .", tmp.string()));
    auto r = install(read(tmp / "package.tar.gz"), sign("a"));
    ASSERT_FALSE(r) << c.name;
    // Each of the four cases gets the same message.
    EXPECT_EQ(r.error(), "update: the package is not built for this machine") << c.name;
    EXPECT_EQ(tree(root), before) << c.name;
  }
  // This machine's program (and a script, which this machine runs) are taken.
  write(tmp / "pkg" / "corvane-ostrel", executable_header(), true);
  run(fmt::format("tar -C {0}/pkg -czf {0}/package.tar.gz .", tmp.string()));
  auto built_here = install(read(tmp / "package.tar.gz"), sign("a"));
  ASSERT_TRUE(built_here) << built_here.error();
  // The installed file is the header plus its padding, unchanged.
  EXPECT_EQ(read(root / "current" / "corvane-ostrel"), executable_header());
}

TEST_F(Updater, WhileAnInstalledVersionWaitsForItsRestartNoOlderOneIsInstalledOverIt) {
  // 0.5.0 is installed and current; 0.3.1 still runs.
  make_package("0.5.0");
  // The running version stays 0.3.1 (the default), so 0.5.0 is now installed and waits for a
  // restart.
  ASSERT_TRUE(install(package, signature, "0.5.0"));
  auto before = tree(root);
  // 0.4.0 is newer than the running 0.3.1 but older than the installed 0.5.0, and 0.5.0 equals it.
  // Both are refused against 0.5.0, so an offer must be newer than both the running and the
  // installed version.
  for (const char* older : {"0.4.0", "0.5.0"}) {
    make_package(older);
    auto r = install(package, signature, older);
    ASSERT_FALSE(r) << older;
    // The message names 0.5.0, the installed version, rather than the running 0.3.1.
    EXPECT_EQ(r.error(), fmt::format("update {} is not newer than 0.5.0", older));
    EXPECT_EQ(tree(root), before) << older;
  }
  EXPECT_EQ(read(root / "current" / "corvane-ostrel"), "#!/bin/sh\necho 0.5.0\n");
  make_package("0.6.0");
  // Installing over a waiting version works when the offer is newer than both.
  auto newer = install(package, signature, "0.6.0");
  ASSERT_TRUE(newer) << newer.error();
  // The running copy's folder stays beside the newest two.
  EXPECT_EQ(names_in(root), (std::set<std::string>{"corvane-ostrel-0.3.1", "corvane-ostrel-0.5.0",
                                                   "corvane-ostrel-0.6.0", "current"}));
}

using ostrel::testing::WithoutPermissionOverrides;

// Two steps that fail at different points must each report their own system error, not a generic
// one.
TEST_F(Updater, AFailedStepReportsItsOwnCause) {
  // A folder where the link should be: the link cannot be switched.
  fs::path other = tmp / "other";
  write(other / "corvane-ostrel-0.3.1" / "corvane-ostrel", "#!/bin/sh\n", true);
  // `current` here is a real folder rather than a link, so the final switch of the link fails with
  // EISDIR.
  write(other / "current" / "corvane-ostrel", "#!/bin/sh\n", true);
  write(tmp / "to-install.tar.gz", package);
  // Called directly because the fixture's install() always uses root/current.
  auto switched = updater::install(updater::InstallLayout{other / "current"}, key, tmp / "to-install.tar.gz",
                                   signature, *parse_version("0.4.0"), *parse_version("0.3.1"));
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error(), "update: switch link: Is a directory");
  // The unpacked 0.4.0 folder stays beside the old one; only the switch failed.
  EXPECT_EQ(names_in(other), (std::set<std::string>{"corvane-ostrel-0.3.1", "corvane-ostrel-0.4.0", "current"}));

  // A leftover folder of the version holding a file that cannot be removed:
  // the new folder cannot be renamed into place.
  write(root / "corvane-ostrel-0.4.0" / "locked" / "old.bin", "old");
  ::chmod((root / "corvane-ostrel-0.4.0" / "locked").c_str(), 0555);
  // A placeholder error, so `r` holds a value if the install is not run.
  Result<fs::path> r = fail("not run");
  bool in_force = false;
  {
    // Only within this scope, and only when in_force() reports true, do permission checks apply to
    // root; otherwise the 0555 barrier would not stop removal.
    WithoutPermissionOverrides unprivileged;
    in_force = unprivileged.in_force();
    if (in_force) r = install(package, signature);
  }
  ::chmod((root / "corvane-ostrel-0.4.0" / "locked").c_str(), 0755);
  if (!in_force) GTEST_SKIP() << "root's capabilities cannot be dropped here";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "update: rename into place: Directory not empty");
  // The failed rename left `current` on the running version.
  EXPECT_EQ(fs::canonical(root / "current"), fs::canonical(root / "corvane-ostrel-0.3.1"));
  // The 0.4.0 entry is the leftover folder; the staging folder of the failed attempt is gone.
  EXPECT_EQ(names_in(root), (std::set<std::string>{"corvane-ostrel-0.3.1", "corvane-ostrel-0.4.0", "current"}));
}

// A file system that cannot store what was written reports it only when
// the file is synced (a full or failing network or thin-provisioned disk):
// here a filter on the installing thread makes every fsync fail.
TEST_F(Updater, AnUnpackedFileThatCannotBeStoredFailsTheInstall) {
  // The error is reported only at sync time, so this checks that every unpacked file is synced and
  // that a failure there aborts the install cleanly.
  auto before = tree(root);
  Result<fs::path> r = fail("not run");
  bool filtered = false;
  // The filter is set on this short-lived thread, which ends at join(), so the rest of the test
  // process keeps a working fsync.
  std::thread([&] {
    // Loads the system call number. If it equals fsync, control falls to the next statement, which
    // returns EIO; otherwise it skips one statement and allows the call.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The length is the four statements of `code`.
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    // Without SECCOMP_FILTER_FLAG_TSYNC the filter holds for this thread only.
    filtered = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
               ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
    if (filtered) r = install(package, signature);
  }).join();
  if (!filtered) GTEST_SKIP() << "no seccomp filter can be set here";
  ASSERT_FALSE(r);
  // The message names the file whose sync failed and ends with the system's text for EIO.
  EXPECT_TRUE(r.error().starts_with("update package: sync ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(": Input/output error")) << r.error();
  // Even a failure after unpacking leaves no staging behind.
  EXPECT_EQ(tree(root), before);
}

TEST_F(Updater, AnInstallThatFindsTheInstallationLockedTouchesNothing) {
  // The staging folder of the install that holds the lock, still being filled.
  fs::path filling = root / ".corvane-ostrel-0.4.0.tmp-0123456789abcdef";
  write(filling / "corvane-ostrel", "#!/bin/sh\n", true);
  updater::InstallLayout layout{root / "current"};
  auto before = tree(root);
  {
    // The lock is held until `held` leaves this scope.
    auto held = updater::InstallLock::take(layout);
    ASSERT_TRUE(held) << held.error();
    // The lock file is created directly in the folder that holds `current`.
    EXPECT_TRUE(fs::exists(root / updater::INSTALL_LOCK));
    auto r = install(package, signature);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "update: another installation is in progress");
    // A second take while the lock is held is refused, even from this same process.
    EXPECT_EQ(updater::InstallLock::take(layout).error(), "update: another installation is in progress");
    EXPECT_EQ(tree(root), before);
  }
  // Once it is let go, the next install runs and clears what a dead install left.
  auto r = install(package, signature);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(names_in(root), (std::set<std::string>{"corvane-ostrel-0.3.1", "corvane-ostrel-0.4.0", "current"}));
}

TEST_F(Updater, ALockFileThatIsNoPlainFileIsRefusedAtOnceAndNothingIsWrittenThroughIt) {
  using namespace std::chrono_literals;
  // Every case plants a non-regular file at this path; taking the lock must then fail at once
  // without blocking, creating or writing anything.
  const fs::path lock = root / updater::INSTALL_LOCK;
  fs::path elsewhere = tmp / "elsewhere";
  // A file outside the installation that a link may point at; its content must stay "theirs".
  write(elsewhere / "owned-by-someone", "theirs");
  // The error for every kind except a real folder, which fails with the system's EISDIR text.
  const std::string not_plain = fmt::format("update: lock {}: not a regular file", lock.string());
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string error;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); }, not_plain},
      {"a socket",
       [&] {
         // Binding a Unix socket to the path creates a socket file there, which remains after
         // close.
         int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un at{};
         at.sun_family = AF_UNIX;
         // sun_path is a fixed-size array; zero-initialising `at` and copying at most one byte
         // less keeps it NUL-terminated.
         std::strncpy(at.sun_path, lock.c_str(), sizeof at.sun_path - 1);
         ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << lock;
         ::close(sock);
       },
       not_plain},
      {"a folder", [&] { fs::create_directory(lock); }, fmt::format("update: lock {}: Is a directory", lock.string())},
      {"a link to another's file", [&] { fs::create_symlink(elsewhere / "owned-by-someone", lock); }, not_plain},
      {"a link to where a file would be made", [&] { fs::create_symlink(elsewhere / "made", lock); }, not_plain},
      {"a link to a folder", [&] { fs::create_directory_symlink(elsewhere, lock); }, not_plain},
  };
  for (const auto& c : cases) {
    // plant() uses ASSERT internally, so a failure there ends only the lambda, and the case goes
    // on with a failure recorded.
    c.plant();
    auto before = tree(root);
    // Taken on a thread of its own, so that a lock that hangs fails the test
    // instead of stopping it; a writer lets a hanging FIFO go.
    auto taken = std::make_shared<std::atomic<bool>>(false);
    auto error = std::make_shared<std::string>();
    // The thread copies everything it uses and is detached, so a take that blocks forever cannot
    // hold up the test.
    std::thread([taken, error, link = root / "current"] {
      auto l = updater::InstallLock::take(updater::InstallLayout{link});
      *error = l ? std::string("taken") : l.error();
      *taken = true;
    }).detach();
    // Polls every 5 ms for at most 5 seconds.
    auto start = std::chrono::steady_clock::now();
    while (!*taken && std::chrono::steady_clock::now() - start < 5s) std::this_thread::sleep_for(5ms);
    // A blocked take is usually an open of the FIFO waiting for a writer. Opening it for writing
    // without blocking releases the reader, and the loop then waits for the thread to finish.
    if (!*taken) {
      ::close(::open(lock.c_str(), O_WRONLY | O_NONBLOCK));
      while (!*taken) std::this_thread::sleep_for(5ms);
      ADD_FAILURE() << c.name << ": taking the lock hung";
    }
    EXPECT_EQ(*error, c.error) << c.name;
    // The install refuses with the same error as taking the lock alone, so it takes the lock
    // before doing anything else.
    EXPECT_EQ(install(package, signature).error(), c.error) << c.name;
    EXPECT_EQ(tree(root), before) << c.name;
    EXPECT_EQ(read(elsewhere / "owned-by-someone"), "theirs") << c.name;
    EXPECT_FALSE(fs::exists(elsewhere / "made")) << c.name;
    // Removes the planted file, link or empty folder, so the next case starts with no lock file.
    fs::remove(lock);
  }
}

TEST_F(Updater, TwoInstallsAtOnceLeaveCurrentCompleteAndOnlyOneSucceeds) {
  // Large enough that the two unpack at the same time.
  std::string filler(4u << 20, '\0');
  randombytes_buf(filler.data(), filler.size());
  write(tmp / "pkg" / "filler.bin", filler);
  make_package("0.4.0");
  // Two copies of the same package, so each thread reads its own file; the one signature fits
  // both.
  write(tmp / "a.tar.gz", package);
  write(tmp / "b.tar.gz", package);
  updater::InstallLayout layout{root / "current"};
  // Six rounds give different interleavings of the two threads.
  for (int round = 0; round < 6; ++round) {
    // A start barrier: each thread counts itself in, then spins until both have arrived.
    std::atomic<int> ready{0};
    // Both start as errors, so a thread that never ran cannot count as a success.
    Result<fs::path> results[2] = {fail("not run"), fail("not run")};
    auto installer = [&](int i, const fs::path& pkg) {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      // Both offer 0.4.0 to a running 0.3.1, so the loser either meets the held lock or, arriving
      // after the winner, finds 0.4.0 installed.
      results[i] = updater::install(layout, key, pkg, signature, *parse_version("0.4.0"), *parse_version("0.3.1"));
    };
    std::thread a(installer, 0, tmp / "a.tar.gz");
    std::thread b(installer, 1, tmp / "b.tar.gz");
    a.join();
    b.join();
    int succeeded = 0;
    for (const auto& r : results) {
      if (r) {
        ++succeeded;
      } else {
        EXPECT_TRUE(r.error() == "update: another installation is in progress" ||
                    r.error() == "update 0.4.0 is not newer than 0.4.0")
            << round << ": " << r.error();
      }
    }
    // Exactly one install may win each round.
    EXPECT_EQ(succeeded, 1) << round;
    EXPECT_EQ(read(root / "current" / "corvane-ostrel"), "#!/bin/sh\necho 0.4.0\n") << round;
    // The full filler size in `current` shows that the link was switched only to a completely
    // unpacked folder.
    EXPECT_EQ(read(root / "current" / "filler.bin").size(), filler.size()) << round;
    EXPECT_EQ(names_in(root), (std::set<std::string>{"corvane-ostrel-0.3.1", "corvane-ostrel-0.4.0", "current"}))
        << round;
    // Back to 0.3.1 for the next round.
    fs::remove(root / "current");
    fs::create_directory_symlink(root / "corvane-ostrel-0.3.1", root / "current");
    fs::remove_all(root / "corvane-ostrel-0.4.0");
  }
}

// The peak resident memory of this process, in bytes.
std::uint64_t peak_memory() {
  // The VmHWM line gives a value in kB, such as "VmHWM:   51200 kB". stoull skips the leading
  // spaces and stops at " kB", so 51200 becomes 52428800 bytes.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  // Returns 0 when the line is missing; the test asserts a non-zero value, so it does not pass on
  // a missing reading.
  return 0;
}

TEST_F(Updater, ALargePackageIsVerifiedAndUnpackedInBoundedMemory) {
  // 48 MiB that do not compress and 192 MiB that do, so both the package and
  // what it unpacks to are far larger than the bound.
  run(fmt::format("head -c {1} /dev/urandom > {0}/pkg/noise.bin && head -c {2} /dev/zero > {0}/pkg/zeros.bin",
                  tmp.string(), 48u << 20, 192u << 20));
  // gzip -1 is the fastest level, so building the package takes little time.
  run(fmt::format("tar -C {0}/pkg -cf - . | gzip -1 > {0}/package.tar.gz", tmp.string()));
  signature = sign("a");
  // Only the archive and its signature are needed from here on.
  fs::remove_all(tmp / "pkg");
  // Reset the high-water mark to what the process holds now.
  std::ofstream("/proc/self/clear_refs") << "5";
  // Measured after the reset, so only growth during the install counts.
  std::uint64_t before = peak_memory();
  ASSERT_GT(before, 0u);
  // Called with the package's path instead of through install(). That helper takes the archive as
  // a string, which would hold about 48 MiB in memory itself.
  auto installed = updater::install(updater::InstallLayout{root / "current"}, key, tmp / "package.tar.gz", signature,
                                    *parse_version("0.4.0"), *parse_version("0.3.1"));
  ASSERT_TRUE(installed) << installed.error();
  // Growth of the peak over its value just before the install.
  std::uint64_t peak = peak_memory() - before;
  EXPECT_EQ(fs::file_size(root / "current" / "zeros.bin"), 192u << 20);
  // Verification and unpacking together may raise the peak by less than 16 MiB, a fraction of both
  // the package and what it unpacks to.
  EXPECT_LT(peak, 16u << 20) << "peak memory rose by " << (peak >> 20) << " MiB";
  // Prints the measured growth.
  std::printf("peak memory rose by %.1f MiB\n", static_cast<double>(peak) / (1 << 20));
}

TEST(UpdaterManifest, OffersOnlyStrictlyNewerVersionsOverHttps) {
  auto current = *parse_version("0.3.1");
  // Builds a manifest for linux-x86_64 with a given version and URL. The \n in the raw string is a
  // JSON escape, which read_manifest turns into a newline, as the starts_with check below shows.
  auto manifest = [](const char* version, const char* url) {
    return fmt::format(R"({{"version":"{}","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z",
      "platforms":{{"linux-x86_64":{{"url":"{}","signature":"untrusted comment: x\nAAAA\ntrusted comment: y\nBBBB\n"}}}}}})",
                       version, url);
  };
  auto m = updater::read_manifest(manifest("0.4.0", "https://cdn.example.com/corvane-ostrel-0.4.0.tar.gz"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->notes, "Fixes");
  EXPECT_TRUE(m->signature.starts_with("untrusted comment: x\n"));
  // offer() returns a result holding an optional: an error for a bad manifest, an empty optional
  // when nothing is newer.
  auto o = updater::offer(*m, current);
  ASSERT_TRUE(o && *o);
  EXPECT_EQ((*o)->version.text, "0.4.0");

  // Versions that are not newer, including a pre-release of the running one, succeed with nothing
  // offered rather than failing.
  for (const char* not_newer : {"0.3.1", "0.3.0", "0.3.1-beta.1"}) {
    auto same = updater::offer(*updater::read_manifest(manifest(not_newer, "https://cdn.example.com/p.tar.gz")), current);
    ASSERT_TRUE(same) << not_newer;
    EXPECT_FALSE(*same) << not_newer;
  }
  // A plain http URL is an error, not just a skipped offer.
  auto plain = updater::offer(*updater::read_manifest(manifest("0.4.0", "http://cdn.example.com/p.tar.gz")), current);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "update manifest: the package must be served over https");
  // read_manifest accepts this unparsable version (its result is dereferenced), and offer() then
  // fails on it.
  EXPECT_FALSE(updater::offer(*updater::read_manifest(manifest("four", "https://cdn.example.com/p")), current));
  // A manifest without an entry for linux-x86_64 is refused when read.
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
  // The build setting is the base64 of the whole .pub file.
  std::string setting = b64(file);
  EXPECT_EQ(setting.size(), 152u);
  // Three forms give the same key: the build setting, the file's text and the bare base64 key
  // line.
  auto from_setting = minisign::read_public_key(setting);
  auto from_file = minisign::read_public_key(file);
  auto from_line = minisign::read_public_key(lines(file)[1]);
  ASSERT_TRUE(from_setting && from_file && from_line);
  EXPECT_EQ(from_setting->key, from_file->key);
  EXPECT_EQ(from_line->key_id, from_file->key_id);
  // key_id_text formats the id as the key file's comment writes it.
  EXPECT_NE(file.find(minisign::key_id_text(from_file->key_id)), std::string::npos);
  // Empty and non-key text are both refused.
  EXPECT_FALSE(minisign::read_public_key(""));
  EXPECT_FALSE(minisign::read_public_key("not a key"));
  fs::remove_all(dir);
}

TEST(UpdaterLayout, ACopyFindsItsInstallationFromItsOwnExecutableHoweverItWasStarted) {
  char t[] = "/tmp/updater_layout.XXXXXX";
  fs::path dir = mkdtemp(t);
  fs::path opt = dir / "opt";
  // Both versions' folders hold an executable, so only the links decide which one a path belongs
  // to.
  for (const char* v : {"0.3.1", "0.4.0"}) write(opt / fmt::format("corvane-ostrel-{}", v) / "corvane-ostrel", "x", true);
  // 0.4.0 is installed and waits for its restart; 0.3.1 runs.
  fs::create_directory_symlink(opt / "corvane-ostrel-0.4.0", opt / "current");
  fs::create_directories(dir / "bin");
  // A link of its own elsewhere, to the running version's executable.
  fs::create_symlink(opt / "corvane-ostrel-0.3.1" / "corvane-ostrel", dir / "bin" / "corvane-ostrel");
  // A link of its own to the executable through `current`.
  fs::create_symlink(opt / "current" / "corvane-ostrel", dir / "bin" / "ostrel-current");
  // A build folder, a copy with no `current` beside it, and a folder beside `current` whose name
  // is no version folder: none belongs to an installation.
  write(dir / "build" / "bin" / "corvane-ostrel", "x", true);
  write(dir / "copy" / "corvane-ostrel-0.3.1" / "corvane-ostrel", "x", true);
  write(opt / "tools" / "corvane-ostrel", "x", true);

  struct Case {
    const char* name;
    fs::path executable;
    fs::path running;  // empty: no installation
  } cases[] = {
      {"its version folder (as PATH or /proc/self/exe finds it)", opt / "corvane-ostrel-0.3.1" / "corvane-ostrel",
       opt / "corvane-ostrel-0.3.1"},
      {"a link of its own", dir / "bin" / "corvane-ostrel", opt / "corvane-ostrel-0.3.1"},
      {"through current", opt / "current" / "corvane-ostrel", opt / "corvane-ostrel-0.4.0"},
      {"a link of its own to current", dir / "bin" / "ostrel-current", opt / "corvane-ostrel-0.4.0"},
      {"a build folder", dir / "build" / "bin" / "corvane-ostrel", {}},
      {"a version folder with no current beside it", dir / "copy" / "corvane-ostrel-0.3.1" / "corvane-ostrel", {}},
      {"a folder beside current that holds no version", opt / "tools" / "corvane-ostrel", {}},
      {"a program that is gone", opt / "corvane-ostrel-0.5.0" / "corvane-ostrel", {}},
  };
  for (const auto& c : cases) {
    // The executable's links are resolved, so `running` is the version folder the path finally
    // reaches. The installation is the folder beside it that holds `current`.
    auto layout = updater::layout_for(c.executable);
    if (c.running.empty()) {
      ASSERT_FALSE(layout) << c.name;
      EXPECT_EQ(layout.error(),
                "this copy of the application does not belong to an installation and cannot update itself")
          << c.name;
      continue;
    }
    ASSERT_TRUE(layout) << c.name << ": " << layout.error();
    EXPECT_EQ(layout->link, opt / "current") << c.name;
    EXPECT_EQ(layout->running, c.running) << c.name;
    // The installed version comes from the folder `current` points at, so it is 0.4.0 however the
    // copy was started.
    EXPECT_EQ(updater::installed_version(*layout)->text, "0.4.0") << c.name;
  }
  fs::remove_all(dir);
}

// A copy whose version folder another copy's install removed (older than
// the version that copy runs) still belongs to its installation, so that its
// restart runs what `current` points at.
TEST(UpdaterLayout, ACopyWhoseVersionFolderWasRemovedStillFindsItsInstallation) {
  char t[] = "/tmp/updater_layout.XXXXXX";
  fs::path dir = mkdtemp(t);
  fs::path opt = dir / "opt";
  fs::path running = opt / "corvane-ostrel-0.3.1";
  fs::create_directories(running);
  // A real program is copied in, so a process runs from this path and its /proc exe link names it.
  fs::copy_file("/bin/sleep", running / "corvane-ostrel");
  write(opt / "corvane-ostrel-0.5.0" / "corvane-ostrel", "x", true);
  fs::create_directory_symlink(opt / "corvane-ostrel-0.5.0", opt / "current");
  write(dir / "build" / "corvane-ostrel", "x", true);
  // The build copy runs the same program, but from a folder with no installation around it.
  fs::copy_file("/bin/sleep", dir / "build" / "corvane-ostrel", fs::copy_options::overwrite_existing);

  // Forks and runs `program` for 30 seconds with the executable's name as argv[0]. A failed exec
  // ends the child with 127.
  auto start = [](const fs::path& program) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(program.c_str(), "corvane-ostrel", "30", nullptr);
      ::_exit(127);
    }
    return pid;
  };
  pid_t installed = start(running / "corvane-ostrel");
  pid_t built = start(dir / "build" / "corvane-ostrel");
  auto exe_of = [](pid_t pid) { return fs::path(fmt::format("/proc/{}/exe", pid)); };
  // Until exec, a child's /proc exe link still names this test binary. Both children count as
  // started once their links name the copied program.
  auto started = [&] {
    std::error_code ec;
    return fs::read_symlink(exe_of(installed), ec).filename() == "corvane-ostrel" &&
           fs::read_symlink(exe_of(built), ec).filename() == "corvane-ostrel";
  };
  // Waits at most 400 × 5 ms, that is 2 seconds.
  for (int i = 0; i < 400 && !started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Both programs are removed while they run; their /proc exe links now name paths that are gone.
  fs::remove_all(running);
  fs::remove_all(dir / "build");
  // layout_for gets the /proc exe link of a process whose file no longer exists, as the running
  // copy finds itself.
  auto layout = updater::layout_for(exe_of(installed));
  auto none = updater::layout_for(exe_of(built));
  ::kill(installed, SIGKILL);
  ::kill(built, SIGKILL);
  ::waitpid(installed, nullptr, 0);
  ::waitpid(built, nullptr, 0);
  // Removed before the assertions, so an early return from ASSERT still cleans up.
  fs::remove_all(dir);

  ASSERT_TRUE(layout) << layout.error();
  EXPECT_EQ(layout->link, opt / "current");
  // The running folder reported is the one that was removed.
  EXPECT_EQ(layout->running, running);
  EXPECT_FALSE(none);
}

TEST(UpdaterLayout, TheDownloadIsStagedInTheInstallationWhereverCurrentPoints) {
  char t[] = "/tmp/updater_layout.XXXXXX";
  fs::path dir = mkdtemp(t);
  fs::path opt = dir / "opt";
  write(opt / "corvane-ostrel-0.3.1" / "corvane-ostrel", "x", true);
  fs::create_directories(dir / "elsewhere" / "corvane-ostrel-0.3.2");
  // First `current` is a relative link to a folder beside it, then an absolute link to a folder
  // elsewhere.
  for (const fs::path& target : {fs::path("corvane-ostrel-0.3.1"), dir / "elsewhere" / "corvane-ostrel-0.3.2"}) {
    // Nothing to remove on the first pass; fs::remove then returns false without throwing.
    fs::remove(opt / "current");
    fs::create_directory_symlink(target, opt / "current");
    auto layout = updater::layout_for(opt / "corvane-ostrel-0.3.1" / "corvane-ostrel");
    ASSERT_TRUE(layout) << target << ": " << layout.error();
    auto staging = updater::package_staging_path(*layout, *parse_version("0.4.0"));
    ASSERT_TRUE(staging) << target << ": " << staging.error();
    // The staging path lies in the folder that holds the link, not where the link points, so the
    // final rename stays within one folder.
    EXPECT_EQ(staging->parent_path(), opt) << target;
  }
  fs::remove_all(dir);
}

// The window sets the desktop's locale for the whole process; the updater's
// error texts stay the untranslated ones under it (here a German locale,
// compiled into a private folder; skipped where the sources or the C
// library's German messages are missing).
TEST(UpdaterLayout, ErrorTextsStayUntranslatedUnderTheDesktopsLocale) {
  char t[] = "/tmp/updater_locale.XXXXXX";
  fs::path dir = mkdtemp(t);
  // -c writes the locale even when localedef warns, and it goes into this test's private folder,
  // not the system's.
  const std::string cmd = "localedef -c -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    fs::remove_all(dir);
    GTEST_SKIP() << "localedef cannot build de_DE.UTF-8 here";
  }
  ::setenv("LOCPATH", dir.c_str(), 1);
  // German only counts as active if the locale is set and strerror really returns a translated
  // message.
  const bool german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr &&
                      std::string(std::strerror(ENOENT)) != "No such file or directory";
  // dir/current does not exist, so reading the link fails with ENOENT while the German locale is
  // active.
  auto staging = updater::package_staging_path(updater::InstallLayout{dir / "current"}, *parse_version("0.4.0"));
  // The C locale and the environment are restored before any assertion, so a failure cannot leave
  // later tests under German.
  std::setlocale(LC_ALL, "C");
  ::unsetenv("LOCPATH");
  fs::remove_all(dir);
  if (!german) GTEST_SKIP() << "no German messages of the C library here";
  ASSERT_FALSE(staging);
  // The system error text is the untranslated one, though the process locale was German when it
  // was made.
  EXPECT_EQ(staging.error(), "update: the installation link cannot be read: No such file or directory");
}

// ---------------------------------------------- the facility, over HTTPS ---

namespace {

// Created once for the whole suite in SetUpTestSuite and deleted in TearDownTestSuite.
ostrel::testing::HttpsTestServer* g_server = nullptr;

// The page's view of one download and installation: its events in order.
struct Recorder {
  // Guards every field below, because the callbacks may run on another thread than the test's.
  std::mutex mutex;
  std::vector<std::string> events;
  std::optional<std::uint64_t> content_length;
  // Sum of the byte counts passed to progress.
  std::uint64_t received = 0;

  // The callbacks capture `this`, so the Recorder must outlive the install that uses them.
  updater::InstallEvents events_to_record() {
    updater::InstallEvents e;
    e.started = [this](std::optional<std::uint64_t> length) {
      std::lock_guard lock(mutex);
      events.push_back("Started");
      content_length = length;
    };
    e.progress = [this](std::size_t n) {
      std::lock_guard lock(mutex);
      events.push_back("Progress");
      received += n;
    };
    e.finished = [this] {
      std::lock_guard lock(mutex);
      events.push_back("Finished");
    };
    return e;
  }
  // True once the first event has arrived; used to poll for the start of a download from another
  // thread.
  bool started() {
    std::lock_guard lock(mutex);
    return !events.empty();
  }
};

// Reuses the Updater fixture's installation, keys and package, and adds an HTTPS client for the
// shared test server.
class UpdaterFacility : public Updater {
 protected:
  // A fatal failure here ends the suite's setup.
  static void SetUpTestSuite() {
    g_server = new ostrel::testing::HttpsTestServer;
    ASSERT_TRUE(g_server->start()) << "the test server did not start";
  }
  static void TearDownTestSuite() {
    // Stopped before it is deleted.
    g_server->stop();
    delete g_server;
    g_server = nullptr;
  }

  // Shared with every facility a test creates.
  std::shared_ptr<http::Client> client;

  void SetUp() override {
    Updater::SetUp();
    // Large and incompressible enough to arrive in several chunks.
    std::string filler(512 * 1024, '\0');
    randombytes_buf(filler.data(), filler.size());
    // The filler stays in pkg, so the package made next carries it.
    write(tmp / "pkg" / "filler.bin", filler);
    make_package("0.4.0");
    // A separate copy to serve, because package.tar.gz is rewritten whenever a test signs again.
    write(tmp / "package-0.4.0.tar.gz", package);
    http::Options options;
    // The client also trusts the test server's own CA file, so its certificate verifies.
    options.extra_ca_file = g_server->ca_file();
    auto c = http::Client::create(options);
    ASSERT_TRUE(c) << c.error();
    client = std::make_shared<http::Client>(std::move(*c));
  }

  // Serves a local file; `extra` adds query parameters such as block size, pacing or stalls.
  std::string file_url(const fs::path& path, const std::string& extra = "") {
    return g_server->url("/file?path=" + path.string() + extra);
  }

  // A facility of the installed 0.3.1 whose manifest offers 0.4.0 at `package_url`.
  updater::Facility facility(const std::string& package_url, std::chrono::milliseconds stall_limit = updater::STALL_LIMIT,
                             std::optional<fs::path> executable = std::nullopt) {
    // The manifest carries the signature text in base64.
    std::string sig_b64 = b64(signature);
    write(tmp / "manifest.json",
          fmt::format(R"({{"version":"0.4.0","notes":"Faster","pub_date":"2026-12-01T00:00:00Z",
                           "platforms":{{"linux-x86_64":{{"url":"{}","signature":"{}"}}}}}})",
                      package_url, sig_b64));
    // The public key is given in its build-setting form, and the facility believes it runs 0.3.1.
    // By default the executable is reached through `current`.
    return updater::Facility(updater::FacilitySettings{
        .client = client,
        .manifest_url = file_url(tmp / "manifest.json"),
        .public_key = b64(read(tmp / "a.pub")),
        .executable = executable.value_or(root / "current" / "corvane-ostrel"),
        .current = *parse_version("0.3.1"),
        .stall_limit = stall_limit,
    });
  }
};

}  // namespace

TEST_F(UpdaterFacility, ADownloadReportsEachChunkBetweenStartedAndFinishedAndInstalls) {
  // Served in blocks of 32768 bytes with a 2 ms pause between them, so the download arrives in
  // many chunks.
  auto f = facility(file_url(tmp / "package-0.4.0.tar.gz", "&block=32768&pace_ms=2"));
  // Before check() nothing has been offered, so any download is refused.
  auto refused = f.download_and_install("0.4.0", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no update of that version was offered");

  auto offer = f.check();
  ASSERT_TRUE(offer && offer->offer) << (offer ? "nothing offered" : offer.error());
  EXPECT_EQ(offer->offer->version.text, "0.4.0");
  // Nothing is installed yet, so no version waits for a restart.
  EXPECT_FALSE(offer->waiting);
  // Only the version the last check offered can be downloaded.
  EXPECT_EQ(f.download_and_install("9.9.9", {}).error(), "no update of that version was offered");

  Recorder rec;
  auto done = f.download_and_install("0.4.0", rec.events_to_record());
  ASSERT_TRUE(done) << done.error();
  // With blocks of 32768 bytes and more than 512 KiB of package, at least three Progress events
  // lie between Started and Finished.
  ASSERT_GE(rec.events.size(), 5u);
  EXPECT_EQ(rec.events.front(), "Started");
  EXPECT_EQ(rec.events.back(), "Finished");
  for (std::size_t i = 1; i + 1 < rec.events.size(); ++i) EXPECT_EQ(rec.events[i], "Progress") << i;
  // The announced length is the package's size.
  EXPECT_EQ(rec.content_length, package.size());
  EXPECT_EQ(rec.received, package.size());
  EXPECT_EQ(read(root / "current" / "corvane-ostrel"), "#!/bin/sh\necho 0.4.0\n");
  EXPECT_EQ(names_in(root), (std::set<std::string>{"corvane-ostrel-0.3.1", "corvane-ostrel-0.4.0", "current"}));
}

TEST_F(UpdaterFacility, AStalledDownloadEndsWithAnErrorAndTheNextAttemptWorks) {
  using namespace std::chrono_literals;
  // The server sends the head and one block, then nothing for 30 s, on the
  // first request only.
  auto f = facility(file_url(tmp / "package-0.4.0.tar.gz", "&stall_ms=30000&stall_once=1"), 2s);
  ASSERT_TRUE(f.check());
  auto before = tree(root);

  Recorder rec;
  Status first;
  auto start = std::chrono::steady_clock::now();
  std::thread attempt([&] { first = f.download_and_install("0.4.0", rec.events_to_record()); });
  while (!rec.started() && std::chrono::steady_clock::now() - start < 10s) std::this_thread::sleep_for(5ms);
  // Refused while the first attempt is still in progress.
  auto meanwhile = f.download_and_install("0.4.0", {});
  attempt.join();
  auto took = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(meanwhile);
  EXPECT_EQ(meanwhile.error(), "an update is already being installed");
  ASSERT_FALSE(first);
  // The error names the stall limit that ended the download.
  EXPECT_EQ(first.error(), "update download failed: error reading response body: nothing received for 2 s");
  // Under 10 seconds shows the 2-second limit ended the download, not the server's 30-second
  // stall.
  EXPECT_LT(took, 10s);
  EXPECT_EQ(rec.events.front(), "Started");
  // A failed download never reports Finished.
  EXPECT_NE(rec.events.back(), "Finished");
  EXPECT_EQ(tree(root), before);  // the partial download is gone too

  Recorder again;
  // The same facility can try again once the failed attempt has ended.
  auto second = f.download_and_install("0.4.0", again.events_to_record());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(again.events.back(), "Finished");
  EXPECT_EQ(read(root / "current" / "corvane-ostrel"), "#!/bin/sh\necho 0.4.0\n");
}

TEST_F(UpdaterFacility, FailedDownloadsNameTheirCauseAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string url;
    std::string error_start;
  } cases[] = {
      {"not found", g_server->url("/status/404"), "update download failed: status 404"},
      {"connection dropped in the body", g_server->url("/drop-body"), "update download failed: "},
      {"plain http", "http://127.0.0.1:1/package.tar.gz", "updates are fetched over https only"},
  };
  for (const auto& c : cases) {
    auto to = tmp / "download";
    auto r = updater::download(*client, c.url, to, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.name << ": " << r.error();
    // Removed in case the failed download left a file.
    fs::remove(to);
  }
  // Through the facility: the staging file of a failed download is removed.
  auto before = tree(root);
  // Through the facility, a failed download leaves no staging file.
  auto f = facility(g_server->url("/drop-body"));
  ASSERT_TRUE(f.check());
  EXPECT_FALSE(f.download_and_install("0.4.0", {}));
  EXPECT_EQ(tree(root), before);
}

TEST_F(UpdaterFacility, APackageLargerThanTheHttpBodyCapStreamsToDisk) {
  // 3 MiB past the HTTP client's cap on bodies kept in memory, so the download must stream to
  // disk.
  const std::uint64_t size = http::kMaxResponseBody + (3u << 20);
  // "0" sends a Content-Length, "1" a chunked body.
  for (const char* chunked : {"0", "1"}) {
    auto to = tmp / "large";
    std::uint64_t received = 0;
    std::optional<std::uint64_t> announced;
    updater::DownloadEvents events;
    events.started = [&](std::optional<std::uint64_t> length) { announced = length; };
    events.progress = [&](std::size_t n) { received += n; };
    auto r = updater::download(*client, g_server->url(fmt::format("/large?bytes={}&chunked={}", size, chunked)), to, events);
    ASSERT_TRUE(r) << chunked << ": " << r.error();
    EXPECT_EQ(fs::file_size(to), size) << chunked;
    EXPECT_EQ(received, size) << chunked;
    // A length is announced only when the body is not chunked.
    EXPECT_EQ(announced, *chunked == '1' ? std::nullopt : std::optional<std::uint64_t>(size)) << chunked;
    fs::remove(to);
  }
}

TEST_F(UpdaterFacility, ABodyLargerThanAnyPackageEndsTheDownload) {
  // An endless body must not fill the disk: past the limit the download ends,
  // whether the length was announced (then nothing is written) or not.
  const std::uint64_t limit = 1u << 20;
  for (const char* chunked : {"0", "1"}) {
    auto to = tmp / "endless";
    std::uint64_t received = 0;
    bool started = false;
    updater::DownloadEvents events;
    events.started = [&](std::optional<std::uint64_t>) { started = true; };
    events.progress = [&](std::size_t n) { received += n; };
    auto r = updater::download(*client, g_server->url(fmt::format("/large?bytes={}&chunked={}", 64u << 20, chunked)),
                               to, events, updater::STALL_LIMIT, limit);
    ASSERT_FALSE(r) << chunked;
    EXPECT_EQ(r.error(), "update download failed: the package is larger than 1 MiB") << chunked;
    // The file never grows past the limit.
    EXPECT_LE(fs::file_size(to), limit) << chunked;
    EXPECT_LE(received, limit) << chunked;
    // With a Content-Length over the limit, the download ends before Started; a chunked body
    // starts and stops once the limit is passed.
    EXPECT_EQ(started, *chunked == '1') << chunked;
    fs::remove(to);
  }
}

TEST_F(UpdaterFacility, AnInstallThatWaitsForItsRestartIsNotOfferedAgainAndStaysKnown) {
  auto f = facility(file_url(tmp / "package-0.4.0.tar.gz"));
  // A second facility that checks before the install, so it holds an offer that the install makes
  // stale.
  auto other_page = facility(file_url(tmp / "package-0.4.0.tar.gz"));  // an offer made before the install
  ASSERT_TRUE(f.check());
  auto stale = other_page.check();
  ASSERT_TRUE(stale && stale->offer);
  ASSERT_TRUE(f.download_and_install("0.4.0", {}));
  auto installed = tree(root);

  // The same manifest: nothing offered, the installed version named as waiting.
  auto again = f.check();
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->offer);
  ASSERT_TRUE(again->waiting);
  EXPECT_EQ(again->waiting->text, "0.4.0");
  // The facility's own check cleared its offer, so the download is refused.
  EXPECT_EQ(f.download_and_install("0.4.0", {}).error(), "no update of that version was offered");

  // An offer from before the install is refused before anything is downloaded.
  Recorder rec;
  // The stale offer is refused by the version check before anything is downloaded, so no event is
  // reported.
  auto twice = other_page.download_and_install("0.4.0", rec.events_to_record());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "update 0.4.0 is not newer than 0.4.0");
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(tree(root), installed);

  // Without the manifest the waiting version is still known.
  fs::remove(tmp / "manifest.json");
  // With the manifest gone, check() still succeeds and finds the waiting version in the
  // installation.
  auto offline = f.check();
  ASSERT_TRUE(offline) << offline.error();
  EXPECT_FALSE(offline->offer);
  EXPECT_EQ(offline->waiting->text, "0.4.0");
}

TEST_F(UpdaterFacility, ACopyIsOfferedOnlyWhatItCanInstall) {
  const std::string url = file_url(tmp / "package-0.4.0.tar.gz");
  // A copy of no installation (a build folder) is offered nothing.
  write(tmp / "build" / "corvane-ostrel", "#!/bin/sh\n", true);
  // A copy outside any installation gets no offer and no error.
  auto build = facility(url, updater::STALL_LIMIT, tmp / "build" / "corvane-ostrel");
  auto nothing = build.check();
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_FALSE(nothing->offer);
  EXPECT_FALSE(nothing->waiting);
  EXPECT_EQ(build.download_and_install("0.4.0", {}).error(), "no update of that version was offered");

  // A copy started through a link of its own is offered the update; one
  // found through PATH (its version folder's program) installs it.
  fs::create_directories(tmp / "bin");
  // A link of its own pointing through `current`.
  fs::create_symlink(root / "current" / "corvane-ostrel", tmp / "bin" / "corvane-ostrel");
  auto own_link = facility(url, updater::STALL_LIMIT, tmp / "bin" / "corvane-ostrel");
  auto offered = own_link.check();
  ASSERT_TRUE(offered && offered->offer) << (offered ? "nothing offered" : offered.error());
  // The program in its version folder, as PATH finds it; it can install the update.
  auto by_name = facility(url, updater::STALL_LIMIT, root / "corvane-ostrel-0.3.1" / "corvane-ostrel");
  ASSERT_TRUE(by_name.check());
  auto done = by_name.download_and_install("0.4.0", {});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read(root / "current" / "corvane-ostrel"), "#!/bin/sh\necho 0.4.0\n");
}

TEST_F(UpdaterFacility, AFailedRestartGoesBackToTheRunningVersionWhichIsNoLongerOfferedTheFailedOne) {
  // The running executable as /proc/self/exe names it: in its version folder.
  const fs::path running = root / "corvane-ostrel-0.3.1" / "corvane-ostrel";
  // The facility's executable is the program in its version folder, not the path through
  // `current`.
  auto f = facility(file_url(tmp / "package-0.4.0.tar.gz"), updater::STALL_LIMIT, running);
  ASSERT_TRUE(f.check());
  ASSERT_TRUE(f.download_and_install("0.4.0", {}));
  // Called with the folder of the version that failed to start: `current` goes back to the running
  // 0.3.1, while the 0.4.0 folder stays.
  auto back = f.restart_failed(root / "corvane-ostrel-0.4.0");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(fs::canonical(root / "current"), fs::canonical(root / "corvane-ostrel-0.3.1"));
  EXPECT_TRUE(fs::exists(root / "corvane-ostrel-0.4.0" / "corvane-ostrel"));

  // The same manifest: the version that would not start is neither offered
  // nor waiting; another copy of the installation is still offered it.
  auto again = f.check();
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->offer);
  EXPECT_FALSE(again->waiting);
  EXPECT_EQ(f.download_and_install("0.4.0", {}).error(), "no update of that version was offered");
  // A new facility with the same settings is offered 0.4.0 again, so the failed version is
  // remembered only by the facility that saw it fail.
  auto other = facility(file_url(tmp / "package-0.4.0.tar.gz"), updater::STALL_LIMIT, running);
  auto offered = other.check();
  ASSERT_TRUE(offered && offered->offer);

  // The link is left alone when it no longer points at the version tried
  // (another copy installed meanwhile).
  fs::remove(root / "current");
  // `current` now points at 0.4.0, not at the 0.3.1 folder given below.
  fs::create_directory_symlink(root / "corvane-ostrel-0.4.0", root / "current");
  auto layout = updater::layout_for(root / "corvane-ostrel-0.3.1" / "corvane-ostrel");
  ASSERT_TRUE(layout);
  // switch_back succeeds, but because `current` does not point at the folder given, the link is
  // left unchanged.
  EXPECT_TRUE(updater::switch_back(*layout, root / "corvane-ostrel-0.3.1"));
  EXPECT_EQ(fs::canonical(root / "current"), fs::canonical(root / "corvane-ostrel-0.4.0"));
}

