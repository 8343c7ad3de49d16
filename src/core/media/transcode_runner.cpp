// The transcode job runner: one job's ffmpeg child, its two output readers
// and its hidden partial copy, renamed into place when ffmpeg succeeds.
#include "core/media/transcode.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "core/media/ffmpeg.hpp"
#include "core/paths.hpp"
#include "core/temporaries.hpp"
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
  std::string name = fmt::format(".{}.{}-{}{}", output.stem().string(), ::getpid(), counter.fetch_add(1),
                                 output.extension().string());
  return output.parent_path() / name;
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
  return fmt::format("{}_{}.mp4", stem, sanitize_component(job_id));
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
                                           const std::optional<std::string>& audio_codec,
                                           std::optional<std::uint32_t> audio_channels,
                                           const std::optional<std::string>& color_primaries,
                                           const std::optional<std::string>& color_trc,
                                           const std::optional<std::string>& colorspace) {
  std::vector<std::string> args{"-y"};
  args.insert(args.end(), input.begin(), input.end());
  args.insert(args.end(), kVideoCodecArgs.begin(), kVideoCodecArgs.end());
  args.insert(args.end(), kVideoQualityArgs.begin(), kVideoQualityArgs.end());
  if (color_primaries) args.insert(args.end(), {"-color_primaries", *color_primaries});
  if (color_trc) args.insert(args.end(), {"-color_trc", *color_trc});
  if (colorspace) args.insert(args.end(), {"-colorspace", *colorspace});
  args.insert(args.end(), {"-tag:v", "hvc1"});
  if (!audio_codec) {
    args.push_back("-an");
  } else if (iequals_aac(*audio_codec)) {
    args.insert(args.end(), {"-c:a", "copy"});
  } else {
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "256k"});
    if (audio_channels && *audio_channels != 0) args.insert(args.end(), {"-ac", std::to_string(*audio_channels)});
  }
  args.insert(args.end(), {"-movflags", "+faststart", "-progress", "pipe:1", "-nostats", ffmpeg::media_arg(output)});
  return args;
}

std::string tail_of(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  if (n == 0) return {};
  std::size_t start = text.size() - n;
  while (start < text.size() && is_continuation(static_cast<unsigned char>(text[start]))) ++start;
  return std::string(text.substr(start));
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
      lines_([this](std::string_view l) { line(l); }) {}

void ProgressReader::line(std::string_view text) {
  if (starts_with(text, "out_time_us=")) {
    if (auto v = ostrel::text::parse_decimal(trim(text.substr(12)))) current_ = *v / 1000000.0;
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

JobOutcome perform(const std::shared_ptr<EventSink>& app, const Options& options, const TranscodeJob& job,
                   chan::OneshotReceiver<CancelSignal>& cancel) {
  auto tool = ffmpeg::resolve_sidecar("ffmpeg", options.tools);
  if (!tool) return {JobOutcome::Failed{tool.error()}};
  auto dir = paths::staging_dir_for(job.draft_id);
  if (!dir) return {JobOutcome::Failed{dir.error()}};
  fs::path output = *dir / output_file_name(job.input_path, job.job_id);
  std::string output_text = ffmpeg::path_text(output);
  fs::path partial = temporary_sibling(output);
  // Ours from before ffmpeg creates it until it is renamed or removed: the
  // start-up sweep leaves it alone meanwhile.
  const temporaries::Claim claim(partial);

  if (auto nul = ffmpeg::nul_byte_error(job.input_path))
    return {JobOutcome::Failed{fmt::format("failed to start ffmpeg: {}", *nul)}};
  if (auto refused = not_regular_error(job.input_path)) return {JobOutcome::Failed{*refused}};
  auto input = ffmpeg::ffmpeg_input_args(job.input_path, "transcode", options.tools);
  if (!input) return {JobOutcome::Failed{input.error()}};

  std::vector<std::string> argv{tool->string()};
  auto args = build_ffmpeg_args(*input, ffmpeg::path_text(partial), job.audio_codec, job.audio_channels,
                                job.color_primaries, job.color_trc, job.colorspace);
  argv.insert(argv.end(), args.begin(), args.end());
  auto errors = std::make_shared<StderrCollector>();
  auto progress = std::make_shared<ProgressReader>(app, job.job_id, job.total_duration_secs);
  auto child = process::Child::spawn(
      argv, [progress](std::string_view chunk) { progress->feed(chunk); },
      [errors](std::string_view chunk) { errors->feed(chunk); });
  if (!child) return {JobOutcome::Failed{fmt::format("failed to start ffmpeg: {}", child.error())}};

  std::optional<process::Exit> exit;
  bool canceled = false;
  while (true) {
    // A cancel seen after each wait wins even when ffmpeg has just ended.
    exit = child->wait(kPollInterval);
    if (cancel_fired(cancel)) {
      canceled = true;
      break;
    }
    if (exit) break;
  }
  if (canceled) {
    child->kill();
    child->wait(kKillWait);
    progress->finish();
    errors->finish();
    remove_quietly(partial);
    return {JobOutcome::Canceled{}};
  }
  // wait() has drained both outputs: every progress line has been handled.
  progress->finish();
  errors->finish();
  if (!exit->success()) {
    remove_quietly(partial);
    return {JobOutcome::Failed{tail_of(errors->text(), kErrorTailBytes)}};
  }
  std::error_code ec;
  fs::rename(partial, output, ec);
  if (ec) {
    remove_quietly(partial);
    return {JobOutcome::Failed{fmt::format("failed to move the transcoded copy into place: {}", os_error_text(ec))}};
  }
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
