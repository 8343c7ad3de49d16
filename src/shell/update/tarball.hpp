// Unpacks a gzip-compressed tar archive (ustar, with GNU long names and pax
// path records) into a new, empty folder. Only regular files, folders and
// symbolic links are taken; every entry must stay inside the folder: absolute
// names, ".." components and entries below a symbolic link are refused.
// Files keep their owner-executable bits. The archive is read, unpacked and
// written in blocks of 64 KiB, so memory stays bounded (a few hundred KiB)
// whatever the archive holds. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "support/result.hpp"

namespace ostrel::shell {

// The most an archive may unpack to.
inline constexpr std::uint64_t MAX_UNPACKED_BYTES = std::uint64_t(2) << 30;  // 2 GiB

// Reads the archive from `archive_fd` (from its start, whatever the file
// offset). `destination` must not exist; it is created. On failure it may
// hold part of the archive: the caller removes it.
Status extract_tar_gz(int archive_fd, const std::filesystem::path& destination);

}  // namespace ostrel::shell
