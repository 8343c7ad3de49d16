"""Media tools through the driver: self-check, probe, thumbnail and a
transcode through the queue, on a clip generated here."""

import json
import os
import struct
import subprocess
import tempfile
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
        # FIFO it names and wait there. 60 s become 1.2 s.
        drv = harness.start_driver(self, time_scale=0.02)
        os.mkfifo(os.path.join(self.tmp, "held"))
        listed = os.path.join(self.tmp, "list.mov")
        with open(listed, "w") as f:
            f.write("ffconcat version 1.0\nfile held\n")
        for cmd, args, tool in (("probe_file", {"path": listed}, "ffprobe"),
                                ("extract_thumbnail", {"path": listed, "seekSeconds": 1}, "ffmpeg")):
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


if __name__ == "__main__":
    unittest.main()
