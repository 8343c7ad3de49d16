"""One running copy per home folder, with or without a session bus: a second
launch ends before it can sweep away the transcode the running copy is
writing; a bus that never answers holds up neither the start nor a second
launch; a launch whose link finds no running copy to take it starts with it;
a restart whose exec fails keeps the copy a second launch reaches; a home
folder that cannot be written ends the start with its reason on the screen."""
import fcntl
import glob
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
from unittest import mock

from desktop import (APP, APP_ID, BIN, RENDERED, SHOTS, WebDriver, app_data, app_env, app_processes, bus_owner,
                     dialog_text, make_home, screenshots, second_launch, wait_for, xdo, xwin)

FFMPEG = os.path.join(BIN, "ffmpeg")
BUS_PEER = os.path.join(BIN, "bus-peer")
LINK = "corvane-ostrel://pair?code=AB12CD34"
# The page's pairing field, as the user sees it filled.
PAIRING_FIELD = "const f = document.getElementById('pairing-code'); return f && f.value;"


def dead_bus(home):
    return "unix:path=" + os.path.join(home, "no-bus")


class Feed:
    """Footage handed to ffmpeg as it reads: the first half at once, the rest
    on `finish`. Until then the transcode stays in progress and its hidden
    partial copy stays on disk. Only a regular file is taken as footage, so
    the clip is an ffconcat list naming the FIFO the bytes go through. The
    runner's ffprobe reads of the source (before and after ffmpeg) are each
    given the whole clip."""

    def __init__(self, home):
        clip = os.path.join(home, "clip.ts")
        subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=160x90:rate=25:duration=20", "-f", "mpegts", clip], check=True)
        with open(clip, "rb") as f:
            self.data = f.read()
        self.fifo = os.path.join(home, "A001-feed.ts")
        os.mkfifo(self.fifo)
        self.path = os.path.join(home, "A001.ts")
        with open(self.path, "w") as f:
            f.write("ffconcat version 1.0\nfile A001-feed.ts\n")
        self.go = threading.Event()
        self.thread = threading.Thread(target=self._feed, daemon=True)
        self.thread.start()

    def reader(self):
        """The name of the program that holds the FIFO open for reading."""
        fifo = os.path.realpath(self.fifo)
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():  # not this feed's own end
                continue
            try:
                fds = os.listdir(f"/proc/{entry}/fd")
                if any(os.readlink(f"/proc/{entry}/fd/{fd}") == fifo for fd in fds):
                    with open(f"/proc/{entry}/comm") as f:
                        return f.read().strip()
            except OSError:
                continue
        return None

    def _feed(self):
        while True:
            try:
                with open(self.fifo, "wb") as f:  # until a reader opens it
                    if self.reader() == "ffmpeg":
                        half = len(self.data) // 2
                        f.write(self.data[:half])
                        f.flush()
                        self.go.wait()
                        f.write(self.data[half:])
                    else:
                        f.write(self.data)
            except OSError:
                pass  # the reader went away
            # A new open would join the reader served, until it lets go.
            while self.reader():
                time.sleep(0.01)

    def finish(self):
        self.go.set()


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


def holding_the_lock(test):
    """A new home whose instance lock the test itself holds (until the answered file is closed)."""
    home = make_home()
    os.makedirs(app_data(home))
    held = open(os.path.join(app_data(home), "instance.lock"), "w")
    test.addCleanup(held.close)
    fcntl.flock(held, fcntl.LOCK_EX)
    return home, held


class LaunchDuringStartTest(unittest.TestCase):
    def test_a_link_launched_while_the_first_copy_starts_reaches_it(self):
        # A copy that holds the lock and has not yet taken the application's
        # name (it does so a moment later): the test itself, until the second
        # launch has asked the bus.
        home, starting = holding_the_lock(self)
        second = subprocess.Popen([APP, LINK], env=app_env(home), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: second.poll() is None and (second.kill(), second.wait()))
        wait_for(lambda: second.poll() is not None or on_the_bus(second.pid), what="the second launch on the bus")
        starting.close()

        wd = WebDriver(home)
        self.addCleanup(wd.quit)
        wait_for(lambda: wd.execute(PAIRING_FIELD) == "AB12CD34", what="the link's code in the running copy")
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


class SilentSocket:
    """A session bus that accepts connections and never answers."""

    def __init__(self, home):
        self.path = os.path.join(home, "silent-bus")
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        self.server.listen(64)
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()
        self.address = "unix:path=" + self.path

    def _accept(self):
        try:
            while True:
                self.held.append(self.server.accept()[0])
        except OSError:
            pass

    def close(self):
        self.server.close()
        for conn in self.held:
            conn.close()


def _pad(n, align):
    return (align - n % align) % align


class HelloOnlyBus(SilentSocket):
    """A session bus that lets a client in (authentication and the bus's Hello)
    and then answers no call."""
    # The bus's methods it answers, with the signature and body of the answer.
    ANSWERS = {b"Hello": (b"s", None)}

    def _accept(self):
        try:
            while True:
                conn = self.server.accept()[0]
                self.held.append(conn)
                threading.Thread(target=self._serve, args=(conn, len(self.held)), daemon=True).start()
        except OSError:
            pass

    def answers(self, n):
        """The bus's methods it answers on its `n`th connection."""
        return self.ANSWERS

    def answered(self, method):
        pass

    def _serve(self, conn, n):
        answers = self.answers(n)
        try:
            f = conn.makefile("rb")
            f.read(1)  # the client's nul byte
            for line in iter(f.readline, b""):
                words = line.split()
                if words[:1] == [b"AUTH"]:
                    conn.sendall(b"REJECTED EXTERNAL\r\n" if len(words) == 1 else
                                 b"DATA\r\n" if len(words) == 2 else b"OK " + b"0" * 32 + b"\r\n")
                elif words[:1] == [b"DATA"]:
                    conn.sendall(b"OK " + b"0" * 32 + b"\r\n")
                elif words[:1] == [b"NEGOTIATE_UNIX_FD"]:
                    conn.sendall(b"AGREE_UNIX_FD\r\n")
                elif words[:1] == [b"BEGIN"]:
                    break
            while True:
                head = f.read(16)
                if len(head) < 16:
                    return
                _, kind, _, _, body_len, serial, fields_len = struct.unpack("<cBBBIII", head)
                rest = f.read(fields_len + _pad(16 + fields_len, 8) + body_len)
                for method, (signature, body) in answers.items():
                    if kind == 1 and method + b"\0" in rest[:fields_len]:
                        if body is None:  # Hello: the client's unique name
                            name = b":1.%d" % n
                            body = struct.pack("<I", len(name)) + name + b"\0"
                        conn.sendall(self._reply(serial, signature, body))
                        self.answered(method)
        except OSError:
            pass

    @staticmethod
    def _reply(serial, signature, body):
        """A method return to `serial` from the bus."""
        fields = b""
        for code, sig, value in ((5, b"u", struct.pack("<I", serial)),
                                 (8, b"g", bytes([len(signature)]) + signature + b"\0"),
                                 (7, b"s", struct.pack("<I", 20) + b"org.freedesktop.DBus\0")):
            # Each field starts 8-aligned; its code and type signature take 4 bytes.
            fields += b"\0" * _pad(len(fields), 8) + bytes([code, 1]) + sig + b"\0" + value
        head = struct.pack("<cBBBIII", b"l", 2, 1, 1, len(body), 1, len(fields)) + fields
        return head + b"\0" * _pad(len(head), 8) + body


class NameQueryOnlyBus(HelloOnlyBus):
    """A session bus that answers whether a name is owned (never), and nothing
    else: asked for the application's name, it stays silent."""
    ANSWERS = {b"Hello": (b"s", None), b"NameHasOwner": (b"b", struct.pack("<I", 0))}


class NameGivingBus(HelloOnlyBus):
    """A session bus that gives the application its name and then answers
    nothing (the toolkit's own questions at start-up above all)."""
    ANSWERS = {b"Hello": (b"s", None), b"NameHasOwner": (b"b", struct.pack("<I", 0)),
               b"RequestName": (b"u", struct.pack("<I", 1))}


class SilentAfterNameQueryBus(HelloOnlyBus):
    """A session bus that goes silent once it has told a client whether a name
    is owned (never): a connection made after that is let in but its Hello is
    never answered, or, with `AUTH` false, it is not even let in."""
    AUTH = True

    def __init__(self, home):
        self.quiet = threading.Event()
        super().__init__(home)

    def answers(self, n):
        return {} if self.quiet.is_set() else NameQueryOnlyBus.ANSWERS

    def answered(self, method):
        if method == b"NameHasOwner":
            self.quiet.set()

    def _serve(self, conn, n):
        if self.AUTH or not self.quiet.is_set():
            super()._serve(conn, n)


class SilentAfterNameQueryAuthBus(SilentAfterNameQueryBus):
    AUTH = False


class StoppedDaemon:
    """A real bus daemon, stopped (SIGSTOP) once it listens: the kernel still
    accepts connections, nobody answers them."""

    def __init__(self, home):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                      "--address=unix:path=" + os.path.join(home, "stopped-bus")],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        self.proc.send_signal(signal.SIGSTOP)

    def close(self):
        self.proc.send_signal(signal.SIGCONT)
        self.proc.kill()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


class SilentBusTest(unittest.TestCase):
    """The start waits a bounded time for the bus: a bus that does not answer
    counts as none, the window opens, and a second launch on it ends."""

    def test_a_bus_that_never_answers_holds_up_neither_the_start_nor_a_second_launch(self):
        for kind in (SilentSocket, StoppedDaemon, HelloOnlyBus, NameQueryOnlyBus, SilentAfterNameQueryBus,
                     SilentAfterNameQueryAuthBus, NameGivingBus):
            with self.subTest(bus=kind.__name__):
                home = make_home()
                bus = kind(home)
                self.addCleanup(bus.close)
                started = time.monotonic()
                with mock.patch.dict(os.environ, {"DBUS_SESSION_BUS_ADDRESS": bus.address}):
                    wd = WebDriver(home)
                try:
                    wait_for(lambda: wd.execute(RENDERED), timeout=max(15 - (time.monotonic() - started), 0.1),
                             what="the window on a silent bus")
                    [first] = app_processes()
                    self.assertTrue(xwin("find", first), "no window")
                    screenshots(wd, f"silent-bus-{kind.__name__}")

                    env = app_env(home)
                    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
                    second = subprocess.run([APP, LINK], env=env, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL, timeout=15)
                    self.assertEqual(second.returncode, 0)
                    self.assertEqual(app_processes(), [first])
                finally:
                    wd.quit()


    def test_a_start_begun_again_without_the_bus_runs_when_its_path_has_gone(self):
        home = make_home()
        bus = NameQueryOnlyBus(home)
        self.addCleanup(bus.close)
        starter = os.path.join(tempfile.mkdtemp(dir=home), "corvane-ostrel")
        os.symlink(APP, starter)
        env = app_env(home)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        launch = subprocess.Popen([starter, LINK], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: launch.poll() is None and (launch.kill(), launch.wait()))
        # Gone while the launch waits for the bus to give it the name.
        wait_for(lambda: on_the_bus(launch.pid), what="the launch on the bus")
        os.remove(starter)
        wait_for(lambda: launch.poll() is not None or xwin("find", launch.pid), timeout=15, what="the window")
        self.assertIsNone(launch.poll(), "the start ended")
        self.assertEqual(app_processes(), [launch.pid])


class LaunchWhileTheCopyEndsTest(unittest.TestCase):
    """A launch with a link that finds the lock held but nobody to take the
    link starts as the one copy, with the link's code in the field."""

    def check_the_launch_starts_with_its_link(self, home):
        wd = WebDriver(home, extra_args=[LINK])
        self.addCleanup(wd.quit)
        wait_for(lambda: wd.execute(PAIRING_FIELD) == "AB12CD34", what="the link's code in the field")
        [pid] = app_processes()
        self.assertTrue(xwin("find", pid), "no window")
        self.assertIsNotNone(bus_owner(), "the new copy does not own the application's name")

    def test_a_copy_that_ends_without_taking_its_name(self):
        # A copy that holds the lock and ends before it takes the name (one
        # without a bus, or one still starting): the test itself, until the
        # launch is on the bus.
        home, holder = holding_the_lock(self)

        def end_when_the_launch_asks():
            wait_for(lambda: any(on_the_bus(p) for p in app_processes()), what="the launch on the bus")
            holder.close()
        ender = threading.Thread(target=end_when_the_launch_asks, daemon=True)
        ender.start()
        self.check_the_launch_starts_with_its_link(home)
        ender.join(timeout=10)

    def test_a_copy_that_ends_as_the_link_is_handed_to_it(self):
        home = make_home()
        os.makedirs(app_data(home))
        ending = subprocess.Popen([BUS_PEER, "ending", os.path.join(app_data(home), "instance.lock"), APP_ID],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: ending.poll() is None and (ending.kill(), ending.wait()))
        self.assertEqual(ending.stdout.readline().strip(), "ready")
        ending.stdout.close()
        self.check_the_launch_starts_with_its_link(home)
        self.assertEqual(ending.wait(timeout=10), 0, "the running copy was never handed the link")


def run_as_other_user():
    """As root, the launch runs as nobody, for whom a folder of mode 0555 is
    read-only as it is for a user; otherwise as the test's own user."""
    if os.geteuid() == 0:
        os.setgid(65534)
        os.setgroups([])
        os.setuid(65534)


class ReadOnlyHomeTest(unittest.TestCase):
    def test_a_home_that_cannot_be_written_shows_its_reason_then_ends(self):
        for case, app_folder in (("empty", False), ("with the app-data folder", True)):
            with self.subTest(home=case):
                # Below /tmp, not in this desktop's own home, so that another user can reach it.
                home = tempfile.mkdtemp(prefix="readonly-home.", dir="/tmp")
                self.addCleanup(remove_read_only, home)
                folder = app_data(home)
                if app_folder:
                    os.makedirs(folder)
                    for d in (folder, os.path.dirname(folder), os.path.dirname(os.path.dirname(folder))):
                        os.chmod(d, 0o555)
                os.chmod(home, 0o555)
                env = app_env(home)
                # The launch may be another user: hand it a copy of this desktop's X cookie.
                if env.get("XAUTHORITY"):
                    cookie = home + ".xauth"
                    shutil.copy(env["XAUTHORITY"], cookie)
                    os.chmod(cookie, 0o644)
                    self.addCleanup(os.remove, cookie)
                    env["XAUTHORITY"] = cookie
                env.pop("XDG_RUNTIME_DIR", None)
                launch = subprocess.Popen([APP, LINK], env=env, preexec_fn=run_as_other_user,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                self.addCleanup(lambda: launch.poll() is None and (launch.kill(), launch.wait()))

                cause = "create " + folder + ": Permission denied" if not app_folder else \
                    "open " + os.path.join(folder, "instance.lock") + ": Permission denied"
                win = wait_for(lambda: xdo("search", "--onlyvisible", "--pid", launch.pid),
                               what="the dialog").split()[0]
                self.assertEqual(xdo("getwindowname", win), "Corvane Ostrel")
                if SHOTS:
                    os.makedirs(SHOTS, exist_ok=True)
                    ppm = home + ".ppm"
                    xwin("ppm", win, ppm)
                    subprocess.run([FFMPEG, "-loglevel", "error", "-y", "-i", ppm,
                                    os.path.join(SHOTS, f"read-only-home-{case.replace(' ', '-')}.png")], check=True)
                    os.remove(ppm)
                self.assertEqual(dialog_text(win), ["Corvane Ostrel cannot start",
                                                    "The folder for its data cannot be used.\n" + cause])
                self.assertIsNone(launch.poll(), "the launch ended before the dialog was answered")

                xdo("windowactivate", "--sync", win)
                xdo("key", "Escape")
                self.assertEqual(launch.wait(timeout=10), 101)
                # The reason comes first on standard error, before anything the toolkit says.
                self.assertEqual(launch.stderr.read().splitlines()[0], cause)
                launch.stderr.close()


def remove_read_only(root):
    for dirpath, _, _ in os.walk(root):
        os.chmod(dirpath, 0o755)
    shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
