"""Media tools through the driver: self-check, probe, thumbnail and a
transcode through the queue, on a clip generated here."""

import array
import json
import math
import os
import signal
import struct
import subprocess
import tempfile
import time
import unittest

import harness


def make_clip(path, seconds=1):
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc=size=320x240:rate=25:duration={seconds}",
         "-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}", "-c:v", "libx264", "-pix_fmt", "yuv420p",
         "-c:a", "aac", "-shortest", path], check=True)


def cover_art_first(source, cover, path):
    """An MP4 of `source` with `cover` as its cover art, the cover's box
    ahead of the tracks in the index (the order of the boxes in "moov" is
    free), so that it is the first video stream the tools list."""
    muxed = path + ".tmp.mp4"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", cover, "-i", source, "-map", "0", "-map", "1", "-c", "copy",
                    "-disposition:0", "attached_pic", muxed], check=True)
    with open(muxed, "rb") as f:
        data = f.read()
    os.remove(muxed)

    def boxes(start, end):
        out = []
        while start < end:
            size = struct.unpack(">I", data[start:start + 4])[0]
            out.append((data[start + 4:start + 8], start, size))
            start += size
        return out

    top = {kind: (at, size) for kind, at, size in boxes(0, len(data))}
    at, size = top[b"moov"]
    assert at > top[b"mdat"][0], "the index must follow the samples, so that no offset moves"
    children = boxes(at + 8, at + size)
    ordered = sorted(children, key=lambda c: {b"mvhd": 0, b"udta": 1}.get(c[0], 2))
    with open(path, "wb") as f:
        f.write(data[:at + 8] + b"".join(data[o:o + n] for _, o, n in ordered) + data[at + size:])


def tools_reading(path):
    """Pids of running processes whose command line names `path`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if path.encode() in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


def program_of(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return None


class Media(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ostrel-media-")
        self.clip = os.path.join(self.tmp, "A001 clip.mp4")
        make_clip(self.clip)

    def test_probe_thumbnail_and_transcode(self):
        drv = harness.start_driver(self)
        check = drv.call("ffmpeg_selfcheck")
        self.assertTrue(check["ok"], check)

        probe = drv.call("probe_file", {"path": self.clip})
        self.assertEqual((probe["codec"], probe["audio_codec"], probe["audio_channels"]), ("h264", "aac", 1), probe)
        self.assertEqual((probe["width"], probe["height"]), (320, 240))

        thumb = drv.call("extract_thumbnail", {"path": self.clip, "seekSeconds": 0.5})
        self.assertTrue(thumb.startswith(os.path.join(drv.home, ".local", "share", "com.corvane.contractor",
                                                      "thumbnails")), thumb)
        with open(thumb, "rb") as f:
            self.assertEqual(f.read(2), b"\xff\xd8")

        # The draft holds its staging folder against the start-up sweep.
        self.assertIsNone(drv.call("save_draft", {"assignmentId": "as_1", "contents": "{}"}))
        req = {"job_id": "job-1", "draft_id": "as_1", "input_path": self.clip, "audio_codec": "aac",
               "audio_channels": 1, "width": 320, "height": 240, "total_duration_secs": 1.0,
               "source_size": os.path.getsize(self.clip), "color_primaries": None, "color_trc": None,
               "colorspace": None}
        self.assertIsNone(drv.call("transcode_enqueue", {"req": req}))
        done = drv.wait_event("transcode-state", lambda p: p["job_id"] == "job-1" and p["state"] not in ("transcoding",),
                              timeout=120)
        self.assertEqual(done["state"], "ready", done)
        out = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-of", "json", done["output_path"]],
                             check=True, capture_output=True).stdout
        streams = json.loads(out)["streams"]
        self.assertEqual(streams[0]["codec_name"], "hevc")
        self.assertEqual(streams[0]["codec_tag_string"], "hvc1")
        # No progress event follows the job's final state.
        names = [(n, p.get("job_id")) for n, p in drv.events() if n in ("transcode-state", "transcode-progress")]
        last_state = max(i for i, (n, _) in enumerate(names) if n == "transcode-state")
        self.assertNotIn("transcode-progress", [n for n, _ in names[last_state + 1:]])

    def test_a_stalled_transcode_is_stopped_and_the_queue_goes_on(self):
        # A regular file whose content is a concat list: a clip, then a FIFO that
        # nothing writes. ffmpeg transcodes the clip, then waits on the FIFO.
        stall_dir = os.path.join(self.tmp, "stall")
        os.mkdir(stall_dir)
        make_clip(os.path.join(stall_dir, "part.mp4"), seconds=2)
        os.mkfifo(os.path.join(stall_dir, "pipe"))
        stall = os.path.join(stall_dir, "stall.mov")
        with open(stall, "w") as f:
            f.write("ffconcat version 1.0\nfile part.mp4\nfile pipe\n")
        # 120 s of no progress become 6 s.
        drv = harness.start_driver(self, time_scale=0.05)
        self.assertIsNone(drv.call("save_draft", {"assignmentId": "as_1", "contents": "{}"}))
        for job, path in (("stalled", stall), ("next", self.clip)):
            req = {"job_id": job, "draft_id": "as_1", "input_path": path, "audio_codec": "aac", "audio_channels": 1,
                   "width": 320, "height": 240, "total_duration_secs": 1.0, "source_size": os.path.getsize(path),
                   "color_primaries": None, "color_trc": None, "colorspace": None}
            self.assertIsNone(drv.call("transcode_enqueue", {"req": req}))
        final = {}
        for job in ("stalled", "next"):
            final[job] = drv.wait_event("transcode-state", lambda p, job=job: p["job_id"] == job and
                                        p["state"] != "transcoding", timeout=120)
        self.assertEqual(final["stalled"], {"job_id": "stalled", "state": "failed",
                                            "error": "transcode stalled: no progress for 120 s"})
        self.assertEqual(final["next"]["state"], "ready", final["next"])
        staged = os.listdir(os.path.join(drv.home, ".local", "share", "com.corvane.contractor", "staging", "as_1"))
        self.assertEqual(staged, [os.path.basename(final["next"]["output_path"])])

    def test_only_regular_files_are_read(self):
        # Nothing ever writes to the FIFO, and /dev/zero never ends.
        drv = harness.start_driver(self)
        fifo = os.path.join(self.tmp, "pipe.mov")
        os.mkfifo(fifo)
        zero = os.path.join(self.tmp, "zero.mov")
        os.symlink("/dev/zero", zero)
        folder = os.path.join(self.tmp, "folder.mov")
        os.mkdir(folder)
        for path in (fifo, zero, "/dev/zero", folder):
            for cmd, args in (("probe_file", {"path": path}), ("extract_thumbnail", {"path": path, "seekSeconds": 1}),
                              ("partial_hash_file", {"path": path}), ("stage_finalize", {"stagedPaths": [self.clip, path]})):
                with self.subTest(cmd=cmd, path=path):
                    self.assertEqual(drv.call_err(cmd, args, timeout=20), f"not a regular file: {path}")

    def test_a_clip_that_is_a_list_naming_a_fifo_ends_at_the_time_limit(self):
        # A regular file whose content is an ffconcat list: the tools open the
        # FIFO it names and wait there (the thumbnail's ffprobe, which finds
        # the main picture, first). 60 s become 1.2 s.
        drv = harness.start_driver(self, time_scale=0.02)
        os.mkfifo(os.path.join(self.tmp, "held"))
        listed = os.path.join(self.tmp, "list.mov")
        with open(listed, "w") as f:
            f.write("ffconcat version 1.0\nfile held\n")
        for cmd, args, tool in (("probe_file", {"path": listed}, "ffprobe"),
                                ("extract_thumbnail", {"path": listed, "seekSeconds": 1}, "ffprobe")):
            with self.subTest(cmd):
                self.assertEqual(drv.call_err(cmd, args, timeout=30), f"{cmd}: no answer from {tool} within 60 s")
                self.assertEqual(tools_reading(listed), [], "the tool was not killed")

    def test_cover_art_ahead_of_the_video_is_not_what_is_transcoded(self):
        cover = os.path.join(self.tmp, "cover.png")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=red:size=300x300", "-frames:v", "1",
                        cover], check=True)
        clip = os.path.join(self.tmp, "tagged.m4v")
        cover_art_first(self.clip, cover, clip)
        listed = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-of", "json", clip], check=True,
                                capture_output=True).stdout
        self.assertEqual(json.loads(listed)["streams"][0]["disposition"]["attached_pic"], 1)
        drv = harness.start_driver(self)
        probe = drv.call("probe_file", {"path": clip})
        self.assertEqual((probe["codec"], probe["width"]), ("h264", 320), probe)
        self.assertIsNone(drv.call("save_draft", {"assignmentId": "as_1", "contents": "{}"}))
        req = {"job_id": "tagged", "draft_id": "as_1", "input_path": clip, "audio_codec": probe["audio_codec"],
               "audio_channels": probe["audio_channels"], "width": 320, "height": 240,
               "total_duration_secs": probe["duration"], "source_size": os.path.getsize(clip),
               "color_primaries": None, "color_trc": None, "colorspace": None}
        self.assertIsNone(drv.call("transcode_enqueue", {"req": req}))
        done = drv.wait_event("transcode-state", lambda p: p["job_id"] == "tagged" and p["state"] != "transcoding",
                              timeout=120)
        self.assertEqual(done["state"], "ready", done)
        out = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-of", "json", done["output_path"]],
                             check=True, capture_output=True).stdout
        video = [s for s in json.loads(out)["streams"] if s["codec_type"] == "video"]
        self.assertEqual([(v["width"], v["height"]) for v in video], [(320, 240)])

    def test_tools_dir_is_where_the_tools_are_looked_up(self):
        empty = os.path.join(self.tmp, "no-tools")
        os.mkdir(empty)
        drv = harness.start_driver(self, tools_dir=empty)
        check = drv.call("ffmpeg_selfcheck")
        self.assertFalse(check["ok"])
        self.assertIn("'ffmpeg' not found", check["error"])
        self.assertTrue(drv.call_err("probe_file", {"path": self.clip}))


def ff(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True)


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", path],
                         check=True, capture_output=True).stdout
    return json.loads(out)


def of_type(report, kind):
    return [s for s in report["streams"] if s["codec_type"] == kind]


def seconds(stream):
    return float(stream["duration"])


def channels_of(path):
    """Every decoded audio channel of a file, stream after stream, as floats
    (as decoded: no -ac, which would remix them into its default layout)."""
    found = []
    for s in of_type(probe(path), "audio"):
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", f"0:{s['index']}", "-f", "f32le", "-"], check=True, capture_output=True).stdout
        samples = array.array("f")
        samples.frombytes(raw)
        found += [samples[c::s["channels"]] for c in range(s["channels"])]
    return found


def level(samples, freq, rate=48000):
    """The level in dBFS of a tone of `freq` Hz (a multiple of 5 Hz), over a
    fifth of a second from the middle of the samples (Goertzel): a whole
    number of its periods, so another tone leaks nothing into it."""
    n = rate // 5
    start = max(0, (len(samples) - n) // 2)
    window = samples[start:start + n]
    coeff = 2 * math.cos(2 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for x in window:
        s1, s2 = x + coeff * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - coeff * s1 * s2
    amplitude = 2 * math.sqrt(max(power, 0.0)) / max(len(window), 1)
    return 20 * math.log10(amplitude) if amplitude > 0 else -300.0


def tones(count):
    return [300 + 350 * k for k in range(count)]


def microphones(path, count, layout=None, seconds=2):
    """A clip whose one PCM stream carries `count` channels, each its own
    tone; `layout` None: no layout named (Matroska keeps none)."""
    inputs = ["-f", "lavfi", "-i", f"testsrc=size=160x90:rate=10:duration={seconds}"]
    for f in tones(count):
        inputs += ["-f", "lavfi", "-i", f"sine=frequency={f}:sample_rate=48000:duration={seconds}"]
    merged = "".join(f"[{k + 1}:a]" for k in range(count))
    gains = "".join(f"|c{k}=0.5*c{k}" for k in range(count))
    graph = f"{merged}amerge=inputs={count},pan={layout or f'{count}c'}{gains}[a]"
    ff(*inputs, "-filter_complex", graph, "-map", "0:v", "-map", "[a]", "-c:v", "mpeg4", "-c:a", "pcm_s24le", path)
    return path


class Copies(unittest.TestCase):
    """What a transcoded copy keeps of its source, through the driver's queue,
    each request made from the probe as the page makes it."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ostrel-copies-")
        self.drv = None

    def driver(self, **kwargs):
        self.drv = harness.start_driver(self, **kwargs)
        self.assertIsNone(self.drv.call("save_draft", {"assignmentId": "as_1", "contents": "{}"}))
        return self.drv

    def transcode(self, path, job, probed=None):
        drv = self.drv or self.driver()
        p = probed or drv.call("probe_file", {"path": path})
        req = {"job_id": job, "draft_id": "as_1", "input_path": path, "audio_codec": p["audio_codec"],
               "audio_channels": p["audio_channels"], "width": p["width"] or 0, "height": p["height"] or 0,
               "total_duration_secs": p["duration"] or 0, "source_size": os.path.getsize(path),
               "color_primaries": p["color_primaries"], "color_trc": p["color_transfer"],
               "colorspace": p["color_space"]}
        self.assertIsNone(drv.call("transcode_enqueue", {"req": req}))
        return drv.wait_event("transcode-state", lambda e: e["job_id"] == job and e["state"] != "transcoding",
                              timeout=240)

    def staged(self):
        folder = os.path.join(self.drv.home, ".local", "share", "com.corvane.contractor", "staging", "as_1")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def test_every_microphone_comes_back_alone_at_its_level(self):
        cases = [("3 channels, no layout", 3, None, ".mkv"), ("6 channels, no layout", 6, None, ".mkv"),
                 ("8 channels, no layout", 8, None, ".mkv"), ("3.0(back)", 3, "3.0(back)", ".mov"),
                 ("quad(side)", 4, "quad(side)", ".mov")]
        for what, count, layout, ext in cases:
            with self.subTest(what):
                src = microphones(os.path.join(self.tmp, f"mics{count}{layout or ''}{ext}"), count, layout)
                self.assertEqual(of_type(probe(src), "audio")[0].get("channel_layout", "unknown"),
                                 layout or "unknown")
                done = self.transcode(src, f"mics-{count}-{layout}")
                self.assertEqual(done["state"], "ready", done)
                before, after = channels_of(src), channels_of(done["output_path"])
                self.assertEqual(len(after), count)
                freqs = tones(count)
                for k, channel in enumerate(after):
                    want = level(before[k], freqs[k])
                    self.assertAlmostEqual(level(channel, freqs[k]), want, delta=1.0, msg=f"channel {k + 1}")
                    for j, f in enumerate(freqs):
                        if j != k:
                            self.assertLess(level(channel, f), want - 50, f"tone {j + 1} in channel {k + 1}")
                if layout:  # a layout AAC carries is kept as it is
                    self.assertEqual([s["channel_layout"] for s in of_type(probe(done["output_path"]), "audio")],
                                     [layout])

    def test_the_copy_holds_the_main_picture(self):
        # A one-frame preview ahead of the picture; a 2 s second angle ahead
        # of the 4 s picture. The probe names the picture's codec.
        preview = os.path.join(self.tmp, "preview.mov")
        ff("-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=0.1",
           "-f", "lavfi", "-i", "testsrc=size=640x360:rate=10:duration=4", "-f", "lavfi", "-i", "sine=duration=4",
           "-map", "0:v", "-map", "1:v", "-map", "2:a", "-c:v:0", "mpeg4", "-c:v:1", "libx264", "-preset",
           "ultrafast", "-c:a", "aac", preview)
        angle = os.path.join(self.tmp, "angle.mov")
        ff("-f", "lavfi", "-i", "testsrc=size=640x360:rate=10:duration=2",
           "-f", "lavfi", "-i", "testsrc=size=640x360:rate=10:duration=4", "-f", "lavfi", "-i", "sine=duration=4",
           "-map", "0:v", "-map", "1:v", "-map", "2:a", "-c:v:0", "mpeg4", "-c:v:1", "libx264", "-preset",
           "ultrafast", "-c:a", "aac", angle)
        for name, path in (("preview", preview), ("angle", angle)):
            with self.subTest(name):
                drv = self.drv or self.driver()
                p = drv.call("probe_file", {"path": path})
                self.assertEqual((p["codec"], p["width"], p["height"]), ("h264", 640, 360), p)
                done = self.transcode(path, name, p)
                self.assertEqual(done["state"], "ready", done)
                video = of_type(probe(done["output_path"]), "video")
                self.assertEqual([(v["width"], v["height"]) for v in video], [(640, 360)])
                self.assertAlmostEqual(seconds(video[0]), 4.0, delta=0.15)

    def test_the_thumbnail_shows_the_main_picture(self):
        # The first video track is marked default, as muxers mark it, so
        # ffmpeg left to itself would take it: a red preview, a blue 2 s angle.
        # The main picture is green; the page seeks to the middle of the clip.
        for name, first in (("preview", "color=red:size=160x90:rate=10:duration=0.1"),
                            ("angle", "color=blue:size=640x360:rate=10:duration=2")):
            with self.subTest(name):
                path = os.path.join(self.tmp, f"{name}-first.mp4")
                ff("-f", "lavfi", "-i", first, "-f", "lavfi", "-i", "color=green:size=640x360:rate=10:duration=6",
                   "-map", "0:v", "-map", "1:v", "-c:v", "mpeg4", path)
                drv = self.drv or self.driver()
                p = drv.call("probe_file", {"path": path})
                self.assertEqual((p["width"], p["height"]), (640, 360), p)
                thumb = drv.call("extract_thumbnail", {"path": path, "seekSeconds": p["duration"] / 2})
                picture = of_type(probe(thumb), "video")[0]
                self.assertEqual((picture["width"], picture["height"]), (640, 360))
                rgb = subprocess.run(["ffmpeg", "-v", "error", "-i", thumb, "-vf", "scale=1:1", "-f", "rawvideo",
                                      "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
                self.assertGreater(rgb[1], 100, rgb)
                self.assertLess(max(rgb[0], rgb[2]), 60, rgb)

    def test_a_faststart_file_missing_its_last_bytes_is_not_ready(self):
        # The index says 60 s; without the last 1.5 % of the file the copy
        # would be about a second short.
        cut = os.path.join(self.tmp, "cut.mp4")
        ff("-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=60", "-f", "lavfi", "-i", "sine=duration=60",
           "-c:v", "mpeg4", "-c:a", "aac", "-movflags", "+faststart", cut)
        probed = self.driver().call("probe_file", {"path": cut})
        self.assertAlmostEqual(probed["duration"], 60.0, delta=0.1)
        os.truncate(cut, int(os.path.getsize(cut) * 0.985))
        done = self.transcode(cut, "cut", probed)
        self.assertEqual(done["state"], "failed", done)
        self.assertRegex(done["error"], r"^transcoded copy does not match its source: (video|audio 1) lasts "
                                        r"5\d\.\d s, the source's 60\.0 s$")
        self.assertEqual(self.staged(), [])

    def test_a_clip_with_a_longer_telemetry_track_is_ready_with_its_whole_picture(self):
        for end in ("00:00:04,700", "00:00:06,000"):
            with self.subTest(end):
                srt = os.path.join(self.tmp, "telemetry.srt")
                with open(srt, "w") as f:
                    f.write(f"1\n00:00:00,000 --> {end}\nF2.8 ISO100 alt 120 m\n")
                clip = os.path.join(self.tmp, f"drone{end[-3:]}.mp4")
                ff("-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=4", "-i", srt, "-map", "0", "-map", "1",
                   "-c:v", "mpeg4", "-c:s", "mov_text", clip)
                self.assertGreater(float(probe(clip)["format"]["duration"]), 4.6)
                done = self.transcode(clip, f"drone-{end[-3:]}")
                self.assertEqual(done["state"], "ready", done)
                video = of_type(probe(done["output_path"]), "video")
                self.assertAlmostEqual(seconds(video[0]), 4.0, delta=0.15)

    def test_a_source_longer_than_at_intake_is_measured_as_it_now_is(self):
        # Probed while it was still being written (2 s), transcoded once whole (5 s).
        clip = os.path.join(self.tmp, "growing.mov")
        ff("-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=2", "-c:v", "mpeg4", clip)
        probed = self.driver().call("probe_file", {"path": clip})
        ff("-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=5", "-c:v", "mpeg4", clip)
        done = self.transcode(clip, "grown", probed)
        self.assertEqual(done["state"], "ready", done)
        self.assertAlmostEqual(seconds(of_type(probe(done["output_path"]), "video")[0]), 5.0, delta=0.15)

    def test_clips_that_were_ready_stay_ready_with_every_stream_whole(self):
        v = ["-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration={}"]
        a = ["-f", "lavfi", "-i", "sine=frequency={}:sample_rate=48000:duration={}"]

        def video(d):
            return [x.format(d) for x in v]

        def audio(d, f=440):
            return [x.format(f, d) for x in a]

        base = os.path.join(self.tmp, "base.mp4")
        ff(*video(4), *audio(4), "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", base)
        eight = []
        for k in range(8):
            eight += audio(3, 200 * (k + 1))
        cases = {
            "video shorter than audio.mov": [*video(2), *audio(3), "-c:v", "mpeg4", "-c:a", "pcm_s16le"],
            "audio shorter than video.mov": [*video(3), *audio(2), "-c:v", "mpeg4", "-c:a", "aac"],
            "edit list.mp4": ["-ss", "1.3", "-i", base, "-c", "copy"],
            "timecode.mov": [*video(3), *audio(3), "-c:v", "mpeg4", "-c:a", "pcm_s16le", "-timecode", "01:00:00:00"],
            "fragmented.mp4": [*video(3), *audio(3), "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-c:a",
                               "aac", "-movflags", "frag_keyframe+empty_moov+default_base_moof"],
            "offset.ts": [*video(3), *audio(3), "-c:v", "mpeg2video", "-c:a", "mp2", "-output_ts_offset", "10"],
            "two stereo tracks.mov": [*video(3), *audio(3), *audio(3, 880), "-map", "0", "-map", "1", "-map", "2",
                                      "-c:v", "mpeg4", "-c:a", "pcm_s16le", "-ac", "2"],
            "eight mono tracks.mxf": ["-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=3", *eight,
                                      *[x for k in range(9) for x in ("-map", str(k))], "-c:v", "mpeg2video",
                                      "-c:a", "pcm_s16le"],
        }
        for name, args in cases.items():
            with self.subTest(name):
                src = os.path.join(self.tmp, name)
                ff(*args, src)
                done = self.transcode(src, name.split(".")[0].replace(" ", "-"))
                self.assertEqual(done["state"], "ready", done)
                source, copy = probe(src), probe(done["output_path"])

                def length(report, stream):
                    return float(stream.get("duration") or report["format"]["duration"])

                main = max(of_type(source, "video"), key=lambda s: s["width"] * s["height"])
                self.assertEqual(len(of_type(copy, "video")), 1)
                self.assertAlmostEqual(length(copy, of_type(copy, "video")[0]), length(source, main), delta=0.15)
                ours, theirs = of_type(copy, "audio"), of_type(source, "audio")
                self.assertEqual([s["channels"] for s in ours], [s["channels"] for s in theirs])
                for mine, its in zip(ours, theirs):
                    self.assertAlmostEqual(length(copy, mine), length(source, its), delta=0.15)

    def test_a_stalled_transcode_of_a_source_titled_with_ffmpegs_sentence_ends_at_the_limit(self):
        # ffmpeg prints a source's tags as it starts; this title holds the
        # line its muxer writes before the rewrite of a finished copy. ffmpeg
        # is then stopped, as by a card reader that no longer answers.
        clip = os.path.join(self.tmp, "titled.mov")
        ff("-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=30", "-c:v", "mpeg4", "-metadata",
           "title=Starting second pass: moving the moov atom to the beginning of the file", clip)
        drv = self.driver(time_scale=0.05)  # 120 s become 6 s
        stopped = []

        def resume():
            for pid in stopped:
                try:
                    os.kill(pid, signal.SIGCONT)
                except OSError:
                    pass
        self.addCleanup(resume)
        probed = drv.call("probe_file", {"path": clip})
        req = {"job_id": "titled", "draft_id": "as_1", "input_path": clip, "audio_codec": None,
               "audio_channels": None, "width": 640, "height": 360, "total_duration_secs": probed["duration"],
               "source_size": os.path.getsize(clip), "color_primaries": None, "color_trc": None, "colorspace": None}
        self.assertIsNone(drv.call("transcode_enqueue", {"req": req}))
        drv.wait_event("transcode-progress", lambda e: e["job_id"] == "titled", timeout=60)
        for _ in range(100):
            stopped = [pid for pid in tools_reading(clip) if program_of(pid) == "ffmpeg"]
            if stopped:
                break
            time.sleep(0.05)
        self.assertTrue(stopped, "no ffmpeg reads the clip")
        for pid in stopped:
            os.kill(pid, signal.SIGSTOP)
        done = drv.wait_event("transcode-state", lambda e: e["job_id"] == "titled" and e["state"] != "transcoding",
                              timeout=120)
        self.assertEqual(done, {"job_id": "titled", "state": "failed",
                                "error": "transcode stalled: no progress for 120 s"})
        self.assertEqual(self.staged(), [])


if __name__ == "__main__":
    unittest.main()
