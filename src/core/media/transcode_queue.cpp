// The transcode queue and the enqueue and cancel command bodies: the queue
// thread owns the waiting jobs, the running slot and the keep-awake hold, and
// starts one runner (transcode_runner.cpp) per job.
#include "core/media/transcode.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/commands.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/paths.hpp"
#include "core/power.hpp"
#include "support/os_error.hpp"

namespace ostrel::transcode {

namespace detail {

// The commands' end of the queue's channel. When the last handle lets go,
// the queue is told that its command channel has closed.
struct Link {
  explicit Link(chan::Sender<QueueMsg> tx) : tx(std::move(tx)) {}
  // Sent from the destructor because the queue's own results_ sender, and each runner's copy of
  // it, keep the channel open after every command handle is gone. run() stops on this message.
  ~Link() { tx.send(QueueMsg{Closed{}}); }
  chan::Sender<QueueMsg> tx;
};

}  // namespace detail

namespace {

// Error text that enqueue and cancel return when the handle has no link or the send fails because
// the queue's receiver is gone.
constexpr const char* kStopped = "transcode engine stopped";

}  // namespace

// Builds the job by position, so the order here must follow the field order of TranscodeJob.
TranscodeJob job_from_request(const EnqueueRequest& req) {
  return TranscodeJob{req.job_id,    req.draft_id,  req.input_path,     req.audio_codec,        req.color_primaries,
                      req.color_trc, req.colorspace, req.audio_channels, req.total_duration_secs};
}

// Builds a TranscodeState event. Any exception from serializing or emitting is swallowed, so a
// failed event never ends the queue thread that calls this.
void emit_state(EventSink& app, std::string_view job_id, std::string_view state, std::optional<std::string> output_path,
                std::optional<std::string> error) {
  TranscodeState payload{std::string(job_id), std::string(state), std::move(output_path), std::move(error)};
  try {
    app.emit("transcode-state", json::to_json(payload));
  } catch (...) {
  }
}

// ---- commands --------------------------------------------------------------------

std::uint64_t needed_bytes(const EnqueueRequest& req) {
  // Starts from the source size. When width, height and duration are all known, a rate estimate of
  // 1,500,000 bytes per second per 2,073,600 pixels may lower it. Example: 60 s at 1920x1080 gives
  // 90,000,000, so a 200,000,000-byte source needs ceil(90,000,000 × 1.2) = 108,000,000 bytes.
  double estimate = static_cast<double>(req.source_size);
  if (req.width != 0 && req.height != 0 && req.total_duration_secs > 0) {
    double by_rate = req.total_duration_secs *
                     ((static_cast<double>(req.width) * static_cast<double>(req.height)) / 2073600.0 * 1500000.0);
    estimate = std::min(by_rate, estimate);
  }
  double needed = std::ceil(estimate * 1.2);
  // Catches zero, negative and NaN estimates. The next line saturates anything at or above 2^64
  // instead of overflowing the cast.
  if (!(needed > 0)) return 0;
  if (needed >= 18446744073709551616.0) return ~0ull;
  return static_cast<std::uint64_t>(needed);
}

Status check_free_space(const EnqueueRequest& req, const FreeBytesFn& free_bytes) {
  std::uint64_t needed = needed_bytes(req);
  // Free space is measured on the staging root, not on the per-draft folder the runner writes
  // into.
  auto root = paths::subdir("staging");
  if (!root) return fail(root.error());
  auto free = free_bytes(ffmpeg::path_text(*root));
  if (!free) return fail(free.error());
  // Sizes are shown in decimal megabytes, truncated by integer division.
  if (*free < needed)
    return fail(fmt::format(
        "Not enough free disk space to process this clip (need ~{} MB, {} MB free). Free up space and try again.",
        needed / 1000000, *free / 1000000));
  return {};
}

// The space check runs only here, before the job is queued. A job that waits behind others is not
// checked again when it starts. Success answers JSON null.
Result<json::Json> transcode_enqueue(const TranscodeHandle& handle, const EnqueueRequest& req,
                                     const FreeBytesFn& free_bytes) {
  if (auto room = check_free_space(req, free_bytes); !room) return fail(room.error());
  if (auto sent = handle.enqueue(job_from_request(req)); !sent) return fail(sent.error());
  return json::Json(nullptr);
}

Result<json::Json> transcode_enqueue(const TranscodeHandle& handle, const EnqueueRequest& req) {
  // This overload measures space with commands::free_bytes. The other overload takes the measuring
  // function as an argument.
  return transcode_enqueue(handle, req, [](const std::string& path) { return commands::free_bytes(path); });
}

Result<json::Json> transcode_cancel(const TranscodeHandle& handle, const std::string& job_id) {
  // Success means only that the message reached the queue. The queue ignores an unknown id without
  // emitting any event.
  if (auto sent = handle.cancel(job_id); !sent) return fail(sent.error());
  return json::Json(nullptr);
}

// ---- the queue -----------------------------------------------------------------------------

namespace {

// Runs entirely on one thread. Commands and runner results arrive on the same channel, so the
// waiting list, the running slot and the power hold are changed in one order without locks.
class Queue {
 public:
  Queue(std::shared_ptr<EventSink> app, std::shared_ptr<PowerManager> power, Options options,
        chan::Receiver<detail::QueueMsg> rx, chan::Sender<detail::QueueMsg> results)
      : app_(std::move(app)),
        power_(std::move(power)),
        options_(std::move(options)),
        rx_(std::move(rx)),
        results_(std::move(results)) {}

  void run() {
    while (true) {
      // Called before every receive, so after any message (an enqueue, a cancel or a finished job)
      // the next waiting job starts if the slot is free.
      start_step();
      auto msg = rx_.recv();
      // A closed channel or the Closed message from Link ends the loop.
      if (!msg || std::holds_alternative<detail::Closed>(*msg)) break;
      if (auto* cmd = std::get_if<TranscodeCmd>(&*msg)) {
        if (auto* enq = std::get_if<TranscodeCmd::Enqueue>(&cmd->value)) {
          // A queued job is announced as transcoding at once, even while it waits behind a running
          // one.
          emit(enq->job.job_id, "transcoding");
          waiting_.push_back(std::move(enq->job));
        } else {
          cancel(std::get<TranscodeCmd::Cancel>(cmd->value).job_id);
        }
      } else {
        finished(std::get<JobDone>(std::move(*msg)));
      }
    }
    // Dropping the running job's cancel sender makes its runner see a cancel, since cancel_fired
    // treats a dropped sender as fired. The power hold is released too.
    guard_.reset();
    running_.reset();
    waiting_.clear();
  }

 private:
  void emit(const std::string& id, std::string_view state, std::optional<std::string> output = std::nullopt,
            std::optional<std::string> error = std::nullopt) {
    if (app_) emit_state(*app_, id, state, std::move(output), std::move(error));
  }

  void start_step() {
    // Only one job runs at a time. With nothing waiting, the keep-awake hold is released.
    if (running_) return;
    if (!waiting_.empty()) {
      TranscodeJob job = std::move(waiting_.front());
      waiting_.pop_front();
      start(std::move(job));
    } else {
      guard_.reset();
    }
  }

  void start(TranscodeJob job) {
    auto [tx, rx] = chan::oneshot<CancelSignal>();
    running_.emplace(ActiveJob{job.job_id, std::move(tx)});
    // The hold is taken only if none is held, so back-to-back jobs keep a single hold.
    if (!guard_ && power_) guard_.emplace(power_->guard());
    auto results = results_;
    try {
      std::thread([app = app_, options = options_, job = std::move(job), rx = std::move(rx), results]() mutable {
        // Results go back into the queue's own channel as JobDone messages, and finished() handles
        // them on the queue thread.
        run_job(app, options, std::move(job), std::move(rx),
                [&results](JobDone done) { results.send(detail::QueueMsg{std::move(done)}); });
      }).detach();
    } catch (const std::system_error& e) {
      // The job could not get a thread: it ends at once, like any failed start.
      std::string id = running_->job_id;
      // running_ stays set until this JobDone is read, so no other job starts in between.
      results_.send(detail::QueueMsg{JobDone{id, {JobOutcome::Failed{fmt::format("failed to start ffmpeg: {}", os_error_text(e.code()))}}}});
    }
  }

  void cancel(const std::string& id) {
    // A running job's slot is freed at once so the next job can start. Its canceled event comes
    // later, from the runner's own outcome, through finished().
    if (running_ && running_->job_id == id) {
      ActiveJob job = std::move(*running_);
      running_.reset();
      job.cancel.send(CancelSignal{});
      return;
    }
    // Only the first waiting job with this id is removed. An id found nowhere is ignored.
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const TranscodeJob& j) { return j.job_id == id; });
    if (it == waiting_.end()) return;
    std::string job_id = it->job_id;
    waiting_.erase(it);
    emit(job_id, "canceled");
  }

  void finished(JobDone done) {
    // The slot is cleared only on a matching id, since the slot of a canceled job may already hold
    // a newer job.
    if (running_ && running_->job_id == done.job_id) running_.reset();
    std::visit(
        [&](auto& outcome) {
          using O = std::decay_t<decltype(outcome)>;
          if constexpr (std::is_same_v<O, JobOutcome::Ready>) {
            emit(done.job_id, "ready", std::move(outcome.output_path));
          } else if constexpr (std::is_same_v<O, JobOutcome::Failed>) {
            emit(done.job_id, "failed", std::nullopt, std::move(outcome.message));
          } else {
            emit(done.job_id, "canceled");
          }
        },
        done.outcome.value);
  }

  std::shared_ptr<EventSink> app_;
  std::shared_ptr<PowerManager> power_;
  Options options_;
  chan::Receiver<detail::QueueMsg> rx_;
  chan::Sender<detail::QueueMsg> results_;
  // Waiting jobs in arrival order. start_step takes from the front.
  std::deque<TranscodeJob> waiting_;
  std::optional<ActiveJob> running_;
  // Keep-awake hold, present from a job's start until the queue is idle or stops.
  std::optional<PowerGuard> guard_;
};

}  // namespace

TranscodeHandle spawn(std::shared_ptr<EventSink> app, std::shared_ptr<PowerManager> power, Options options) {
  // One channel carries both commands and results. The copy named results goes to the queue for
  // runner reports, and the original is wrapped in Link for the handle.
  auto [tx, rx] = chan::channel<detail::QueueMsg>();
  auto results = tx;
  auto link = std::make_shared<detail::Link>(std::move(tx));
  try {
    std::thread([queue = std::make_shared<Queue>(std::move(app), std::move(power), std::move(options), std::move(rx),
                                                 std::move(results))] {
      try {
        // Exceptions escaping run() are swallowed. The thread then ends, and the queue and its
        // receiver are destroyed with the lambda.
        queue->run();
      } catch (...) {
      }
    }).detach();
  } catch (...) {
    // No queue thread: the receiver is gone with the lambda, so every
    // command answers "transcode engine stopped".
  }
  return TranscodeHandle(std::move(link));
}

Status TranscodeHandle::enqueue(TranscodeJob job) const {
  // Fails with kStopped when the handle is empty or the queue's receiver is gone.
  if (!link_ || !link_->tx.send(detail::QueueMsg{TranscodeCmd{{TranscodeCmd::Enqueue{std::move(job)}}}}))
    return fail(kStopped);
  return {};
}

Status TranscodeHandle::cancel(std::string job_id) const {
  if (!link_ || !link_->tx.send(detail::QueueMsg{TranscodeCmd{{TranscodeCmd::Cancel{std::move(job_id)}}}}))
    return fail(kStopped);
  return {};
}

}  // namespace ostrel::transcode
