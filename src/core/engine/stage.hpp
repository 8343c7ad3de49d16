// Staging hashes: the size and whole-file SHA-256 of every file that is about
// to be sent, taken once before the upload session is registered.
//
// Blocking file work: called from a command-pool thread, one file after
// another. Reads each file exactly once, streamed through one buffer, never
// holding it in memory; changes no file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace ostrel::engine {

struct StagedFile {
  std::string staged_path;
  std::uint64_t file_size = 0;
  std::string checksum_sha256;
};

struct WholeFileHash {
  std::uint64_t size = 0;
  std::string sha256_base64;
};

// The size at open and the Base64 SHA-256 of the file's bytes. Errors:
// "open {path}: {os}", "stat: {os}", "read: {os}", and
// "read: file changed while hashing" when the bytes read are not the size
// taken at open.
Result<WholeFileHash> hash_whole_file(const std::string& path);

// The stage_finalize command body: one StagedFile per path, in order, or the
// first error (later paths are not opened).
Result<std::vector<StagedFile>> stage_files(const std::vector<std::string>& staged_paths);
Result<json::Json> stage_finalize(const std::vector<std::string>& staged_paths);

}  // namespace ostrel::engine

namespace ostrel::json {

template <>
struct Record<engine::StagedFile> {
  static constexpr const char* name = "StagedFile";
  static constexpr auto fields = std::make_tuple(field("staged_path", &engine::StagedFile::staged_path),
                                                 field("file_size", &engine::StagedFile::file_size),
                                                 field("checksum_sha256", &engine::StagedFile::checksum_sha256));
};

}  // namespace ostrel::json
