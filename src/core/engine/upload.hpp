// The file upload: carries one file of the running send from its journal
// entry to a final state. Marks it uploading, chooses one PUT or parts,
// presigns, has the bytes moved (transfer.hpp), completes the file with the
// service and records the outcome in the journal with its events.
//
// Runs on the session worker's thread, one file at a time. It works from a
// copy of the file's entry taken at the start; every write goes to the entry
// itself, by index, under the session lock, which is never held across a
// network call, a file read, a hash or a save. It never fails towards its
// caller: every error becomes the file's state and failure_reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/service/contract.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/service.hpp"
#include "core/engine/transfer.hpp"
#include "support/result.hpp"

namespace ostrel::engine {

inline constexpr std::string_view PRESIGN_CONFLICT = "file already finalized or session expired";
inline constexpr std::string_view COMPLETE_CONFLICT = "session expired; send again as a new session";

// The largest part the object store takes.
inline constexpr std::uint64_t MAX_PART_SIZE = 5ull << 30;

// 16 MiB up to MAX_PARTS × 16 MiB; above, ⌈size ÷ MAX_PARTS⌉ rounded up to a
// multiple of 16 MiB.
std::uint64_t part_size_for(std::uint64_t file_size);

// Empty when the part size can be used for a file of this size; else
// "unusable part size {} from the service" (zero, above 5 GiB, or more than
// MAX_PARTS parts).
std::optional<std::string> unusable_part_size(std::uint64_t part_size, std::uint64_t file_size);

// The Base64 SHA-256 of every part, in part order; several parts are hashed
// at the same time on threads of their own, each part read once. Errors:
// "open {path}: {os}", "read part: {os}", "checksum task: {}".
Result<std::vector<std::string>> compute_part_checksums(const std::string& path, std::uint64_t file_size,
                                                        std::uint64_t part_size);

// POST of the presign request (parts left out when absent). A transport
// failure or a 5xx answer is tried again with the part PUTs' backoff, five
// requests in all. Errors: the authorized call's, "file already finalized or
// session expired" (409), "presign failed: {status}", "presign decode: {}",
// "canceled" (`stop` was requested).
Result<contract::PresignResponse> presign(const EngineCtx& ctx, const JournalFile& file,
                                          std::optional<std::vector<contract::PresignPartRequest>> parts,
                                          std::stop_token stop = {});

// presign under the session's control: a pause or cancel that lasts the
// grace abandons the request in flight; after a pause has held, it is asked
// again. Errors: presign's, "canceled" (a cancel, or the channel closed while
// held).
Result<contract::PresignResponse> presign_steered(const EngineCtx& ctx, const JournalFile& file,
                                                  std::optional<std::vector<contract::PresignPartRequest>> parts,
                                                  chan::WatchReceiver<Control>& control);

// PUT of the completion. Errors: the authorized call's, "session expired;
// send again as a new session" (409), "complete failed: {status}",
// "complete decode: {}", "canceled" (`stop` ended the request before its
// answer). A 422 answer is a response like a 2xx one.
Result<contract::CompleteResponse> complete_file(const EngineCtx& ctx, const JournalFile& file,
                                                 const CompleteInput& input, std::stop_token stop = {});

// The service keeps answering new upload ids: the multipart upload gives up.
inline constexpr std::string_view UPLOAD_DROPPED_AGAIN = "upload failed: the service keeps dropping the upload";

Result<CompleteInput> upload_single_put(const EngineCtx& ctx, const JournalFile& file,
                                        chan::WatchReceiver<Control>& control);
Result<CompleteInput> upload_multipart(const EngineCtx& ctx, Session& session, std::size_t index,
                                       const JournalFile& file, chan::WatchReceiver<Control>& control);

// A completion whose text begins with REQUEST_ERROR_PREFIX was left without
// an answer: its request met a transport failure (a time limit, a dropped
// connection). The service may have it and still finish the file.

// True when the file ended failed only because its completion went
// unanswered and the service did not (yet) list it as verified: the service
// may still finish it, and its verification is to say.
bool upload_one_file(const EngineCtx& ctx, Session& session, std::size_t index,
                     chan::WatchReceiver<Control>& control);

}  // namespace ostrel::engine
