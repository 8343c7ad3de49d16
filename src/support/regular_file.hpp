// Opening a file that is read as footage. Footage is only ever read from
// regular files: a FIFO, a device, a socket or a folder under a footage name
// would hold its reader in open() or read() without end, or never end
// (/dev/zero).
//
// The file is opened without blocking (O_NONBLOCK: opening a FIFO or a device
// never waits for another party) and judged by fstat of the open descriptor,
// so a file swapped for a FIFO after an earlier look is still refused before
// a byte is read. Used from any thread; keeps no state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/fd.hpp"

namespace ostrel {

struct RegularFile {
  Fd fd;                    // open for reading, in blocking mode again
  std::uint64_t size = 0;   // its size when it was opened
};

// Which step failed, with its errno for the first two.
struct OpenFailure {
  enum class Step { Open, Stat, NotRegular };
  Step step = Step::Open;
  int error = 0;
};

// Opens `path` (links followed) for reading when it is a regular file.
std::expected<RegularFile, OpenFailure> open_regular_file(const std::string& path);

// "not a regular file: {path}", the one refusal text of every footage reader.
std::string not_regular_text(std::string_view path);

// For readers that hand the path to another program: the refusal text when
// the path names (links followed) something that is there and is not a
// regular file; nullopt otherwise (a missing path is left to the reader).
std::optional<std::string> not_regular_error(std::string_view path);

}  // namespace ostrel
