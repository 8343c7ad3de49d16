/*
 * Tests the transcoding module from argument building to the running queue. Table tests cover pure
 * helpers: the ffmpeg argument list, colour tag names, duration checks, trimming of error text,
 * output names, UTF-8-aware cuts, the bounded stderr collector and the progress parser. QueueTest
 * puts shell scripts named ffmpeg and ffprobe in a temporary tools folder, picks their behaviour
 * by the input's name, and drives spawn, transcode_enqueue and transcode_cancel while reading the
 * events the RecordingSink records and a start/end log the scripts append to. The last group runs
 * the real tools on generated clips.
 */
#include "core/media/transcode.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <sys/mount.h>
#include <unistd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "core/sweep.hpp"
#include "core/power.hpp"
#include "platform/keep_awake.hpp"
#include "unit/media_fixtures.hpp"
#include "support/text.hpp"

namespace ostrel::transcode {
namespace {

using namespace ostrel::testing_media;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// ---- argument list, names, texts ------------------------------------------------------

TEST(BuildArgs, Table) {
  using O = std::optional<std::string>;
  using Audio = std::vector<AudioStream>;
  // Each case gives only the parts of the argument list that vary; the loop assembles the fixed
  // input, encoder and output options around them.
  struct Case {
    const char* what;
    std::uint64_t video = 0;
    Audio audio;
    O primaries, trc, space;
    Args graph;   // after the input, before the maps
    Args maps;    // after "-map" "0:{video}"
    Args middle;  // between the encoder's settings and "-movflags"
  };
  // Expected filter graph splitting one input stream into one mono label per channel. For index 1
  // and two channels it gives [0:1]pan=mono|c0=c0[a1c0];[0:1]pan=mono|c0=c1[a1c1], with the
  // separator only between parts.
  auto pans = [](int index, int channels) {
    std::string graph;
    for (int c = 0; c < channels; ++c)
      graph += fmt::format("{}[0:{}]pan=mono|c0=c{}[a{}c{}]", c ? ";" : "", index, c, index, c);
    return Args{"-filter_complex", graph};
  };
  // Expected AAC encode options at 256k for output audio indexes from to to-1. The index counts
  // output streams, so a stream split per channel advances it once for each channel.
  auto encoded = [](std::size_t from, std::size_t to) {
    Args out;
    for (std::size_t j = from; j < to; ++j)
      out.insert(out.end(), {fmt::format("-c:a:{}", j), "aac", fmt::format("-b:a:{}", j), "256k"});
    return out;
  };
  // The hvc1 tag always follows the colour options and comes before any audio codec option.
  auto tag = [](Args rest) {
    rest.insert(rest.begin(), {"-tag:v", "hvc1"});
    return rest;
  };
  // The last value of each audio stream is its input index, as the expected -map 0:N shows. AAC is
  // copied only when its codec name matches regardless of case, so a trailing blank forces a
  // re-encode. Layouts AAC can carry, and one or two channels without a layout name, stay one
  // output stream. Any other channel set, named or not, is split per channel, so 3 plus 6 channels
  // take output indexes 0 to 8.
  const std::vector<Case> cases = {
      {"no audio stream", 0, {}, {}, {}, {}, {}, {}, {"-tag:v", "hvc1"}},
      {"the main video stream by its index", 3, {}, {}, {}, {}, {}, {}, {"-tag:v", "hvc1"}},
      {"AAC in upper case is copied", 0, {{"AAC", 2, "stereo", 1}}, {}, {}, {}, {}, {"-map", "0:1"},
       {"-tag:v", "hvc1", "-c:a:0", "copy"}},
      {"aac with a blank is re-encoded", 0, {{"aac ", std::nullopt, std::nullopt, 1}}, {}, {}, {}, {},
       {"-map", "0:1"}, tag(encoded(0, 1))},
      {"a layout AAC carries is kept, LFE and all, with no -ac", 0, {{"pcm_s24le", 6, "5.1", 2}}, {}, {}, {}, {},
       {"-map", "0:2"}, tag(encoded(0, 1))},
      {"3.0(back) and quad(side) are kept", 0, {{"pcm_s16le", 3, "3.0(back)", 1}, {"pcm_s16le", 4, "quad(side)", 2}},
       {}, {}, {}, {}, {"-map", "0:1", "-map", "0:2"}, tag(encoded(0, 2))},
      {"one or two channels without a name stay whole", 0,
       {{"pcm_s16le", 1, "unknown", 1}, {"pcm_s16le", 2, std::nullopt, 2}}, {}, {}, {}, {},
       {"-map", "0:1", "-map", "0:2"}, tag(encoded(0, 2))},
      {"six channels without a name: one mono stream per channel", 0, {{"pcm_s24le", 6, "unknown", 1}}, {}, {}, {},
       pans(1, 6), {"-map", "[a1c0]", "-map", "[a1c1]", "-map", "[a1c2]", "-map", "[a1c3]", "-map", "[a1c4]",
                    "-map", "[a1c5]"},
       tag(encoded(0, 6))},
      {"a layout AAC does not carry as it is: one mono stream per channel", 0, {{"pcm_s16le", 3, std::nullopt, 1},
                                                                                {"pcm_s16le", 6, "5.1(side)", 2}},
       {}, {}, {}, [&] { Args g = pans(1, 3); g[1] += ";" + pans(2, 6)[1]; return g; }(),
       {"-map", "[a1c0]", "-map", "[a1c1]", "-map", "[a1c2]", "-map", "[a2c0]", "-map", "[a2c1]", "-map", "[a2c2]",
        "-map", "[a2c3]", "-map", "[a2c4]", "-map", "[a2c5]"},
       tag(encoded(0, 9))},
      {"every stream in order, each with its own options", 1,
       {{"pcm_s16le", 1, "mono", 0}, {"aac", 2, "stereo", 2}, {"pcm_s24le", 3, "unknown", 3}},
       {}, {}, {}, pans(3, 3), {"-map", "0:0", "-map", "0:2", "-map", "[a3c0]", "-map", "[a3c1]", "-map", "[a3c2]"},
       [&] {
         // Output audio 0 is the re-encoded mono, 1 is the copied AAC, and the three channels of
         // input stream 3 take indexes 2 to 4.
         Args m = tag(encoded(0, 1));
         m.insert(m.end(), {"-c:a:1", "copy"});
         Args rest = encoded(2, 5);
         m.insert(m.end(), rest.begin(), rest.end());
         return m;
       }()},
      {"only color_trc", 0, {}, {}, "arib-std-b67", {}, {}, {}, {"-color_trc", "arib-std-b67", "-tag:v", "hvc1"}},
      {"all colour tags", 0, {}, "bt2020", "smpte2084", "bt2020nc", {}, {},
       {"-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc", "-tag:v", "hvc1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The input words are passed through verbatim, after -y and the quiet log level.
    Args expected{"-y", "-v", "error", "-i", "/in/clip.mov"};
    expected.insert(expected.end(), c.graph.begin(), c.graph.end());
    // The video is mapped by the index given: 0, 3 or 1 in the cases above.
    expected.insert(expected.end(), {"-map", fmt::format("0:{}", c.video)});
    expected.insert(expected.end(), c.maps.begin(), c.maps.end());
    expected.insert(expected.end(), {"-c:v", "libx265", "-crf", "23", "-preset", "fast", "-x265-params",
                                     "log-level=error"});
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.insert(expected.end(), {"-movflags", "+faststart", "-progress", "pipe:1", "-nostats", "/out/x.mp4"});
    const Args built =
        build_ffmpeg_args({"-i", "/in/clip.mov"}, "/out/x.mp4", c.video, c.audio, c.primaries, c.trc, c.space);
    EXPECT_EQ(built, expected);
    // No channel count is imposed on any stream: that would remix it into ffmpeg's default layout.
    EXPECT_TRUE(std::none_of(built.begin(), built.end(), [](const std::string& a) { return a.starts_with("-ac"); }));
  }
  // A path that does not start with "/" can never be read as an option.
  auto args = build_ffmpeg_args(ffmpeg::ffmpeg_input_args("-i.mov", "transcode").value(), "out.mp4", 0, {}, {}, {}, {});
  // The two input words follow -y -v error, so the path is at index 4. It gains a file: prefix,
  // and the output path at the end gets the same.
  EXPECT_EQ(args[4], "file:-i.mov");
  EXPECT_EQ(args.back(), "file:out.mp4");
}

// Colour tags as ffprobe names them, and what reaches ffmpeg (empty: the
// option is left out).
TEST(BuildArgs, ColourTagsInTheNamesFfmpegAccepts) {
  struct Case {
    const char* option;
    const char* probed;
    const char* passed;
  };
  // Names are changed only where ffmpeg spells them differently, as the bt470m and bt470bg
  // transfers show. Reserved, unknown and empty names are dropped, as are gbr, wrongly cased names
  // and names ffprobe does not give, rather than passed on.
  const std::vector<Case> cases = {
      {"-color_trc", "bt470m", "gamma22"},
      {"-color_trc", "bt470bg", "gamma28"},
      {"-color_trc", "bt709", "bt709"},
      {"-color_trc", "iec61966-2-1", "iec61966-2-1"},
      {"-color_trc", "reserved", ""},
      {"-color_trc", "unknown", ""},
      {"-color_trc", "reserved0", ""},
      {"-color_trc", "", ""},
      {"-color_trc", "gamma28", ""},  // not a name ffprobe gives
      {"-color_primaries", "bt470bg", "bt470bg"},
      {"-color_primaries", "ebu3213", "ebu3213"},
      {"-color_primaries", "reserved", ""},
      {"-color_primaries", "unknown", ""},
      {"-color_primaries", "BT709", ""},
      {"-colorspace", "smpte170m", "smpte170m"},
      {"-colorspace", "gbr", ""},
      {"-colorspace", "reserved", ""},
      {"-colorspace", "unknown", ""},
      {"-colorspace", "bt470bg", "bt470bg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.probed);
    std::optional<std::string> p, t, s;
    std::string option = c.option;
    (option == "-color_primaries" ? p : option == "-color_trc" ? t : s) = c.probed;
    Args args = build_ffmpeg_args({"-i", "/in.mov"}, "/out.mp4", 0, {}, p, t, s);
    // The colour options sit between the x265 log level and -tag:v. When none is emitted the two
    // iterators meet and the slice is empty.
    Args colour(std::find(args.begin(), args.end(), "log-level=error") + 1, std::find(args.begin(), args.end(), "-tag:v"));
    // Tests whether the expected C string is empty.
    if (*c.passed) {
      EXPECT_EQ(colour, (Args{c.option, c.passed}));
    } else {
      EXPECT_TRUE(colour.empty()) << colour.size();
    }
  }
}

// A mismatch needs the gap to exceed the larger of 0.5 s and 0.2 % of the source. At 300 s the
// limit is 0.6 s, so 299.5 passes and 295.4 fails; at 3600 s it is 7.2 s, so a 7.1 s gap passes
// and an 8.0 s gap fails. A missing copy duration means incomplete; an unknown or zero source
// length is never a mismatch.
TEST(DurationMismatch, WithinHalfASecondOrTwoPerMille) {
  struct Case {
    std::optional<double> got, want;
    std::optional<std::string> mismatch;
  };
  const std::string differs = "transcoded copy does not match its source: video lasts ";
  const std::vector<Case> cases = {
      {3.0, 3.0, std::nullopt},
      {2.55, 3.0, std::nullopt},  // within 0.5 s
      {2.4, 3.0, differs + "2.4 s, the source's 3.0 s"},
      {3.6, 3.0, differs + "3.6 s, the source's 3.0 s"},  // longer is as suspect
      {59.1, 60.0, differs + "59.1 s, the source's 60.0 s"},  // 1.5 % short
      {299.5, 300.0, std::nullopt},
      {295.4, 300.0, differs + "295.4 s, the source's 300.0 s"},
      {3592.9, 3600.0, std::nullopt},  // within 0.2 %
      {3592.0, 3600.0, differs + "3592.0 s, the source's 3600.0 s"},
      {std::nullopt, 3.0, "transcoded copy is incomplete: video has no duration"},
      {1.0, std::nullopt, std::nullopt},  // the source's length is unknown
      {1.0, 0.0, std::nullopt},
  };
  for (const auto& c : cases) {
    // -99 marks a missing value, in the trace only.
    SCOPED_TRACE(fmt::format("{} {}", c.got.value_or(-99), c.want.value_or(-99)));
    EXPECT_EQ(duration_mismatch("video", c.got, c.want), c.mismatch);
  }
}

// failure_cause drops the closing Conversion failed! line and keeps a repeated line once, in
// order. With only the closing line, or no text at all, the result is empty.
TEST(FailureCause, ErrorLinesWithoutTheClosingLineOrRepeats) {
  EXPECT_EQ(failure_cause("[mov,mp4,m4a,3gp,3g2,mj2 @ 0x1] stream 1, offset 0x30: partial file\n"
                          "Error while decoding stream #0:0: Invalid data found when processing input\n"
                          "Error while decoding stream #0:0: Invalid data found when processing input\n"
                          "Conversion failed!\n"),
            "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x1] stream 1, offset 0x30: partial file\n"
            "Error while decoding stream #0:0: Invalid data found when processing input\n");
  EXPECT_EQ(failure_cause("Conversion failed!\n"), "");
  EXPECT_EQ(failure_cause(""), "");
}

// Spaces, brackets and a leading dot are dropped from the stem; a stem of only non-ASCII letters
// ends up empty and becomes output. The id ../../etc comes out as etc, and an empty id still
// leaves the underscore.
TEST(OutputName, StemsAndIds) {
  EXPECT_EQ(output_file_name("/footage/My Clip (1).mov", "ab-12"), "MyClip1_ab-12.mp4");
  // A long stem is shortened so that the name stays within 255 bytes.
  const std::string id = "0b7c2f4e-8d1a-4c3b-9e5f-6a7b8c9d0e1f";
  // The 36-byte id, the underscore and .mp4 take 41 bytes, so a 220-byte stem is cut to 214, while
  // a 214-byte stem already fits and is kept whole.
  EXPECT_EQ(output_file_name("/footage/" + std::string(220, 'L') + ".mov", id),
            std::string(255 - 41, 'L') + "_" + id + ".mp4");
  EXPECT_EQ(output_file_name("/footage/" + std::string(214, 'L') + ".mov", id), std::string(214, 'L') + "_" + id + ".mp4");
  EXPECT_EQ(output_file_name("/footage/.mov", "x"), "mov_x.mp4");
  EXPECT_EQ(output_file_name("/footage/\xE6\x97\xA5\xE6\x9C\xAC.mov", "x"), "output_x.mp4");
  EXPECT_EQ(output_file_name("/footage/a.mov", "../../etc"), "a_etc.mp4");
  EXPECT_EQ(output_file_name("/footage/a.mov", ""), "a_.mp4");
}

// Both cut by bytes but never split a multi-byte sequence, so the result can be shorter than the
// count asked for.
TEST(TailOf, BytesAndCharacterBoundaries) {
  EXPECT_EQ(tail_of("hello", 10), "hello");
  EXPECT_EQ(tail_of("hello", 0), "");
  EXPECT_EQ(tail_of("hello", 3), "llo");
  // "é" is two bytes: a cut inside it moves forward.
  EXPECT_EQ(tail_of("a\xC3\xA9" "b", 2), "b");
  EXPECT_EQ(tail_of("a\xC3\xA9" "b", 3), "\xC3\xA9" "b");
  EXPECT_EQ(head_of("hello", 10), "hello");
  EXPECT_EQ(head_of("hello", 2), "he");
  EXPECT_EQ(head_of("hello", 0), "");
  // A cut inside "é" moves back.
  EXPECT_EQ(head_of("a\xC3\xA9" "b", 2), "a");
  EXPECT_EQ(head_of("a\xC3\xA9" "b", 3), "a\xC3\xA9");
}

// Each line is fed with CRLF but kept with LF. The text may exceed 8192 bytes by at most one line
// during a feed, then it is trimmed from the front, so it always ends with the latest line.
TEST(StderrCollector, StaysBoundedAndKeepsTheEnd) {
  StderrCollector errors;
  std::string all;
  for (int i = 0; i < 200; ++i) {
    std::string line = fmt::format("line {:03} {}", i, std::string(40, 'e'));
    all += line + "\n";
    errors.feed(line + "\r\n");
    EXPECT_LE(errors.text().size(), 8192u + line.size() + 1);
  }
  std::string kept = errors.text();
  EXPECT_LE(kept.size(), 8192u);
  EXPECT_TRUE(all.ends_with(kept));
  std::string tail = tail_of(kept, 500);
  EXPECT_EQ(tail.size(), 500u);
  EXPECT_TRUE(tail.ends_with("line 199 " + std::string(40, 'e') + "\n"));

  // A cut inside a multi-byte character gives shorter, valid text.
  StderrCollector wide;
  // 3000 four-byte lines are 12000 bytes, so trimming must happen, and a cut at 8192 can fall
  // inside a three-byte character.
  for (int i = 0; i < 3000; ++i) wide.feed("\xE6\x97\xA5\n");
  EXPECT_TRUE(ostrel::text::is_utf8(wide.text()));
  EXPECT_LE(wide.text().size(), 8192u);

  // A line that is not UTF-8 ends the collection.
  StderrCollector broken;
  // Once the invalid line is seen nothing more is collected, so the valid line after it is lost as
  // well.
  broken.feed("one\n\xFF\ntwo\n");
  broken.finish();
  EXPECT_EQ(broken.text(), "one\n");
}

// Fields arrive as key=value lines, and each progress= line sends an event with the latest values.
// N/A keeps the previous value. percent is the current time over the total, capped at 100, so 5 s
// of 10 s gives 50 and 25 s gives 100. With a total of 0, percent stays 0 and an unknown speed is
// 0.
TEST(ProgressReader, LinesToEvents) {
  auto sink = std::make_shared<RecordingSink>();
  ProgressReader reader(sink, "job", 10);
  // prog and ress=continue join into one line across the two feeds.
  reader.feed("frame=3\nout_time_us=5000000\nspeed=2.5x\nfps=24\nprog");
  reader.feed("ress=continue\nspeed=N/A\nout_time_us=N/A\nprogress=continue\nout_time_us=25000000\r\nprogress=end\n");
  auto events = sink->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "transcode-progress");
  EXPECT_EQ(json::dump_compact(events[0].payload),
            R"({"job_id":"job","fps":24.0,"speed":2.5,"total_duration_secs":10.0,"current_time_secs":5.0,"percent":50.0})");
  EXPECT_EQ(events[1].payload["speed"], 2.5);  // N/A leaves the last value
  EXPECT_EQ(events[1].payload["current_time_secs"], 5.0);
  EXPECT_EQ(events[2].payload["percent"], 100.0);  // beyond the total

  auto sink0 = std::make_shared<RecordingSink>();
  ProgressReader no_total(sink0, "j", 0);
  no_total.feed("out_time_us=5000000\nspeed=N/A\nprogress=continue\n");
  ASSERT_EQ(sink0->events().size(), 1u);
  EXPECT_EQ(sink0->events()[0].payload["percent"], 0.0);
  EXPECT_EQ(sink0->events()[0].payload["speed"], 0.0);
}

// ---- requests and the free-space check ----------------------------------------------------

TEST(EnqueueRequest, ReadForms) {
  // A request reads either as an object, where unknown keys are ignored and null channels stay
  // empty, or as a 12-element array in field order. A short array, an array for audio_channels and
  // a duplicate key are errors.
  auto obj = json::read_text<EnqueueRequest>(
      R"({"job_id":"j","draft_id":"d","input_path":"/a.mov","audio_channels":null,"width":1,"height":2,
          "total_duration_secs":3,"source_size":4,"extra":1})");
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_FALSE(obj->audio_channels);
  EXPECT_EQ(obj->total_duration_secs, 3.0);

  auto list = json::read_text<EnqueueRequest>(R"(["j","d","/a.mov","aac",2,1,2,3.5,4,null,"bt709",null])");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->audio_codec, "aac");
  EXPECT_EQ(list->color_trc, "bt709");

  auto short_list = json::read_text<EnqueueRequest>(R"(["j","d","/a.mov","aac",2,1,2,3.5,4,null,"bt709"])");
  ASSERT_FALSE(short_list);
  EXPECT_EQ(short_list.error(), "invalid length 11, expected struct EnqueueRequest with 12 elements");

  auto channels_array = json::read_text<EnqueueRequest>(
      R"({"job_id":"j","draft_id":"d","input_path":"/a","audio_channels":[1,2,3,4,5,6,7,8,9,10,11],"width":1,"height":2,
          "total_duration_secs":3,"source_size":4})");
  EXPECT_FALSE(channels_array);
  auto duplicate = json::read_text<EnqueueRequest>(R"({"job_id":"j","job_id":"k"})");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), "duplicate field `job_id`");
}

// A minimal valid request in draft d1; every queue test stages into that draft's folder.
EnqueueRequest request(std::string id, std::string input, std::string draft = "d1") {
  EnqueueRequest r;
  r.job_id = std::move(id);
  r.draft_id = std::move(draft);
  r.input_path = std::move(input);
  r.width = 160;
  r.height = 90;
  r.total_duration_secs = 1;
  r.source_size = 1000;
  return r;
}

// needed_bytes estimates from width, height and duration, but never above 1.2 times the source
// size. The UHD numbers give exactly 432 MB, below the 2.4 GB cap. A zero width or height, or a
// duration that is not positive, falls back to the cap, and a 100-byte source gives 120.
TEST(FreeSpace, EstimateAndMessage) {
  ScopedHome home;
  EnqueueRequest uhd = request("j", "/a.mov");
  uhd.width = 3840;
  uhd.height = 2160;
  uhd.total_duration_secs = 60;
  uhd.source_size = 2000000000;
  EXPECT_EQ(needed_bytes(uhd) / 1000000, 432u);

  std::string seen_path;
  auto free400 = [&](const std::string& p) -> Result<std::uint64_t> {
    seen_path = p;
    return 400000000;
  };
  auto r = check_free_space(uhd, free400);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Not enough free disk space to process this clip (need ~432 MB, 400 MB free). Free up space and try again.");
  // The path checked is the staging folder under the scoped home, and it is created before the
  // check.
  EXPECT_EQ(seen_path, (home.path() / ".local/share/com.corvane.contractor/staging").string());
  EXPECT_TRUE(fs::is_directory(seen_path));

  // Without a usable size or duration the source size counts.
  for (auto change : std::vector<std::function<void(EnqueueRequest&)>>{
           [](EnqueueRequest& q) { q.width = 0; }, [](EnqueueRequest& q) { q.height = 0; },
           [](EnqueueRequest& q) { q.total_duration_secs = 0; }, [](EnqueueRequest& q) { q.total_duration_secs = -1; }}) {
    EnqueueRequest q = uhd;
    change(q);
    EXPECT_EQ(needed_bytes(q), 2400000000u);
  }
  // The estimate never exceeds the source.
  EnqueueRequest small = uhd;
  small.source_size = 100;
  EXPECT_EQ(needed_bytes(small), 120u);

  auto statvfs_error = [](const std::string&) -> Result<std::uint64_t> { return fail("statvfs failed: boom"); };
  // An error from the free-space function is passed on unchanged.
  EXPECT_EQ(check_free_space(uhd, statvfs_error).error(), "statvfs failed: boom");
  auto plenty = [](const std::string&) -> Result<std::uint64_t> { return 432000000; };
  // Free space equal to the estimate is enough.
  EXPECT_TRUE(check_free_space(uhd, plenty));
}

// ---- the queue with a fake ffmpeg -----------------------------------------------------------

class CountingKeepAwake : public platform::KeepAwake {
 public:
  // Counts acquisitions and returns a fixed id. The counters are atomic because the queue's thread
  // changes them while the test polls.
  std::optional<std::uint32_t> acquire(std::string_view) override {
    ++acquired;
    return 7;
  }
  void release(std::uint32_t) override { ++released; }
  std::atomic<int> acquired{0};
  std::atomic<int> released{0};
};

// Inputs named *slow* run until killed, *fail* write much error output and
// exit 1, *short* write part of a copy and exit 0 as ffmpeg does when the end
// of the file could not be written; others report progress and write their
// output. Each run logs its start and end. The fake ffprobe reads every
// file as a one-second video but a short copy; reading a *held* copy, it
// waits until the test lets it go.
// Sets $in (the argument after "-i") and $out (the last argument).
const std::string kFindInOut = "prev=; for a; do [ \"$prev\" = -i ] && in=\"$a\"; prev=\"$a\"; out=\"$a\"; done\n";

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = tools_.path() / "log";
    // The script logs start and end around a run. slow writes a partial output, then execs sleep,
    // so a kill hits the sleeping process itself. short writes part of a copy, reports a full disk
    // and still exits 0. fail writes 200 error lines and exits 1. Any other input gets 50 progress
    // blocks, a pause, a copy and progress=end. The log path is put in single quotes, so the
    // temporary folder must not contain one.
    write_tool(tools_.path(), "ffmpeg",
               kFindInOut +
               "echo \"start $in\" >> '" + log_.string() + "'\n"
               "case \"$in\" in\n"
               "  *slow*) printf 'out_time_us=100000\\nprogress=continue\\n'; echo partial > \"$out\"; exec sleep 30;;\n"
               "  *short*) echo partial > \"$out\"; echo \"Error closing file $out: No space left on device\" >&2; "
               "exit 0;;\n"
               "  *fail*) i=0; while [ $i -lt 200 ]; do echo \"error line $i .............................\" >&2; "
               "i=$((i+1)); done; echo 'Conversion failed!' >&2; exit 1;;\n"
               "esac\n"
               "i=0; while [ $i -lt 50 ]; do printf 'out_time_us=%d0000\\nspeed=1x\\nprogress=continue\\n' $i; "
               "i=$((i+1)); done\n"
               "sleep 0.2\n"
               "echo copy > \"$out\"\n"
               "printf 'out_time_us=1000000\\nprogress=end\\n'\n"
               "echo \"end $in\" >> '" + log_.string() + "'\n");
    // The file is the last argument. A short copy fails to read. A held copy touches a reading
    // marker and polls for a release marker for up to about ten seconds before printing the usual
    // one-second video.
    write_tool(tools_.path(), "ffprobe",
               "for a; do f=\"$a\"; done\n"
               "case \"$f\" in *short*.mp4) echo \"$f: Invalid data found when processing input\" >&2; exit 1;;\n"
               "  *held*.mp4) touch '" + (tools_.path() / "reading").string() + "'; i=0; while [ $i -lt 1000 ] && "
               "[ ! -e '" + (tools_.path() / "release").string() + "' ]; do sleep 0.01; i=$((i+1)); done;;\n"
               "esac\n"
               "echo '{\"streams\":[{\"index\":0,\"codec_type\":\"video\",\"width\":160,\"height\":90,"
               "\"duration\":\"1.000000\"}],\"format\":{\"duration\":\"1.000000\"}}'\n");
    backend_ = std::make_shared<CountingKeepAwake>();
    power_ = std::make_shared<PowerManager>(backend_);
    // The Tools option points the queue at the scripts in the temporary folder.
    handle_.emplace(spawn(sink_, power_, Options{ffmpeg::Tools{tools_.path()}}));
  }

  void enqueue(const std::string& id, const std::string& input) {
    // The largest value as free space, so the check never stops a job.
    auto always = [](const std::string&) -> Result<std::uint64_t> { return ~0ull; };
    auto r = transcode_enqueue(*handle_, request(id, input), always);
    ASSERT_TRUE(r) << r.error();
    // A queued job is answered with a JSON null.
    EXPECT_TRUE(r->is_null());
  }

  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // No job has a progress event after its final state (for a job id used
  // twice, after its last final state).
  void expect_no_progress_after_final() {
    // Only the last final state per id counts, so a reused id is judged by its later run.
    std::map<std::string, std::size_t> last_final, last_progress;
    auto events = sink_->events();
    for (std::size_t i = 0; i < events.size(); ++i) {
      std::string id = events[i].payload["job_id"];
      // Any state other than transcoding counts as final.
      if (events[i].name == "transcode-state" && events[i].payload["state"] != "transcoding") last_final[id] = i;
      if (events[i].name == "transcode-progress") last_progress[id] = i;
    }
    for (const auto& [id, index] : last_progress) {
      ASSERT_TRUE(last_final.count(id)) << id;
      EXPECT_LT(index, last_final[id]) << "progress after the end of " << id;
    }
  }

  void wait_started(std::size_t runs) {
    // Polls the script log for up to about five seconds; end lines count too, so this only waits
    // for at least that many lines.
    for (int i = 0; i < 500 && log_lines().size() < runs; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(log_lines().size(), runs);
  }

  fs::path staging() const { return home_.path() / ".local/share/com.corvane.contractor/staging/d1"; }

  ScopedHome home_;
  TempDir tools_;
  fs::path log_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<CountingKeepAwake> backend_;
  std::shared_ptr<PowerManager> power_;
  std::optional<TranscodeHandle> handle_;
};

// Both jobs report transcoding as soon as they are queued, yet the log shows B starting only after
// A ends. States are announced on enqueue, while the ffmpeg runs go one at a time.
TEST_F(QueueTest, JobsRunOneAtATimeInOrder) {
  enqueue("A", "/footage/a.mov");
  enqueue("B", "/footage/b.mov");
  // Both are "transcoding" at once, before either has finished.
  ASSERT_TRUE(sink_->wait_for([](const auto& ev) { return ev.size() >= 2; }));
  auto first = sink_->events();
  EXPECT_EQ(first[0].payload, json::Json::parse(R"({"job_id":"A","state":"transcoding"})"));
  EXPECT_EQ(first[1].name, "transcode-state");
  EXPECT_EQ(first[1].payload["state"], "transcoding");

  ASSERT_TRUE(sink_->wait_final("A"));
  ASSERT_TRUE(sink_->wait_final("B"));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"start /footage/a.mov", "end /footage/a.mov",
                                                    "start /footage/b.mov", "end /footage/b.mov"}));
  EXPECT_EQ(sink_->states("A"), (std::vector<std::string>{"transcoding", "ready"}));
  json::Json ready;
  for (const auto& e : sink_->events())
    if (e.name == "transcode-state" && e.payload["job_id"] == "A" && e.payload["state"] == "ready") ready = e.payload;
  // The ready path is the draft's staging folder plus the stem, an underscore, the id and .mp4.
  EXPECT_EQ(ready["output_path"], (staging() / "a_A.mp4").string());
  EXPECT_FALSE(ready.contains("error"));
  EXPECT_EQ(read_file(staging() / "a_A.mp4"), "copy\n");
  // Only the finished copies are left: no temporary files.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(staging())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a_A.mp4", "b_B.mp4"}));
  expect_no_progress_after_final();
}

// While the slow S holds the slot, cancelling the waiting W1 ends it as canceled without it ever
// running. Cancelling S kills its process long before the script's 30-second sleep ends, and W2
// then runs. Ids match exactly, so s cancels nothing.
TEST_F(QueueTest, CancelOfWaitingJobIsImmediate) {
  enqueue("S", "/footage/slow.mov");
  enqueue("W1", "/footage/w1.mov");
  enqueue("W2", "/footage/w2.mov");
  wait_started(1);
  ASSERT_TRUE(transcode_cancel(*handle_, "W1"));
  ASSERT_TRUE(sink_->wait_final("W1", 5s));
  EXPECT_EQ(sink_->states("W1"), (std::vector<std::string>{"transcoding", "canceled"}));
  EXPECT_TRUE(sink_->states("S").size() == 1);  // still running
  // Unknown ids and ids differing in case are no error and do nothing.
  ASSERT_TRUE(transcode_cancel(*handle_, "nobody"));
  ASSERT_TRUE(transcode_cancel(*handle_, "s"));

  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(transcode_cancel(*handle_, "S"));
  ASSERT_TRUE(sink_->wait_final("S", 5s));
  // Two seconds bounds the kill; waiting out the script's sleep would take 30.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(sink_->states("S"), (std::vector<std::string>{"transcoding", "canceled"}));
  ASSERT_TRUE(sink_->wait_final("W2"));
  EXPECT_EQ(sink_->states("W2"), (std::vector<std::string>{"transcoding", "ready"}));
  // W1 never ran; the killed job left no file behind.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"start /footage/slow.mov", "start /footage/w2.mov", "end /footage/w2.mov"}));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(staging())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"w2_W2.mp4"}));
  expect_no_progress_after_final();
}

TEST_F(QueueTest, CancelOfRunningJobStartsTheNextAndSameIdsShareTheSlot) {
  // X runs (slow), a second X waits. Cancelling X empties the slot at once,
  // so the second X starts; the first X's end then also empties the slot the
  // second one holds, which stops it too.
  enqueue("X", "/footage/slow.mov");
  enqueue("X", "/footage/slow-again.mov");
  wait_started(1);
  ASSERT_TRUE(transcode_cancel(*handle_, "X"));
  ASSERT_TRUE(sink_->wait_for([&](const auto& events) {
    auto st = RecordingSink::states_in(events, "X");
    return std::count(st.begin(), st.end(), "canceled") == 2;
  }, 10s));
  // Two transcoding states from the two enqueues, then one canceled state each, in this order.
  EXPECT_EQ(sink_->states("X"), (std::vector<std::string>{"transcoding", "transcoding", "canceled", "canceled"}));
  // The second X is stopped as soon as the first one's end is seen, which may
  // come before its program got as far as writing its first line.
  auto lines = log_lines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], "start /footage/slow.mov");
  if (lines.size() > 1) {
    EXPECT_EQ(lines[1], "start /footage/slow-again.mov");
  }
  // Removal of the killed jobs' files is polled for up to about three seconds rather than checked
  // once.
  for (int i = 0; i < 300 && !fs::is_empty(staging()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::is_empty(staging()));
  expect_no_progress_after_final();
}

// The start-up sweep runs beside the queue: it takes the partial copy of an
// earlier image of this process (an exec restart keeps the pid) and leaves
// the one the running job is writing.
TEST_F(QueueTest, TheSweepLeavesTheRunningJobsPartialCopyAlone) {
  // The leftover carries this process's pid, so the pid alone does not set it apart from a copy
  // still being written.
  const fs::path leftover = staging() / (".old_Y." + std::to_string(::getpid()) + "-0.mp4");
  write_file(leftover, "an earlier image's partial copy");
  auto draft = paths::draft_path("d1");  // (a staging folder without a draft would go whole)
  ASSERT_TRUE(draft);
  write_file(*draft, "{}");
  enqueue("X", "/footage/slow.mov");
  wait_started(1);
  auto partials = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(staging()))
      if (e.path().filename().native().starts_with(".slow_X.")) out.push_back(e.path());
    return out;
  };
  // The hidden copy appears only once the script writes its partial output, so it is polled for.
  for (int i = 0; i < 300 && partials().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(partials().size(), 1u);

  commands::startup_sweep();
  EXPECT_EQ(partials().size(), 1u) << "the running job's copy was removed";
  EXPECT_FALSE(fs::exists(leftover));
  // Cancel and wait for the final state, so the slow job is not left running.
  ASSERT_TRUE(transcode_cancel(*handle_, "X"));
  ASSERT_TRUE(sink_->wait_for([](const auto& events) { return RecordingSink::states_in(events, "X").size() == 2; }, 10s));
}

// The error is the last 500 bytes of the collected error output and ends with the last numbered
// line, so the closing Conversion failed! line is not part of it. No output file remains.
TEST_F(QueueTest, FailureCarriesTheEndOfTheErrorOutput) {
  enqueue("F", "/footage/fail.mov");
  ASSERT_TRUE(sink_->wait_final("F"));
  auto events = sink_->events();
  const auto& last = events.back().payload;
  EXPECT_EQ(last["state"], "failed");
  EXPECT_FALSE(last.contains("output_path"));
  std::string error = last["error"];
  // tail_of cuts to exactly 500 bytes here because the text is all ASCII.
  EXPECT_EQ(error.size(), 500u);
  EXPECT_TRUE(error.ends_with("error line 199 .............................\n")) << error;
  EXPECT_FALSE(fs::exists(staging() / "fail_F.mp4"));
}

// The script exits 0 after a disk-full message, so only reading the copy back fails. The job
// reports the cause from ffmpeg's own line, not ffprobe's complaint, and the partial copy is
// removed.
TEST_F(QueueTest, CopyThatCannotBeReadFailsWithFfmpegsOwnCause) {
  enqueue("S", "/footage/short.mov");
  ASSERT_TRUE(sink_->wait_final("S"));
  EXPECT_EQ(sink_->events().back().payload,
            json::Json::parse(R"({"job_id":"S","state":"failed","error":"No space left on device"})"));
  EXPECT_TRUE(fs::is_empty(staging()));
}

// A cancel that comes while the finished copy is read back (or synced) wins
// as one before ffmpeg's end does: nothing is left ready.
TEST_F(QueueTest, CancelWhileTheCopyIsReadBackEndsCanceledAndLeavesNoCopy) {
  enqueue("H", "/footage/held.mov");
  // Wait until the ffprobe script signals that it is reading, then cancel before releasing it.
  for (int i = 0; i < 500 && !fs::exists(tools_.path() / "reading"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(tools_.path() / "reading"));
  ASSERT_TRUE(transcode_cancel(*handle_, "H"));
  write_file(tools_.path() / "release", "");
  ASSERT_TRUE(sink_->wait_final("H"));
  EXPECT_EQ(sink_->states("H"), (std::vector<std::string>{"transcoding", "canceled"}));
  EXPECT_TRUE(fs::is_empty(staging()));
}

// PowerManager takes the keep-awake hold once for a run of queued jobs and releases it when they
// are done. The release may come after the final event, so it is polled for.
TEST_F(QueueTest, ThreeJobsTakeTheKeepAwakeHoldOnce) {
  enqueue("1", "/footage/one.mov");
  enqueue("2", "/footage/two.mov");
  enqueue("3", "/footage/three.mov");
  ASSERT_TRUE(sink_->wait_final("3"));
  for (int i = 0; i < 200 && backend_->released == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(backend_->acquired, 1);
  EXPECT_EQ(backend_->released, 1);
  // A new busy period takes a new hold.
  enqueue("4", "/footage/four.mov");
  ASSERT_TRUE(sink_->wait_final("4"));
  for (int i = 0; i < 200 && backend_->released < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(backend_->acquired, 2);
  EXPECT_EQ(backend_->released, 2);
}

TEST_F(QueueTest, FailedFreeSpaceCheckQueuesNothing) {
  auto tight = [](const std::string&) -> Result<std::uint64_t> { return 10; };
  auto r = transcode_enqueue(*handle_, request("X", "/footage/x.mov"), tight);
  ASSERT_FALSE(r);
  // The rejected request sends no events, and the queue still runs the next job.
  EXPECT_TRUE(r.error().starts_with("Not enough free disk space"));
  enqueue("Y", "/footage/y.mov");
  ASSERT_TRUE(sink_->wait_final("Y"));
  EXPECT_TRUE(sink_->states("X").empty());
}

TEST_F(QueueTest, MissingToolFailsTheJob) {
  // With the script removed the tool is missing; the job fails with the standard not-found text,
  // and the queue is not stopped.
  fs::remove(tools_.path() / "ffmpeg");
  enqueue("M", "/footage/m.mov");
  ASSERT_TRUE(sink_->wait_final("M"));
  EXPECT_EQ(sink_->events().back().payload["error"], ffmpeg::not_found_text("ffmpeg"));
}

TEST_F(QueueTest, AnInputThatIsNotARegularFileFailsBeforeFfmpegRunsAndTheQueueGoesOn) {
  const fs::path fifo = tools_.path() / "pipe.mov";
  // Opening a FIFO for reading would block. The job fails on the regular-file check before ffmpeg
  // starts, so the log holds only N's lines.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  enqueue("P", fifo.string());
  enqueue("N", "/footage/next.mov");
  ASSERT_TRUE(sink_->wait_final("N"));
  EXPECT_EQ(sink_->states("P"), (std::vector<std::string>{"transcoding", "failed"}));
  for (const auto& e : sink_->events()) {
    if (e.name == "transcode-state" && e.payload["job_id"] == "P" && e.payload["state"] == "failed") {
      EXPECT_EQ(e.payload["error"], "not a regular file: " + fifo.string());
    }
  }
  EXPECT_EQ(sink_->states("N").back(), "ready");
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"start /footage/next.mov", "end /footage/next.mov"}));
}

TEST_F(QueueTest, DroppingTheLastHandleStopsTheRunningJob) {
  enqueue("S", "/footage/slow.mov");
  wait_started(1);
  // Resetting the only handle stops the runner. Its ffmpeg is killed and its temporary file
  // removed, and no final state has been sent by then.
  handle_.reset();
  // The runner stops its ffmpeg; the temporary file goes with it.
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    std::this_thread::sleep_for(10ms);
    gone = fs::exists(staging()) && fs::is_empty(staging());
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(sink_->states("S"), (std::vector<std::string>{"transcoding"}));
}

// ffmpeg reports no position while it moves the finished copy's index to the
// front, a pass over the whole copy; its reading and writing keep it alive.
// Whatever the error output says, a job whose position and files do not
// move is stalled: a tag holding ffmpeg's own sentence, and even ffmpeg's
// own line before a rewrite that then stops. Each fake falls silent for
// longer than the scaled limit (120 s become 1.2 s).
TEST_F(QueueTest, OnlyMovingFilesKeepASilentJobAliveWhateverItsErrorOutputSays) {
  const std::string line = "Starting second pass: moving the moov atom to the beginning of the file";
  // Each script pauses about two seconds with no new position, longer than the 1.2 s limit. Only
  // rewrite grows its output, one byte every 0.25 s for two seconds, and that alone keeps it
  // alive. The ffmpeg line, and the same words in a tag, do not.
  write_tool(tools_.path(), "ffmpeg",
             kFindInOut +
             "printf 'out_time_us=1000000\\nprogress=continue\\n'\n"
             "case \"$in\" in\n"
             "  *rewrite*) echo '[mp4 @ 0x55d0c0de] " + line + "' >&2\n"
             "    exec 3>\"$out\"; i=0; while [ $i -lt 8 ]; do printf x >&3; sleep 0.25; i=$((i+1)); done;;\n"
             "  *stuck*) echo '[mp4 @ 0x55d0c0de] " + line + "' >&2; sleep 2; echo copy > \"$out\";;\n"
             "  *titled*) echo '    title           : " + line + "' >&2; sleep 2; echo copy > \"$out\";;\n"
             "  *) sleep 2; echo copy > \"$out\";;\n"
             "esac\n");
  // The second Tools value scales the stall limit, 0.01 turning 120 s into 1.2 s; the error text
  // still names the unscaled 120 s.
  handle_.emplace(spawn(sink_, power_, Options{ffmpeg::Tools{tools_.path(), 0.01}}));
  const std::vector<std::pair<std::string, std::string>> jobs = {
      {"R", "ready"}, {"S", "failed"}, {"T", "failed"}, {"Q", "failed"}};
  enqueue("R", "/footage/rewrite.mov");
  enqueue("S", "/footage/stuck.mov");
  enqueue("T", "/footage/titled.mov");
  enqueue("Q", "/footage/quiet.mov");
  for (const auto& [id, state] : jobs) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(sink_->wait_final(id));
    EXPECT_EQ(sink_->states(id), (std::vector<std::string>{"transcoding", state}));
    for (const auto& e : sink_->events()) {
      if (e.name == "transcode-state" && e.payload["job_id"] == id && e.payload["state"] == "failed") {
        // The message names the unscaled limit.
        EXPECT_EQ(e.payload["error"], "transcode stalled: no progress for 120 s");
      }
    }
  }
}

// A copy whose streams give no duration is measured from its packets: from
// the first timestamp to the end of the last packet.
TEST_F(QueueTest, ACopyWithoutStreamDurationsIsMeasuredByItsPackets) {
  // The ffprobe script prints no durations for .mp4 files unless packets are asked for, and then
  // prints lines of stream, timestamp and duration. whole gives ten 0.1 s packets in reverse
  // order, spanning 0.0 to 1.0. brief gives packets at 0.0 and 0.3 plus an N/A line, so its copy
  // lasts 0.4 s against the 1.0 s source and fails.
  write_tool(tools_.path(), "ffprobe",
             "packets=; for a; do f=\"$a\"; case \"$a\" in packet=*) packets=1;; esac; done\n"
             "case \"$f\" in\n"
             "  *.mp4) if [ -z \"$packets\" ]; then\n"
             "      echo '{\"streams\":[{\"index\":0,\"codec_type\":\"video\",\"width\":160,\"height\":90}],"
             "\"format\":{}}'\n"
             "    else case \"$f\" in\n"
             "      *brief*) printf '0,0.000000,0.100000\\n0,0.300000,0.100000\\n0,N/A,N/A\\n';;\n"
             "      *) i=9; while [ $i -ge 0 ]; do printf '0,0.%d00000,0.100000\\n' $i; i=$((i-1)); done;;\n"
             "    esac; fi;;\n"
             "  *) echo '{\"streams\":[{\"index\":0,\"codec_type\":\"video\",\"width\":160,\"height\":90,"
             "\"duration\":\"1.000000\"}],\"format\":{\"duration\":\"1.000000\"}}';;\n"
             "esac\n");
  enqueue("W", "/footage/whole.mov");
  enqueue("B", "/footage/brief.mov");
  ASSERT_TRUE(sink_->wait_final("W"));
  ASSERT_TRUE(sink_->wait_final("B"));
  EXPECT_EQ(sink_->states("W"), (std::vector<std::string>{"transcoding", "ready"}));
  // B is queued last, so its failure is the last event.
  EXPECT_EQ(sink_->events().back().payload,
            json::Json::parse(R"({"job_id":"B","state":"failed",)"
                              R"("error":"transcoded copy does not match its source: video lasts 0.4 s, the source's 1.0 s"})"));
}

// A failed ffmpeg's text is its error lines, not the closing line.
TEST_F(QueueTest, AFailedTranscodeNamesItsCause) {
  // This script ignores its arguments. The 40 identical decode errors become one line under the
  // partial-file line.
  write_tool(tools_.path(), "ffmpeg",
             "echo '[mov,mp4,m4a,3gp,3g2,mj2 @ 0x5581] stream 0, offset 0x2c6f1: partial file' >&2\n"
             "i=0; while [ $i -lt 40 ]; do echo 'Error while decoding stream #0:0: Invalid data found when processing "
             "input' >&2; i=$((i+1)); done\n"
             "echo 'Conversion failed!' >&2; exit 1\n");
  // Emplacing destroys the fixture's handle first, so this job runs on a new queue that uses the
  // rewritten script.
  handle_.emplace(spawn(sink_, power_, Options{ffmpeg::Tools{tools_.path()}}));
  enqueue("C", "/footage/cause.mov");
  ASSERT_TRUE(sink_->wait_final("C"));
  EXPECT_EQ(sink_->events().back().payload["error"],
            "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x5581] stream 0, offset 0x2c6f1: partial file\n"
            "Error while decoding stream #0:0: Invalid data found when processing input\n");
}

// ---- a real transcode ---------------------------------------------------------------------------

json::Json probe_streams(const fs::path& file) {
  // Runs the real ffprobe from the folder beside the test and returns the streams array of its
  // JSON output.
  auto r = process::run({(real_tools_dir() / "ffprobe").string(), "-v", "quiet", "-print_format", "json",
                         "-show_streams", file.string()});
  EXPECT_TRUE(r && r->exit.success());
  return json::Json::parse(r->out)["streams"];
}

// An AAC clip should have its audio copied and its colour tags passed on, and a PCM clip should be
// re-encoded; both videos come out as HEVC tagged hvc1.
TEST(RealTranscode, HevcCopyWithAudioCopiedOrReencoded) {
  ScopedHome home;
  TempDir dir;
  fs::path aac_clip = make_clip(dir.path(), "A001.mov", "aac");
  fs::path pcm_clip = make_clip(dir.path(), "A002.mov", "pcm_s16le");
  auto sink = std::make_shared<RecordingSink>();
  auto handle = spawn(sink, nullptr);  // ffmpeg beside the test program
  auto always = [](const std::string&) -> Result<std::uint64_t> { return ~0ull; };

  EnqueueRequest copy = request("c1", aac_clip.string());
  copy.audio_codec = "aac";
  copy.color_primaries = "bt709";
  copy.color_trc = "bt709";
  copy.colorspace = "bt709";
  EnqueueRequest reencode = request("c2", pcm_clip.string());
  reencode.audio_codec = "pcm_s16le";
  reencode.audio_channels = 1;
  ASSERT_TRUE(transcode_enqueue(handle, copy, always));
  ASSERT_TRUE(transcode_enqueue(handle, reencode, always));
  ASSERT_TRUE(sink->wait_final("c1", 120s));
  ASSERT_TRUE(sink->wait_final("c2", 120s));

  // Later events overwrite earlier ones, leaving each job's last state and last percent.
  std::map<std::string, json::Json> final_state;
  std::map<std::string, double> last_percent;
  for (const auto& e : sink->events()) {
    if (e.name == "transcode-state") final_state[e.payload["job_id"]] = e.payload;
    if (e.name == "transcode-progress") last_percent[e.payload["job_id"]] = e.payload["percent"];
  }
  for (const char* id : {"c1", "c2"}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(final_state[id]["state"], "ready") << final_state[id].dump();
    // The last progress event can come before the very end, so 90 % is accepted.
    EXPECT_GE(last_percent[id], 90.0);
    EXPECT_LE(last_percent[id], 100.0);
  }
  auto c1 = probe_streams(std::string(final_state["c1"]["output_path"]));
  auto c2 = probe_streams(std::string(final_state["c2"]["output_path"]));
  EXPECT_EQ(std::string(final_state["c1"]["output_path"]), (home.path() / ".local/share/com.corvane.contractor/staging/d1/A001_c1.mp4").string());
  auto stream = [](const json::Json& streams, const std::string& type) {
    for (const auto& s : streams)
      if (s["codec_type"] == type) return s;
    return json::Json();
  };
  EXPECT_EQ(stream(c1, "video")["codec_name"], "hevc");
  EXPECT_EQ(stream(c1, "video")["codec_tag_string"], "hvc1");
  EXPECT_EQ(stream(c1, "video")["color_primaries"], "bt709");
  EXPECT_EQ(stream(c1, "audio")["codec_name"], "aac");
  EXPECT_EQ(stream(c1, "audio")["channels"], 2);
  EXPECT_EQ(stream(c2, "video")["codec_tag_string"], "hvc1");
  EXPECT_EQ(stream(c2, "audio")["codec_name"], "aac");
  EXPECT_EQ(stream(c2, "audio")["channels"], 2);  // the stream's own count, not the request's
}

// Real transcodes through the queue, each request made from the probe of its
// source as the page makes it.
class RealTranscodeTest : public ::testing::Test {
 protected:
  // Fills codec, channels, duration and colour tags from probe_file. A failed probe is recorded
  // and leaves the request's defaults.
  EnqueueRequest request_for(const std::string& id, const fs::path& source) {
    auto probe = ffmpeg::probe_file(source.string());
    EXPECT_TRUE(probe) << probe.error();
    EnqueueRequest r = request(id, source.string());
    if (probe) {
      r.audio_codec = probe->audio_codec;
      r.audio_channels = probe->audio_channels;
      r.total_duration_secs = probe->duration.value_or(0);
      r.color_primaries = probe->color_primaries;
      r.color_trc = probe->color_transfer;
      r.colorspace = probe->color_space;
    }
    return r;
  }

  // Runs the jobs one after the other; the final transcode-state of each.
  std::vector<json::Json> transcode(const std::vector<EnqueueRequest>& requests) {
    auto always = [](const std::string&) -> Result<std::uint64_t> { return ~0ull; };
    // All jobs are queued before any wait, so they run back to back on the one handle.
    for (const auto& r : requests) EXPECT_TRUE(transcode_enqueue(handle_, r, always));
    std::vector<json::Json> finals;
    for (const auto& r : requests) {
      EXPECT_TRUE(sink_->wait_final(r.job_id, 120s)) << r.job_id;
      for (const auto& e : sink_->events())
        if (e.name == "transcode-state" && e.payload["job_id"] == r.job_id && e.payload["state"] != "transcoding")
          finals.push_back(e.payload);
    }
    return finals;
  }

  std::set<std::string> staged_names() const {
    std::set<std::string> names;
    // The folder may not exist when nothing was staged, which counts as empty.
    if (fs::exists(staging()))
      for (const auto& entry : fs::directory_iterator(staging())) names.insert(entry.path().filename().string());
    return names;
  }

  fs::path staging() const { return home_.path() / ".local/share/com.corvane.contractor/staging/d1"; }

  ScopedHome home_;
  TempDir dir_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  TranscodeHandle handle_ = spawn(sink_, nullptr);
};

// One video and three audio inputs go into one clip: mono PCM, mono PCM and stereo AAC. The PCM
// tracks become one-channel AAC and the stereo AAC keeps two channels, in source order.
TEST_F(RealTranscodeTest, EveryAudioStreamIsKeptInOrder) {
  // A boom and a lav track (mono PCM), then a stereo AAC track.
  fs::path clip = make_media(dir_.path() / "A003.mov",
                             {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=1",
                              "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                              "-f", "lavfi", "-i", "sine=frequency=880:duration=1",
                              "-f", "lavfi", "-i", "sine=frequency=220:duration=1",
                              "-map", "0", "-map", "1", "-map", "2", "-map", "3", "-c:v", "mpeg4",
                              "-c:a:0", "pcm_s16le", "-c:a:1", "pcm_s16le", "-c:a:2", "aac", "-ac:a:2", "2"});
  auto finals = transcode({request_for("multi", clip)});
  ASSERT_EQ(finals.size(), 1u);
  ASSERT_EQ(finals[0]["state"], "ready") << finals[0].dump();
  std::vector<std::pair<std::string, int>> audio;
  for (const auto& st : probe_streams(std::string(finals[0]["output_path"])))
    if (st["codec_type"] == "audio") audio.emplace_back(st["codec_name"], st["channels"]);
  EXPECT_EQ(audio, (std::vector<std::pair<std::string, int>>{{"aac", 1}, {"aac", 1}, {"aac", 2}}));
}

// The requests carry ffprobe's transfer names. build_ffmpeg_args maps them to gamma28 and gamma22,
// and ffprobe reads the copies' transfer and primaries back as the source names.
TEST_F(RealTranscodeTest, TransfersBt470bgAndBt470mTranscode) {
  fs::path bg = make_media(dir_.path() / "pal.mov", {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=1",
                                                       "-c:v", "mpeg4", "-color_primaries", "bt470bg",
                                                       "-color_trc", "gamma28", "-colorspace", "bt470bg"});
  fs::path m = make_media(dir_.path() / "ntsc.mov", {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=1",
                                                      "-c:v", "mpeg4", "-color_primaries", "bt470m",
                                                      "-color_trc", "gamma22", "-colorspace", "smpte170m"});
  EnqueueRequest r_bg = request_for("bg", bg), r_m = request_for("m", m);
  ASSERT_EQ(r_bg.color_trc, "bt470bg");  // as ffprobe names it
  ASSERT_EQ(r_m.color_trc, "bt470m");
  auto finals = transcode({r_bg, r_m});
  ASSERT_EQ(finals.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(finals[i]["state"], "ready") << finals[i].dump();
    // The generated clips have only a video stream, so index 0 is the video.
    auto video = probe_streams(std::string(finals[i]["output_path"]))[0];
    EXPECT_EQ(video["color_transfer"], i == 0 ? "bt470bg" : "bt470m");
    EXPECT_EQ(video["color_primaries"], i == 0 ? "bt470bg" : "bt470m");
  }
}

TEST_F(RealTranscodeTest, SourceCutShortFailsAndLeavesNoCopy) {
  // The index comes first, so the probe still reads the whole length, but
  // only the first third of the samples is there for ffmpeg to read.
  fs::path clip = make_media(dir_.path() / "cut.mov", {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=3",
                                                        "-c:v", "mpeg4", "-movflags", "+faststart"});
  EnqueueRequest r = request_for("cut", clip);
  ASSERT_NEAR(r.total_duration_secs, 3.0, 0.01);
  // Truncating after the probe keeps the request's 3 s duration while the data covers about a
  // third, so the duration check fails the job.
  fs::resize_file(clip, fs::file_size(clip) / 3);
  auto finals = transcode({r});
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0]["state"], "failed");
  // value with a default gives an empty string when the final state has no error.
  std::string error = finals[0].value("error", "");
  EXPECT_TRUE(error.starts_with("transcoded copy does not match its source: video lasts ") &&
              error.ends_with(" s, the source's 3.0 s"))
      << finals[0].dump();
  EXPECT_TRUE(staged_names().empty());
}

// A small file system over the job's staging folder; root only.
class TinyMount {
 public:
  // Mounting needs privilege. A failure is recorded rather than thrown, so the test can skip.
  TinyMount(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~TinyMount() {
    // A lazy detach lets the unmount go through even while something still uses the folder.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// Heavy noise at high quality makes a copy too big for the 32 KB mount. The error is ffmpeg's
// disk-full cause, and the partial copy is removed.
TEST_F(RealTranscodeTest, FullDiskFailsWithItsCauseAndLeavesNoCopy) {
  fs::path clip = make_media(dir_.path() / "noisy.mov", {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=1",
                                                          "-vf", "noise=alls=30:allf=t", "-c:v", "mpeg4", "-q:v", "2"});
  EnqueueRequest r = request_for("full", clip);
  TinyMount tiny(staging(), "32k");  // the copy needs about 100 KB
  // Checked after creating the mount object, so the skip happens before any job is queued.
  if (!tiny.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  auto finals = transcode({r});
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0], json::Json::parse(R"({"job_id":"full","state":"failed","error":"No space left on device"})"));
  EXPECT_TRUE(staged_names().empty());
}

TEST_F(RealTranscodeTest, LongNamesTranscodeAndGetThumbnails) {
  const std::string id = "0b7c2f4e-8d1a-4c3b-9e5f-6a7b8c9d0e1f";  // as long as the page's clip ids
  std::string multibyte;
  for (int i = 0; i < 48; ++i) multibyte += "\xC3\xA9t\xC3\xA9";  // "été" 48 times, 240 bytes
  // From about 205 bytes of stem the hidden copy's name, from about 237 the
  // thumbnail's would pass 255 bytes.
  const std::vector<std::string> names = {std::string(250, 'L') + ".mov", multibyte + ".mov"};
  std::vector<EnqueueRequest> requests;
  for (std::size_t i = 0; i < names.size(); ++i) {
    fs::path clip = make_media(dir_.path() / names[i], {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=1",
                                                         "-c:v", "mpeg4"});
    // The thumbnail is taken at 0.2 s into the one-second clip, and its file name must fit 255
    // bytes even for these long stems.
    auto thumb = ffmpeg::extract_thumbnail(clip.string(), 0.2);
    ASSERT_TRUE(thumb) << names[i].size() << ": " << thumb.error();
    EXPECT_LE(fs::path(*thumb).filename().native().size(), 255u);
    EXPECT_EQ(read_file(*thumb).substr(0, 2), "\xFF\xD8");
    // 35 characters of the long id plus a one-digit index keep the id at 36 characters.
    requests.push_back(request_for(id.substr(0, 35) + std::to_string(i), clip));
  }
  auto finals = transcode(requests);
  ASSERT_EQ(finals.size(), 2u);
  for (const auto& f : finals) EXPECT_EQ(f["state"], "ready") << f.dump();
  // Only the two finished copies remain; no hidden partial copy is left behind.
  EXPECT_EQ(staged_names().size(), 2u);
}

}  // namespace
}  // namespace ostrel::transcode
