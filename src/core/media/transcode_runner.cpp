// The transcode job runner: one job's ffmpeg child, its two output readers
// and its hidden partial copy, renamed into place once it has been read back
// whole and synced to disk.
#include "core/media/transcode.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "core/media/ffmpeg.hpp"
#include "core/paths.hpp"
#include "core/temporaries.hpp"
#include "platform/full_sync.hpp"
#include "support/os_error.hpp"
#include "support/process.hpp"
#include "support/regular_file.hpp"
#include "support/text.hpp"

namespace ostrel::transcode {

namespace {

constexpr std::size_t kErrorTailBytes = 500;
constexpr std::size_t kCollectLimit = 8192;
constexpr std::size_t kCollectKeep = 4096;
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr auto kKillWait = std::chrono::seconds(5);

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool iequals_aac(const std::string& s) {
  if (s.size() != 3) return false;
  return (s[0] == 'a' || s[0] == 'A') && (s[1] == 'a' || s[1] == 'A') && (s[2] == 'c' || s[2] == 'C');
}

// A hidden sibling with the same extension, unique to this run, so two runs
// for the same job never share one. partial_copy_pid reads this form back.
fs::path temporary_sibling(const fs::path& output) {
  static std::atomic<std::uint64_t> counter{0};
  std::string run = fmt::format(".{}-{}{}", ::getpid(), counter.fetch_add(1), output.extension().string());
  std::string stem = head_of(output.stem().string(), kMaxNameBytes - 1 - run.size());
  return output.parent_path() / fmt::format(".{}{}", stem, run);
}

// Names of colour tags as ffprobe writes them, mapped to the names that
// ffmpeg's -color_primaries, -color_trc and -colorspace accept. A name that
// is not listed ("reserved", "unknown", "gbr", anything new) is left out.
struct ColourName {
  std::string_view probed;
  std::string_view option;
};
constexpr ColourName kPrimaries[] = {
    {"bt709", "bt709"},         {"bt470m", "bt470m"},       {"bt470bg", "bt470bg"},   {"smpte170m", "smpte170m"},
    {"smpte240m", "smpte240m"}, {"film", "film"},           {"bt2020", "bt2020"},     {"smpte428", "smpte428"},
    {"smpte431", "smpte431"},   {"smpte432", "smpte432"},   {"ebu3213", "ebu3213"},   {"jedec-p22", "jedec-p22"},
};
constexpr ColourName kTransfers[] = {
    {"bt709", "bt709"},
    {"bt470m", "gamma22"},
    {"bt470bg", "gamma28"},
    {"smpte170m", "smpte170m"},
    {"smpte240m", "smpte240m"},
    {"linear", "linear"},
    {"log100", "log100"},
    {"log316", "log316"},
    {"iec61966-2-4", "iec61966-2-4"},
    {"bt1361e", "bt1361e"},
    {"iec61966-2-1", "iec61966-2-1"},
    {"bt2020-10", "bt2020-10"},
    {"bt2020-12", "bt2020-12"},
    {"smpte2084", "smpte2084"},
    {"smpte428", "smpte428"},
    {"arib-std-b67", "arib-std-b67"},
};
constexpr ColourName kMatrices[] = {
    {"bt709", "bt709"},
    {"fcc", "fcc"},
    {"bt470bg", "bt470bg"},
    {"smpte170m", "smpte170m"},
    {"smpte240m", "smpte240m"},
    {"ycgco", "ycgco"},
    {"bt2020nc", "bt2020nc"},
    {"bt2020c", "bt2020c"},
    {"smpte2085", "smpte2085"},
    {"chroma-derived-nc", "chroma-derived-nc"},
    {"chroma-derived-c", "chroma-derived-c"},
    {"ictcp", "ictcp"},
};

template <std::size_t N>
void add_colour(std::vector<std::string>& args, const char* option, const ColourName (&names)[N],
                const std::optional<std::string>& value) {
  if (!value) return;
  for (const auto& n : names)
    if (n.probed == *value) {
      args.insert(args.end(), {option, std::string(n.option)});
      return;
    }
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

// ---- argument list and output name ----------------------------------------------------

std::string output_file_name(std::string_view input_path, std::string_view job_id) {
  std::string stem = sanitize_component(ffmpeg::file_stem_text(input_path));
  if (stem.empty()) stem = "output";
  std::string rest = fmt::format("_{}.mp4", sanitize_component(job_id));
  return head_of(stem, kMaxNameBytes - std::min(rest.size(), kMaxNameBytes)) + rest;
}

std::optional<long> partial_copy_pid(std::string_view name) {
  constexpr std::string_view ext = ".mp4";
  if (name.size() <= 1 + ext.size() || name.front() != '.' || !name.ends_with(ext)) return std::nullopt;
  std::string_view middle = name.substr(1, name.size() - 1 - ext.size());  // {stem}.{pid}-{n}
  auto dot = middle.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view stem = middle.substr(0, dot), run = middle.substr(dot + 1);
  if (sanitize_component(stem) != stem) return std::nullopt;
  auto dash = run.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view pid = run.substr(0, dash), n = run.substr(dash + 1);
  auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(pid) || !digits(n)) return std::nullopt;
  return std::stol(std::string(pid));
}

std::vector<std::string> build_ffmpeg_args(const std::vector<std::string>& input, std::string_view output,
                                           const std::vector<AudioStream>& audio,
                                           const std::optional<std::string>& color_primaries,
                                           const std::optional<std::string>& color_trc,
                                           const std::optional<std::string>& colorspace) {
  std::vector<std::string> args{"-y"};
  args.insert(args.end(), input.begin(), input.end());
  // "V": a video stream that is not an attached picture (cover art), the one the probe describes.
  args.insert(args.end(), {"-map", "0:V:0", "-map", "0:a?"});
  args.insert(args.end(), kVideoCodecArgs.begin(), kVideoCodecArgs.end());
  args.insert(args.end(), kVideoQualityArgs.begin(), kVideoQualityArgs.end());
  add_colour(args, "-color_primaries", kPrimaries, color_primaries);
  add_colour(args, "-color_trc", kTransfers, color_trc);
  add_colour(args, "-colorspace", kMatrices, colorspace);
  args.insert(args.end(), {"-tag:v", "hvc1"});
  for (std::size_t i = 0; i < audio.size(); ++i) {
    const AudioStream& a = audio[i];
    if (a.codec && iequals_aac(*a.codec)) {
      args.insert(args.end(), {fmt::format("-c:a:{}", i), "copy"});
      continue;
    }
    args.insert(args.end(), {fmt::format("-c:a:{}", i), "aac", fmt::format("-b:a:{}", i), "256k"});
    if (a.channels && *a.channels != 0) args.insert(args.end(), {fmt::format("-ac:a:{}", i), std::to_string(*a.channels)});
  }
  args.insert(args.end(), {"-movflags", "+faststart", "-progress", "pipe:1", "-nostats", ffmpeg::media_arg(output)});
  return args;
}

std::optional<std::string> copy_shortfall(bool has_video, std::optional<double> copy_duration,
                                          double source_duration) {
  if (!has_video) return "no video stream";
  if (!(source_duration > 0)) return std::nullopt;
  if (!copy_duration) return "no duration";
  if (std::fabs(*copy_duration - source_duration) > std::max(0.5, source_duration * 0.02))
    return fmt::format("{:.1f} s of {:.1f} s", *copy_duration, source_duration);
  return std::nullopt;
}

std::string tail_of(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  if (n == 0) return {};
  std::size_t start = text.size() - n;
  while (start < text.size() && is_continuation(static_cast<unsigned char>(text[start]))) ++start;
  return std::string(text.substr(start));
}

std::string head_of(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  while (n > 0 && is_continuation(static_cast<unsigned char>(text[n]))) --n;
  return std::string(text.substr(0, n));
}

// ---- output readers --------------------------------------------------------------------

void LineReader::feed(std::string_view chunk) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  pending_.append(chunk);
  std::size_t start = 0;
  while (!stopped_) {
    auto nl = pending_.find('\n', start);
    if (nl == std::string::npos) break;
    line(std::string_view(pending_).substr(start, nl - start));
    start = nl + 1;
  }
  pending_.erase(0, start);
  if (stopped_) pending_.clear();
}

void LineReader::finish() {
  std::lock_guard lock(mutex_);
  if (!stopped_ && !pending_.empty()) line(pending_);
  pending_.clear();
  stopped_ = true;
}

void LineReader::line(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  if (!ostrel::text::is_utf8(bytes)) {
    stopped_ = true;
    return;
  }
  on_line_(bytes);
}

ProgressReader::ProgressReader(std::shared_ptr<EventSink> app, std::string job_id, double total_duration_secs)
    : app_(std::move(app)),
      job_id_(std::move(job_id)),
      total_(total_duration_secs),
      advanced_at_(std::chrono::steady_clock::now().time_since_epoch().count()),
      lines_([this](std::string_view l) { line(l); }) {}

std::chrono::steady_clock::time_point ProgressReader::last_advance() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(advanced_at_.load()));
}

void ProgressReader::line(std::string_view text) {
  if (starts_with(text, "out_time_us=")) {
    if (auto v = ostrel::text::parse_decimal(trim(text.substr(12)))) {
      current_ = *v / 1000000.0;
      if (std::isfinite(current_) && (!furthest_ || current_ > *furthest_)) {
        furthest_ = current_;
        advanced_at_ = std::chrono::steady_clock::now().time_since_epoch().count();
      }
    }
  } else if (starts_with(text, "fps=")) {
    if (auto v = ostrel::text::parse_decimal(trim(text.substr(4)))) fps_ = *v;
  } else if (starts_with(text, "speed=")) {
    std::string_view s = trim(text.substr(6));
    while (!s.empty() && s.back() == 'x') s.remove_suffix(1);
    if (auto v = ostrel::text::parse_decimal(s)) speed_ = *v;
  } else if (starts_with(text, "progress=")) {
    double percent = 0;
    if (total_ > 0) percent = std::clamp(current_ / total_ * 100.0, 0.0, 100.0);
    TranscodeProgress payload{job_id_, fps_, speed_, total_, current_, percent};
    try {
      if (app_) app_->emit("transcode-progress", json::to_json(payload));
    } catch (...) {
    }
  }
}

std::string StderrCollector::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void StderrCollector::append(std::string_view line) {
  if (line.find("Starting second pass: moving the moov atom") != std::string_view::npos) rewriting_ = true;
  std::lock_guard lock(mutex_);
  text_.append(line);
  text_.push_back('\n');
  if (text_.size() > kCollectLimit) text_ = tail_of(text_, kCollectKeep);
}

// ---- the runner ----------------------------------------------------------------------------

namespace {

// True once the cancel signal has been sent or its sender dropped.
bool cancel_fired(chan::OneshotReceiver<CancelSignal>& cancel) {
  std::stop_source now;
  now.request_stop();
  auto r = cancel.recv(now.get_token());
  return r.has_value() || r.error() == chan::OneshotError::Dropped;
}

// What ffprobe tells of a file: its audio streams in order, whether it holds
// a video stream (cover art does not count) and its duration.
struct Streams {
  std::vector<AudioStream> audio;
  bool has_video = false;
  std::optional<double> duration;
};

std::optional<std::string> text_at(const json::Value& object, std::string_view key) {
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return v->text;
}

Result<Streams> read_streams(const fs::path& ffprobe, const std::string& path, std::chrono::milliseconds limit) {
  process::RunOptions run;
  run.timeout = limit;
  const std::string arg = ffmpeg::media_arg(path);
  std::vector<std::string> argv{ffprobe.string(), "-v", "error", "-print_format", "json", "-show_format", "-show_streams"};
  for (auto& a : ffmpeg::ffprobe_input_args(path)) argv.push_back(std::move(a));
  auto out = process::run(argv, run);
  if (!out) return fail(fmt::format("failed to run ffprobe: {}", out.error()));
  if (out->timed_out) return fail(fmt::format("no answer from ffprobe within {} s", ffmpeg::ANSWER_LIMIT.count()));
  if (!out->exit.success()) {
    std::string error = ffmpeg::first_line(ostrel::text::utf8_lossy(out->err));
    if (starts_with(error, arg + ": ")) error.erase(0, arg.size() + 2);
    return fail(error.empty() ? std::string("ffprobe failed") : error);
  }
  auto report = json::parse(out->out);
  if (!report || !report->is_object()) return fail("ffprobe gave no report");
  Streams streams;
  if (const json::Value* list = report->find("streams"); list && list->is_array()) {
    for (const auto& s : list->items) {
      auto type = text_at(s, "codec_type");
      if (type == "audio") {
        AudioStream a{text_at(s, "codec_name"), std::nullopt};
        const json::Value* ch = s.find("channels");
        if (ch && ch->kind == json::Value::Kind::Unsigned) a.channels = static_cast<std::uint32_t>(ch->unsigned_value);
        streams.audio.push_back(std::move(a));
      } else if (type == "video") {
        const json::Value* disposition = s.find("disposition");
        const json::Value* pic = disposition && disposition->is_object() ? disposition->find("attached_pic") : nullptr;
        if (!(pic && pic->kind == json::Value::Kind::Unsigned && pic->unsigned_value == 1)) streams.has_video = true;
      }
    }
  }
  if (const json::Value* format = report->find("format"); format && format->is_object())
    if (auto d = text_at(*format, "duration"))
      if (auto v = ostrel::text::parse_decimal(*d); v && std::isfinite(*v)) streams.duration = *v;
  return streams;
}

// The cause in ffmpeg's last error line about the copy ("Error closing file
// {copy}: No space left on device" gives "No space left on device"): ffmpeg
// reports a failed write of the file's end that way and still exits with
// status 0. Errors about the source (a damaged frame) are not its cause.
std::optional<std::string> write_error_cause(std::string_view errors, const std::string& copy) {
  const std::string marker = copy + ": ";
  std::optional<std::string> cause;
  std::size_t start = 0;
  while (start < errors.size()) {
    auto nl = errors.find('\n', start);
    std::string_view line = errors.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? errors.size() : nl + 1;
    auto at = line.find(marker);
    if (starts_with(line, "Error") && at != std::string_view::npos && !trim(line.substr(at + marker.size())).empty())
      cause = std::string(trim(line.substr(at + marker.size())));
  }
  return cause;
}

// Why a copy that ffmpeg ended with status 0 cannot be used, or nullopt.
std::optional<std::string> incomplete_copy(const fs::path& ffprobe, const fs::path& copy, double source_duration,
                                           const std::string& errors, std::chrono::milliseconds limit) {
  const std::string path = ffmpeg::path_text(copy);
  auto streams = read_streams(ffprobe, path, limit);
  std::optional<std::string> what =
      streams ? copy_shortfall(streams->has_video, streams->duration, source_duration) : streams.error();
  if (!what) return std::nullopt;
  if (auto cause = write_error_cause(errors, ffmpeg::media_arg(path))) return cause;
  return fmt::format("transcoded copy is incomplete: {}", *what);
}

// Flushes the copy's data to disk before it takes the ready name.
Status sync_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  int rc = platform::full_sync(fd);
  ::close(fd);
  if (rc != 0) return fail(os_error_text(rc));
  return {};
}

std::chrono::milliseconds scaled(std::chrono::seconds limit, double scale) {
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(limit.count() * 1000.0 * scale)));
}

JobOutcome perform(const std::shared_ptr<EventSink>& app, const Options& options, const TranscodeJob& job,
                   chan::OneshotReceiver<CancelSignal>& cancel) {
  auto tool = ffmpeg::resolve_sidecar("ffmpeg", options.tools);
  if (!tool) return {JobOutcome::Failed{tool.error()}};
  auto ffprobe = ffmpeg::resolve_sidecar("ffprobe", options.tools);
  if (!ffprobe) return {JobOutcome::Failed{ffprobe.error()}};
  auto dir = paths::staging_dir_for(job.draft_id);
  if (!dir) return {JobOutcome::Failed{dir.error()}};
  fs::path output = *dir / output_file_name(job.input_path, job.job_id);
  std::string output_text = ffmpeg::path_text(output);
  fs::path partial = temporary_sibling(output);
  // Ours from before ffmpeg creates it until it is renamed or removed: the
  // start-up sweep leaves it alone meanwhile.
  const temporaries::Claim claim(partial);
  const auto probe_limit = ffmpeg::answer_limit(options.tools);
  const auto stall_limit = scaled(kStallLimit, options.tools.time_scale);

  if (auto nul = ffmpeg::nul_byte_error(job.input_path))
    return {JobOutcome::Failed{fmt::format("failed to start ffmpeg: {}", *nul)}};
  if (auto refused = not_regular_error(job.input_path)) return {JobOutcome::Failed{*refused}};
  // The intake's probe names the first audio stream only; every stream's
  // codec and channel count come from the source itself.
  std::vector<AudioStream> audio;
  if (job.audio_codec) {
    auto source = read_streams(*ffprobe, job.input_path, probe_limit);
    if (!source) return {JobOutcome::Failed{fmt::format("could not read the source's streams: {}", source.error())}};
    audio = std::move(source->audio);
  }
  auto input = ffmpeg::ffmpeg_input_args(job.input_path, "transcode", options.tools);
  if (!input) return {JobOutcome::Failed{input.error()}};

  std::vector<std::string> argv{tool->string()};
  auto args = build_ffmpeg_args(*input, ffmpeg::path_text(partial), audio, job.color_primaries, job.color_trc,
                                job.colorspace);
  argv.insert(argv.end(), args.begin(), args.end());

  auto errors = std::make_shared<StderrCollector>();
  auto progress = std::make_shared<ProgressReader>(app, job.job_id, job.total_duration_secs);
  auto child = process::Child::spawn(
      argv, [progress](std::string_view chunk) { progress->feed(chunk); },
      [errors](std::string_view chunk) { errors->feed(chunk); });
  if (!child) return {JobOutcome::Failed{fmt::format("failed to start ffmpeg: {}", child.error())}};

  std::optional<process::Exit> exit;
  bool canceled = false, stalled = false;
  while (true) {
    // A cancel seen after each wait wins even when ffmpeg has just ended.
    exit = child->wait(kPollInterval);
    if (cancel_fired(cancel)) {
      canceled = true;
      break;
    }
    if (exit) break;
    if (!errors->rewriting() && std::chrono::steady_clock::now() - progress->last_advance() > stall_limit) {
      stalled = true;
      break;
    }
  }
  if (canceled || stalled) {
    child->kill();
    child->wait(kKillWait);
    progress->finish();
    errors->finish();
    remove_quietly(partial);
    if (stalled) return {JobOutcome::Failed{fmt::format("transcode stalled: no progress for {} s", kStallLimit.count())}};
    return {JobOutcome::Canceled{}};
  }
  // wait() has drained both outputs: every progress line has been handled.
  progress->finish();
  errors->finish();
  if (!exit->success()) {
    remove_quietly(partial);
    return {JobOutcome::Failed{tail_of(errors->text(), kErrorTailBytes)}};
  }
  if (auto problem = incomplete_copy(*ffprobe, partial, job.total_duration_secs, errors->text(), probe_limit)) {
    remove_quietly(partial);
    return {JobOutcome::Failed{*problem}};
  }
  if (auto synced = sync_file(partial); !synced) {
    remove_quietly(partial);
    return {JobOutcome::Failed{fmt::format("failed to sync the transcoded copy: {}", synced.error())}};
  }
  // Reading the copy back and syncing it can take long: a cancel meanwhile
  // still wins, as one before ffmpeg's end does.
  if (cancel_fired(cancel)) {
    remove_quietly(partial);
    return {JobOutcome::Canceled{}};
  }
  std::error_code ec;
  fs::rename(partial, output, ec);
  if (ec) {
    remove_quietly(partial);
    return {JobOutcome::Failed{fmt::format("failed to move the transcoded copy into place: {}", os_error_text(ec))}};
  }
  // The copy is whole under its name; flushing the folder makes the rename
  // itself durable. A failure here cannot be undone and is not reported.
  platform::sync_folder(dir->string());
  return {JobOutcome::Ready{output_text}};
}

}  // namespace

void run_job(std::shared_ptr<EventSink> app, const Options& options, TranscodeJob job,
             chan::OneshotReceiver<CancelSignal> cancel, const std::function<void(JobDone)>& done) {
  std::string job_id = job.job_id;
  JobOutcome outcome{JobOutcome::Failed{"transcode runner failed"}};
  try {
    outcome = perform(app, options, job, cancel);
  } catch (const std::exception& e) {
    outcome = {JobOutcome::Failed{fmt::format("transcode runner failed: {}", e.what())}};
  } catch (...) {
  }
  try {
    done(JobDone{std::move(job_id), std::move(outcome)});
  } catch (...) {
  }
}

}  // namespace ostrel::transcode
