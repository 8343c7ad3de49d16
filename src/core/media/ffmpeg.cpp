/*
 * Finds the bundled ffmpeg and ffprobe sidecars, either in `tools.dir` or next to the running
 * executable, and turns their output into the program's own results. `probe_version` and
 * `ffmpeg_selfcheck` read each tool's version line, and `EarlySelfCheck` can run that check on a
 * detached thread ahead of need. `probe_file` maps ffprobe's JSON report into a `ProbeResult`.
 * `extract_thumbnail` writes one JPEG frame of the main video stream into the thumbnails folder.
 * Media tools run through `run_within_limit` under `answer_limit` and are killed when it runs out.
 * Input names pass through `media_arg` and the pattern options, so that a name is read as exactly
 * one file.
 */
#include "core/media/ffmpeg.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "build_config.hpp"
#include "core/paths.hpp"
#include "core/media/transcode.hpp"
#include "support/digest.hpp"
#include "support/process.hpp"
#include "support/regular_file.hpp"
#include "support/text.hpp"

namespace ostrel::ffmpeg {

namespace {

// ffmpeg's banner and stream report come first; what explains an empty
// output is at the end.
constexpr std::size_t kThumbnailErrorTail = 500;

#if defined(__x86_64__)
// Together with kSystem this forms the target triple that `not_found_text` reports. It is chosen
// at compile time and falls back to "unknown" on other processors.
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#elif defined(__i386__)
constexpr const char* kArch = "i686";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr const char* kArch = "riscv64gc";
#else
constexpr const char* kArch = "unknown";
#endif

#if defined(__linux__) && defined(__GLIBC__)
constexpr const char* kSystem = "unknown-linux-gnu";
#elif defined(__linux__)
constexpr const char* kSystem = "unknown-linux-musl";
#elif defined(__APPLE__)
constexpr const char* kSystem = "apple-darwin";
#else
constexpr const char* kSystem = "unknown-unknown";
#endif

// Built once, on first use. `build_target` returns a view into this static string, so the view
// stays valid for the rest of the program.
const std::string& target_text() {
  static const std::string text = fmt::format("{}-{}", kArch, kSystem);
  return text;
}

// Relies on /proc/self/exe. Where that link can't be read, `resolve_sidecar` reports the sidecar
// as not found unless `tools.dir` is set.
Result<fs::path> executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return fail("no executable path");
  fs::path dir = exe.parent_path();
  if (dir.empty()) return fail("no parent folder");
  return dir;
}

// The exit status as the product writes it: "exit status: 1", "signal: 9 (SIGKILL)".
std::string exit_text(const process::Exit& exit) {
  // The exit code is checked before the signal. With neither, the text is "unknown exit status". A
  // signal without a known abbreviation is written as the bare number.
  if (exit.code) return fmt::format("exit status: {}", *exit.code);
  if (exit.signal) {
    const char* abbrev = sigabbrev_np(*exit.signal);
    if (abbrev) return fmt::format("signal: {} (SIG{})", *exit.signal, abbrev);
    return fmt::format("signal: {}", *exit.signal);
  }
  return "unknown exit status";
}

// ---- probe report readers -------------------------------------------------

const json::Value* lookup(const json::Value* object, std::string_view key) {
  // Tolerates a null or non-object argument, so chains such as lookup(lookup(&stream,
  // "disposition"), "attached_pic") need no checks between the steps.
  if (!object || !object->is_object()) return nullptr;
  return object->find(key);
}

std::optional<std::string> text_of(const json::Value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->text;
}

// A non-negative JSON integer, keeping its low 32 bits.
std::optional<std::uint32_t> u32_of(const json::Value* v) {
  // Only the Unsigned kind counts, so negative and fractional values give none. A value above
  // 2^32−1 wraps: 4294967297 becomes 1.
  if (!v || v->kind != json::Value::Kind::Unsigned) return std::nullopt;
  return static_cast<std::uint32_t>(v->unsigned_value);
}

// An optional "+", then decimal digits only, within max.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  // The overflow test works because value*10+digit ≤ max holds exactly when value ≤ (max−digit)/10
  // in integer division. With max 59, "59" passes (5 ≤ 5) but "60" fails (6 > 5). A lone "+"
  // leaves nothing and gives none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> u64_text_of(const json::Value* v, std::uint64_t max) {
  if (!v || !v->is_string()) return std::nullopt;
  return parse_unsigned(v->text, max);
}

// Rejects a parse that yields infinity or NaN, so that no later arithmetic sees one.
std::optional<double> duration_of(const json::Value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  auto value = text::parse_decimal(v->text);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

// Cover art of an audio file comes as a one-picture video stream marked
// attached_pic: it is not the footage's video.
bool attached_picture(const json::Value& stream) {
  // Only an unsigned, nonzero flag marks a stream as cover art.
  const json::Value* flag = lookup(lookup(&stream, "disposition"), "attached_pic");
  return flag && flag->kind == json::Value::Kind::Unsigned && flag->unsigned_value != 0;
}

// Returns the first stream of that type in the report's order; `map_probe_report` uses it to pick
// the audio stream.
const json::Value* first_stream(const json::Value& report, std::string_view type) {
  const json::Value* streams = lookup(&report, "streams");
  if (!streams || !streams->is_array()) return nullptr;
  for (const auto& s : streams->items) {
    const json::Value* t = lookup(&s, "codec_type");
    if (t && t->is_string() && t->text == type) return &s;
  }
  return nullptr;
}

// Zero, negative and non-finite values become none, which lets `stream_duration` fall through to
// its next source.
std::optional<double> positive(std::optional<double> v) {
  if (v && *v > 0 && std::isfinite(*v)) return v;
  return std::nullopt;
}

// Matroska's per-stream "HH:MM:SS.fraction".
std::optional<double> clock_duration(const json::Value* v) {
  // "01:02:03.5" gives 3600 + 120 + 3.5 = 3723.5. Hours may go up to 1000000, minutes must be 0–59
  // and seconds must lie in [0, 60). Text with fewer than two colons gives none.
  auto text = text_of(v);
  if (!text) return std::nullopt;
  unsigned h = 0, m = 0;
  std::string_view s = *text;
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto second = s.find(':', colon + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto hours = parse_unsigned(s.substr(0, colon), 1000000);
  auto minutes = parse_unsigned(s.substr(colon + 1, second - colon - 1), 59);
  auto seconds = text::parse_decimal(s.substr(second + 1));
  if (!hours || !minutes || !seconds || *seconds < 0 || *seconds >= 60) return std::nullopt;
  h = static_cast<unsigned>(*hours);
  m = static_cast<unsigned>(*minutes);
  return h * 3600.0 + m * 60.0 + *seconds;
}

// Runs a tool for `command` within the answer limit (or what is left of it);
// a tool that has not ended by then is killed.
Result<process::Output> run_within_limit(std::string_view command, std::string_view tool,
                                         const std::vector<std::string>& argv, const Tools& tools,
                                         std::optional<std::chrono::milliseconds> left = std::nullopt) {
  // The remaining budget can be zero or negative by now, so it is clamped to 1 ms. A failed launch
  // and a timeout both become errors, while a nonzero exit is returned for the caller to judge.
  process::RunOptions options;
  options.timeout = left ? std::max(*left, std::chrono::milliseconds(1)) : answer_limit(tools);
  auto out = process::run(argv, options);
  if (!out) return fail(fmt::format("failed to run {}: {}", tool, out.error()));
  if (out->timed_out) return fail(no_answer_text(command, tool));
  return out;
}

// The plain key wins; the fallback key is read only when the plain one is absent or not a string.
std::optional<std::string> tag_of(const json::Value* tags, std::string_view key, std::string_view fallback) {
  if (auto v = text_of(lookup(tags, key))) return v;
  return text_of(lookup(tags, fallback));
}

}  // namespace

// Tries the stream's own duration, then its DURATION tag in clock form, then the container's
// duration. Each source must be positive and finite to be taken.
std::optional<double> stream_duration(const json::Value& report, const json::Value& stream) {
  if (auto own = positive(duration_of(lookup(&stream, "duration")))) return own;
  if (auto tagged = positive(clock_duration(lookup(lookup(&stream, "tags"), "DURATION")))) return tagged;
  return positive(duration_of(lookup(lookup(&report, "format"), "duration")));
}

// Picks the largest width×height, computed in 64 bits so two 32-bit sides can't overflow. A tie
// goes to the longer stream, and a full tie keeps the earlier one. A missing side counts as 0, so
// a lone stream without dimensions is still chosen. For example, 3840×2160 wins over 1920×1080.
const json::Value* main_video_stream(const json::Value& report) {
  const json::Value* streams = lookup(&report, "streams");
  if (!streams || !streams->is_array()) return nullptr;
  const json::Value* best = nullptr;
  std::uint64_t best_area = 0;
  double best_length = 0;
  for (const auto& s : streams->items) {
    const json::Value* t = lookup(&s, "codec_type");
    if (!t || !t->is_string() || t->text != "video" || attached_picture(s)) continue;
    const std::uint64_t area = std::uint64_t{u32_of(lookup(&s, "width")).value_or(0)} *
                               u32_of(lookup(&s, "height")).value_or(0);
    const double length = stream_duration(report, s).value_or(0);
    if (!best || area > best_area || (area == best_area && length > best_length)) {
      best = &s;
      best_area = area;
      best_length = length;
    }
  }
  return best;
}

// The view points into `target_text`'s static string.
std::string_view build_target() { return target_text(); }

std::string not_found_text(std::string_view name) {
  return fmt::format(
      "bundled sidecar '{}' not found next to the executable (target {}); it must be fetched via "
      "scripts/fetch-ffmpeg and bundled as {} \u2014 there is no PATH fallback",
      name, target_text(), build::sidecars_setting);
}

// `tools.dir`, when set, wins over the executable's folder, and the PATH is never searched.
// `is_regular_file` follows symlinks, so a link to a regular file is accepted.
Result<fs::path> resolve_sidecar(std::string_view name, const Tools& tools) {
  fs::path dir = tools.dir;
  if (dir.empty()) {
    auto exe_dir = executable_dir();
    if (!exe_dir) return fail(not_found_text(name));
    dir = *exe_dir;
  }
  fs::path candidate = dir / fs::path(std::string(name));
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec) || ec) return fail(not_found_text(name));
  return candidate;
}

// The version is the first line of stdout. A nonzero exit reports the exit text and the first line
// of stderr.
Result<ToolVersion> probe_version(std::string_view name, const Tools& tools) {
  auto tool = resolve_sidecar(name, tools);
  if (!tool) return fail(tool.error());
  std::string path = path_text(*tool);
  auto out = process::run({tool->string(), "-version"});
  if (!out) return fail(fmt::format("failed to run {} at {}: {}", name, path, out.error()));
  if (!out->exit.success())
    return fail(fmt::format("{} at {} exited with {}: {}", name, path, exit_text(out->exit),
                            first_line(text::utf8_lossy(out->err))));
  return ToolVersion{path, first_line(text::utf8_lossy(out->out))};
}

// Both tools are probed even when the first one fails, so one result can carry both errors, joined
// as "ffmpeg: …; ffprobe: …".
FfmpegSelfCheck ffmpeg_selfcheck(const Tools& tools) {
  FfmpegSelfCheck check;
  std::vector<std::string> errors;
  auto ffmpeg = probe_version("ffmpeg", tools);
  auto ffprobe = probe_version("ffprobe", tools);
  if (ffmpeg) {
    check.ffmpeg_path = ffmpeg->path;
    check.ffmpeg_version = ffmpeg->version;
  } else {
    errors.push_back("ffmpeg: " + ffmpeg.error());
  }
  if (ffprobe) {
    check.ffprobe_path = ffprobe->path;
    check.ffprobe_version = ffprobe->version;
  } else {
    errors.push_back("ffprobe: " + ffprobe.error());
  }
  check.ok = errors.empty();
  if (!check.ok) check.error = fmt::format("{}", fmt::join(errors, "; "));
  return check;
}

// The thread holds its own share of the promise, so the result survives even if `early` is dropped
// first. If the thread can't be started, `taken_` is set so that `take` returns none instead of
// waiting on a future that is never set.
std::shared_ptr<EarlySelfCheck> EarlySelfCheck::start(const Tools& tools) {
  auto early = std::make_shared<EarlySelfCheck>();
  auto promise = std::make_shared<std::promise<FfmpegSelfCheck>>();
  early->answer_ = promise->get_future().share();
  try {
    std::thread([promise, tools] {
      try {
        promise->set_value(ffmpeg_selfcheck(tools));
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    }).detach();
  } catch (const std::system_error&) {
    early->taken_ = true;
  }
  return early;
}

// The exchange makes `take` one-shot across threads. Only the first caller gets the answer,
// blocking until the check ends. Every later call, or a check that threw, yields none.
std::optional<FfmpegSelfCheck> EarlySelfCheck::take() {
  if (taken_.exchange(true)) return std::nullopt;
  try {
    return answer_.get();
  } catch (...) {
    return std::nullopt;
  }
}

// Each field stays empty when its source is missing; with no video stream every video field is
// none, because `lookup` tolerates null. Size and bit rate arrive as decimal strings and are
// parsed up to the 64-bit maximum, while the sample rate must fit 32 bits. Duration comes from the
// container, not from the stream.
ProbeResult map_probe_report(const json::Value& report) {
  const json::Value* video = main_video_stream(report);
  const json::Value* audio = first_stream(report, "audio");
  const json::Value* format = lookup(&report, "format");
  const json::Value* format_tags = lookup(format, "tags");

  ProbeResult r;
  r.codec = text_of(lookup(video, "codec_name"));
  r.width = u32_of(lookup(video, "width"));
  r.height = u32_of(lookup(video, "height"));
  r.frame_rate = text_of(lookup(video, "r_frame_rate"));
  r.duration = duration_of(lookup(format, "duration"));
  r.file_size = u64_text_of(lookup(format, "size"), ~0ull);
  r.bitrate = u64_text_of(lookup(format, "bit_rate"), ~0ull);
  r.color_space = text_of(lookup(video, "color_space"));
  r.color_primaries = text_of(lookup(video, "color_primaries"));
  r.color_transfer = text_of(lookup(video, "color_transfer"));
  r.audio_codec = text_of(lookup(audio, "codec_name"));
  r.audio_channels = u32_of(lookup(audio, "channels"));
  if (auto rate = u64_text_of(lookup(audio, "sample_rate"), 0xFFFFFFFFull)) r.audio_sample_rate = static_cast<std::uint32_t>(*rate);
  r.camera_make = tag_of(format_tags, "make", "com.apple.quicktime.make");
  r.camera_model = tag_of(format_tags, "model", "com.apple.quicktime.model");
  r.recording_date = text_of(lookup(format_tags, "creation_time"));
  r.timecode = text_of(lookup(lookup(video, "tags"), "timecode"));
  return r;
}

// The checks run in this order before any process starts: sidecar found, no NUL byte, then a
// regular file. A failed ffprobe run reports its whole stderr.
Result<ProbeResult> probe_file(std::string_view path, const Tools& tools) {
  auto tool = resolve_sidecar("ffprobe", tools);
  if (!tool) return fail(tool.error());
  if (auto nul = nul_byte_error(path)) return fail(fmt::format("failed to run ffprobe: {}", *nul));
  if (auto refused = not_regular_error(path)) return fail(*refused);
  std::vector<std::string> argv{tool->string(), "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams"};
  for (auto& arg : ffprobe_input_args(path)) argv.push_back(std::move(arg));
  auto out = run_within_limit("probe_file", "ffprobe", argv, tools);
  if (!out) return fail(out.error());
  if (!out->exit.success()) return fail(fmt::format("ffprobe failed: {}", text::utf8_lossy(out->err)));
  auto report = json::parse(out->out);
  if (!report) return fail(fmt::format("failed to parse ffprobe output: {}", report.error()));
  ProbeResult result = map_probe_report(*report);
  // ffprobe gives no size for a picture its image demuxer read by name (one
  // named like a sequence); the file's own size is the same number.
  struct stat st {};
  // The size is filled in only when the report gave none, and only when the path names a regular
  // file.
  if (!result.file_size && ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode))
    result.file_size = static_cast<std::uint64_t>(st.st_size);
  return result;
}

// For example, "/card/A001.mov" gives the sanitized stem, then "-", the first 8 hex digits of the
// whole path's SHA-256, and "_thumb.jpg". The digest keeps files with the same stem in different
// folders apart. The stem is cut so that the full name fits `kMaxNameBytes`.
std::string thumbnail_file_name(std::string_view source_path) {
  std::string stem = sanitize_component(file_stem_text(source_path));
  if (stem.empty()) stem = "thumb";
  std::string rest = fmt::format("-{}_thumb.jpg", digest::hex(digest::sha256(source_path)).substr(0, 8));
  return transcode::head_of(stem, transcode::kMaxNameBytes - rest.size()) + rest;
}

Result<std::string> extract_thumbnail(std::string_view path, double seek_seconds, const Tools& tools) {
  std::string name = thumbnail_file_name(path);
  auto folder = paths::subdir("thumbnails");
  if (!folder) return fail(folder.error());
  std::string thumb = path_text(*folder / name);
  auto tool = resolve_sidecar("ffmpeg", tools);
  if (!tool) return fail(tool.error());
  if (auto nul = nul_byte_error(path)) return fail(fmt::format("failed to run ffmpeg: {}", *nul));
  if (auto refused = not_regular_error(path)) return fail(*refused);
  // The tools that run for the thumbnail share one time limit.
  const auto started = std::chrono::steady_clock::now();
  auto left = [&] {
    return answer_limit(tools) -
           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  };
  auto input = ffmpeg_input_args(path, "extract_thumbnail", tools);
  if (!input) return fail(input.error());
  // A picture left by an earlier extraction must not pass for this one's.
  ::unlink(thumb.c_str());
  // The picture comes from the main video stream, the one the probe
  // describes; left to itself ffmpeg takes the stream marked default, which
  // may be a preview or another angle.
  std::vector<std::string> map;
  // A missing ffprobe, a nonzero exit, an unparsable report or a stream without an index leaves
  // `map` empty, and ffmpeg then chooses the stream itself. A timeout or a failed launch ends the
  // extraction.
  if (auto ffprobe = resolve_sidecar("ffprobe", tools)) {
    std::vector<std::string> probe{ffprobe->string(), "-v", "quiet", "-print_format", "json", "-show_streams"};
    for (auto& arg : ffprobe_input_args(path)) probe.push_back(std::move(arg));
    auto report = run_within_limit("extract_thumbnail", "ffprobe", probe, tools, left());
    if (!report) return fail(report.error());
    if (report->exit.success())
      if (auto parsed = json::parse(report->out))
        if (const json::Value* main = main_video_stream(*parsed))
          if (const json::Value* index = lookup(main, "index"); index && index->kind == json::Value::Kind::Unsigned)
            map = {"-map", fmt::format("0:{}", index->unsigned_value)};
  }
  // Placing -ss before the input seeks the input; the seek is written with two decimals, so 12.345
  // becomes "12.35". -y lets ffmpeg overwrite the output path.
  std::vector<std::string> argv{tool->string(), "-y", "-ss", fmt::format("{:.2f}", seek_seconds)};
  argv.insert(argv.end(), input->begin(), input->end());
  argv.insert(argv.end(), map.begin(), map.end());
  argv.insert(argv.end(), {"-frames:v", "1", "-q:v", "5", media_arg(thumb)});
  auto out = run_within_limit("extract_thumbnail", "ffmpeg", argv, tools, left());
  if (!out) return fail(out.error());
  if (!out->exit.success()) return fail(fmt::format("ffmpeg thumbnail extraction failed: {}", text::utf8_lossy(out->err)));
  // ffmpeg exits 0 without writing anything when there is no frame at or
  // after the seek point (a seek past the last frame).
  struct stat st {};
  // An empty file counts as failure too. Only the last `kThumbnailErrorTail` bytes of stderr are
  // kept, because the explanation sits at the end.
  if (::stat(thumb.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    return fail(fmt::format("ffmpeg thumbnail extraction failed: {}",
                            transcode::tail_of(text::utf8_lossy(out->err), kThumbnailErrorTail)));
  return thumb;
}

// ---- helpers ------------------------------------------------------------------

namespace {


}  // namespace

// Bytes in the native path that are not valid UTF-8 are replaced, so the result is always
// printable text.
std::string path_text(const fs::path& path) { return text::utf8_lossy(path.native()); }

// For example, "/a/clip.tar.gz/./" is trimmed to "/a/clip.tar.gz", giving the name "clip.tar.gz"
// and the stem "clip.tar". A leading dot, as in ".rc", keeps the whole name. "/" gives an empty
// name and so an empty result.
std::string file_stem_text(std::string_view path) {
  // Trailing separators and "." components do not name a file.
  std::string_view p = path;
  while (true) {
    if (p.size() > 1 && p.back() == '/') { p.remove_suffix(1); continue; }
    if (p.size() >= 2 && p.substr(p.size() - 2) == "/.") { p.remove_suffix(2); continue; }
    break;
  }
  auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return text::utf8_lossy(name);
  return text::utf8_lossy(name.substr(0, dot));
}

// A relative name gets the "file:" protocol prefix, so a name such as "-x" or "http:x" is read as
// a local file rather than as an option or a URL. An absolute path already starts with "/".
std::string media_arg(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  return "file:" + std::string(path);
}

// -pattern_type none stops ffprobe's image demuxer from reading a "%" in the name as a sequence
// pattern.
std::vector<std::string> ffprobe_input_args(std::string_view path) { return {"-pattern_type", "none", media_arg(path)}; }

Result<std::vector<std::string>> ffmpeg_input_args(std::string_view path, std::string_view command,
                                                   const Tools& tools) {
  // Only names containing "%" need the extra probe; every other name goes straight to "-i".
  std::vector<std::string> args{"-i", media_arg(path)};
  // Without a "%" no demuxer reads the name as more than one file.
  if (path.find('%') == std::string_view::npos) return args;
  auto tool = resolve_sidecar("ffprobe", tools);
  if (!tool) return fail(tool.error());
  std::vector<std::string> argv{tool->string(), "-v", "quiet", "-show_entries", "format=format_name",
                                "-of", "default=noprint_wrappers=1:nokey=1"};
  for (auto& arg : ffprobe_input_args(path)) argv.push_back(std::move(arg));
  auto out = run_within_limit(command, "ffprobe", argv, tools);
  if (!out) return fail(out.error());
  // Unless ffprobe names another demuxer, the option goes in: for an input
  // it cannot read, ffmpeg then fails rather than read the sequence.
  const std::string format = first_line(text::utf8_lossy(out->out));
  // "shot%03d.png" is named image2 by ffprobe, so the option goes before -i, where it applies to
  // this input. A name that ffprobe reads with another demuxer keeps the plain arguments.
  if (!out->exit.success() || format == "image2") args.insert(args.begin(), {"-pattern_type", "none"});
  return args;
}

std::chrono::milliseconds answer_limit(const Tools& tools) {
  // A zero, negative or non-finite scale falls back to 1. A scale of 0.5 halves the limit, and the
  // result is truncated to whole milliseconds.
  const double scale = tools.time_scale > 0 && std::isfinite(tools.time_scale) ? tools.time_scale : 1.0;
  const auto ms = std::chrono::duration<double, std::milli>(ANSWER_LIMIT) * scale;
  // A limit of 0 would mean none.
  return std::max(std::chrono::milliseconds(1), std::chrono::milliseconds(static_cast<std::int64_t>(ms.count())));
}

std::string no_answer_text(std::string_view command, std::string_view tool) {
  return fmt::format("{}: no answer from {} within {} s", command, tool, ANSWER_LIMIT.count());
}

// The position is a byte offset from the start of the path.
std::optional<std::string> nul_byte_error(std::string_view path) {
  auto pos = path.find('\0');
  if (pos == std::string_view::npos) return std::nullopt;
  return fmt::format("nul byte found in provided data at position: {}", pos);
}

// Returns the whole text when there is no newline. A trailing carriage return is dropped, so CRLF
// output reads the same as LF output.
std::string first_line(std::string_view text) {
  auto nl = text.find('\n');
  std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace ostrel::ffmpeg
