// The page's local file commands: one draft per assignment (stored as the
// page's own text, unread), the media files below a chosen folder, a cheap
// fingerprint of a file, and the free space of a volume. Bodies only: the
// dispatcher reads the arguments and calls these on a command-pool thread,
// where they block for their file work. They keep no state and take no lock;
// every failure is the command's own text, and nothing is logged or retried.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"

namespace ostrel::commands {

// null; errors of paths::draft_path and paths::atomic_write unchanged.
Result<json::Json> save_draft(std::string_view assignment_id, std::string_view contents);
// The draft text, or null when there is none; "read draft: {}".
Result<json::Json> load_draft(std::string_view assignment_id);
// null, also when there was no draft; "delete draft: {}".
Result<json::Json> delete_draft(std::string_view assignment_id);
// The media files below `path` in walk order; "not a directory: {}". With
// `with_skipped`, {"paths": [...], "skipped": n}, where n counts the entries
// below `path` not taken in: files of another extension or kind, links (never
// followed), and unreadable folders and names (a folder counts once).
Result<json::Json> list_directory_recursive(std::string_view path, bool with_skipped = false);
// SHA-256 of the first and last MiB and the size, as 64 hex digits.
Result<json::Json> partial_hash_file(std::string_view path);
// free_bytes of `path` as a number.
Result<json::Json> check_disk_space(std::string_view path);

// Bytes available to unprivileged users on the volume holding `path`;
// "invalid path: {}", "statvfs failed: {}".
Result<std::uint64_t> free_bytes(std::string_view path);

// The media extensions list_directory_recursive keeps, in the order compared.
inline constexpr std::string_view kMediaExtensions[] = {
    "mov", "mp4", "mxf", "r3d", "ari", "jpg", "png", "raw", "cr2", "cr3", "nef",
    "arw", "dng", "wav", "mp3", "aac", "braw", "jpeg", "tiff", "flac", "aiff",
    "tif", "heic", "heif", "mts", "m2ts", "m4v"};

}  // namespace ostrel::commands
