"""The window and second launches of the real application under a window manager, and scripts/run run
again while it runs."""
import os
import signal
import socket
import subprocess
import tempfile
import unittest

from desktop import (APP, SOURCE, app_data, app_env, app_processes, free_port, launch, make_home, second_launch,
                     stop, wait_for, window_of, window_state, xwin)

WITH_FAKE = os.path.join(SOURCE, "scripts", "with-fake-service")


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.home = make_home()
        self.app = launch(self.home)
        self.addCleanup(stop, self.app)
        self.win = window_of(self.app.pid)

    def test_sigpipe_is_ignored_so_a_closed_peer_cannot_end_the_process(self):
        with open(f"/proc/{self.app.pid}/status") as f:
            ignored = int(next(line for line in f if line.startswith("SigIgn:")).split()[1], 16)
        self.assertTrue(ignored & (1 << (13 - 1)), "SIGPIPE (13) is not ignored")

    def test_opens_at_1200_by_800_and_cannot_be_made_smaller_than_900_by_600(self):
        self.assertEqual(window_state(self.win), ("viewable", 1200, 800))
        hints = subprocess.run(["xprop", "-id", self.win, "WM_NORMAL_HINTS"], capture_output=True, text=True).stdout
        self.assertIn("program specified minimum size: 900 by 600", hints)
        xwin("resize", self.win, 500, 400)
        wait_for(lambda: window_state(self.win)[1:] == (900, 600), what="the window clamped to its minimum size")
        xwin("resize", self.win, 1000, 700)
        wait_for(lambda: window_state(self.win)[1:] == (1000, 700), what="a larger size")

    def test_close_hides_the_window_and_a_second_launch_brings_it_back(self):
        xwin("close", self.win)
        wait_for(lambda: window_state(self.win)[0] == "unmapped", what="the window hidden")
        self.assertIsNone(self.app.poll(), "closing the window must not end the application")
        self.assertEqual(second_launch(self.home), 0)
        wait_for(lambda: window_state(self.win)[0] == "viewable", what="the window shown again")
        self.assertEqual(app_processes(), [self.app.pid])

    def test_a_second_launch_while_visible_makes_no_second_copy(self):
        self.assertEqual(second_launch(self.home, "corvane-ostrel://pair?code=AB12CD34"), 0)
        self.assertEqual(app_processes(), [self.app.pid])
        self.assertEqual(window_state(self.win)[0], "viewable")


class NoSessionBusTest(unittest.TestCase):
    def test_without_a_session_bus_a_lock_file_keeps_a_second_copy_from_running(self):
        home = make_home()
        env = app_env(home)
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(home, "no-bus")
        first = subprocess.Popen([APP], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (first.kill(), first.wait()))
        window_of(first.pid)
        self.assertTrue(os.path.exists(os.path.join(app_data(home), "instance.lock")))
        second = subprocess.run([APP], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
        self.assertEqual(second.returncode, 0)
        self.assertIsNone(first.poll())
        self.assertEqual(app_processes(), [first.pid])


class RunAgainTest(unittest.TestCase):
    """scripts/run's part that starts the fake service and the application (scripts/with-fake-service), on a
    build folder of its own whose fake listens on a free port."""

    def setUp(self):
        self.home = make_home()
        self.build = tempfile.mkdtemp(dir=self.home)
        self.port = free_port()
        with open(os.path.join(self.build, "CMakeCache.txt"), "w") as f:
            f.write(f"OSTREL_API_BASE:STRING=https://localhost:{self.port}\n")

    def run_app(self, **how):
        return subprocess.Popen([WITH_FAKE, self.build, APP], env=app_env(self.home), stdin=subprocess.DEVNULL,
                                text=True, **how)

    def test_run_again_brings_the_hidden_window_back_and_sigterm_ends_the_application_too(self):
        first = self.run_app(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: first.poll() is None and (first.terminate(), first.wait(30)))
        (pid,) = wait_for(app_processes, what="the application started")
        win = window_of(pid)
        xwin("close", win)
        wait_for(lambda: window_state(win)[0] == "unmapped", what="the window hidden")

        again = self.run_app(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = again.communicate(timeout=60)
        self.assertEqual((again.returncode, err), (0, ""))
        self.assertIn(f"fake service already runs on https://localhost:{self.port}", out)
        wait_for(lambda: window_state(win)[0] == "viewable", what="the window shown again")
        self.assertEqual(app_processes(), [pid])

        # As a desktop's session end does.
        first.send_signal(signal.SIGTERM)
        first.wait(30)
        wait_for(lambda: not app_processes(), what="the application ended")
        with socket.socket() as s:
            s.bind(("127.0.0.1", self.port))  # the fake is gone too


if __name__ == "__main__":
    unittest.main()
