#include "shell/instance_lock.hpp"
#include "support/os_error.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace ostrel::shell {

Result<std::optional<InstanceLock>> InstanceLock::acquire(const std::filesystem::path& file) {
  // A folder that cannot be made is the cause to report: the open below
  // would only say that the folder is missing.
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail(fmt::format("create {}: {}", file.parent_path().string(), os_error_text(ec)));
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("open {}: {}", file.string(), os_error_text(errno)));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<InstanceLock>{};
    return fail(fmt::format("lock {}: {}", file.string(), os_error_text(err)));
  }
  return std::optional<InstanceLock>{InstanceLock(fd)};
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace ostrel::shell
