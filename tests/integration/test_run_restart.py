"""scripts/run's fake service across runs (scripts/with-fake-service): a send
cut short by quitting goes on against what the previous run's fake knew, a
run beside an earlier run's fake starts its command against that fake, a port
taken by anything else is named in one line, and SIGTERM ends the command
and the fake."""

import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

import harness

MiB = 1 << 20
WITH_FAKE = os.path.join(harness.SOURCE_DIR, "scripts", "with-fake-service")
PORT_IN_USE = "scripts/run: port {} on 127.0.0.1 is already in use (another copy of the fake service?)"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RunningFake(harness.FakeService):
    """The control API of a fake that scripts/with-fake-service started."""

    def __init__(self, port, ca):
        self.port, self.ca, self.pairing_code, self.proc = port, ca, None, None
        self.tls = ssl.create_default_context(cafile=ca)


class Run:
    """One run of scripts/with-fake-service whose command, standing in for the
    application, lasts until end() closes its input."""

    def __init__(self, case, starts_fake=True):
        self.proc = subprocess.Popen(
            [WITH_FAKE, case.build, "python3", "-c", "import os, sys; print('application started', os.getpid(), flush=True); "
                                                     "sys.stdin.read(); print('application ended')"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=case.env, text=True)
        self.lines = []
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            if line.startswith("application started"):
                self.command_pid = int(line.split()[2])
                break
        code = [l for l in self.lines if l.startswith("Pairing code: ")]
        if starts_fake and not code:
            self.proc.kill()
            raise AssertionError(f"the fake did not start: {self.lines} {self.proc.stderr.read()}")
        self.code = code[0].split(": ", 1)[1] if code else None
        self.fake = RunningFake(case.port, os.path.join(case.build, "testca", "ca.pem"))

    def end(self):
        """Ends the application; answers the exit status and standard error."""
        self.proc.stdin.close()
        self.lines += self.proc.stdout.read().splitlines()
        err = self.proc.stderr.read()
        rc = self.proc.wait(30)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return rc, err


class RunTwice(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="ostrel-run-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.port = free_port()
        self.build = os.path.join(self.root, "build-local")
        os.makedirs(self.build)
        with open(os.path.join(self.build, "CMakeCache.txt"), "w") as f:
            f.write(f"OSTREL_API_BASE:STRING=https://localhost:{self.port}\n")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.env = {k: v for k, v in os.environ.items() if k != "XDG_STATE_HOME"}
        self.env["HOME"] = self.home
        self.state = os.path.join(self.home, ".local", "state", "corvane-ostrel-fake-service", f"port-{self.port}")

    def start(self, starts_fake=True):
        run = Run(self, starts_fake)
        # SIGTERM, so that the run stops its fake too.
        self.addCleanup(lambda: run.proc.poll() is None and (run.proc.terminate(), run.proc.wait(30)))
        return run

    @staticmethod
    def recorded_parts(journal, client_ref):
        try:
            with open(journal) as f:
                files = json.load(f)["files"]
        except (OSError, ValueError, KeyError):
            return set()
        return {p["part_number"] for f in files if f["client_ref"] == client_ref for p in f["completed_parts"]}

    def stored_puts(self, fake):
        return [(e["file_id"], e["part_number"]) for e in fake.log("put") if e["outcome"] == "stored"]

    def test_a_send_cut_short_by_quitting_goes_on_at_the_next_run_to_verified(self):
        run = self.start()
        # (0.2: a held PUT is given up after 12 s without a byte, long after the quit.)
        drv = harness.start_driver(self, run.fake, home=os.path.join(self.root, "app-home"), time_scale=0.2)
        drv.call("pair", {"code": run.code})
        folder = os.path.join(self.root, "card")
        os.makedirs(folder)
        paths = [harness.make_file(folder, "clip1.mov", 3 * MiB), harness.make_file(folder, "clip2.mov", 40 * MiB)]
        # The last part of the second file is held at the door until the application has quit.
        run.fake.add_fault("put", client_ref="clip-2", part_number=3, action={"stall": 60, "at": "start"})
        plan = harness.register_send(run.fake, paths)
        drv.call("start_send", {"plan": plan})
        clip2 = plan["files"][1]["file_id"]
        drv.wait_event("send-file-state", lambda p: p["client_ref"] == "clip-1" and p["state"] == "verified",
                       timeout=60)
        deadline = time.monotonic() + 60
        while not ({(clip2, 1), (clip2, 2)} <= set(self.stored_puts(run.fake))
                   and any(e["part_number"] == 3 for e in run.fake.log("put"))):
            self.assertLess(time.monotonic(), deadline, "the send did not reach the held part")
            time.sleep(0.05)
        journal = os.path.join(drv.home, ".local", "share", "com.corvane.contractor", "journal",
                               plan["session_id"] + ".json")
        while self.recorded_parts(journal, "clip-2") != {1, 2}:  # the answers of parts 1 and 2 are kept
            self.assertLess(time.monotonic(), deadline, "parts 1 and 2 never reached the journal")
            time.sleep(0.05)
        first_puts = self.stored_puts(run.fake)
        device = {d["session_id"]: d["refresh_token"] for d in run.fake.tokens()}
        code = run.code
        drv.kill()  # the application quits in the middle of the send
        self.assertEqual(run.end()[0], 0)

        mode = os.stat(self.state).st_mode & 0o777
        self.assertEqual(mode, 0o700)
        self.assertEqual(os.stat(os.path.join(self.state, "state.json")).st_mode & 0o777, 0o600)

        # Temporary files of a body or a save cut short are dropped.
        torn = [os.path.join(self.state, "store", ".put-torn"), os.path.join(self.state, ".state-torn")]
        for path in torn:
            with open(path, "wb") as f:
                f.write(b"cut short")

        run = self.start()
        self.assertIn("already knows a pairing", "\n".join(run.lines))
        self.assertEqual([p for p in torn if os.path.exists(p)], [])
        # The same code, and the first run's device tokens still work.
        self.assertEqual(run.code, code)
        self.assertEqual({d["session_id"]: d["refresh_token"] for d in run.fake.tokens()}, device)
        (sid, refresh), = device.items()
        r = run.fake.request("PUT", "/v2/contractor/token", {"session_id": sid, "refresh_token": refresh})
        self.assertEqual(r.status, 200)
        drv.restart()
        drv.call("pair", {"code": run.code})  # the driver keeps credentials in memory only
        snap = drv.call("resume_on_launch")
        self.assertIsNotNone(snap, "nothing resumed")
        self.assertEqual(snap["session_id"], plan["session_id"])
        snap = drv.wait_event("send-session-state", lambda p: p["state"] != "uploading", timeout=90)
        self.assertEqual(snap["state"], "verified", harness.redact(snap))
        done = {o["file_id"]: o for o in run.fake.objects() if o["complete"]}
        for f, path in zip(plan["files"], paths):
            self.assertEqual(done[f["file_id"]]["sha256"], harness.file_sha256_b64(path), f["client_ref"])
        # Every part was stored once, the held one in the second run.
        puts = first_puts + self.stored_puts(run.fake)
        self.assertEqual(sorted(puts, key=str), sorted({*puts}, key=str), "a part was stored twice")
        self.assertIn((clip2, 3), self.stored_puts(run.fake))
        self.assertEqual(run.fake.upload_session(plan["session_id"])["files"][0]["state"], "verified")
        self.assertEqual(run.end()[0], 0)

    def test_an_unreadable_saved_state_is_named_in_one_line_and_the_run_starts_fresh(self):
        os.makedirs(self.state)
        for label, text in [("torn", '{"version": 1, "sessions": {"us_1": {"files": '), ("empty", ""),
                            ("nested too deep", "[" * 100000 + "]" * 100000)]:
            with self.subTest(label):
                with open(os.path.join(self.state, "state.json"), "w") as f:
                    f.write(text)
                run = self.start()
                self.assertEqual(run.fake.pairings(), [])
                rc, err = run.end()
                self.assertEqual(rc, 0)
                self.assertRegex(err, r"^fake service: the saved state .*state\.json cannot be read \(.*\); "
                                      r"starting fresh\n$")
                self.assertIn("application ended", run.lines)
                with open(os.path.join(self.state, "state.json")) as f:
                    self.assertEqual(json.load(f)["version"], 1)  # written whole again

    def test_a_second_run_beside_the_first_runs_its_command_against_the_same_fake(self):
        first = self.start()
        second = self.start(starts_fake=False)
        self.assertEqual(second.lines[0], f"fake service already runs on https://localhost:{self.port} "
                                          "(an earlier scripts/run); the application's window comes to the front")
        self.assertEqual(second.end(), (0, ""))
        self.assertIn("application ended", second.lines)
        self.assertEqual(first.fake.control("GET", "health"), {"ok": True}, "the first run's fake goes on")
        self.assertEqual(first.end()[0], 0)

    def test_sigterm_ends_the_command_and_the_fake(self):
        run = self.start()
        run.proc.send_signal(signal.SIGTERM)
        run.proc.wait(30)
        self.assertFalse(os.path.exists(f"/proc/{run.command_pid}"), "the command outlived the run")
        with socket.socket() as s:
            s.bind(("127.0.0.1", self.port))  # the fake is gone
        run.proc.stdin.close()
        run.proc.stdout.close()
        run.proc.stderr.close()

    def test_a_port_in_use_is_named_in_one_line_and_nothing_starts(self):
        def refused():
            r = subprocess.run([WITH_FAKE, self.build, "echo", "application started"], env=self.env,
                               capture_output=True, text=True, timeout=30)
            self.assertNotEqual(r.returncode, 0)
            self.assertEqual(r.stderr, PORT_IN_USE.format(self.port) + "\n")
            self.assertNotIn("application started", r.stdout)

        with self.subTest("another program"), socket.create_server(("127.0.0.1", self.port)):
            refused()
        with self.subTest("the fake service of another build (another certificate)"):
            fake = subprocess.Popen(["python3", harness.FAKE_SERVICE, "--port", str(self.port), "--cert-dir",
                                     os.path.join(self.root, "other-build")], stdout=subprocess.PIPE, text=True)
            self.addCleanup(lambda: (fake.kill(), fake.wait(), fake.stdout.close()))
            self.assertTrue(fake.stdout.readline(), "the other fake did not start")
            refused()

    def test_a_port_taken_between_the_check_and_the_start_is_named_in_one_line(self):
        # Two runs at the same moment: both find the port free, one fake binds.
        shims = os.path.join(self.root, "bin")
        os.makedirs(shims)
        with open(os.path.join(shims, "python3"), "w") as f:
            f.write(f'#!/bin/sh\nif [ "$1" = - ]; then cat >/dev/null; exit 0; fi\nexec {shutil.which("python3")} "$@"\n')
        os.chmod(os.path.join(shims, "python3"), 0o755)
        env = dict(self.env, PATH=shims + os.pathsep + self.env["PATH"])
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", self.port))
            taken.listen()
            r = subprocess.run([WITH_FAKE, self.build, "echo", "application started"], env=env,
                               capture_output=True, text=True, timeout=30)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stderr, f"fake service: port {self.port} on 127.0.0.1 is already in use\n")
        self.assertNotIn("application started", r.stdout)


if __name__ == "__main__":
    unittest.main()
