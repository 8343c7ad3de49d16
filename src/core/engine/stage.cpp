/*
 * Computes the size and SHA-256 of each staged file for stage_finalize. hash_whole_file opens the
 * path with open_regular_file and turns each failed step into its own text. It then streams the
 * descriptor through one heap buffer into Sha256 and compares the bytes read with the size taken
 * at open. stage_files runs it path by path, and stage_finalize turns the list into JSON.
 */
#include "core/engine/stage.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/engine/constants.hpp"
#include "support/digest.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"
#include "support/fd.hpp"
#include "support/regular_file.hpp"

namespace ostrel::engine {

namespace {

// Used only in error texts; the path given to open stays unchanged.
std::string display(std::string_view path) { return text::utf8_lossy(path); }

}  // namespace

Result<WholeFileHash> hash_whole_file(const std::string& path) {
  if (auto nul = path.find('\0'); nul != std::string::npos)
    return fail(fmt::format("open {}: nul byte found in provided data at position: {}", display(path), nul));
  auto file = open_regular_file(path);
  if (!file) {
    const OpenFailure& why = file.error();
    if (why.step == OpenFailure::Step::NotRegular) return fail(not_regular_text(path));
    if (why.step == OpenFailure::Step::Stat) return fail(fmt::format("stat: {}", os_error_text(why.error)));
    return fail(fmt::format("open {}: {}", display(path), os_error_text(why.error)));
  }
  const Fd fd = std::move(file->fd);
  const std::uint64_t size = file->size;
  // Only a hint for the kernel's read-ahead; its failure changes nothing.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[HASH_BLOCK_SIZE]());
  digest::Sha256 sha;
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.get(), HASH_BLOCK_SIZE);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("read: {}", os_error_text(errno)));
    }
    // The loop ends at end of file, not at the size, so growth is caught too: a size of 10 at open
    // that reads 12 bytes fails below.
    if (n == 0) break;
    sha.update(buffer.get(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  // The size goes to the service with this digest; both must describe the
  // same bytes.
  if (total != size) return fail("read: file changed while hashing");
  return WholeFileHash{size, digest::base64(sha.finish())};
}

Result<std::vector<StagedFile>> stage_files(const std::vector<std::string>& staged_paths) {
  std::vector<StagedFile> out;
  out.reserve(staged_paths.size());
  for (const auto& path : staged_paths) {
    Result<WholeFileHash> hashed;
    // An exception from hashing becomes this command's error text rather than leaving the
    // function.
    try {
      hashed = hash_whole_file(path);
    } catch (const std::exception& e) {
      return fail(fmt::format("hash task: {}", e.what()));
    } catch (...) {
      return fail("hash task: unknown failure");
    }
    // The first failure ends the whole list.
    if (!hashed) return fail(hashed.error());
    out.push_back(StagedFile{path, hashed->size, std::move(hashed->sha256_base64)});
  }
  return out;
}

Result<json::Json> stage_finalize(const std::vector<std::string>& staged_paths) {
  auto staged = stage_files(staged_paths);
  if (!staged) return fail(staged.error());
  return json::to_json(*staged);
}

}  // namespace ostrel::engine
