/*
 * Tests for the media tool layer: locating the bundled ffmpeg and ffprobe sidecars, the self-check
 * that runs both, mapping ffprobe's JSON report to a fixed set of fields, probing, thumbnail
 * extraction, time limits and file-name helpers. Most tests point a Tools value at a TempDir
 * holding small shell scripts written by write_tool, which control the arguments, exit codes,
 * signals and error output the code sees. Other tests run the real tools from real_tools_dir on
 * clips made by make_clip. Tests that write thumbnails hold a ScopedHome, and the thumbnail folder
 * lies under its path.
 */
#include "core/media/ffmpeg.hpp"

#include <csignal>
#include <functional>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "unit/media_fixtures.hpp"
#include "support/text.hpp"

namespace ostrel::ffmpeg {
namespace {

using namespace ostrel::testing_media;

// Builds the exact not-found message expected on x86_64 Linux, which pins the wording, the target
// triple and the fetch script name.
std::string missing(const std::string& tool) {
  return "bundled sidecar '" + tool +
         "' not found next to the executable (target x86_64-unknown-linux-gnu); it must be fetched via "
         "scripts/fetch-ffmpeg and bundled as OSTREL_SIDECARS \xE2\x80\x94 there is no PATH fallback";
}

TEST(Sidecar, NotFoundTextNamesTargetAndSetting) {
#if defined(__x86_64__) && defined(__linux__)
  EXPECT_EQ(not_found_text("ffprobe"), missing("ffprobe"));
#endif
  TempDir dir;
  fs::create_directory(dir.path() / "ffmpeg");  // a folder is not a tool
  // Tools with one argument replaces the folder that is searched; the failed result carries the
  // message in error().
  auto r = resolve_sidecar("ffmpeg", Tools{dir.path()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), not_found_text("ffmpeg"));
}

TEST(Sidecar, LooksBesideTheExecutableByDefault) {
  // With no Tools argument the lookup uses the folder of the test executable, which must hold the
  // real sidecars.
  auto r = resolve_sidecar("ffprobe");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::canonical(r->parent_path()), fs::canonical(real_tools_dir()));
  // A link to a regular file counts.
  TempDir dir;
  // The link points at the real ffprobe just found, so this checks a symlink that resolves to a
  // regular file.
  fs::create_symlink(*r, dir.path() / "ffprobe");
  EXPECT_TRUE(resolve_sidecar("ffprobe", Tools{dir.path()}));
}

TEST(SelfCheck, RealToolsPass) {
  // Needs the real tools to start and print their version banners.
  auto check = ffmpeg_selfcheck();
  EXPECT_TRUE(check.ok) << check.error.value_or("");
  EXPECT_TRUE(check.ffmpeg_version.value_or("").starts_with("ffmpeg version"));
  EXPECT_TRUE(check.ffprobe_version.value_or("").starts_with("ffprobe version"));
  auto j = json::to_json(check);
  std::vector<std::string> keys;
  // Keys are collected in iteration order, which fixes the field order of the JSON form and not
  // just which fields it has.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "ffmpeg_path", "ffprobe_path", "ffmpeg_version", "ffprobe_version", "error"}));
  // On success the error field is present as null, not absent.
  EXPECT_TRUE(j["error"].is_null());
}

TEST(SelfCheck, BothMissing) {
  TempDir dir;
  auto check = ffmpeg_selfcheck(Tools{dir.path()});
  EXPECT_FALSE(check.ok);
  EXPECT_FALSE(check.ffmpeg_path || check.ffprobe_path || check.ffmpeg_version || check.ffprobe_version);
  // The errors of both tools are joined with "; ", each prefixed by the tool's name, ffmpeg first.
  EXPECT_EQ(check.error, "ffmpeg: " + not_found_text("ffmpeg") + "; ffprobe: " + not_found_text("ffprobe"));
  auto j = json::to_json(check);
  for (const char* key : {"ffmpeg_path", "ffprobe_path", "ffmpeg_version", "ffprobe_version"})
    EXPECT_TRUE(j[key].is_null()) << key;
}

TEST(SelfCheck, FailureTexts) {
  struct Case {
    const char* what;
    std::string script;
    bool executable;
    std::string expected_error;  // "{path}" stands for ffmpeg's path
    std::optional<std::string> version;
  };
  // An empty expected_error means success, and version is then the first line of standard output
  // without its carriage return: "ffmpeg version 9\r\nmore" gives "ffmpeg version 9", and no
  // output gives "". On failure only the first standard-error line is kept, and a signal with no
  // output ends in ": ".
  const std::vector<Case> cases = {
      {"exit 1 with two lines", "echo 'first line' >&2\necho 'second line' >&2\nexit 1\n", true,
       "ffmpeg: ffmpeg at {path} exited with exit status: 1: first line", std::nullopt},
      {"no execute permission", "echo hi\n", false, "ffmpeg: failed to run ffmpeg at {path}: Permission denied",
       std::nullopt},
      {"killed by a signal", "kill -9 $$\n", true, "ffmpeg: ffmpeg at {path} exited with signal: 9 (SIGKILL): ",
       std::nullopt},
      {"silent success", "exit 0\n", true, "", std::string("")},
      {"version line", "printf 'ffmpeg version 9\\r\\nmore\\n'\n", true, "", std::string("ffmpeg version 9")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // write_tool returns the script's path; a false executable flag leaves out the execute bit,
    // which produces the Permission denied case.
    fs::path tool = write_tool(dir.path(), "ffmpeg", c.script, c.executable);
    write_tool(dir.path(), "ffprobe", "echo 'ffprobe version 1'\n");
    auto check = ffmpeg_selfcheck(Tools{dir.path()});
    // ffprobe is always tried and keeps its result.
    EXPECT_EQ(check.ffprobe_version, "ffprobe version 1");
    EXPECT_EQ(check.ffprobe_path, (dir.path() / "ffprobe").string());
    if (c.expected_error.empty()) {
      EXPECT_TRUE(check.ok);
      EXPECT_EQ(check.ffmpeg_version, c.version);
      EXPECT_EQ(check.ffmpeg_path, tool.string());
    } else {
      std::string expected = c.expected_error;
      // "{path}" is six characters long and is replaced by the tool's path before the comparison.
      expected.replace(expected.find("{path}"), 6, tool.string());
      EXPECT_FALSE(check.ok);
      EXPECT_EQ(check.error, expected);
      // When ffmpeg fails, its path and version both stay unset even though the file was found.
      EXPECT_FALSE(check.ffmpeg_path);
      EXPECT_FALSE(check.ffmpeg_version);
    }
  }
}

TEST(SelfCheck, OnlyFfprobeMissing) {
  TempDir dir;
  write_tool(dir.path(), "ffmpeg", "echo 'ffmpeg version 1'\n");
  auto check = ffmpeg_selfcheck(Tools{dir.path()});
  // ok needs both tools; ffmpeg's version is kept while the error names only ffprobe.
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.ffmpeg_version, "ffmpeg version 1");
  EXPECT_EQ(check.error, "ffprobe: " + not_found_text("ffprobe"));
}

// ---- probe mapping ----------------------------------------------------------------

json::Json map_text(const std::string& report) {
  auto v = json::parse(report);
  EXPECT_TRUE(v) << report;
  // The result goes through to_json so it can be compared key by key with each case's expected
  // object.
  return json::to_json(map_probe_report(*v));
}

TEST(ProbeMapping, Table) {
  struct Case {
    const char* what;
    std::string report;
    json::Json expected;  // keys that must have these values; every other key is null
  };
  // Together the cases fix how the video stream is chosen. Attached pictures are skipped, and the
  // larger width times height wins. A tie goes to the longer duration. A stream without its own
  // duration takes the container's or its hours:minutes:seconds DURATION tag. Among equals the
  // first listed wins. A 1920x1080 stream beats a 3840-wide one that has no height.
  const std::vector<Case> cases = {
      {"audio only",
       R"({"streams":[{"codec_type":"audio","codec_name":"aac","channels":2,"sample_rate":"48000"}],
           "format":{"duration":"1.5","size":"100","bit_rate":"+800"}})",
       {{"audio_codec", "aac"}, {"audio_channels", 2}, {"audio_sample_rate", 48000}, {"duration", 1.5},
        {"file_size", 100}, {"bitrate", 800}}},
      {"no streams", R"({"format":{"duration":"2","tags":{"creation_time":"2024-01-01T00:00:00Z"}}})",
       {{"duration", 2.0}, {"recording_date", "2024-01-01T00:00:00Z"}}},
      {"streams not an array", R"({"streams":{"codec_type":"video"}})", json::Json::object()},
      {"the largest picture wins over a preview listed first",
       R"({"streams":[{"index":0,"codec_type":"video","codec_name":"mjpeg","width":160,"height":90,"duration":"0.1"},
           {"index":1,"codec_type":"video","codec_name":"h264","width":640,"height":360,"duration":"10"}]})",
       {{"codec", "h264"}, {"width", 640}, {"height", 360}}},
      {"on a tie the longest wins: a 2 s angle before the 10 s picture",
       R"({"streams":[{"codec_type":"video","codec_name":"hevc","width":640,"height":360,"duration":"2.0"},
           {"codec_type":"video","codec_name":"h264","width":640,"height":360,"duration":"10.0"}]})",
       {{"codec", "h264"}, {"width", 640}, {"height", 360}}},
      {"a stream without its own duration is as long as the container; the first of equals wins",
       R"({"streams":[{"codec_type":"video","codec_name":"vp9","width":640,"height":360},
           {"codec_type":"video","codec_name":"h264","width":640,"height":360,"duration":"10.0"}],
           "format":{"duration":"10.0"}})",
       {{"codec", "vp9"}, {"width", 640}, {"height", 360}, {"duration", 10.0}}},
      {"Matroska's per-stream DURATION tag",
       R"({"streams":[{"codec_type":"video","codec_name":"vp9","width":640,"height":360,
                       "tags":{"DURATION":"00:00:02.000000000"}},
           {"codec_type":"video","codec_name":"h264","width":640,"height":360,"tags":{"DURATION":"00:00:10.5"}}],
           "format":{"duration":"10.5"}})",
       {{"codec", "h264"}, {"width", 640}, {"height", 360}, {"duration", 10.5}}},
      {"the first of two video streams wins when it is larger",
       R"({"streams":[{"index":5,"codec_type":"video","codec_name":"h264","width":1920,"height":1080,
            "r_frame_rate":"30000/1001","tags":{"timecode":"01:00:00:00"}},
           {"index":0,"codec_type":"video","codec_name":"prores","width":3840}]})",
       {{"codec", "h264"}, {"width", 1920}, {"height", 1080}, {"frame_rate", "30000/1001"},
        {"timecode", "01:00:00:00"}}},
      {"unusable numbers",
       R"({"streams":[{"codec_type":"video","width":1920.0,"height":-1},
                      {"codec_type":"audio","channels":"2","sample_rate":"4294967296"}],
           "format":{"duration":"N/A","size":"-5","bit_rate":"1 2"}})",
       json::Json::object()},
      {"size with plus, width beyond 32 bits keeps low bits",
       R"({"streams":[{"codec_type":"video","width":4294967297}],"format":{"size":"+12","duration":"1e400"}})",
       {{"width", 1}, {"file_size", 12}}},
      {"make wins over the quicktime key",
       R"({"format":{"tags":{"make":"Acme","com.apple.quicktime.make":"Other",
            "model":7,"com.apple.quicktime.model":"QT Model"}}})",
       {{"camera_make", "Acme"}, {"camera_model", "QT Model"}}},
      {"colour tags", R"({"streams":[{"codec_type":"video","color_space":"bt2020nc","color_primaries":"bt2020",
            "color_transfer":"arib-std-b67"}]})",
       {{"color_space", "bt2020nc"}, {"color_primaries", "bt2020"}, {"color_transfer", "arib-std-b67"}}},
      {"a top-level array", R"([{"codec_type":"video","codec_name":"h264"}])", json::Json::object()},
      {"negative duration passes through", R"({"format":{"duration":"-3.25"}})", {{"duration", -3.25}}},
      {"cover art is not the video",
       R"({"streams":[{"codec_type":"audio","codec_name":"mp3","channels":2},
                      {"codec_type":"video","codec_name":"mjpeg","width":300,"height":300,
                       "disposition":{"default":0,"attached_pic":1}}]})",
       {{"audio_codec", "mp3"}, {"audio_channels", 2}}},
      {"the first video that is not an attached picture",
       R"({"streams":[{"codec_type":"video","codec_name":"png","width":300,"disposition":{"attached_pic":1}},
                      {"codec_type":"video","codec_name":"h264","width":1920,"disposition":{"attached_pic":0}}]})",
       {{"codec", "h264"}, {"width", 1920}}},
  };
  // The cases also fix the number rules. Integers may be JSON numbers or decimal strings with a
  // leading "+". "N/A", "-5", "1 2", 1920.0, -1, a quoted channel count and a 4294967296 sample
  // rate become null. A width of 4294967297 keeps its low 32 bits, giving 1. A duration of "1e400"
  // is null, while a negative one is kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json::Json got = map_text(c.report);
    // to_json always emits all 17 fields with nulls included, so a missing key fails the test just
    // as a wrong value does.
    ASSERT_EQ(got.size(), 17u);
    for (auto it = got.begin(); it != got.end(); ++it) {
      if (c.expected.contains(it.key())) {
        EXPECT_EQ(it.value(), c.expected[it.key()]) << it.key();
      } else {
        EXPECT_TRUE(it.value().is_null()) << it.key() << " = " << it.value().dump();
      }
    }
  }
}

TEST(ProbeFile, RealClip) {
  TempDir dir;
  fs::path clip = make_clip(dir.path(), "A001.mov");
  auto r = probe_file(clip.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->codec, "mpeg4");
  EXPECT_EQ(r->width, 160u);
  EXPECT_EQ(r->height, 90u);
  EXPECT_EQ(r->frame_rate, "10/1");
  ASSERT_TRUE(r->duration);
  EXPECT_NEAR(*r->duration, 1.0, 0.1);
  // file_size comes from ffprobe's report and must equal the size on disk.
  EXPECT_EQ(r->file_size, fs::file_size(clip));
  EXPECT_TRUE(r->bitrate);
  EXPECT_EQ(r->color_space, "bt709");
  EXPECT_EQ(r->color_primaries, "bt709");
  EXPECT_EQ(r->color_transfer, "bt709");
  EXPECT_EQ(r->audio_codec, "aac");
  EXPECT_EQ(r->audio_channels, 2u);
  EXPECT_EQ(r->audio_sample_rate, 48000u);
  EXPECT_EQ(r->camera_make, "Acme");
  EXPECT_EQ(r->camera_model, "Cam 1");
  EXPECT_EQ(r->recording_date, "2024-05-01T10:00:00.000000Z");
  // Only the hours, minutes and seconds of the timecode are pinned.
  EXPECT_TRUE(r->timecode.value_or("").starts_with("01:00:00"));

  auto missing_file = probe_file((dir.path() / "nope.mov").string());
  ASSERT_FALSE(missing_file);
  EXPECT_EQ(missing_file.error(), "ffprobe failed: ");  // -v quiet: nothing on standard error
}

TEST(ProbeFile, FakeToolArgumentsAndFailures) {
  TempDir dir;
  fs::path log = dir.path() / "args";
  // The script appends each argument to the log as one line, then branches on its ninth argument,
  // the file operand. A name containing "empty" exits 0 with no output, and one containing "fail"
  // writes a line and a stray byte to standard error and exits 1.
  write_tool(dir.path(), "ffprobe",
             "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() + "'; done\n"
             "case \"$9\" in *empty*) exit 0;; *fail*) printf 'bad\\n\\377' >&2; exit 1;; esac\n"
             "echo '{\"format\":{\"size\":\"7\"}}'\n");
  // A path that begins with "-" must not be read as an option. The log shows it passed as
  // file:-clip.mov after "-pattern_type none", following quiet logging and the JSON format
  // request.
  auto ok = probe_file("-clip.mov", Tools{dir.path()});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->file_size, 7u);
  EXPECT_EQ(read_file(log),
            "-v\nquiet\n-print_format\njson\n-show_format\n-show_streams\n-pattern_type\nnone\nfile:-clip.mov\n");

  // Exit 0 with empty output counts as a parse failure, not as an empty result.
  auto empty = probe_file("/x/empty.mov", Tools{dir.path()});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("failed to parse ffprobe output: ")) << empty.error();

  auto failed = probe_file("/x/fail.mov", Tools{dir.path()});
  ASSERT_FALSE(failed);
  // The standard-error text is passed through, with the stray byte reaching the message converted
  // rather than raw.
  EXPECT_EQ(failed.error(), "ffprobe failed: bad\n\xEF\xBF\xBD");

  // The explicit length of 8 keeps the embedded nul; the launch fails and reports the nul's
  // offset, 2.
  auto nul = probe_file(std::string("ab\0c.mov", 8), Tools{dir.path()});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "failed to run ffprobe: nul byte found in provided data at position: 2");

  // A folder that does not exist gives the same not-found text as a missing tool.
  auto absent = probe_file("/x/a.mov", Tools{dir.path() / "none"});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), not_found_text("ffprobe"));
}

// Cover art comes as a video stream marked attached_pic.
TEST(ProbeFile, AudioWithCoverArtIsAudio) {
  TempDir dir;
  const std::string ffmpeg = (real_tools_dir() / "ffmpeg").string();
  // Puts the real ffmpeg with error-only logging and overwrite in front of each argument list. An
  // ASSERT in this lambda returns from the lambda only, and the failure is still recorded.
  auto make = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {ffmpeg, "-v", "error", "-y"});
    auto r = process::run(argv);
    ASSERT_TRUE(r && r->exit.success()) << (r ? r->err : r.error());
  };
  const std::string cover = (dir.path() / "cover.png").string();
  // A single 300x300 frame is saved as the cover picture.
  make({"-f", "lavfi", "-i", "color=red:size=300x300:duration=0.04", "-frames:v", "1", "-update", "1", cover});
  for (std::string name : {"song.mp3", "song.flac"}) {
    SCOPED_TRACE(name);
    const std::string song = (dir.path() / name).string();
    // The sine audio and the cover are muxed together with the video marked attached_pic. MP3 gets
    // the picture re-encoded as MJPEG, while FLAC copies the PNG stream.
    make({"-f", "lavfi", "-i", "sine=duration=1", "-i", cover, "-map", "0:a", "-map", "1:v",
          "-c:v", name.ends_with(".mp3") ? "mjpeg" : "copy", "-disposition:v", "attached_pic", song});
    auto r = probe_file(song);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->audio_codec, name.ends_with(".mp3") ? "mp3" : "flac");
    // All video fields stay unset because the only video stream is cover art.
    EXPECT_EQ(r->codec, std::nullopt);
    EXPECT_EQ(r->width, std::nullopt);
    EXPECT_EQ(r->height, std::nullopt);
    EXPECT_EQ(r->frame_rate, std::nullopt);
  }
}

// "%" is an ordinary character of a name: the tools never read a path as a
// numbered sequence of pictures.
TEST(OneFile, APercentInANameIsOrdinary) {
  ScopedHome home;
  TempDir dir;
  const std::string ffmpeg = (real_tools_dir() / "ffmpeg").string();
  auto picture = [&](const std::string& name, const std::string& size) {
    auto r = process::run({ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=1",
                           "-frames:v", "1", "-update", "1", (dir.path() / name).string()});
    ASSERT_TRUE(r && r->exit.success()) << (r ? r->err : r.error());
  };
  picture("IMG_001.jpg", "320x240");  // what the name read as a pattern would name
  picture("IMG_%03d.jpg", "640x480");
  picture("logo%d.png", "64x48");
  make_clip(dir.path(), "clip%d.mov");

  // image_demuxer marks the inputs whose ffmpeg arguments are expected to begin with
  // -pattern_type; the .mov goes through a container demuxer and gets no such option.
  struct Case { const char* name; std::uint32_t width, height; bool image_demuxer; };
  for (const Case& c : {Case{"IMG_%03d.jpg", 640, 480, true}, Case{"logo%d.png", 64, 48, true},
                        Case{"clip%d.mov", 160, 90, false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / c.name).string();
    auto probe = probe_file(path);
    ASSERT_TRUE(probe) << probe.error();
    // Each expected size differs from the 320x240 decoy. A probe that read IMG_%03d.jpg as a
    // pattern would open IMG_001.jpg and report 320 wide instead of 640.
    EXPECT_EQ(probe->width, c.width);
    EXPECT_EQ(probe->height, c.height);
    EXPECT_EQ(probe->file_size, fs::file_size(path));

    // ffmpeg refuses the option for an input its image demuxer does not read.
    auto input = ffmpeg_input_args(path, "extract_thumbnail");
    ASSERT_TRUE(input) << input.error();
    EXPECT_EQ(input->front() == "-pattern_type", c.image_demuxer);

    // Probing the written picture's width shows that the frame came from the named file and not
    // from the decoy.
    auto thumb = extract_thumbnail(path, 0);
    ASSERT_TRUE(thumb) << thumb.error();
    auto picture_probe = probe_file(*thumb);
    ASSERT_TRUE(picture_probe) << picture_probe.error();
    EXPECT_EQ(picture_probe->width, c.width);
  }
}

// The media commands never wait without limit: a tool that does not answer
// within the (scaled) limit is killed.
TEST(TimeLimit, AToolThatDoesNotAnswerIsKilled) {
  ScopedHome home;
  TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  // Each script writes its own pid and then execs sleep, which keeps that pid, so the recorded pid
  // is the hanging process itself.
  for (const char* tool : {"ffprobe", "ffmpeg"})
    write_tool(dir.path(), tool, "echo $$ > '" + pid_file.string() + "'\nexec sleep 600\n");
  const Tools slow{dir.path(), 0.005};  // 60 s become 0.3 s
  EXPECT_EQ(answer_limit(slow), std::chrono::milliseconds(300));
  // The thumbnail asks ffprobe for the main picture first; here it answers.
  TempDir answers;
  write_tool(answers.path(), "ffprobe", "echo '{\"streams\":[]}'\n");
  // Only ffmpeg hangs in this folder, so the third case reaches ffmpeg after ffprobe has answered.
  write_tool(answers.path(), "ffmpeg", "echo $$ > '" + pid_file.string() + "'\nexec sleep 600\n");
  const Tools slow_ffmpeg{answers.path(), 0.005};

  // A success is turned into a fixed text so that it fails the comparison visibly.
  auto error_of = [](const auto& result) { return result ? std::string("an answer") : result.error(); };
  struct Case { const char* command; std::function<std::string()> call; const char* tool; };
  const std::vector<Case> cases = {
      {"probe_file", [&] { return error_of(probe_file("/a/clip.mov", slow)); }, "ffprobe"},
      {"extract_thumbnail", [&] { return error_of(extract_thumbnail("/a/clip.mov", 1, slow)); }, "ffprobe"},
      {"extract_thumbnail", [&] { return error_of(extract_thumbnail("/a/clip.mov", 1, slow_ffmpeg)); }, "ffmpeg"},
      // A name that needs ffprobe's word before ffmpeg runs.
      {"extract_thumbnail", [&] { return error_of(extract_thumbnail("/a/IMG_%03d.jpg", 1, slow)); }, "ffprobe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The pid file is removed first, so each case reads the pid written by its own tool run.
    fs::remove(pid_file);
    // The message names the command and the tool and states the unscaled 60 s, although the real
    // wait was 0.3 s.
    EXPECT_EQ(c.call(), std::string(c.command) + ": no answer from " + c.tool + " within 60 s");
    const pid_t pid = std::stoi(read_file(pid_file));
    // Signal 0 only tests whether the process exists; ESRCH means none is left, so the tool was
    // killed and waited for.
    EXPECT_EQ(::kill(pid, 0), -1) << "the tool still runs";
    EXPECT_EQ(errno, ESRCH);
  }
}

// Only a regular file is handed to a tool: the tool never runs for anything else.
TEST(OneFile, WhatIsNotARegularFileIsRefusedBeforeTheToolRuns) {
  ScopedHome home;
  TempDir dir;
  const fs::path log = dir.path() / "ran";
  for (const char* tool : {"ffprobe", "ffmpeg"})
    write_tool(dir.path(), tool, "echo ran >> '" + log.string() + "'\nexit 1\n");
  // The cases cover a FIFO, a folder, a symlink to a device and the device path itself. The
  // symlink is refused too, so the check looks at what the link points to.
  const fs::path fifo = dir.path() / "pipe.mov";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir.path() / "folder.mov");
  fs::create_symlink("/dev/zero", dir.path() / "zero.mov");
  for (const std::string& path : std::vector<std::string>{fifo.string(), (dir.path() / "folder.mov").string(),
                                                           (dir.path() / "zero.mov").string(), "/dev/zero"}) {
    SCOPED_TRACE(path);
    auto probe = probe_file(path, Tools{dir.path()});
    ASSERT_FALSE(probe);
    // The message carries the path as it was given, not a resolved one.
    EXPECT_EQ(probe.error(), "not a regular file: " + path);
    auto thumb = extract_thumbnail(path, 1, Tools{dir.path()});
    ASSERT_FALSE(thumb);
    EXPECT_EQ(thumb.error(), "not a regular file: " + path);
  }
  EXPECT_FALSE(fs::exists(log));
}

// ---- thumbnails ----------------------------------------------------------------------

TEST(Thumbnail, FileNames) {
  // Takes the eight characters after the last "-", which are the hash digits.
  auto hash8 = [](std::string_view p) { return thumbnail_file_name(p).substr(thumbnail_file_name(p).rfind('-') + 1, 8); };
  // Dots inside the stem are dropped: "clip.final" becomes "clipfinal".
  EXPECT_TRUE(thumbnail_file_name("/a/clip.final.mov").starts_with("clipfinal-"));
  // A stem made only of non-ASCII bytes, like the empty stem of "/", falls back to "thumb".
  EXPECT_TRUE(thumbnail_file_name("/a/\xE6\x97\xA5\xE6\x9C\xAC.mov").starts_with("thumb-"));
  EXPECT_TRUE(thumbnail_file_name("/").starts_with("thumb-"));
  EXPECT_TRUE(thumbnail_file_name("/a/clip.final.mov").ends_with("_thumb.jpg"));
  // Same name on two cards: two pictures.
  EXPECT_NE(thumbnail_file_name("/card1/A001.mov"), thumbnail_file_name("/card2/A001.mov"));
  // The digits are the start of the SHA-256 of the whole path ("abc" is a known vector).
  EXPECT_EQ(hash8("abc"), "ba7816bf");
  // The length check shows the name is stem, "-", exactly eight hex digits, then "_thumb.jpg".
  EXPECT_EQ(thumbnail_file_name("abc").size(), std::string("abc-ba7816bf_thumb.jpg").size());
}

TEST(Thumbnail, RealExtractionWritesJpeg) {
  ScopedHome home;
  TempDir dir;
  fs::path clip = make_clip(dir.path(), "A001.mov");
  auto r = extract_thumbnail(clip.string(), 0.5);
  ASSERT_TRUE(r) << r.error();
  fs::path thumb = *r;
  // The picture lands in a fixed application data folder under the redirected home.
  EXPECT_EQ(thumb.parent_path(), home.path() / ".local/share/com.corvane.contractor/thumbnails");
  EXPECT_EQ(thumb.filename().string(), thumbnail_file_name(clip.string()));
  std::string bytes = read_file(thumb);
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF");  // JPEG start of image

  auto bad = extract_thumbnail((dir.path() / "missing.mov").string(), 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("ffmpeg thumbnail extraction failed: ")) << bad.error();
  // The error also names the input file.
  EXPECT_NE(bad.error().find("missing.mov"), std::string::npos);

  // Past the last frame ffmpeg exits 0 and writes nothing; the picture of
  // the earlier extraction must not be answered for it either.
  auto past_end = extract_thumbnail(clip.string(), 30);
  ASSERT_FALSE(past_end) << *past_end;
  EXPECT_TRUE(past_end.error().starts_with("ffmpeg thumbnail extraction failed: ")) << past_end.error();
  EXPECT_GT(past_end.error().size(), std::string("ffmpeg thumbnail extraction failed: ").size())
      << "the end of ffmpeg's report is given";
  EXPECT_NE(past_end.error().find("Output file is empty"), std::string::npos) << past_end.error();
  // At most 500 characters of ffmpeg's report are kept after the prefix.
  EXPECT_LE(past_end.error().size(), std::string("ffmpeg thumbnail extraction failed: ").size() + 500);
  // The file name depends only on the path, so the failed run had to remove the picture that the
  // first extraction left at the same name.
  EXPECT_FALSE(fs::exists(thumb));
}

TEST(Thumbnail, ToolThatWritesNothingOrAnEmptyFile) {
  ScopedHome home;
  TempDir dir;
  struct Case { const char* body; const char* said; };
  // Both fake tools exit 0, the first without writing anything and the second after truncating its
  // last argument, the output path, to zero bytes. Each must still fail, with its standard error
  // as the whole reason.
  for (auto c : std::vector<Case>{{"echo 'no frame' >&2\n", "no frame\n"},
                                  {"for a; do out=$a; done; : > \"$out\"; echo 'empty' >&2\n", "empty\n"}}) {
    write_tool(dir.path(), "ffmpeg", c.body);
    auto r = extract_thumbnail("/a/b.mov", 1, Tools{dir.path()});
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), std::string("ffmpeg thumbnail extraction failed: ") + c.said);
  }
}

TEST(Thumbnail, FakeToolArguments) {
  ScopedHome home;
  TempDir dir;
  fs::path log = dir.path() / "args";
  write_tool(dir.path(), "ffmpeg",
             "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() + "'; out=$a; done\necho jpeg > \"$out\"\n");
  auto r = extract_thumbnail("rel/clip.mov", 2, Tools{dir.path()});
  ASSERT_TRUE(r) << r.error();
  // With no ffprobe in the folder the arguments carry no -map. The seek comes before -i as seconds
  // with two decimals, the relative input gets the file: prefix, and the returned output path
  // comes last.
  EXPECT_EQ(read_file(log), "-y\n-ss\n2.00\n-i\nfile:rel/clip.mov\n-frames:v\n1\n-q:v\n5\n" + *r + "\n");
  fs::remove(log);
  ASSERT_TRUE(extract_thumbnail("/a/b.mov", 7.5, Tools{dir.path()}));
  // 7.5 seconds is written as "7.50".
  EXPECT_NE(read_file(log).find("\n7.50\n"), std::string::npos);

  // The picture is the main video stream's: here the third stream, after a
  // one-frame preview, as ffprobe reports them.
  fs::remove(log);
  write_tool(dir.path(), "ffprobe",
             "echo '{\"streams\":[{\"index\":0,\"codec_type\":\"video\",\"width\":160,\"height\":90},"
             "{\"index\":1,\"codec_type\":\"audio\"},"
             "{\"index\":2,\"codec_type\":\"video\",\"width\":640,\"height\":360}]}'\n");
  ASSERT_TRUE(extract_thumbnail("/a/b.mov", 1, Tools{dir.path()}));
  // Stream 2 is the 640x360 video, chosen over the 160x90 one at index 0. The absolute input is
  // passed without the file: prefix.
  EXPECT_NE(read_file(log).find("\n-i\n/a/b.mov\n-map\n0:2\n-frames:v\n"), std::string::npos) << read_file(log);

  // The explicit length of 7 keeps the nul at offset 2.
  auto nul = extract_thumbnail(std::string("/a\0.mov", 7), 1, Tools{dir.path()});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "failed to run ffmpeg: nul byte found in provided data at position: 2");

  auto absent = extract_thumbnail("/a/b.mov", 1, Tools{dir.path() / "none"});
  ASSERT_FALSE(absent);
  // A missing folder fails with the tool's not-found text before anything runs.
  EXPECT_EQ(absent.error(), not_found_text("ffmpeg"));
}

TEST(Text, Utf8AndStems) {
  // is_utf8 rejects a truncated sequence and an encoded surrogate.
  EXPECT_TRUE(text::is_utf8("\xE6\x97\xA5"));
  EXPECT_FALSE(text::is_utf8("\xE6\x97"));
  EXPECT_FALSE(text::is_utf8("\xED\xA0\x80"));  // surrogate
  struct Case { const char* path; const char* stem; };
  // Only the last extension is removed. A name that starts with a dot stays whole, and a trailing
  // slash or "/." is ignored. "/", ".." and "" give an empty stem, and a trailing dot is dropped.
  for (auto c : std::vector<Case>{{"/footage/My Clip (1).mov", "My Clip (1)"}, {"/footage/.mov", ".mov"},
                                  {"/a/clip.final.mov", "clip.final"}, {"/a/b/", "b"}, {"/a/b/.", "b"},
                                  {"/", ""}, {"..", ""}, {"name.", "name"}, {"", ""}}) {
    EXPECT_EQ(file_stem_text(c.path), c.stem) << c.path;
  }
}

}  // namespace
}  // namespace ostrel::ffmpeg
