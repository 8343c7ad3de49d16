// The hidden files this run is writing: the temporaries of atomic writes and
// the partial copies of transcode jobs. Each is claimed before it is created
// and let go after it was renamed into place or removed, so the start-up
// sweep can tell a leftover of an earlier run (or of the image before an exec
// restart, which keeps the pid) from a file that a write of this run owns.
//
// Claims and the sweep's removals take one process-wide lock, held only for
// the registry and the unlink of one file.
#pragma once

#include <filesystem>

namespace ostrel::temporaries {

namespace fs = std::filesystem;

// Marks the path as this run's while it lives.
class Claim {
 public:
  explicit Claim(fs::path path);
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim();

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// True while a Claim of exactly this path lives.
bool claimed(const fs::path& path);

// Unlinks the path (a file or a link, never a folder) unless it is claimed;
// true when it was removed.
bool remove_unless_claimed(const fs::path& path);

}  // namespace ostrel::temporaries
