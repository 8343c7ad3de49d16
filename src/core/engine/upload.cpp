/*
 * Carries one journal file through its upload: it picks one PUT or parts by size, hashes the parts
 * in parallel, presigns with retries, moves the bytes through transfer.hpp, completes the file
 * and, when the outcome is unclear, asks the service's verification. upload_one_file is the entry
 * point; upload_single_put and upload_multipart return a CompleteInput that complete_file sends.
 * presign_steered and StopOnControl tie the network calls to the session's control value, so a
 * pause or cancel that lasts the grace sets the file back to pending. Journal writes go to the
 * entry by index under session.lock, and each save and event follows outside it.
 */
#include "core/engine/upload.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <numeric>
#include <thread>
#include <utility>

#include "core/config.hpp"
#include "core/engine/service.hpp"
#include "core/engine/snapshot.hpp"
#include "support/digest.hpp"
#include "support/http_client.hpp"
#include "support/http_status.hpp"
#include "support/os_error.hpp"
#include "support/regular_file.hpp"

namespace ostrel::engine {

namespace {

// Parts hashed at the same time are read through buffers of this size.
constexpr std::size_t kHashChunk = 1u << 20;
// Upper bound on threads hashing one file at once, the caller's own thread included.
constexpr unsigned kMaxHashThreads = 8;

// The response itself is not read: every unreadable body gets the same text.
std::string decode_text(std::string_view op, const http::Response& response) {
  (void)response;
  return fmt::format("{} decode: {}", op, contract::UNDECODABLE_BODY);
}

template <class T>
Result<T> decode(std::string_view op, const http::Response& response) {
  // A body that could not be read in full is reported as undecodable without trying to decode it.
  if (response.body_error) return fail(decode_text(op, response));
  auto decoded = contract::decode_body<T>(response.body);
  if (!decoded) return fail(fmt::format("{} decode: {}", op, decoded.error()));
  return decoded;
}

// Hashes part k of an open file into its slot; the error of a part that
// could not be read goes into its own slot.
void hash_part(int fd, std::uint64_t file_size, std::uint64_t part_size, std::size_t k, std::vector<char>& buffer,
               std::string& digest_out, std::optional<std::string>& error_out) {
  // Needs k below the part count, so offset stays under file_size. The last part is shorter: a 40
  // MiB file with 16 MiB parts gives part 2 offset 32 MiB and left 8 MiB.
  const std::uint64_t offset = k * part_size;
  std::uint64_t left = std::min(part_size, file_size - offset);
  std::uint64_t at = offset;
  digest::Sha256 sha;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    // pread leaves the descriptor's file offset alone, so several threads can read the one shared
    // fd without interfering.
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      error_out = fmt::format("read part: {}", os_error_text(errno));
      return;
    }
    // A zero read means the file ended before the range did, e.g. it shrank after its size was
    // taken.
    if (n == 0) {
      error_out = "read part: unexpected end of file";
      return;
    }
    sha.update(buffer.data(), static_cast<std::size_t>(n));
    left -= static_cast<std::uint64_t>(n);
    at += static_cast<std::uint64_t>(n);
  }
  digest_out = digest::base64(sha.finish());
}

}  // namespace

// ------------------------------------------------------------ part sizes ---

std::uint64_t part_size_for(std::uint64_t file_size) {
  // At or below this size the default part size keeps the count within MAX_PARTS.
  if (file_size <= MAX_PARTS * DEFAULT_PART_SIZE) return DEFAULT_PART_SIZE;
  // Ceiling division, then rounding up to a multiple of DEFAULT_PART_SIZE: a quotient of 16 MiB
  // plus one byte becomes 32 MiB.
  const std::uint64_t q = file_size / MAX_PARTS + (file_size % MAX_PARTS != 0 ? 1 : 0);
  return (q + DEFAULT_PART_SIZE - 1) / DEFAULT_PART_SIZE * DEFAULT_PART_SIZE;
}

std::optional<std::string> unusable_part_size(std::uint64_t part_size, std::uint64_t file_size) {
  // The part count is only computed for a non-zero size, which avoids dividing by zero.
  const bool too_many = part_size != 0 && file_size / part_size + (file_size % part_size != 0 ? 1 : 0) > MAX_PARTS;
  if (part_size == 0 || part_size > MAX_PART_SIZE || too_many)
    return fmt::format("unusable part size {} from the service", part_size);
  return std::nullopt;
}

// -------------------------------------------------------------- hashing ---

Result<std::vector<std::string>> compute_part_checksums(const std::string& path, std::uint64_t file_size,
                                                        std::uint64_t part_size) {
  auto file = open_regular_file(path);
  if (!file && file.error().step == OpenFailure::Step::NotRegular) return fail(not_regular_text(path));
  if (!file) return fail(fmt::format("open {}: {}", path, os_error_text(file.error().error)));
  const int raw = file->fd.get();
  // Checked after opening, so an unopenable file still fails with its open error.
  if (part_size == 0) return std::vector<std::string>{};
  const std::size_t parts = static_cast<std::size_t>(file_size / part_size + (file_size % part_size != 0 ? 1 : 0));
  std::vector<std::string> digests(parts);
  std::vector<std::optional<std::string>> errors(parts);
  // An empty file has zero parts and an empty list of digests.
  if (parts == 0) return digests;
  ::posix_fadvise(raw, 0, 0, POSIX_FADV_SEQUENTIAL);

  // next hands out each part index exactly once across all workers. failed only stops new parts
  // from being taken; parts already started are hashed to the end. Each slot of digests and errors
  // is written by the single thread that took that index, so no lock is needed.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex task_error_mutex;
  std::optional<std::string> task_error;
  auto worker = [&] {
    try {
      // One buffer per worker, never larger than a part.
      std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(part_size, kHashChunk)));
      while (!failed.load(std::memory_order_relaxed)) {
        const std::size_t k = next.fetch_add(1);
        if (k >= parts) return;
        hash_part(raw, file_size, part_size, k, buffer, digests[k], errors[k]);
        if (errors[k]) failed = true;
      }
    } catch (const std::exception& e) {
      std::lock_guard lock(task_error_mutex);
      if (!task_error) task_error = fmt::format("checksum task: {}", e.what());
      failed = true;
    }
  };

  // hardware_concurrency may answer 0, hence the floor of 1.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // The caller's thread is one worker, hence the minus one. Example: 12 cores and 3 parts give 2
  // helpers plus the caller. parts is at least 1 here, so the subtraction cannot wrap.
  const std::size_t helpers = std::min<std::size_t>(std::min(cores, kMaxHashThreads), parts) - 1;
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < helpers; ++i) {
      try {
        threads.emplace_back(worker);
      } catch (const std::exception&) {
        // The caller's own worker picks up whatever parts the missing threads would have taken.
        break;  // fewer threads, same digests
      }
    }
    // The end of this block joins every jthread, so the slots are only read after all writers have
    // finished.
    worker();
  }
  // The error a reading in order would have met first.
  for (const auto& e : errors)
    if (e) return fail(*e);
  if (task_error) return fail(*task_error);
  return digests;
}

// ------------------------------------------------------- service calls ---

Result<contract::PresignResponse> presign(const EngineCtx& ctx, const JournalFile& file,
                                          std::optional<std::vector<contract::PresignPartRequest>> parts,
                                          std::stop_token stop) {
  auto path = contract::presign_path(file.session_id, file.file_id);
  if (!path) return fail(path.error());
  const std::string url = config::api_url(ctx.api_base, *path);
  // The body is built once and sent again unchanged on each attempt.
  const json::Json body = json::to_json(contract::PresignRequest{std::move(parts)});
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto response = authed_json(ctx, "POST", url, body, SERVICE_CALL_TIMEOUT, stop);
    // Once a stop has been requested the call ends canceled, even when an answer did arrive.
    if (stop.stop_requested()) return fail(std::string(CANCELED));
    // A passing failure is not worth the parts recorded so far.
    const bool passing = response ? response->status >= 500 && response->status <= 599
                                  : response.error().starts_with(REQUEST_ERROR_PREFIX);
    // The backoff ceiling grows with the attempt: 2 s after the first failure, 4 s after the
    // second. A failure on the last attempt falls through to the error handling below.
    if (passing && attempt < MAX_PUT_ATTEMPTS) {
      sleep_backoff(ctx, attempt, stop);
      if (stop.stop_requested()) return fail(std::string(CANCELED));
      continue;
    }
    if (!response) return fail(response.error());
    // Checked before ensure_ok, so a conflict gets its own text rather than the status text.
    if (response->status == 409) return fail(std::string(PRESIGN_CONFLICT));
    if (auto ok = ensure_ok(*response, "presign"); !ok) return fail(ok.error());
    return decode<contract::PresignResponse>("presign", *response);
  }
}

Result<contract::PresignResponse> presign_steered(const EngineCtx& ctx, const JournalFile& file,
                                                  std::optional<std::vector<contract::PresignPartRequest>> parts,
                                                  chan::WatchReceiver<Control>& control) {
  for (;;) {
    Result<contract::PresignResponse> answer = fail(std::string(CANCELED));
    {
      // Scoped so the watcher ends with the request and is gone before the wait below.
      StopOnControl steer(ctx, control);
      answer = presign(ctx, file, parts, steer.token());
    }
    // Only a cancel caused by the control value leads to the wait; any answer or other error is
    // returned as it is.
    if (answer || answer.error() != CANCELED) return answer;
    // If the wait answers true, the presign is asked again from the start.
    if (!wait_runnable(control)) return fail(std::string(CANCELED));
  }
}

Result<contract::CompleteResponse> complete_file(const EngineCtx& ctx, const JournalFile& file,
                                                 const CompleteInput& input, std::stop_token stop) {
  auto path = contract::complete_path(file.session_id, file.file_id);
  if (!path) return fail(path.error());
  contract::CompleteRequest request{input.upload_id, input.parts};
  auto response =
      authed_json(ctx, "PUT", config::api_url(ctx.api_base, *path), json::to_json(request), SERVICE_CALL_TIMEOUT, stop);
  // An answer that arrived is kept even when a stop was requested meanwhile. Unlike presign, the
  // completion is sent only once.
  if (!response && stop.stop_requested()) return fail(std::string(CANCELED));
  if (!response) return fail(response.error());
  if (response->status == 409) return fail(std::string(COMPLETE_CONFLICT));
  // 422 goes on to decoding like a 2xx answer; its body carries the outcome.
  if (response->status != 422 && !http::is_success(response->status))
    return fail(fmt::format("complete failed: {}", http::status_text(response->status)));
  return decode<contract::CompleteResponse>("complete", *response);
}

// ------------------------------------------------------------ transfers ---

Result<CompleteInput> upload_single_put(const EngineCtx& ctx, const JournalFile& file,
                                        chan::WatchReceiver<Control>& control) {
  // attempt counts only expired URLs. A pause that held repeats the loop without counting, and
  // every round presigns afresh without a part list.
  for (std::uint32_t attempt = 0; attempt < SINGLE_PUT_ATTEMPTS;) {
    auto presigned = presign_steered(ctx, file, std::nullopt, control);
    if (!presigned) return fail(presigned.error());
    if (presigned->parts.empty()) return fail("presign returned no URL");
    const std::string& url = presigned->parts.front().url;
    // The allow-list is checked before the file is opened or any byte is sent.
    if (!config::upload_target(url, ctx.api_base)) return fail(std::string(NOT_ALLOWLISTED));
    auto part = open_part(file.staged_path, 0, file.file_size);
    if (!part) return fail(part.error());
    // The time limit comes from the chunk size the service answered, not from the file size.
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(put_timeout_for(presigned->chunk_size));
    Result<std::string> put = fail(std::string(CANCELED));
    {
      StopOnControl steer(ctx, control);
      put = put_part_with_retry(ctx, url, *part, limit, steer.token());
    }
    if (put) {
      emit_file_progress(*ctx.app, file.client_ref, file.file_size, file.file_size);
      // An empty upload_id marks the single PUT for the completion.
      return CompleteInput{};
    }
    // Abandoned by a pause: after the hold the file is sent again from its start.
    if (put.error() == CANCELED) {
      if (!wait_runnable(control)) return fail(std::string(CANCELED));
      continue;
    }
    // Only an expired URL is retried; any other error fails the file at once.
    if (put.error() != EXPIRED || attempt + 1 >= SINGLE_PUT_ATTEMPTS) return fail(put.error());
    ++attempt;
  }
  return fail(std::string(EXPIRED));
}

Result<CompleteInput> upload_multipart(const EngineCtx& ctx, Session& session, std::size_t index,
                                       const JournalFile& file, chan::WatchReceiver<Control>& control) {
  // A part size already recorded in the journal is kept; otherwise it is computed from the file
  // size.
  std::uint64_t P = file.chunk_size.value_or(part_size_for(file.file_size));
  if (auto bad = unusable_part_size(P, file.file_size)) return fail(*bad);
  auto checksums = compute_part_checksums(file.staged_path, file.file_size, P);
  if (!checksums) return fail(checksums.error());

  CompletedMap completed;
  for (const auto& p : file.completed_parts)
    if (p.part_number >= 1 && p.part_number <= checksums->size()) completed[p.part_number] = {p.etag, p.checksum_sha256};
  std::optional<std::string> recorded_id = file.upload_id;

  // Each pass after the first follows an upload the service dropped: every
  // part again, under the id it answers then.
  for (std::uint32_t replaced = 0;; ++replaced) {
    // Bounds the passes after the service replaced the upload.
    if (replaced > MAX_STALLED_ROUNDS) return fail(std::string(UPLOAD_DROPPED_AGAIN));
    auto N = static_cast<std::uint32_t>(checksums->size());
    std::vector<std::uint32_t> pending;
    for (std::uint32_t n = 1; n <= N; ++n)
      if (!completed.contains(n)) pending.push_back(n);
    auto presigned = presign_steered(ctx, file, part_requests(pending, *checksums), control);
    if (!presigned) return fail(presigned.error());

    // The service has decided another part size, or has dropped the upload
    // the recorded parts belong to: every part again.
    const bool resized = presigned->chunk_size != P;
    // With no parts recorded a new upload id loses nothing, so it does not count as dropped.
    const bool dropped = !completed.empty() && presigned->upload_id != recorded_id;
    if (resized) {
      P = presigned->chunk_size;
      if (auto bad = unusable_part_size(P, file.file_size)) return fail(*bad);
      checksums = compute_part_checksums(file.staged_path, file.file_size, P);
      if (!checksums) return fail(checksums.error());
      N = static_cast<std::uint32_t>(checksums->size());
    }
    if (resized || dropped) {
      completed.clear();
      // Every part becomes pending again, numbered 1..N in ascending order.
      pending.resize(N);
      std::iota(pending.begin(), pending.end(), 1u);
      // The part size of this answer is not compared again.
      presigned = presign_steered(ctx, file, part_requests(pending, *checksums), control);
      if (!presigned) return fail(presigned.error());
    }
    {
      // The part size and upload id are recorded before any part is sent, so a later run resumes
      // under them.
      std::lock_guard lock(session.lock);
      auto& entry = session.journal.files[index];
      entry.chunk_size = P;
      entry.upload_id = presigned->upload_id;
      if (resized || dropped) entry.completed_parts.clear();
    }
    (void)save(session);
    // The checksums are copied because a later pass may need them again. pending, the answer and
    // completed are moved.
    auto result = drive_multipart(ctx, session, index, file, {P, *checksums, std::move(pending), std::move(*presigned),
                                                              std::move(completed)},
                                  control);
    if (result || result.error() != UPLOAD_REPLACED) return result;
    // completed was moved from, so it is cleared before reuse. The next pass then finds every part
    // pending.
    completed.clear();
    recorded_id.reset();
  }
}

// ------------------------------------------------------------- one file ---

namespace {

// After a conflict on presign, or a completion that did not answer
// "verified": whether the service's verification of the session lists this
// file as verified. The service may have finalised it without the journal
// hearing of it: just before the application ended, or in a completion whose
// answer was lost on the way back (libcurl sends a request again at once when
// a reused connection turns out dead, and the repeat meets 409, or 5xx, 410
// or 422). This request is not one of the worker's own verification requests.
// None when `stop` ended the request before its answer.
std::optional<bool> verified_by_service(const EngineCtx& ctx, Session& session, const JournalFile& file,
                                        std::stop_token stop) {
  auto answer = poll_verification(ctx, session, stop);
  if (!answer) {
    // A failed check counts as not verified, unless a stop ended it; that case is reported as
    // none.
    if (stop.stop_requested()) return std::nullopt;
    return false;
  }
  return std::any_of(answer->files.begin(), answer->files.end(), [&](const contract::VerificationFile& f) {
    return f.file_id == file.file_id && f.status == "verified";
  });
}

// Back to pending, without a reason, its recorded parts kept: a cancel, or a
// pause that outlasted the grace while the file was under way.
void back_to_pending(const EngineCtx& ctx, Session& session, std::size_t index) {
  // The entry is copied under the lock so the save and the event can run outside it. upload_id and
  // completed_parts stay as they are.
  JournalFile now;
  {
    std::lock_guard lock(session.lock);
    auto& entry = session.journal.files[index];
    entry.state = FileState::Pending;
    entry.failure_reason.reset();
    now = entry;
  }
  (void)save(session);
  emit_file_state(*ctx.app, now);
}

}  // namespace

bool upload_one_file(const EngineCtx& ctx, Session& session, std::size_t index,
                     chan::WatchReceiver<Control>& control) {
  JournalFile file;
  FileState before = FileState::Pending;
  {
    std::lock_guard lock(session.lock);
    // An index past the journal leaves everything untouched.
    if (index >= session.journal.files.size()) return false;
    auto& entry = session.journal.files[index];
    // The state before this run decides later whether the service is asked.
    before = entry.state;
    entry.state = FileState::Uploading;
    entry.failure_reason.reset();
    file = entry;
  }
  emit_file_state(*ctx.app, file);
  (void)save(session);

  // For files up to MAX_PARTS × 16 MiB, sizes below 16 MiB go as one PUT, e.g. 10 MiB or an empty
  // file. Exactly 16 MiB goes as one part of a multipart upload. Above that bound the part size is
  // itself smaller than the file, so the upload is multipart too.
  const bool single = file.file_size < part_size_for(file.file_size);
  auto transfer = single ? upload_single_put(ctx, file, control) : upload_multipart(ctx, session, index, file, control);

  if (!transfer && transfer.error() == CANCELED) {
    back_to_pending(ctx, session, index);
    return false;
  }

  FileState outcome = FileState::Failed;
  std::optional<std::string> reason;
  bool ask_service = false;
  bool unanswered = false;
  {
    // A pause or cancel that outlasts the grace abandons the completion and
    // the check after it: the file is pending again with every part
    // recorded. After the hold its presign finds it finished (a conflict,
    // checked against the verification) or its completion is sent again.
    StopOnControl steer(ctx, control);
    if (!transfer) {
      reason = transfer.error();
      // A presign conflict may mean the file was already finalised, so the verification is asked.
      ask_service = reason == PRESIGN_CONFLICT;
    } else if (auto done = complete_file(ctx, file, *transfer, steer.token()); !done) {
      if (done.error() == CANCELED) {
        back_to_pending(ctx, session, index);
        return false;
      }
      reason = done.error();
      // Every completion error except STATE_REPAIR leads to the verification check.
      ask_service = reason != STATE_REPAIR;
      // A transport failure left the completion unanswered; the service may still finish the file.
      unanswered = reason->starts_with(REQUEST_ERROR_PREFIX);
    } else if (done->status == "verified") {
      outcome = FileState::Verified;
    } else {
      reason = done->failure_reason.value_or("verification failed");
      ask_service = true;
    }
    // The check runs only for a file that was pending or uploading before this run.
    if (ask_service && (before == FileState::Pending || before == FileState::Uploading)) {
      auto verified = verified_by_service(ctx, session, file, steer.token());
      if (!verified) {
        back_to_pending(ctx, session, index);
        return false;
      }
      // A file the service lists as verified ends verified; its reason is cleared, and with it
      // unanswered no longer matters.
      if (*verified) {
        outcome = FileState::Verified;
        reason.reset();
      }
    }
  }

  JournalFile now;
  {
    std::lock_guard lock(session.lock);
    auto& entry = session.journal.files[index];
    entry.state = outcome;
    entry.failure_reason = reason;
    // A verified file no longer needs its upload id; a failed one keeps it.
    if (outcome == FileState::Verified) entry.upload_id.reset();
    now = entry;
  }
  (void)save(session);
  emit_file_state(*ctx.app, now);
  emit_session_current(*ctx.app, session);
  // True only when the file failed and its completion went unanswered.
  return outcome == FileState::Failed && unanswered;
}

}  // namespace ostrel::engine
