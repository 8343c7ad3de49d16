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
#include <fstream>
#include <map>
#include <sstream>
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

// Longest failure message kept from ffmpeg's error output, in bytes.
constexpr std::size_t kErrorTailBytes = 500;
// Once StderrCollector's text grows past kCollectLimit, it is trimmed to the last kCollectKeep
// bytes. A chatty ffmpeg therefore cannot grow it without bound, and the latest errors stay.
constexpr std::size_t kCollectLimit = 8192;
constexpr std::size_t kCollectKeep = 4096;
// Length of each wait on the child in the poll loop, and the shortest spacing between looks at
// file activity.
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// How long perform waits for ffmpeg to exit after killing it on cancel or stall.
constexpr auto kKillWait = std::chrono::seconds(5);

// UTF-8 continuation bytes have the form 10xxxxxx. tail_of and head_of step over them to cut on
// character boundaries.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Case-insensitive match for the codec name aac, with no locale-dependent calls.
bool iequals_aac(const std::string& s) {
  if (s.size() != 3) return false;
  return (s[0] == 'a' || s[0] == 'A') && (s[1] == 'a' || s[1] == 'A') && (s[2] == 'c' || s[2] == 'C');
}

// A hidden sibling with the same extension, unique to this run, so two runs
// for the same job never share one. partial_copy_pid reads this form back.
fs::path temporary_sibling(const fs::path& output) {
  // All runners in the process share this counter, and the atomic increment gives each call a
  // distinct number.
  static std::atomic<std::uint64_t> counter{0};
  // Example: output clip_j1.mp4 in process 42 with counter 0 gives the run part .42-0.mp4 and the
  // sibling .clip_j1.42-0.mp4.
  std::string run = fmt::format(".{}-{}{}", ::getpid(), counter.fetch_add(1), output.extension().string());
  // The stem is cut on a character boundary to leave room for the leading dot and the run part
  // within kMaxNameBytes.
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
// Unlike the other two tables, this one has two names that differ between ffprobe and the option:
// bt470m maps to gamma22 and bt470bg to gamma28.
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

// Looks up the probed name one entry at a time. An absent or unlisted value adds no option at all.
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

// Errors are ignored, including a file that does not exist. Every failure path for the partial
// copy uses this.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

// ---- argument list and output name ----------------------------------------------------

std::string output_file_name(std::string_view input_path, std::string_view job_id) {
  // The stem is sanitized and falls back to output when nothing is left. The suffix _{job}.mp4 is
  // always kept whole.
  std::string stem = sanitize_component(ffmpeg::file_stem_text(input_path));
  if (stem.empty()) stem = "output";
  std::string rest = fmt::format("_{}.mp4", sanitize_component(job_id));
  // The stem is cut at a character boundary so that stem plus suffix fits kMaxNameBytes. When the
  // suffix alone reaches the limit, the stem is dropped entirely.
  return head_of(stem, kMaxNameBytes - std::min(rest.size(), kMaxNameBytes)) + rest;
}

// Reads the pid back from a name that temporary_sibling made for an .mp4 output, or gives nullopt
// for any other name. Example: .clip_j1.42-0.mp4 gives middle clip_j1.42-0, stem clip_j1, run 42-0
// and pid 42.
std::optional<long> partial_copy_pid(std::string_view name) {
  constexpr std::string_view ext = ".mp4";
  if (name.size() <= 1 + ext.size() || name.front() != '.' || !name.ends_with(ext)) return std::nullopt;
  std::string_view middle = name.substr(1, name.size() - 1 - ext.size());  // {stem}.{pid}-{n}
  // The last dot splits stem from run, so a stem that itself holds dots still parses.
  auto dot = middle.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view stem = middle.substr(0, dot), run = middle.substr(dot + 1);
  // A stem that sanitize_component would change is refused.
  if (sanitize_component(stem) != stem) return std::nullopt;
  auto dash = run.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view pid = run.substr(0, dash), n = run.substr(dash + 1);
  auto digits = [](std::string_view s) {
    // Allowing at most 18 digits keeps std::stol from overflowing.
    return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(pid) || !digits(n)) return std::nullopt;
  return std::stol(std::string(pid));
}

namespace {

// Layouts this ffmpeg's AAC encoder takes as they are and its decoder reads
// back under the same name, each tone at its level in its own channel. The
// others it takes (5.1(side), 6.0, 7.0, octagonal, ...) come back as an
// unnamed layout, some a decibel or two low.
constexpr std::pair<std::string_view, std::uint32_t> kAacLayouts[] = {
    {"mono", 1}, {"stereo", 2}, {"2.1", 3},        {"3.0", 3},        {"3.0(back)", 3},  {"4.0", 4},
    {"quad", 4}, {"quad(side)", 4}, {"5.0", 5},   {"5.1", 6},        {"6.0(front)", 6}, {"7.1", 8},
};

// A layout counts as named only when it is present, non-empty and not unknown.
bool named_layout(const AudioStream& a) { return a.layout && !a.layout->empty() && *a.layout != "unknown"; }

}  // namespace

bool aac_carries(const AudioStream& a) {
  // Both the layout name and its channel count must match one pair in kAacLayouts, where each name
  // counts only with the count beside it. If either is missing, the answer is false.
  if (!named_layout(a) || !a.channels) return false;
  for (const auto& [name, channels] : kAacLayouts)
    if (*a.layout == name && *a.channels == channels) return true;
  return false;
}

// Builds one entry per output audio stream, in the order ffmpeg maps them. AAC sources are copied,
// streams AAC can carry are encoded whole, and any other layout is split into one mono stream per
// channel. Example: a 5.1(side) stream with 6 channels gives six entries, channels 0 to 5.
std::vector<CopiedAudio> copy_audio_plan(const std::vector<AudioStream>& audio) {
  std::vector<CopiedAudio> plan;
  for (std::size_t i = 0; i < audio.size(); ++i) {
    const AudioStream& a = audio[i];
    if (a.codec && iequals_aac(*a.codec)) {
      plan.push_back({i, true, std::nullopt});
      continue;
    }
    // An unknown channel count becomes 0, which keeps the stream whole rather than splitting it
    // into nothing.
    const std::uint32_t channels = a.channels.value_or(0);
    // One or two channels without a name are taken as mono and stereo, which
    // have no LFE.
    const bool whole = channels == 0 || aac_carries(a) || (!named_layout(a) && channels <= 2);
    if (whole) {
      plan.push_back({i, false, std::nullopt});
      continue;
    }
    for (std::uint32_t c = 0; c < channels; ++c) plan.push_back({i, false, c});
  }
  return plan;
}

// Numbers are 1-based for messages. source is the position in the audio list, not ffprobe's stream
// index.
std::string copied_stream_name(const CopiedAudio& stream) {
  if (stream.channel) return fmt::format("audio {} channel {}", stream.source + 1, *stream.channel + 1);
  return fmt::format("audio {}", stream.source + 1);
}

// Argument order matters to ffmpeg: the input options, the filter graph, every -map, the video
// options, the colour tags, the per-output audio codecs, and then the output path last.
std::vector<std::string> build_ffmpeg_args(const std::vector<std::string>& input, std::string_view output,
                                           std::uint64_t video_index, const std::vector<AudioStream>& audio,
                                           const std::optional<std::string>& color_primaries,
                                           const std::optional<std::string>& color_trc,
                                           const std::optional<std::string>& colorspace) {
  // -y lets ffmpeg overwrite an existing file at the output path. -v error limits its error output
  // to the lines that failure_cause and write_error_cause read.
  std::vector<std::string> args{"-y", "-v", "error"};
  args.insert(args.end(), input.begin(), input.end());
  const auto plan = copy_audio_plan(audio);
  std::vector<std::string> maps{"-map", fmt::format("0:{}", video_index)};
  std::string graph;
  for (const auto& out : plan) {
    const AudioStream& a = audio[out.source];
    if (!out.channel) {
      maps.insert(maps.end(), {"-map", fmt::format("0:{}", a.index)});
      continue;
    }
    // A pure selection of one channel: its samples pass unchanged.
    std::string label = fmt::format("a{}c{}", a.index, *out.channel);
    if (!graph.empty()) graph += ';';
    // Example: channels 0 and 1 of stream 2 give
    // [0:2]pan=mono|c0=c0[a2c0];[0:2]pan=mono|c0=c1[a2c1].
    graph += fmt::format("[0:{}]pan=mono|c0=c{}[{}]", a.index, *out.channel, label);
    maps.insert(maps.end(), {"-map", "[" + label + "]"});
  }
  if (!graph.empty()) args.insert(args.end(), {"-filter_complex", graph});
  // The maps follow the plan's order, so output audio stream j is plan[j]. The -c:a:j options
  // below and copy_mismatch depend on that.
  args.insert(args.end(), maps.begin(), maps.end());
  args.insert(args.end(), kVideoCodecArgs.begin(), kVideoCodecArgs.end());
  args.insert(args.end(), kVideoQualityArgs.begin(), kVideoQualityArgs.end());
  args.insert(args.end(), kVideoQuietArgs.begin(), kVideoQuietArgs.end());
  add_colour(args, "-color_primaries", kPrimaries, color_primaries);
  add_colour(args, "-color_trc", kTransfers, color_trc);
  add_colour(args, "-colorspace", kMatrices, colorspace);
  args.insert(args.end(), {"-tag:v", "hvc1"});
  for (std::size_t j = 0; j < plan.size(); ++j) {
    if (plan[j].copied) {
      args.insert(args.end(), {fmt::format("-c:a:{}", j), "copy"});
    } else {
      args.insert(args.end(), {fmt::format("-c:a:{}", j), "aac", fmt::format("-b:a:{}", j), "256k"});
    }
  }
  // -progress pipe:1 writes key=value progress blocks to standard output, which ProgressReader
  // parses. -nostats keeps the usual status line off.
  args.insert(args.end(), {"-movflags", "+faststart", "-progress", "pipe:1", "-nostats", ffmpeg::media_arg(output)});
  return args;
}

std::optional<std::string> duration_mismatch(std::string_view stream, std::optional<double> got,
                                             std::optional<double> want) {
  // No check is possible when the source length is missing, not positive or not finite.
  if (!want || !(*want > 0) || !std::isfinite(*want)) return std::nullopt;
  if (!got || !std::isfinite(*got)) return fmt::format("transcoded copy is incomplete: {} has no duration", stream);
  // The tolerance is the larger of 0.5 s and 0.2% of the source. Example: a 600 s source allows
  // 1.2 s, so a 598.5 s copy is reported.
  if (std::fabs(*got - *want) > std::max(0.5, *want * 0.002))
    return fmt::format("transcoded copy does not match its source: {} lasts {:.1f} s, the source's {:.1f} s", stream,
                       *got, *want);
  return std::nullopt;
}

// Drops blank lines and ffmpeg's closing Conversion failed! line, and keeps a line only once when
// it equals the line kept just before it. The result is the last kErrorTailBytes bytes of what
// remains.
std::string failure_cause(std::string_view errors) {
  std::string kept;
  std::string_view previous;
  bool first = true;
  std::size_t start = 0;
  while (start < errors.size()) {
    auto nl = errors.find('\n', start);
    std::string_view line = errors.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? errors.size() : nl + 1;
    if (trim(line).empty() || trim(line) == "Conversion failed!") continue;
    // Only runs of identical lines collapse. A repeat with another line between is kept.
    if (!first && line == previous) continue;
    kept.append(line);
    kept.push_back('\n');
    previous = line;
    first = false;
  }
  return tail_of(kept, kErrorTailBytes);
}

// Returns at most n bytes from the end. The start moves forward past continuation bytes so the
// text never begins mid-character, which can leave fewer than n bytes.
std::string tail_of(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  if (n == 0) return {};
  std::size_t start = text.size() - n;
  while (start < text.size() && is_continuation(static_cast<unsigned char>(text[start]))) ++start;
  return std::string(text.substr(start));
}

// Returns at most n bytes from the front. text[n] is the first byte dropped, and the cut moves
// back while that byte is a continuation byte, so no character is split.
std::string head_of(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  while (n > 0 && is_continuation(static_cast<unsigned char>(text[n]))) --n;
  return std::string(text.substr(0, n));
}

// ---- output readers --------------------------------------------------------------------

void LineReader::feed(std::string_view chunk) {
  // Appends the chunk and hands each complete line to line(). The unterminated rest stays in
  // pending_ for the next chunk. Once the reader is stopped, by finish() or by a line that is not
  // UTF-8, later input is dropped.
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

// Delivers a last line that had no newline, then stops the reader so that feeds arriving
// afterwards are ignored.
void LineReader::finish() {
  std::lock_guard lock(mutex_);
  if (!stopped_ && !pending_.empty()) line(pending_);
  pending_.clear();
  stopped_ = true;
}

// Runs with mutex_ held. A trailing carriage return is stripped, and a line that is not valid
// UTF-8 stops the reader for good without being delivered.
void LineReader::line(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  if (!ostrel::text::is_utf8(bytes)) {
    stopped_ = true;
    return;
  }
  on_line_(bytes);
}

// advanced_at_ starts at construction time, so the stall check for a job that never reports
// progress is measured from its start.
ProgressReader::ProgressReader(std::shared_ptr<EventSink> app, std::string job_id, double total_duration_secs)
    : app_(std::move(app)),
      job_id_(std::move(job_id)),
      total_(total_duration_secs),
      advanced_at_(std::chrono::steady_clock::now().time_since_epoch().count()),
      lines_([this](std::string_view l) { line(l); }) {}

std::chrono::steady_clock::time_point ProgressReader::last_advance() const {
  // advanced_at_ holds a tick count, read here with load() and turned back into a time_point for
  // the poll loop.
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(advanced_at_.load()));
}

// Handles one key=value line of ffmpeg's progress output. Only a progress= line, which ends each
// block, sends an event.
void ProgressReader::line(std::string_view text) {
  if (starts_with(text, "out_time_us=")) {
    if (auto v = ostrel::text::parse_decimal(trim(text.substr(12)))) {
      // Microseconds to seconds: out_time_us=1500000 gives 1.5.
      current_ = *v / 1000000.0;
      // The stall clock moves only when the time goes strictly beyond the furthest value seen, so
      // a repeated or backward value does not keep a stuck job alive.
      if (std::isfinite(current_) && (!furthest_ || current_ > *furthest_)) {
        furthest_ = current_;
        advanced_at_ = std::chrono::steady_clock::now().time_since_epoch().count();
      }
    }
  } else if (starts_with(text, "fps=")) {
    if (auto v = ostrel::text::parse_decimal(trim(text.substr(4)))) fps_ = *v;
  } else if (starts_with(text, "speed=")) {
    // speed is written like 2.3x, so the trailing x is removed before parsing.
    std::string_view s = trim(text.substr(6));
    while (!s.empty() && s.back() == 'x') s.remove_suffix(1);
    if (auto v = ostrel::text::parse_decimal(s)) speed_ = *v;
  } else if (starts_with(text, "progress=")) {
    double percent = 0;
    // The percent stays 0 when the total is unknown. Otherwise it is clamped to 0–100. Example: 30
    // s of 120 s gives 25.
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

// Every stored line ends with a newline. Past kCollectLimit bytes, only the last kCollectKeep
// bytes stay, cut on a character boundary.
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
  // Receives with a token whose stop is already requested, so the call does not block. A received
  // signal and a dropped sender both count as a cancel, and the queue drops the sender when it
  // lets go of the running job.
  std::stop_source now;
  now.request_stop();
  auto r = cancel.recv(now.get_token());
  return r.has_value() || r.error() == chan::OneshotError::Dropped;
}

// Only string values are returned. Numbers and other kinds give nullopt.
std::optional<std::string> text_at(const json::Value& object, std::string_view key) {
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return v->text;
}

// ffprobe's report of a file (-show_format -show_streams).
Result<json::Value> read_report(const fs::path& ffprobe, const std::string& path, std::chrono::milliseconds limit) {
  // Runs ffprobe on the file with a time limit and parses its JSON. A failed run is reported by
  // its first error line, without the path: prefix that ffprobe puts before it.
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
  return std::move(*report);
}

// Returns the streams whose codec_type equals type, in the report's order. A report without a
// streams array gives none.
std::vector<const json::Value*> streams_of(const json::Value& report, std::string_view type) {
  std::vector<const json::Value*> found;
  const json::Value* list = report.find("streams");
  if (!list || !list->is_array()) return found;
  for (const auto& s : list->items)
    if (text_at(s, "codec_type") == type) found.push_back(&s);
  return found;
}

std::optional<std::uint64_t> index_of(const json::Value& stream) {
  const json::Value* v = stream.is_object() ? stream.find("index") : nullptr;
  // Only an unsigned JSON number counts as an index.
  if (!v || v->kind != json::Value::Kind::Unsigned) return std::nullopt;
  return v->unsigned_value;
}

std::vector<AudioStream> audio_streams(const json::Value& report) {
  std::vector<AudioStream> audio;
  for (const json::Value* s : streams_of(report, "audio")) {
    // A stream without a usable index gets index 0. channels is set only from an unsigned number.
    AudioStream a{text_at(*s, "codec_name"), std::nullopt, text_at(*s, "channel_layout"), index_of(*s).value_or(0)};
    const json::Value* ch = s->find("channels");
    if (ch && ch->kind == json::Value::Kind::Unsigned) a.channels = static_cast<std::uint32_t>(ch->unsigned_value);
    audio.push_back(std::move(a));
  }
  return audio;
}

const json::Value* stream_with_index(const json::Value& report, std::uint64_t index) {
  const json::Value* list = report.find("streams");
  if (!list || !list->is_array()) return nullptr;
  for (const auto& s : list->items)
    if (index_of(s) == index) return &s;
  return nullptr;
}

// How long each stream of the copy lasts: its own duration, else measured
// from its packets (first timestamp to the end of the last packet).
Result<std::map<std::uint64_t, double>> copy_durations(const fs::path& ffprobe, const std::string& path,
                                                       const json::Value& report, std::chrono::milliseconds limit) {
  // Takes each indexed stream's own duration when it is positive and finite. Only when some stream
  // lacks one is ffprobe run again to list packets, and the packet spans fill in just the streams
  // still missing.
  std::map<std::uint64_t, double> found;
  bool missing = false;
  const json::Value* list = report.find("streams");
  if (list && list->is_array())
    for (const auto& s : list->items) {
      auto index = index_of(s);
      if (!index) continue;
      auto d = text_at(s, "duration");
      auto v = d ? ostrel::text::parse_decimal(*d) : std::nullopt;
      if (v && std::isfinite(*v) && *v > 0) found[*index] = *v;
      else missing = true;
    }
  if (!missing) return found;
  process::RunOptions run;
  run.timeout = limit;
  std::vector<std::string> argv{ffprobe.string(), "-v", "error", "-show_entries",
                                "packet=stream_index,pts_time,duration_time", "-of", "csv=p=0"};
  for (auto& a : ffmpeg::ffprobe_input_args(path)) argv.push_back(std::move(a));
  auto out = process::run(argv, run);
  if (!out) return fail(fmt::format("failed to run ffprobe: {}", out.error()));
  if (out->timed_out) return fail(fmt::format("no answer from ffprobe within {} s", ffmpeg::ANSWER_LIMIT.count()));
  if (!out->exit.success()) return fail(ffmpeg::first_line(ostrel::text::utf8_lossy(out->err)));
  std::map<std::uint64_t, std::pair<double, double>> span;  // first pts, last end
  std::istringstream lines(out->out);
  for (std::string line; std::getline(lines, line);) {
    // Each packet line is stream_index,pts_time,duration_time. Lines without two commas are
    // skipped.
    auto c1 = line.find(','), c2 = line.find(',', c1 == std::string::npos ? c1 : c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos) continue;
    std::uint64_t index = 0;
    auto idx = std::string_view(line).substr(0, c1);
    if (std::from_chars(idx.data(), idx.data() + idx.size(), index).ec != std::errc{}) continue;
    auto pts = ostrel::text::parse_decimal(trim(std::string_view(line).substr(c1 + 1, c2 - c1 - 1)));
    auto dur = ostrel::text::parse_decimal(trim(std::string_view(line).substr(c2 + 1)));
    if (!pts || !std::isfinite(*pts)) continue;
    // A missing packet duration counts as 0, so the span ends at that packet's start. Example:
    // packets from pts 0.0 to pts 9.96, each lasting 0.04 s, give 10.0 s.
    double end = *pts + (dur && std::isfinite(*dur) ? *dur : 0);
    auto [it, fresh] = span.try_emplace(index, *pts, end);
    if (!fresh) {
      it->second.first = std::min(it->second.first, *pts);
      it->second.second = std::max(it->second.second, end);
    }
  }
  // A span of zero length is left out, so duration_mismatch then reports that stream as having no
  // duration.
  for (const auto& [index, se] : span)
    if (!found.count(index) && se.second > se.first) found[index] = se.second - se.first;
  return found;
}

// What the copy lacks against its source, or nullopt when each stream it
// keeps covers the source stream it came from. The source is read again
// after ffmpeg's run, so a source that grew while it was read is measured
// as it now is.
std::optional<std::string> copy_mismatch(const fs::path& ffprobe, const std::string& source_path,
                                         std::uint64_t video_index, const std::vector<CopiedAudio>& plan,
                                         const std::vector<AudioStream>& audio, const fs::path& copy,
                                         std::chrono::milliseconds limit) {
  const std::string copy_path = ffmpeg::path_text(copy);
  auto copied = read_report(ffprobe, copy_path, limit);
  if (!copied) return fmt::format("transcoded copy is incomplete: {}", copied.error());
  auto source = read_report(ffprobe, source_path, limit);
  if (!source) return fmt::format("could not read the source's streams: {}", source.error());
  auto lengths = copy_durations(ffprobe, copy_path, *copied, limit);
  if (!lengths) return fmt::format("transcoded copy is incomplete: {}", lengths.error());
  // The video is compared with the source stream chosen before the run. Copy audio stream j is
  // paired by position with the source stream of plan[j].
  auto copy_length = [&](const json::Value* s) -> std::optional<double> {
    auto index = s ? index_of(*s) : std::nullopt;
    if (!index || !lengths->count(*index)) return std::nullopt;
    return lengths->at(*index);
  };
  auto source_length = [&](std::uint64_t index) -> std::optional<double> {
    const json::Value* s = stream_with_index(*source, index);
    return s ? ffmpeg::stream_duration(*source, *s) : std::nullopt;
  };

  const json::Value* picture = ffmpeg::main_video_stream(*copied);
  if (!picture) return std::string("transcoded copy is incomplete: no video stream");
  if (auto m = duration_mismatch("video", copy_length(picture), source_length(video_index))) return m;
  const auto copy_audio = streams_of(*copied, "audio");
  for (std::size_t j = 0; j < plan.size(); ++j) {
    const std::string name = copied_stream_name(plan[j]);
    // Fewer audio streams in the copy than in the plan means some were not written.
    if (j >= copy_audio.size()) return fmt::format("transcoded copy is incomplete: no {}", name);
    if (auto m = duration_mismatch(name, copy_length(copy_audio[j]), source_length(audio[plan[j].source].index)))
      return m;
  }
  return std::nullopt;
}

// What ffmpeg has read and written so far: the position in each file it
// holds open (its source, its copy; a pipe's stays 0). A process that is
// stopped, or waits on a device that no longer answers, moves none of them.
// The files are named by their links, never looked up on their own file
// system, which may be the one that no longer answers.
class FileActivity {
 public:
  // Uses the Linux /proc entries of the child: each open descriptor's link text and the pos: line
  // of its fdinfo.
  explicit FileActivity(pid_t pid) : dir_(fmt::format("/proc/{}", pid)) {}
  // True when a position has moved since the last call.
  bool moved() {
    // The first call compares against an empty string, which is why perform calls it once before
    // polling to set the baseline.
    std::string now = snapshot();
    bool changed = now != last_;
    last_ = std::move(now);
    return changed;
  }

 private:
  std::string snapshot() const {
    std::string out;
    std::error_code ec;
    // Any error ends the listing quietly. A process that has gone gives an empty snapshot.
    for (fs::directory_iterator it(dir_ + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string fd = it->path().filename().string();
      const fs::path target = fs::read_symlink(it->path(), ec);
      if (ec) {
        ec.clear();
        continue;
      }
      std::ifstream info(dir_ + "/fdinfo/" + fd);
      std::string key, pos;
      // The first fdinfo line is pos: followed by the offset. A descriptor without one is skipped.
      if (!(info >> key >> pos) || key != "pos:") continue;
      out += fmt::format("{}:{}:{};", fd, target.string(), pos);
    }
    return out;
  }
  std::string dir_;
  std::string last_;
};

// The cause in ffmpeg's last error line about the copy ("Error closing file
// {copy}: No space left on device" gives "No space left on device"): ffmpeg
// reports a failed write of the file's end that way and still exits with
// status 0. Errors about the source (a damaged frame) are not its cause.
std::optional<std::string> write_error_cause(std::string_view errors, const std::string& copy) {
  // Scans every line and keeps the last one that starts with Error and names the copy followed by
  // a non-empty cause. Earlier matches are overwritten.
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

// Flushes the copy's data to disk before it takes the ready name.
Status sync_file(const fs::path& path) {
  // The file is opened read-only just to get a descriptor to sync. A nonzero result from full_sync
  // is treated as an error number.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  int rc = platform::full_sync(fd);
  ::close(fd);
  if (rc != 0) return fail(os_error_text(rc));
  return {};
}

std::chrono::milliseconds scaled(std::chrono::seconds limit, double scale) {
  // A scale that is zero, negative, NaN or infinite falls back to 1. Example: 60 s at scale 1.5
  // gives 90000 ms, rounded up.
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(limit.count() * 1000.0 * scale)));
}

// Works in this order: resolve the tools and the staging folder, probe the source, run ffmpeg into
// the hidden partial copy while watching for cancel and stalls, check the copy's streams against
// the source, sync it, then rename it to the output name. Every failure or cancel after ffmpeg
// starts removes the partial copy.
JobOutcome perform(const std::shared_ptr<EventSink>& app, const Options& options, const TranscodeJob& job,
                   chan::OneshotReceiver<CancelSignal>& cancel) {
  auto tool = ffmpeg::resolve_sidecar("ffmpeg", options.tools);
  if (!tool) return {JobOutcome::Failed{tool.error()}};
  auto ffprobe = ffmpeg::resolve_sidecar("ffprobe", options.tools);
  if (!ffprobe) return {JobOutcome::Failed{ffprobe.error()}};
  auto dir = paths::staging_dir_for(job.draft_id);
  if (!dir) return {JobOutcome::Failed{dir.error()}};
  // The final name depends only on the input path and the job id. ffmpeg writes to the partial
  // sibling, not to this path.
  fs::path output = *dir / output_file_name(job.input_path, job.job_id);
  std::string output_text = ffmpeg::path_text(output);
  fs::path partial = temporary_sibling(output);
  // Ours from before ffmpeg creates it until it is renamed or removed: the
  // start-up sweep leaves it alone meanwhile.
  const temporaries::Claim claim(partial);
  const auto probe_limit = ffmpeg::answer_limit(options.tools);
  const auto stall_limit = scaled(kStallLimit, options.tools.time_scale);

  // A path with a NUL byte is refused before any process starts, and is reported as a failed
  // start.
  if (auto nul = ffmpeg::nul_byte_error(job.input_path))
    return {JobOutcome::Failed{fmt::format("failed to start ffmpeg: {}", *nul)}};
  if (auto refused = not_regular_error(job.input_path)) return {JobOutcome::Failed{*refused}};
  // The intake's probe names the first audio stream only; the picture and
  // every audio stream come from the source itself.
  auto source = read_report(*ffprobe, job.input_path, probe_limit);
  if (!source) return {JobOutcome::Failed{fmt::format("could not read the source's streams: {}", source.error())}};
  const json::Value* picture = ffmpeg::main_video_stream(*source);
  if (!picture) return {JobOutcome::Failed{"the source has no video stream"}};
  // A video stream without an index falls back to stream 0.
  const std::uint64_t video_index = index_of(*picture).value_or(0);
  const std::vector<AudioStream> audio = audio_streams(*source);
  auto input = ffmpeg::ffmpeg_input_args(job.input_path, "transcode", options.tools);
  if (!input) return {JobOutcome::Failed{input.error()}};

  std::vector<std::string> argv{tool->string()};
  auto args = build_ffmpeg_args(*input, ffmpeg::path_text(partial), video_index, audio, job.color_primaries,
                                job.color_trc, job.colorspace);
  argv.insert(argv.end(), args.begin(), args.end());

  auto errors = std::make_shared<StderrCollector>();
  auto progress = std::make_shared<ProgressReader>(app, job.job_id, job.total_duration_secs);
  // ffmpeg's standard output goes to the progress reader and its standard error to the collector,
  // each fed in chunks.
  auto child = process::Child::spawn(
      argv, [progress](std::string_view chunk) { progress->feed(chunk); },
      [errors](std::string_view chunk) { errors->feed(chunk); });
  if (!child) return {JobOutcome::Failed{fmt::format("failed to start ffmpeg: {}", child.error())}};

  std::optional<process::Exit> exit;
  bool canceled = false, stalled = false;
  // Position and file input and output are looked at a few times within the
  // limit; either moving keeps the job alive. Nothing ffmpeg writes to its
  // error output does.
  FileActivity files(child->pid());
  // File positions are checked every eighth of the stall limit, kept between 20 ms and 1 s.
  // Example: a 30 s limit gives 3.75 s, which is clamped to 1 s.
  const auto look_every = std::clamp<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::milliseconds>(stall_limit / 8), kPollInterval, std::chrono::seconds(1));
  auto looked_at = std::chrono::steady_clock::now();
  auto files_moved_at = looked_at;
  // Records the starting positions. The result is ignored.
  files.moved();
  while (true) {
    // A cancel seen after each wait wins even when ffmpeg has just ended.
    exit = child->wait(kPollInterval);
    if (cancel_fired(cancel)) {
      canceled = true;
      break;
    }
    if (exit) break;
    const auto now = std::chrono::steady_clock::now();
    if (now - looked_at >= look_every) {
      looked_at = now;
      if (files.moved()) files_moved_at = now;
    }
    // A stall is declared when neither a progress advance nor any file movement has happened
    // within the stall limit.
    if (now - std::max(progress->last_advance(), files_moved_at) > stall_limit) {
      stalled = true;
      break;
    }
  }
  if (canceled || stalled) {
    // The kill is followed by a bounded wait, and both readers are finished before the partial
    // copy is removed.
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
  // On a failed exit, the cause comes from ffmpeg's error output. When nothing is left after
  // filtering, the exit status or signal number is reported instead.
  if (!exit->success()) {
    remove_quietly(partial);
    std::string cause = failure_cause(errors->text());
    if (cause.empty())
      cause = exit->code ? fmt::format("ffmpeg exited with status {}", *exit->code)
                         : fmt::format("ffmpeg was ended by signal {}", exit->signal.value_or(0));
    return {JobOutcome::Failed{cause}};
  }
  const auto plan = copy_audio_plan(audio);
  // Checked even after a clean exit. If a write error naming the copy is found, it is reported
  // instead of the mismatch. Its path is formatted with media_arg, as in the argument list, to
  // match how ffmpeg names the file in its errors.
  if (auto problem = copy_mismatch(*ffprobe, job.input_path, video_index, plan, audio, partial, probe_limit)) {
    remove_quietly(partial);
    // ffmpeg ends with status 0 when the end of the copy could not be written.
    if (auto cause = write_error_cause(errors->text(), ffmpeg::media_arg(ffmpeg::path_text(partial))))
      return {JobOutcome::Failed{*cause}};
    return {JobOutcome::Failed{*problem}};
  }
  // The data is flushed before the rename, so the ready name never points at data that is only in
  // cache.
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
  // The partial copy is a sibling in the same folder, so this rename stays within one directory.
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
  // Starts as a generic failure, so an exception that is not a std::exception still reports the
  // job as failed.
  JobOutcome outcome{JobOutcome::Failed{"transcode runner failed"}};
  try {
    outcome = perform(app, options, job, cancel);
  } catch (const std::exception& e) {
    outcome = {JobOutcome::Failed{fmt::format("transcode runner failed: {}", e.what())}};
  } catch (...) {
  }
  try {
    // The outcome is passed to done once, whatever perform did. An exception from done is
    // swallowed because nothing on the runner thread could handle it.
    done(JobDone{std::move(job_id), std::move(outcome)});
  } catch (...) {
  }
}

}  // namespace ostrel::transcode
