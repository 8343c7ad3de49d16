"""The fake service's kept state (--state-dir) against runs ended at a bad
moment, hand-edited or hostile state folders and a second copy started on
the same port."""

import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import textwrap
import unittest

import harness
from harness import sha256_b64

MiB = 1 << 20
PART = 16 * MiB

# The fake, killed (as by kill -9) just before it writes a state in which a
# file is verified: the completion has been worked out but is not yet kept.
KILLED_AT_COMPLETION = textwrap.dedent(f"""
    import os, signal, sys
    sys.argv[0] = {harness.FAKE_SERVICE!r}
    sys.path.insert(0, os.path.dirname(sys.argv[0]))
    import fake_service
    save = fake_service.State.save
    def killed_before_a_verified_file_is_kept(self):
        with self.lock:
            verified = any(f["state"] == "verified" for s in self.sessions.values() for f in s["files"].values())
        if verified:
            os.kill(os.getpid(), signal.SIGKILL)
        save(self)
    fake_service.State.save = killed_before_a_verified_file_is_kept
    fake_service.main()
""")


class KeptFake(harness.FakeService):
    """A fake run with --state-dir (by default the fake itself, else the
    Python code `program`)."""

    def __init__(self, state_dir, port=0, program=None):
        self.workdir = tempfile.mkdtemp(prefix="ostrel-fake-")
        self.cert_dir = harness.shared_cert_dir()
        start = [sys.executable, "-c", program] if program else [sys.executable, harness.FAKE_SERVICE]
        self._stderr = open(os.path.join(self.workdir, "stderr.txt"), "wb")
        self.proc = subprocess.Popen(start + ["--port", str(port), "--cert-dir", self.cert_dir,
                                              "--state-dir", state_dir],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._stderr)
        line = self.proc.stdout.readline()
        self.first = json.loads(line) if line else None
        if self.first:
            self.port, self.ca, self.pairing_code = self.first["port"], self.first["ca"], None
            self.tls = ssl.create_default_context(cafile=self.ca)

    def api(self, method, path, token, body=None):
        return self.request(method, "/v2/contractor" + path, body=body, token=token)


class KeptState(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="ostrel-kept-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.state = os.path.join(self.root, "state")

    def start(self, program=None, port=0, state=None):
        fake = KeptFake(state or self.state, port=port, program=program)
        self.addCleanup(fake.stop)
        return fake

    def send_parts(self, fake, data):
        """Pairs, registers one file and stores all its parts; answers what a
        completion needs."""
        fake.add_pairing_code("ABCD2345", uses=0)
        token = fake.request("POST", "/v2/contractor/pair", {"code": "ABCD2345", "device_name": "bay"}).json()
        token = token["access_token"]
        sess = fake.add_upload_session([{"client_ref": "clip-1", "size": len(data), "sha256": sha256_b64(data)}])
        sid, fid = sess["session_id"], sess["files"][0]["file_id"]
        parts = [data[i:i + PART] for i in range(0, len(data), PART)]
        sums = [sha256_b64(p) for p in parts]
        r = fake.api("POST", f"/upload-sessions/{sid}/files/{fid}/presign", token,
                     {"parts": [{"part_number": n, "checksum_sha256": c} for n, c in enumerate(sums, 1)]})
        presign = r.json()
        etags = []
        for p in presign["parts"]:
            answer = fake.put_url(p["url"], parts[p["part_number"] - 1])
            self.assertEqual(answer.status, 200)
            etags.append(answer.header("ETag"))
        listed = [{"part_number": n, "etag": e, "checksum_sha256": c} for n, (e, c) in enumerate(zip(etags, sums), 1)]
        return {"token": token, "sid": sid, "fid": fid, "upload_id": presign["upload_id"], "listed": listed,
                "parts": parts, "sums": sums}

    def complete(self, fake, send):
        return fake.api("PUT", f"/upload-sessions/{send['sid']}/files/{send['fid']}/complete", send["token"],
                        {"upload_id": send["upload_id"], "parts": send["listed"]})

    def saved(self):
        with open(os.path.join(self.state, "state.json")) as f:
            return json.load(f)

    def test_a_run_killed_while_it_keeps_a_completion_completes_the_file_at_the_next_start(self):
        fake = self.start(KILLED_AT_COMPLETION)
        data = os.urandom(2 * PART + 5)
        send = self.send_parts(fake, data)
        with self.assertRaises(OSError):  # the answer is lost with the run
            self.complete(fake, send)
        self.assertEqual(fake.proc.wait(10), -9)

        fake = self.start()
        r = self.complete(fake, send)  # the application asks again
        self.assertEqual((r.status, r.json()["status"]), (200, "verified"), r.body)
        (obj,) = [o for o in fake.objects() if o["complete"]]
        self.assertEqual((obj["size"], obj["sha256"]), (len(data), sha256_b64(data)))
        self.assertEqual(os.listdir(os.path.join(self.state, "store")), ["objects"], "the parts are gone once kept")

    def test_part_files_gone_or_cut_short_are_sent_again(self):
        fake = self.start()
        data = os.urandom(2 * PART + 5)
        send = self.send_parts(fake, data)
        fake.stop()
        up = self.saved()["sessions"][send["sid"]]["files"][send["fid"]]["upload"]
        store = os.path.join(self.state, "store")
        os.unlink(os.path.join(store, up["parts"]["2"]["path"]))
        with open(os.path.join(store, up["parts"]["3"]["path"]), "r+b") as f:
            f.truncate(2)

        fake = self.start()
        r = self.complete(fake, send)
        self.assertEqual((r.status, r.json()["failure_reason"]), (422, "part 2 was never stored"), r.body)
        r = fake.api("POST", f"/upload-sessions/{send['sid']}/files/{send['fid']}/presign", send["token"],
                     {"parts": [{"part_number": n, "checksum_sha256": send["sums"][n - 1]} for n in (2, 3)]})
        self.assertEqual(r.json()["upload_id"], send["upload_id"], "the same upload goes on")
        for p in r.json()["parts"]:
            self.assertEqual(fake.put_url(p["url"], send["parts"][p["part_number"] - 1]).status, 200)
        r = self.complete(fake, send)
        self.assertEqual((r.status, r.json()["status"]), (200, "verified"), r.body)

    def test_a_saved_state_never_leads_outside_the_state_folder(self):
        fake = self.start()
        send = self.send_parts(fake, os.urandom(PART + 5))
        fake.stop()
        good = self.saved()
        outside = os.path.join(self.root, "outside")
        os.makedirs(outside)
        victim = os.path.join(outside, "victim")
        with open(victim, "w") as f:
            f.write(json.dumps(good))  # a whole state too, for a state.json that links here
        store = os.path.join(self.state, "store")
        os.symlink(outside, os.path.join(store, "link"))

        def upload(state):
            return state["sessions"][send["sid"]]["files"][send["fid"]]["upload"]

        def part_through_link(state):
            upload(state)["dir"] = "link"
            upload(state)["parts"]["1"]["path"] = "link/victim"

        cases = [
            ("part through a link in the store", part_through_link),
            ("upload folder is the store", lambda s: upload(s).update(dir="")),
            ("upload folder is the store (.)", lambda s: upload(s).update(dir=".")),
            ("absolute part", lambda s: upload(s)["parts"]["1"].update(path=victim)),
            ("part above the store", lambda s: upload(s)["parts"]["1"].update(path="../../outside/victim")),
        ]
        for label, change in cases:
            with self.subTest(label):
                state = json.loads(json.dumps(good))
                change(state)
                with open(os.path.join(self.state, "state.json"), "w") as f:
                    json.dump(state, f)
                fake = self.start()
                self.assertIs(fake.first["restored"], False)
                self.assertRegex(fake.stderr_text(), r"cannot be read \(a stored path .*\); starting fresh\n$")
                fake.stop()
                os.symlink(outside, os.path.join(store, "link"))  # starting fresh emptied the store
        with self.subTest("state.json links to a state elsewhere"):
            os.unlink(os.path.join(self.state, "state.json"))
            os.symlink(victim, os.path.join(self.state, "state.json"))
            fake = self.start()
            self.assertIs(fake.first["restored"], False)
            self.assertEqual(fake.pairings(), [])
            fake.stop()
            self.assertFalse(os.path.islink(os.path.join(self.state, "state.json")))
        with self.subTest("the store is a link"):
            shutil.rmtree(store)
            os.symlink(outside, store)
            fake = self.start()
            self.assertIsNone(fake.first)
            self.assertEqual(fake.proc.wait(10), 4)
            self.assertEqual(fake.stderr_text(),
                             f"fake service: the state folder {self.state} holds a store that is not a folder"
                             " (a symbolic link?)\n")
        with self.subTest("the state folder is a link"):
            linked = os.path.join(self.root, "linked-state")
            os.symlink(outside, linked)
            fake = self.start(state=linked)
            self.assertIsNone(fake.first)
            self.assertEqual(fake.proc.wait(10), 4)
            self.assertIn("is not a folder (a symbolic link?)", fake.stderr_text())
        if os.geteuid() == 0:
            with self.subTest("the state folder is another user's"):
                theirs = os.path.join(self.root, "theirs")
                os.makedirs(theirs, mode=0o777)
                os.chown(theirs, 65534, 65534)
                fake = self.start(state=theirs)
                self.assertIsNone(fake.first)
                self.assertEqual(fake.proc.wait(10), 4)
                self.assertIn("belongs to another user", fake.stderr_text())
                self.assertEqual(os.listdir(theirs), [])
        self.assertEqual(sorted(os.listdir(outside)), ["victim"], "nothing written outside")
        with open(victim) as f:
            self.assertEqual(json.load(f), good)

    def test_a_second_copy_on_the_same_port_leaves_the_running_ones_folder_alone(self):
        first = self.start()
        store = os.path.join(self.state, "store")
        arriving = [os.path.join(store, ".put-arriving"), os.path.join(self.state, ".state-being-written")]
        for path in arriving:
            with open(path, "wb") as f:
                f.write(b"in flight")
        second = self.start(port=first.port)
        self.assertIsNone(second.first)
        self.assertEqual(second.proc.wait(10), 3)
        self.assertEqual(second.stderr_text(), f"fake service: port {first.port} on 127.0.0.1 is already in use\n")
        self.assertEqual([p for p in arriving if not os.path.exists(p)], [])


if __name__ == "__main__":
    unittest.main()
