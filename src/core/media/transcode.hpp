// The transcode queue: HEVC copies of video clips, made one job at a time.
//
// transcode::spawn starts one thread, the queue thread, which alone owns the
// waiting jobs, the running slot and the keep-awake hold; nothing of it is
// locked or stored on disk. Command bodies (any pool thread) only post
// messages through a TranscodeHandle and never wait for the queue. Each
// started job gets a runner thread of its own (run_job), which owns its
// ffmpeg child, both output readers and the job's temporary file; it talks
// to the queue only through its one-shot cancel channel and one JobDone.
// A runner drains both outputs before it reports, so a job's progress events
// always come before its final transcode-state.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/channel.hpp"
#include "support/event_sink.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

#include "core/media/ffmpeg.hpp"

namespace ostrel {
class PowerManager;
}  // namespace ostrel

namespace ostrel::transcode {

namespace fs = std::filesystem;

class TranscodeHandle;

// The encoder of this build and its quality setting, placed where the
// argument list names the video codec and its quality.
inline constexpr std::array<const char*, 2> kVideoCodecArgs = {"-c:v", "libx265"};
inline constexpr std::array<const char*, 4> kVideoQualityArgs = {"-crf", "23", "-preset", "fast"};
// The encoder's own log (its closing statistics) stays out of the error output.
inline constexpr std::array<const char*, 2> kVideoQuietArgs = {"-x265-params", "log-level=error"};

struct EnqueueRequest {
  std::string job_id;
  std::string draft_id;
  std::string input_path;
  std::optional<std::string> audio_codec;
  std::optional<std::uint32_t> audio_channels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double total_duration_secs = 0;
  std::uint64_t source_size = 0;
  std::optional<std::string> color_primaries;
  std::optional<std::string> color_trc;
  std::optional<std::string> colorspace;
};

struct TranscodeJob {
  std::string job_id;
  std::string draft_id;
  std::string input_path;
  std::optional<std::string> audio_codec;
  std::optional<std::string> color_primaries;
  std::optional<std::string> color_trc;
  std::optional<std::string> colorspace;
  std::optional<std::uint32_t> audio_channels;
  double total_duration_secs = 0;
};

TranscodeJob job_from_request(const EnqueueRequest& req);

struct TranscodeCmd {
  struct Enqueue { TranscodeJob job; };
  struct Cancel { std::string job_id; };
  std::variant<Enqueue, Cancel> value;
};

struct JobOutcome {
  struct Ready { std::string output_path; };
  struct Failed { std::string message; };
  struct Canceled {};
  std::variant<Ready, Failed, Canceled> value;
};

struct JobDone {
  std::string job_id;
  JobOutcome outcome;
};

using CancelSignal = std::monostate;

struct ActiveJob {
  std::string job_id;
  chan::OneshotSender<CancelSignal> cancel;  // sending or dropping it stops the runner
};

struct TranscodeState {
  std::string job_id;
  std::string state;  // "transcoding", "ready", "failed", "canceled"
  std::optional<std::string> output_path;
  std::optional<std::string> error;
};

struct TranscodeProgress {
  std::string job_id;
  double fps = 0;
  double speed = 0;
  double total_duration_secs = 0;
  double current_time_secs = 0;
  double percent = 0;
};

// What the queue and its runners are given besides the job.
struct Options {
  ffmpeg::Tools tools;  // where ffmpeg and ffprobe are looked up, and the scale of their time limits
};

// A transcode whose position and file input and output have not moved for
// this long is stopped.
inline constexpr std::chrono::seconds kStallLimit{120};
// The longest file name the runner and the thumbnail make.
inline constexpr std::size_t kMaxNameBytes = 255;

// Starts the queue thread. power may be null (no keep-awake hold).
TranscodeHandle spawn(std::shared_ptr<EventSink> app, std::shared_ptr<PowerManager> power, Options options = {});

void emit_state(EventSink& app, std::string_view job_id, std::string_view state,
                std::optional<std::string> output_path = std::nullopt, std::optional<std::string> error = std::nullopt);

// ---- the enqueue and cancel command bodies ----------------------------------

// Free bytes of the file system holding a path (production: commands::free_bytes).
using FreeBytesFn = std::function<Result<std::uint64_t>(const std::string& path)>;

// Bytes a copy of the request is expected to need: the estimate plus a fifth.
std::uint64_t needed_bytes(const EnqueueRequest& req);
// Checks the staging root's file system for room for the request's copy.
Status check_free_space(const EnqueueRequest& req, const FreeBytesFn& free_bytes);

// transcode_enqueue {req}: answers null. The free space comes from
// commands::free_bytes unless another source is given.
Result<json::Json> transcode_enqueue(const TranscodeHandle& handle, const EnqueueRequest& req);
Result<json::Json> transcode_enqueue(const TranscodeHandle& handle, const EnqueueRequest& req,
                                     const FreeBytesFn& free_bytes);
// transcode_cancel {jobId}: answers null.
Result<json::Json> transcode_cancel(const TranscodeHandle& handle, const std::string& job_id);

// ---- the job runner -------------------------------------------------------------

// The file name of a job's copy: "{stem}_{id}.mp4", the stem shortened so
// that the name stays within kMaxNameBytes.
std::string output_file_name(std::string_view input_path, std::string_view job_id);

// A job writes its copy to a hidden sibling first, ".{stem}.{pid}-{n}.mp4"
// (its stem shortened to keep the name within kMaxNameBytes; renamed into
// place once ffmpeg has succeeded and the copy has been read back whole and
// synced to disk), claimed for this run while it
// exists (temporaries.hpp). The pid of the process that wrote the file of
// that name, or nullopt when the name is not of that form. (An exec restart
// keeps the pid: only the claim tells this run's files apart.)
std::optional<long> partial_copy_pid(std::string_view file_name);

// One audio stream of a source, as ffprobe names it.
struct AudioStream {
  std::optional<std::string> codec;
  std::optional<std::uint32_t> channels;
  std::optional<std::string> layout;  // ffprobe's channel_layout; "unknown" or absent: none named
  std::uint64_t index = 0;            // the stream's index in the source
};

// True when the source names a layout that AAC carries as it is: ffmpeg's
// encoder takes it and its decoder gives the same layout back.
bool aac_carries(const AudioStream& stream);

// One audio stream of the copy, in the copy's order: the source's audio
// stream `source` (counted among the source's audio streams from 0), copied
// as it is (AAC), encoded whole, or only its channel `channel` as a mono
// stream. A layout AAC does not carry, and a stream of three or more
// channels without a named layout (the discrete microphones of recorders
// and cameras), become one mono stream per channel in order, so that no
// channel is remixed or taken for LFE.
struct CopiedAudio {
  std::size_t source = 0;
  bool copied = false;
  std::optional<std::uint32_t> channel;
};
std::vector<CopiedAudio> copy_audio_plan(const std::vector<AudioStream>& audio);
// How a stream of the copy is named in a failure: "video", "audio 2",
// "audio 2 channel 3" (counted from 1).
std::string copied_stream_name(const CopiedAudio& stream);

// ffmpeg's argument list (the program itself not included). `input` names
// the source (ffmpeg::ffmpeg_input_args); an output path not starting with
// "/" is passed as "file:" + path. The source's stream `video_index` (its
// main video stream) and every audio stream are kept, as copy_audio_plan
// says; each encoded stream is AAC at 256 kb/s. Colour tags go to ffmpeg
// only in the names its options accept; others are left out. ffmpeg writes
// only its errors to its error output.
std::vector<std::string> build_ffmpeg_args(const std::vector<std::string>& input, std::string_view output,
                                           std::uint64_t video_index, const std::vector<AudioStream>& audio,
                                           const std::optional<std::string>& color_primaries,
                                           const std::optional<std::string>& color_trc,
                                           const std::optional<std::string>& colorspace);

// Whether a stream of the copy covers the stream of its source: nullopt when
// it lasts as long within 0.5 s or 0.2 %, whichever is larger, or when the
// source's length is unknown; otherwise why not.
std::optional<std::string> duration_mismatch(std::string_view stream, std::optional<double> got,
                                             std::optional<double> want);

// What a failed ffmpeg's error output says of its cause: its lines without
// the closing "Conversion failed!" and without repeats of the line before,
// at most the last 500 bytes.
std::string failure_cause(std::string_view errors);

// The end of a text, at most n bytes, never starting inside a UTF-8 character.
std::string tail_of(std::string_view text, std::size_t n);
// The start of a text, at most n bytes, never ending inside a UTF-8 character.
std::string head_of(std::string_view text, std::size_t n);

// Splits a stream's chunks into lines (line feed ends a line, a trailing
// carriage return is dropped); stops for good at the first line that is not
// valid UTF-8. finish() hands on a last line without a line feed.
class LineReader {
 public:
  explicit LineReader(std::function<void(std::string_view)> on_line) : on_line_(std::move(on_line)) {}
  void feed(std::string_view chunk);
  void finish();

 private:
  void line(std::string_view bytes);
  std::mutex mutex_;
  std::function<void(std::string_view)> on_line_;
  std::string pending_;
  bool stopped_ = false;
};

// Reads ffmpeg's "-progress" key=value lines and emits transcode-progress at
// every "progress=" line. It also notes when the reported position last
// moved forward (at construction when it never has).
class ProgressReader {
 public:
  ProgressReader(std::shared_ptr<EventSink> app, std::string job_id, double total_duration_secs);
  void feed(std::string_view chunk) { lines_.feed(chunk); }
  void finish() { lines_.finish(); }
  std::chrono::steady_clock::time_point last_advance() const;

 private:
  void line(std::string_view text);
  std::shared_ptr<EventSink> app_;
  std::string job_id_;
  double total_ = 0, current_ = 0, fps_ = 0, speed_ = 0;
  std::optional<double> furthest_;
  std::atomic<std::chrono::steady_clock::rep> advanced_at_;
  LineReader lines_;
};

// Keeps ffmpeg's error output, bounded: past 8192 bytes it is cut back to its
// last 4096. Nothing in it steers a time limit: a source's own texts (its
// tags, its name) can reach it.
class StderrCollector {
 public:
  StderrCollector() : lines_([this](std::string_view l) { append(l); }) {}
  void feed(std::string_view chunk) { lines_.feed(chunk); }
  void finish() { lines_.finish(); }
  std::string text() const;

 private:
  void append(std::string_view line);
  mutable std::mutex mutex_;
  std::string text_;
  LineReader lines_;
};

// Performs one job on the calling thread (which must outlive ffmpeg) and
// reports its end through `done`, exactly once.
void run_job(std::shared_ptr<EventSink> app, const Options& options, TranscodeJob job,
             chan::OneshotReceiver<CancelSignal> cancel, const std::function<void(JobDone)>& done);

namespace detail {
struct Closed {};
using QueueMsg = std::variant<TranscodeCmd, JobDone, Closed>;
struct Link;
}  // namespace detail

// The sending end of the queue's command channel; copies share it. When the
// last copy goes, the queue thread ends (a running ffmpeg is stopped).
class TranscodeHandle {
 public:
  explicit TranscodeHandle(std::shared_ptr<detail::Link> link) : link_(std::move(link)) {}
  // Fail with "transcode engine stopped" once the queue thread is gone.
  Status enqueue(TranscodeJob job) const;
  Status cancel(std::string job_id) const;

 private:
  std::shared_ptr<detail::Link> link_;
};

}  // namespace ostrel::transcode

namespace ostrel::json {

template <>
struct Record<transcode::EnqueueRequest> {
  using R = transcode::EnqueueRequest;
  static constexpr const char* name = "EnqueueRequest";
  static constexpr bool accepts_list = true;
  static constexpr auto fields = std::make_tuple(
      field("job_id", &R::job_id), field("draft_id", &R::draft_id), field("input_path", &R::input_path),
      field("audio_codec", &R::audio_codec), field("audio_channels", &R::audio_channels),
      field("width", &R::width), field("height", &R::height),
      field("total_duration_secs", &R::total_duration_secs), field("source_size", &R::source_size),
      field("color_primaries", &R::color_primaries), field("color_trc", &R::color_trc),
      field("colorspace", &R::colorspace));
};

template <>
struct Record<transcode::TranscodeState> {
  using S = transcode::TranscodeState;
  static constexpr const char* name = "TranscodeState";
  static constexpr auto fields = std::make_tuple(field("job_id", &S::job_id), field("state", &S::state),
                                                 field_omit("output_path", &S::output_path),
                                                 field_omit("error", &S::error));
};

template <>
struct Record<transcode::TranscodeProgress> {
  using P = transcode::TranscodeProgress;
  static constexpr const char* name = "TranscodeProgress";
  static constexpr auto fields = std::make_tuple(
      field("job_id", &P::job_id), field("fps", &P::fps), field("speed", &P::speed),
      field("total_duration_secs", &P::total_duration_secs), field("current_time_secs", &P::current_time_secs),
      field("percent", &P::percent));
};

}  // namespace ostrel::json
