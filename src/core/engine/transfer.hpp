// The part transfer: moves a file's bytes to the object store.
//
// drive_multipart runs a multipart upload in rounds (allow-list check of
// every URL, the pending parts three at a time with a pause or cancel check
// before each batch, every stored part recorded in the journal and reported
// at once, a fresh presign for what is still pending, also as soon as a pause
// has held) on the session worker's thread. Each part of a batch is a
// task on a thread of its own that opens its range of the staged file
// (open_part) and PUTs it with retries (put_part_with_retry), reading the
// bytes again as each attempt sends them; the tasks share nothing but the
// HTTP client, and only drive_multipart touches the journal, under the
// session lock, one result at a time.
//
// PUTs carry Content-Length and nothing else: no bearer token, no other
// header. They go to exactly the host and port that the upload allow-list
// approved, with the path and query bytes as issued. The body goes from the
// file to the connection through the HTTP client's upload buffer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/service/contract.hpp"
#include "core/engine/engine.hpp"
#include "support/fd.hpp"
#include "support/http_client.hpp"
#include "support/result.hpp"

namespace ostrel::engine {

inline constexpr std::chrono::milliseconds BACKOFF_BASE{2'000};
inline constexpr std::chrono::milliseconds BACKOFF_CAP{60'000};
// A part PUT that moves no byte, either way, for this long is abandoned as a
// transport failure (and retried like one).
inline constexpr std::chrono::seconds PUT_STALL_LIMIT{60};
// After Pause or Cancel, the parts and service calls in flight may still
// finish for this long; then they are abandoned, whatever the network does.
inline constexpr std::chrono::seconds STOP_GRACE{5};

// The signals among a file upload's error texts, compared exactly.
inline constexpr std::string_view EXPIRED = "expired";
inline constexpr std::string_view CANCELED = "canceled";
inline constexpr std::string_view NOT_ALLOWLISTED = "refused to upload to a non-allowlisted URL";
inline constexpr std::string_view STALLED = "upload failed: parts repeatedly rejected by storage";

// What a transfer hands to the completion of a file.
struct CompleteInput {
  std::string upload_id;                               // empty for a single PUT
  std::vector<contract::CompletePartRequest> parts;    // ascending part numbers
};

struct StoredPart {
  std::string etag;
  std::string checksum;
};
using CompletedMap = std::map<std::uint32_t, StoredPart>;

// One part's range of the staged file, open for its PUTs. Each attempt reads
// the range again, in blocks of the HTTP client's upload buffer, as it sends
// it: nothing of a part is held whole, whatever its size. The checksum signed
// into the part's URL still guards the bytes that arrive.
class PartFile {
 public:
  PartFile(Fd fd, std::uint64_t offset, std::uint64_t length)
      : fd_(std::move(fd)), offset_(offset), length_(length) {}
  http::Request::FileRange range() const { return {fd_.get(), offset_, length_}; }
  std::uint64_t length() const { return length_; }

 private:
  Fd fd_;
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
};

// 300 + 60 × (part_size >> 22) seconds: 540 s for 16 MiB parts.
std::chrono::seconds put_timeout_for(std::uint64_t part_size);

// Opens `length` bytes of `path` from `offset` for sending. Errors:
// "open {path}: {os}", "read part: {os}", and "read part: unexpected end of
// file" for a file that ends before the range does.
Result<PartFile> open_part(const std::string& path, std::uint64_t offset, std::uint64_t length);

// The ETag of a stored part as the journal keeps it: unchanged when every
// byte is a tab or printable ASCII, else empty.
std::string usable_etag(std::optional<std::string_view> etag);

// Stops the network work of a send step when the user pauses or cancels:
// once the control value has stayed Pause or Cancel for STOP_GRACE (scaled),
// or the channel closed while it was, token() is stopped. A Run within the
// grace takes it back. Watches from a thread of its own until destroyed;
// without one (no thread could be started) nothing is stopped early.
class StopOnControl {
 public:
  // With `cancel_only`, a pause does not count: only a cancel (or the
  // channel closing while it is set) abandons the work.
  StopOnControl(const EngineCtx& ctx, const chan::WatchReceiver<Control>& control, bool cancel_only = false);
  StopOnControl(const StopOnControl&) = delete;
  StopOnControl& operator=(const StopOnControl&) = delete;
  ~StopOnControl();
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::jthread watcher_;
};

// Backoff ceiling of a retry: 2 s × 2^(min(attempt, 6) − 1), at most 60 s;
// attempt 0 gives 2 s.
std::chrono::milliseconds backoff_ceiling(std::uint32_t attempt);
// The ceiling times the position within the current millisecond of the wall
// clock `now` (0 before the epoch), truncated to whole milliseconds.
std::chrono::milliseconds backoff_delay(std::uint32_t attempt, std::chrono::system_clock::time_point now);
// Sleeps backoff_delay(attempt, now) scaled by the context's time scale;
// returns early when `stop` is requested.
void sleep_backoff(const EngineCtx& ctx, std::uint32_t attempt, std::stop_token stop = {});

// One PUT of the part's bytes to the allowed presigned `url`, up to five
// attempts; an attempt that moves no byte for PUT_STALL_LIMIT (scaled) is a
// transport failure. Answers the ETag (possibly empty). Errors: "expired"
// (403, not retried), "canceled" (`stop` was requested: the part was not
// stored, or not known to be), "part upload error: {}" (no response, five
// times), "part upload returned {}" (429/5xx five times, or any other status
// at once), "read part: {}" (the file could not be read while sending, not
// retried), the allow-list refusal.
Result<std::string> put_part_with_retry(const EngineCtx& ctx, const std::string& url, const PartFile& part,
                                        std::chrono::milliseconds limit, std::stop_token stop = {});

// Where a multipart upload starts from (built by the file upload).
struct MultipartPlan {
  std::uint64_t part_size = 0;
  std::vector<std::string> checksums;     // entry i: Base64 SHA-256 of part i+1
  std::vector<std::uint32_t> pending;     // ascending
  contract::PresignResponse presigned;    // the answer the upload starts with
  CompletedMap completed;
};

// An internal signal of drive_multipart: a presign answered another upload
// id than the one the upload started with. The service has dropped the old
// upload with the parts stored under it; the journal entry's upload id and
// parts are cleared, and the file upload starts again with every part.
inline constexpr std::string_view UPLOAD_REPLACED = "upload replaced by the service";

// The presign request of `parts` (part numbers from 1), each with its checksum.
std::vector<contract::PresignPartRequest> part_requests(const std::vector<std::uint32_t>& parts,
                                                        const std::vector<std::string>& checksums);

// Runs the multipart upload of the journal file at `index` (`file` is the
// file upload's working copy) to its end. The control value is looked at
// before each batch: a pause holds there (the batches before are recorded)
// until Run or Cancel; a pause or cancel that lasts STOP_GRACE abandons the
// batch running (its parts stored by then are recorded, the others stay
// pending) and the presign in flight. After a hold the round ends, uncounted
// by the stall rule, and the parts left are presigned again before any is
// sent; so is every part of a batch whose URL has expired (its expires_at
// is past). Errors: "canceled" (a cancel, or the channel closed while
// holding), UPLOAD_REPLACED, the allow-list refusal, a part's error, the
// stall error, a re-presign's error.
Result<CompleteInput> drive_multipart(const EngineCtx& ctx, Session& session, std::size_t index,
                                      const JournalFile& file, MultipartPlan plan,
                                      chan::WatchReceiver<Control>& control);

}  // namespace ostrel::engine
