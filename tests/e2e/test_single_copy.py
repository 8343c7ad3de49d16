"""One running copy per home folder, with or without a session bus: a second
launch ends before it can sweep away the transcode the running copy is
writing; and a restart whose exec fails keeps the copy a second launch reaches."""
import fcntl
import glob
import os
import subprocess
import tempfile
import threading
import unittest
from unittest import mock

from desktop import (APP, BIN, RENDERED, WebDriver, app_data, app_env, app_processes, bus_owner, make_home,
                     second_launch, wait_for, xwin)

FFMPEG = os.path.join(BIN, "ffmpeg")
LINK = "corvane-ostrel://pair?code=AB12CD34"


def dead_bus(home):
    return "unix:path=" + os.path.join(home, "no-bus")


class Feed:
    """Footage behind a FIFO, handed to ffmpeg as it reads: the first half at
    once, the rest on `finish`. Until then the transcode stays in progress and
    its hidden partial copy stays on disk."""

    def __init__(self, home):
        clip = os.path.join(home, "clip.ts")
        subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=160x90:rate=25:duration=20", "-f", "mpegts", clip], check=True)
        with open(clip, "rb") as f:
            self.data = f.read()
        self.path = os.path.join(home, "A001.ts")
        os.mkfifo(self.path)
        self.go = threading.Event()
        self.thread = threading.Thread(target=self._feed, daemon=True)
        self.thread.start()

    def _feed(self):
        try:
            with open(self.path, "wb") as f:  # until ffmpeg opens it
                half = len(self.data) // 2
                f.write(self.data[:half])
                f.flush()
                self.go.wait()
                f.write(self.data[half:])
        except OSError:
            pass  # the reader went away

    def finish(self):
        self.go.set()
        self.thread.join(timeout=30)


class OneCopyPerHomeTest(unittest.TestCase):
    def first_copy(self, home, bus):
        """The first copy, driven through WebDriver; without `bus`, its session
        bus is a dead address."""
        env = {} if bus else {"DBUS_SESSION_BUS_ADDRESS": dead_bus(home)}
        with mock.patch.dict(os.environ, env):
            wd = WebDriver(home)
        self.addCleanup(wd.quit)
        wait_for(lambda: wd.execute(RENDERED), what="the page rendered")
        return wd

    def transcode_in_progress(self, wd, home):
        """Starts a transcode in the first copy that stays in progress; answers
        the feed and the hidden partial copy ffmpeg is writing."""
        feed = Feed(home)
        self.addCleanup(feed.finish)
        self.assertIn("ok", wd.call("shell.event.listen", {"event": "transcode-state"}))
        req = {"job_id": "job-1", "draft_id": "shoot-1", "input_path": feed.path, "audio_codec": None,
               "audio_channels": None, "width": 160, "height": 90, "total_duration_secs": 20,
               "source_size": len(feed.data), "color_primaries": None, "color_trc": None, "colorspace": None}
        self.assertEqual(wd.call("transcode_enqueue", {"req": req}), {"ok": None})
        staging = os.path.join(app_data(home), "staging", "shoot-1")
        [partial] = wait_for(lambda: glob.glob(os.path.join(staging, ".A001_job-1.*.mp4")), what="the partial copy")
        return feed, partial

    def check_a_second_launch_ends_and_leaves_the_transcode(self, first_bus):
        home = make_home()
        wd = self.first_copy(home, first_bus)
        [first] = app_processes()
        feed, partial = self.transcode_in_progress(wd, home)

        env = app_env(home)
        if first_bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = dead_bus(home)
        second = subprocess.Popen([APP, LINK], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: second.poll() is None and (second.kill(), second.wait()))
        # A second copy that runs shows a window of its own.
        wait_for(lambda: second.poll() is not None or xwin("find", second.pid), what="the second launch to end")
        self.assertEqual(second.poll(), 0, "the second launch kept running beside the first")
        self.assertEqual(app_processes(), [first])
        self.assertTrue(os.path.exists(partial), "the running copy's partial transcode was removed")

        feed.finish()
        done = wait_for(lambda: [e["payload"] for e in wd.events()
                                 if e["event"] == "transcode-state" and e["payload"]["state"] != "transcoding"],
                        timeout=60, what="the transcode's end")
        self.assertEqual(done[0]["state"], "ready", done[0])
        self.assertTrue(os.path.getsize(done[0]["output_path"]) > 0)
        self.assertEqual(app_processes(), [first])

    def test_a_launch_without_a_bus_ends_while_a_copy_with_one_runs(self):
        self.check_a_second_launch_ends_and_leaves_the_transcode(first_bus=True)

    def test_a_launch_with_a_bus_ends_while_a_copy_without_one_runs(self):
        self.check_a_second_launch_ends_and_leaves_the_transcode(first_bus=False)


def on_the_bus(pid):
    """Whether the process has a socket open (a launch opens none before it
    connects to the session bus)."""
    try:
        return any(os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:") for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


class LaunchDuringStartTest(unittest.TestCase):
    def test_a_link_launched_while_the_first_copy_starts_reaches_it(self):
        home = make_home()
        os.makedirs(app_data(home))
        # A copy that holds the lock and has not yet taken the application's
        # name (it does so a moment later): the test itself, until the second
        # launch has asked the bus.
        starting = open(os.path.join(app_data(home), "instance.lock"), "w")
        self.addCleanup(starting.close)
        fcntl.flock(starting, fcntl.LOCK_EX)
        second = subprocess.Popen([APP, LINK], env=app_env(home), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: second.poll() is None and (second.kill(), second.wait()))
        wait_for(lambda: second.poll() is not None or on_the_bus(second.pid), what="the second launch on the bus")
        starting.close()

        wd = WebDriver(home)
        self.addCleanup(wd.quit)
        wait_for(lambda: wd.execute("const f = document.getElementById('pairing-code'); return f && f.value;")
                 == "AB12CD34", what="the link's code in the running copy")
        self.assertEqual(second.wait(timeout=20), 0)
        self.assertEqual(len(app_processes()), 1)


class FailedRestartTest(unittest.TestCase):
    def test_a_restart_whose_exec_fails_keeps_the_name_and_takes_the_next_launch(self):
        home = make_home()
        # Started from a path of its own, which then stops being a program.
        starter = os.path.join(tempfile.mkdtemp(dir=home), "corvane-ostrel")
        os.symlink(APP, starter)
        wd = WebDriver(home, binary=starter)
        self.addCleanup(wd.quit)
        wait_for(lambda: wd.execute(RENDERED), what="the page rendered")
        [pid] = app_processes()
        owner = wait_for(bus_owner, what="the application on the bus")
        os.remove(starter)
        with open(starter, "w") as f:
            f.write("not a program\n")
        os.chmod(starter, 0o755)

        self.assertEqual(wd.call("shell.process.restart"), {"err": "restart failed: Exec format error"})
        self.assertEqual(bus_owner(), owner)
        self.assertEqual(app_processes(), [pid])

        self.assertIn("ok", wd.call("shell.event.listen", {"event": "deep-link-pair"}))
        self.assertEqual(second_launch(home, LINK), 0)
        wait_for(lambda: {"event": "deep-link-pair", "payload": {"code": "AB12CD34"}} in wd.events(),
                 what="the link handed to the running copy")
        self.assertEqual(app_processes(), [pid])


if __name__ == "__main__":
    unittest.main()
