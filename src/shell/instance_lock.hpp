// Keeps a second copy of the application from running, with or without a
// session bus: an exclusive flock on a file in the app-data folder, taken by
// every launch before anything else and held for the life of the process
// (the kernel drops it when the process ends, also on a crash, and when the
// process image is replaced by a restart; a failed exec keeps it).
#pragma once

#include <filesystem>
#include <optional>

#include "support/result.hpp"

namespace ostrel::shell {

class InstanceLock {
 public:
  // nullopt when another process holds the lock; an error ("create {folder}:
  // {cause}", "open {file}: {cause}", "lock {file}: {cause}") when its folder
  // cannot be made or the file cannot be opened or locked.
  static Result<std::optional<InstanceLock>> acquire(const std::filesystem::path& file);

  InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace ostrel::shell
