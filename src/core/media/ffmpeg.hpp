// The two media tools, ffmpeg and ffprobe, that ship beside the executable:
// finding them, asking for their versions (the launch self-check), probing a
// footage file's metadata and writing a still frame as a thumbnail.
//
// Called from command bodies on the command pool (any thread, any number at
// once) and from the transcode runner. Nothing here keeps state; every call
// blocks its own thread until its child process has ended, so the calling
// thread outlives the child (the child's parent-death signal is tied to it).
// Tools are never looked up on PATH and never run through a shell. Where they
// are is a parameter (Tools): by default the folder of the running executable.
// A probe or a thumbnail never waits longer than its answer limit, and only a
// regular file is handed to a tool, always as one file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace ostrel::ffmpeg {

namespace fs = std::filesystem;

// Where the tools are looked up: `dir` when set (tests, the driver's
// --tools-dir), else the folder that holds the running executable.
// `time_scale` multiplies the time limits of the tools' runs (the driver's
// --time-scale; 1 in the application).
struct Tools {
  fs::path dir;
  double time_scale = 1.0;
};

// How long probe_file and extract_thumbnail wait for their tool before it is
// killed, before the time scale.
inline constexpr std::chrono::seconds ANSWER_LIMIT{60};
std::chrono::milliseconds answer_limit(const Tools& tools);
// "{command}: no answer from {tool} within 60 s".
std::string no_answer_text(std::string_view command, std::string_view tool);

// The build target this binary was compiled for, e.g. "x86_64-unknown-linux-gnu".
std::string_view build_target();

// The error text of a tool that is not where it must be.
std::string not_found_text(std::string_view name);

// The path of the named tool in the tools folder, when
// a regular file (or a link to one) of exactly that name is there.
Result<fs::path> resolve_sidecar(std::string_view name, const Tools& tools = {});

struct ToolVersion {
  std::string path;     // the tool's path as text
  std::string version;  // first line of its "-version" output
};

// Runs the tool with "-version" and waits for it.
Result<ToolVersion> probe_version(std::string_view name, const Tools& tools = {});

struct FfmpegSelfCheck {
  bool ok = false;
  std::optional<std::string> ffmpeg_path;
  std::optional<std::string> ffprobe_path;
  std::optional<std::string> ffmpeg_version;
  std::optional<std::string> ffprobe_version;
  std::optional<std::string> error;
};

// Both tools, one after the other; never fails.
FfmpegSelfCheck ffmpeg_selfcheck(const Tools& tools = {});

// The page's launch check, started at process start on a thread of its own,
// so that its two child processes run beside the page load instead of after
// the session restore. The first ffmpeg_selfcheck call of the process takes
// this answer (waiting for it while it runs); every later call, a reloaded
// page's included, runs the check afresh.
class EarlySelfCheck {
 public:
  static std::shared_ptr<EarlySelfCheck> start(const Tools& tools = {});
  // The early answer the first time; nullopt afterwards, and when the check
  // could not be started.
  std::optional<FfmpegSelfCheck> take();

 private:
  std::shared_future<FfmpegSelfCheck> answer_;
  std::atomic<bool> taken_{false};
};

struct ProbeResult {
  std::optional<std::string> codec;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> frame_rate;
  std::optional<double> duration;
  std::optional<std::uint64_t> file_size;
  std::optional<std::uint64_t> bitrate;
  std::optional<std::string> color_space;
  std::optional<std::string> color_primaries;
  std::optional<std::string> color_transfer;
  std::optional<std::string> audio_codec;
  std::optional<std::uint32_t> audio_channels;
  std::optional<std::uint32_t> audio_sample_rate;
  std::optional<std::string> camera_make;
  std::optional<std::string> camera_model;
  std::optional<std::string> recording_date;
  std::optional<std::string> timecode;
};

// Maps ffprobe's JSON report (-show_format -show_streams) to a ProbeResult.
// Any shape is accepted; what is absent or unusable is null. The video
// fields describe the report's main video stream.
ProbeResult map_probe_report(const json::Value& report);

// The main video stream of ffprobe's report: of the video streams that are
// not an attached picture (cover art), the one with the largest picture,
// the longest of those on a tie, then the first. Null when there is none.
// The transcode keeps this stream, so the probe and the copy describe the
// same picture.
const json::Value* main_video_stream(const json::Value& report);

// How long a stream of ffprobe's report lasts by its own header: its
// duration, else the DURATION tag Matroska keeps per stream; else the
// container's duration. Nullopt when none of them is a number above 0.
std::optional<double> stream_duration(const json::Value& report, const json::Value& stream);

// The probe_file command body.
Result<ProbeResult> probe_file(std::string_view path, const Tools& tools = {});

// The thumbnail's file name for a source path: "{stem}-{8 hex}_thumb.jpg",
// the hex digits being the start of the SHA-256 of the whole source path, so
// clips named alike on different cards keep their own pictures. The stem is
// shortened to keep the name within 255 bytes.
std::string thumbnail_file_name(std::string_view source_path);

// The extract_thumbnail command body: answers the thumbnail's path.
Result<std::string> extract_thumbnail(std::string_view path, double seek_seconds, const Tools& tools = {});

// ---- helpers shared with the transcode runner ----------------------------

// A path's text (lossy), its file stem (last component without its last
// extension; a leading dot is part of the stem).
std::string path_text(const fs::path& path);
std::string file_stem_text(std::string_view path);
// How a media path is handed to a tool: one that does not start with "/" is
// prefixed with "file:", so it can never be read as an option or a protocol.
std::string media_arg(std::string_view path);
// A media path is always one file. The tools' image demuxer reads a name
// holding "%" as a numbered sequence ("IMG_%03d.jpg" as IMG_001.jpg, ...)
// unless told "-pattern_type none". ffprobe takes that option for any input:
// these are the arguments that end its command line.
std::vector<std::string> ffprobe_input_args(std::string_view path);
// ffmpeg refuses the option for an input of another demuxer, so for a path
// holding "%" ffprobe is asked first whether its image demuxer reads it
// (within the answer limit; `command` names the caller in the no-answer
// text). The arguments are "-i" and the path, after the option when needed.
Result<std::vector<std::string>> ffmpeg_input_args(std::string_view path, std::string_view command,
                                                   const Tools& tools = {});
// The start failure of a path argument holding a NUL byte, its position
// counted in the path as given.
std::optional<std::string> nul_byte_error(std::string_view path);
// Text up to the first line feed, without a trailing carriage return.
std::string first_line(std::string_view text);

}  // namespace ostrel::ffmpeg

namespace ostrel::json {
template <>
struct Record<ffmpeg::FfmpegSelfCheck> {
  static constexpr const char* name = "FfmpegSelfCheck";
  static constexpr auto fields = std::make_tuple(
      field("ok", &ffmpeg::FfmpegSelfCheck::ok),
      field("ffmpeg_path", &ffmpeg::FfmpegSelfCheck::ffmpeg_path),
      field("ffprobe_path", &ffmpeg::FfmpegSelfCheck::ffprobe_path),
      field("ffmpeg_version", &ffmpeg::FfmpegSelfCheck::ffmpeg_version),
      field("ffprobe_version", &ffmpeg::FfmpegSelfCheck::ffprobe_version),
      field("error", &ffmpeg::FfmpegSelfCheck::error));
};

template <>
struct Record<ffmpeg::ProbeResult> {
  using P = ffmpeg::ProbeResult;
  static constexpr const char* name = "ProbeResult";
  static constexpr auto fields = std::make_tuple(
      field("codec", &P::codec), field("width", &P::width), field("height", &P::height),
      field("frame_rate", &P::frame_rate), field("duration", &P::duration), field("file_size", &P::file_size),
      field("bitrate", &P::bitrate), field("color_space", &P::color_space),
      field("color_primaries", &P::color_primaries), field("color_transfer", &P::color_transfer),
      field("audio_codec", &P::audio_codec), field("audio_channels", &P::audio_channels),
      field("audio_sample_rate", &P::audio_sample_rate), field("camera_make", &P::camera_make),
      field("camera_model", &P::camera_model), field("recording_date", &P::recording_date),
      field("timecode", &P::timecode));
};
}  // namespace ostrel::json
