#include "core/engine/transfer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/config.hpp"
#include "core/engine/upload.hpp"
#include "support/channel.hpp"
#include "support/http_client.hpp"
#include "support/http_status.hpp"
#include "support/fd.hpp"
#include "support/os_error.hpp"
#include "support/regular_file.hpp"

namespace ostrel::engine {

namespace {


// Waits `d` or until a stop is requested, whichever comes first.
void sleep_for(std::chrono::milliseconds d, std::stop_token stop) {
  if (d.count() <= 0) return;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
}

bool transient(int status) { return status == 429 || (status >= 500 && status <= 599); }

// The watcher of StopOnControl. Out of line: inlined into the thread's entry,
// g++ 12 takes the copies of the stop token for a use after free (a false
// -Wuse-after-free under ThreadSanitizer).
[[gnu::noinline]] void watch_control(chan::WatchReceiver<Control>& control, std::stop_source& out,
                                     std::chrono::milliseconds grace, bool cancel_only, std::stop_token halt) {
  auto running = [&] {
    const Control value = control.borrow();
    return value == Control::Run || (cancel_only && value == Control::Pause);
  };
  for (;;) {
    while (running())
      if (!control.changed(halt)) return;  // closed while running (the send goes on), or no longer watched
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
      auto changed = control.changed_until(deadline, halt);
      if (changed) {
        if (running()) break;  // taken back within the grace
        continue;
      }
      if (changed.error() != chan::WatchError::Stopped) out.request_stop();  // the grace ran out, or the channel closed
      return;
    }
  }
}

}  // namespace

StopOnControl::StopOnControl(const EngineCtx& ctx, const chan::WatchReceiver<Control>& control, bool cancel_only) {
  const auto grace = ctx.stop_grace.value_or(ctx.scaled(STOP_GRACE));
  try {
    watcher_ = std::jthread([watched = control, out = source_, grace, cancel_only](std::stop_token halt) mutable {
      try {
        watch_control(watched, out, grace, cancel_only, halt);
      } catch (...) {
      }
    });
  } catch (const std::exception&) {
    // No watcher: the work runs to its own limits.
  }
}

StopOnControl::~StopOnControl() = default;  // the watcher is told to end and joined

// ------------------------------------------------------------ part pieces ---

std::chrono::seconds put_timeout_for(std::uint64_t part_size) {
  return std::chrono::seconds(300 + 60 * static_cast<std::int64_t>(part_size >> 22));
}

Result<PartFile> open_part(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  auto file = open_regular_file(path);
  if (!file) {
    const OpenFailure& why = file.error();
    if (why.step == OpenFailure::Step::NotRegular) return fail(not_regular_text(path));
    if (why.step == OpenFailure::Step::Stat) return fail(fmt::format("read part: {}", os_error_text(why.error)));
    return fail(fmt::format("open {}: {}", path, os_error_text(why.error)));
  }
  // A file that has become shorter fails here rather than half-way through a PUT.
  if (file->size < offset || file->size - offset < length) return fail("read part: unexpected end of file");
  return PartFile(std::move(file->fd), offset, length);
}

std::string usable_etag(std::optional<std::string_view> etag) {
  if (!etag) return {};
  for (unsigned char c : *etag)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  return std::string(*etag);
}

std::chrono::milliseconds backoff_ceiling(std::uint32_t attempt) {
  if (attempt == 0) return BACKOFF_BASE;
  const auto ceiling = BACKOFF_BASE * (std::int64_t{1} << (std::min<std::uint32_t>(attempt, 6) - 1));
  return std::min(ceiling, BACKOFF_CAP);
}

std::chrono::milliseconds backoff_delay(std::uint32_t attempt, std::chrono::system_clock::time_point now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const double fraction = ns < 0 ? 0.0 : static_cast<double>((ns % 1'000'000'000) % 1'000'000) / 1'000'000.0;
  const double delay = static_cast<double>(backoff_ceiling(attempt).count()) * fraction;
  return std::chrono::milliseconds(static_cast<std::int64_t>(delay));
}

void sleep_backoff(const EngineCtx& ctx, std::uint32_t attempt, std::stop_token stop) {
  sleep_for(ctx.scaled(backoff_delay(attempt, std::chrono::system_clock::now())), stop);
}

Result<std::string> put_part_with_retry(const EngineCtx& ctx, const std::string& url, const PartFile& part,
                                        std::chrono::milliseconds limit, std::stop_token stop) {
  // Only to the host and port the allow-list approved, path and query as issued.
  auto target = config::upload_target(url, ctx.api_base);
  if (!target) return fail(std::string(NOT_ALLOWLISTED));
  http::Request request;
  request.method = "PUT";
  request.url = target->url;
  request.path_as_is = true;
  request.body_file = part.range();
  request.time_limit = ctx.scaled(limit);
  request.stall_limit = ctx.scaled(PUT_STALL_LIMIT);
  request.read_body_if = http::never;

  for (std::uint32_t attempt = 1;; ++attempt) {
    auto outcome = ctx.http->send(request, stop);
    // A part the store took counts, even when the stop came meanwhile.
    if (outcome && http::is_success(outcome->status)) return usable_etag(outcome->header("ETag"));
    if (stop.stop_requested()) return fail(std::string(CANCELED));
    const bool last = attempt >= MAX_PUT_ATTEMPTS;
    if (!outcome) {
      if (outcome.error().kind == http::ErrorKind::body) return fail(fmt::format("read part: {}", outcome.error().text));
      if (last) return fail(fmt::format("part upload error: {}", outcome.error().text));
    } else if (outcome->status == 403) {
      return fail(std::string(EXPIRED));
    } else if (!transient(outcome->status) || last) {
      return fail(fmt::format("part upload returned {}", http::status_text(outcome->status)));
    }
    sleep_backoff(ctx, attempt, stop);
    if (stop.stop_requested()) return fail(std::string(CANCELED));
  }
}

// -------------------------------------------------------------- multipart ---

namespace {

struct PartResult {
  std::uint32_t part_number = 0;
  Result<std::string> etag;  // or the part's error text
};

struct PartJob {
  std::uint32_t part_number = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string url;
};

void run_part(const EngineCtx& ctx, const std::string& path, const PartJob& job, std::chrono::milliseconds limit,
              const chan::Sender<PartResult>& out, std::stop_token stop) {
  PartResult result{job.part_number, fail(std::string())};
  try {
    auto part = open_part(path, job.offset, job.length);
    if (!part) {
      result.etag = fail(part.error());
    } else {
      result.etag = put_part_with_retry(ctx, job.url, *part, limit, stop);
    }
  } catch (const std::exception& e) {
    result.etag = fail(fmt::format("part task panicked: {}", e.what()));
  } catch (...) {
    result.etag = fail("part task panicked: unknown failure");
  }
  out.send(std::move(result));
}

// Puts a stored part into the journal entry (once per number), saves, and
// reports the file's progress.
void record_part(const EngineCtx& ctx, Session& session, std::size_t index, const JournalFile& file,
                 std::uint32_t n, const StoredPart& part) {
  {
    std::lock_guard lock(session.lock);
    if (index >= session.journal.files.size()) return;
    auto& parts = session.journal.files[index].completed_parts;
    bool known = std::any_of(parts.begin(), parts.end(), [n](const JournalPart& p) { return p.part_number == n; });
    if (!known) parts.push_back(JournalPart{n, part.etag, part.checksum});
  }
  (void)save(session);
  std::uint64_t uploaded = 0;
  {
    std::lock_guard lock(session.lock);
    uploaded = uploaded_bytes(session.journal.files[index]);
  }
  emit_file_progress(*ctx.app, file.client_ref, uploaded, file.file_size);
}

// One batch: its part tasks run at once; their results are taken one at a
// time as they finish. The first error other than "expired" ends the batch:
// the other tasks are stopped and their results dropped. A pause or cancel
// that outlasts the grace stops the tasks still running: `abandoned` is set
// and their parts stay pending (those stored by then are recorded).
Status run_batch(const EngineCtx& ctx, Session& session, std::size_t index, const JournalFile& file,
                 const std::vector<PartJob>& jobs, const std::vector<std::string>& checksums,
                 std::chrono::milliseconds limit, CompletedMap& completed, chan::WatchReceiver<Control>& control,
                 bool& abandoned) {
  if (jobs.empty()) return {};
  StopOnControl steer(ctx, control);
  auto [tx, rx] = chan::channel<PartResult>();
  std::vector<std::jthread> tasks;
  tasks.reserve(jobs.size());
  std::optional<std::string> start_failure;
  for (const auto& job : jobs) {
    try {
      tasks.emplace_back([&ctx, &file, &job, limit, out = tx](std::stop_token stop) {
        run_part(ctx, file.staged_path, job, limit, out, stop);
      });
    } catch (const std::exception& e) {
      start_failure = fmt::format("part task panicked: {}", e.what());
      break;
    }
  }
  { auto drop = std::move(tx); }  // the tasks hold the only senders now
  if (start_failure) return fail(*start_failure);  // dropping `tasks` stops and joins them
  // Ends before `tasks` does (declared after it), so it never sees them go.
  std::stop_callback abandon(steer.token(), [&tasks] {
    for (auto& task : tasks) task.request_stop();
  });

  for (std::size_t taken = 0; taken < tasks.size(); ++taken) {
    auto result = rx.recv();
    if (!result) return fail("part task panicked: the task ended without a result");
    if (!result->etag) {
      if (result->etag.error() == EXPIRED) continue;
      if (result->etag.error() == CANCELED) {
        abandoned = true;
        continue;
      }
      return fail(result->etag.error());  // dropping `tasks` stops and joins the others
    }
    const auto n = result->part_number;
    StoredPart part{std::move(*result->etag), checksums[n - 1]};
    completed[n] = part;
    record_part(ctx, session, index, file, n, part);
  }
  return {};
}

}  // namespace

std::vector<contract::PresignPartRequest> part_requests(const std::vector<std::uint32_t>& parts,
                                                        const std::vector<std::string>& checksums) {
  std::vector<contract::PresignPartRequest> wanted;
  wanted.reserve(parts.size());
  for (auto n : parts) wanted.push_back({n, checksums[n - 1]});
  return wanted;
}

namespace {

struct PartUrl {
  std::string url;
  std::optional<std::chrono::system_clock::time_point> expires;
};

// The URLs of an answer by part number (for a number given twice the later
// entry wins); empty when one of them, even of a stored part, is refused.
std::optional<std::map<std::uint32_t, PartUrl>> part_urls(const EngineCtx& ctx,
                                                          const contract::PresignResponse& answer) {
  for (const auto& p : answer.parts)
    if (!config::upload_target(p.url, ctx.api_base)) return std::nullopt;
  std::map<std::uint32_t, PartUrl> urls;
  for (const auto& p : answer.parts) urls[p.part_number] = {p.url, parse_rfc3339(p.expires_at)};
  return urls;
}

bool expired(const PartUrl& url, std::chrono::system_clock::time_point now) { return url.expires && *url.expires <= now; }

// The service answered another upload id: what was stored under the old one
// is gone. The entry forgets its upload and its parts before anything else
// is sent.
Result<CompleteInput> upload_replaced(Session& session, std::size_t index) {
  {
    std::lock_guard lock(session.lock);
    if (index < session.journal.files.size()) {
      auto& entry = session.journal.files[index];
      entry.upload_id.reset();
      entry.completed_parts.clear();
    }
  }
  (void)save(session);
  return fail(std::string(UPLOAD_REPLACED));
}

}  // namespace

Result<CompleteInput> drive_multipart(const EngineCtx& ctx, Session& session, std::size_t index,
                                      const JournalFile& file, MultipartPlan plan,
                                      chan::WatchReceiver<Control>& control) {
  const std::uint64_t P = plan.part_size;
  const std::size_t N = plan.checksums.size();
  const std::string upload_id = plan.presigned.upload_id;
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(put_timeout_for(P));
  contract::PresignResponse current = std::move(plan.presigned);
  std::vector<std::uint32_t> pending = std::move(plan.pending);
  CompletedMap completed = std::move(plan.completed);
  std::uint32_t stalled = 0;
  // Off once a fresh answer already reads as expired here (a clock that runs
  // ahead of the service's): the store then judges the URLs itself.
  bool judge_expiry = true;

  for (;;) {
    if (pending.empty()) {
      CompleteInput done{upload_id, {}};
      done.parts.reserve(completed.size());
      for (const auto& [n, part] : completed) done.parts.push_back({n, part.etag, part.checksum});
      return done;
    }
    // A pause that held may have outlasted the URLs asked before it: the
    // round then ends there and the parts still pending are presigned afresh.
    bool held = control.borrow() == Control::Pause;
    if (!wait_runnable(control)) return fail(std::string(CANCELED));
    const std::size_t stored_before = completed.size();

    auto urls = part_urls(ctx, current);
    if (!urls) return fail(std::string(NOT_ALLOWLISTED));

    for (std::size_t at = 0; !held && at < pending.size(); at += PARTS_PER_BATCH) {
      // A pause holds between batches, a cancel stops here: the batch before is recorded.
      if (at > 0) {
        held = control.borrow() == Control::Pause;
        if (!wait_runnable(control)) return fail(std::string(CANCELED));
        if (held) break;
      }
      const std::size_t end = std::min<std::size_t>(pending.size(), at + PARTS_PER_BATCH);
      // No part body goes to a URL that has expired: the parts of the round
      // still to send are presigned again first.
      const auto now = ctx.clock();
      const bool stale = judge_expiry && std::any_of(pending.begin() + static_cast<std::ptrdiff_t>(at),
                                                     pending.begin() + static_cast<std::ptrdiff_t>(end),
                                                     [&](std::uint32_t n) {
                                                       auto url = urls->find(n);
                                                       return url != urls->end() && expired(url->second, now);
                                                     });
      if (stale) {
        const std::vector<std::uint32_t> rest(pending.begin() + static_cast<std::ptrdiff_t>(at), pending.end());
        auto fresh = presign_steered(ctx, file, part_requests(rest, plan.checksums), control);
        if (!fresh) return fail(fresh.error());
        if (fresh->upload_id != upload_id) return upload_replaced(session, index);
        auto renewed = part_urls(ctx, *fresh);
        if (!renewed) return fail(std::string(NOT_ALLOWLISTED));
        const auto received = ctx.clock();
        for (auto& [n, url] : *renewed) {
          if (expired(url, received)) judge_expiry = false;
          (*urls)[n] = std::move(url);
        }
      }
      std::vector<PartJob> jobs;
      for (std::size_t i = at; i < end; ++i) {
        const std::uint32_t n = pending[i];
        auto url = urls->find(n);
        if (url == urls->end() || n == 0 || n > N) continue;  // no URL: stays pending
        const std::uint64_t offset = (std::uint64_t{n} - 1) * P;
        jobs.push_back({n, offset, std::min(P, file.file_size - offset), url->second.url});
      }
      bool abandoned = false;
      if (auto batch = run_batch(ctx, session, index, file, jobs, plan.checksums, limit, completed, control, abandoned);
          !batch)
        return fail(batch.error());
      if (abandoned) {
        // Held (or canceled) while parts were on the way: what is left gets fresh URLs after the hold.
        held = true;
        if (!wait_runnable(control)) return fail(std::string(CANCELED));
        break;
      }
    }

    pending.clear();
    for (std::uint32_t n = 1; n <= N; ++n)
      if (!completed.contains(n)) pending.push_back(n);
    if (pending.empty()) continue;

    if (completed.size() > stored_before) {
      stalled = 0;
    } else if (!held && ++stalled >= MAX_STALLED_ROUNDS) {
      return fail(std::string(STALLED));
    }

    auto fresh = presign_steered(ctx, file, part_requests(pending, plan.checksums), control);
    if (!fresh) return fail(fresh.error());
    if (fresh->upload_id != upload_id) return upload_replaced(session, index);
    current = std::move(*fresh);
  }
}

}  // namespace ostrel::engine
