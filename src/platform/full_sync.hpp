// Flushing written data to the storage device: what an atomic write needs so
// that a power loss leaves either the old or the new file. Blocking; any
// thread.
#pragma once

#include <string>

namespace ostrel::platform {

// fsync, repeated while interrupted by a signal. Returns 0 or the errno.
int full_sync(int fd);

// Flushes a folder's entries (after a rename into it). Returns 0 or the errno.
int sync_folder(const std::string& folder);

}  // namespace ostrel::platform
