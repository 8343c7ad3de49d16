"""Sending footage through the driver against the fake service: whole and
checksummed files in the store, parts three at a time, the faults of a poor
network and of a refusing store, pause and cancel, and crashes at any moment."""

import json
import os
import random
import shutil
import socket
import tempfile
import threading
import time
import unittest
import urllib.parse

import harness

MiB = 1 << 20
PART = 16 * MiB
SCALE = 0.05  # heartbeat 1.5 s, backoff ceilings 0.1 .. 0.8 s, service calls 3 s


def queries(entry):
    return urllib.parse.parse_qs(entry["query"] or "")


class SlowLink:
    """A loopback TCP relay that carries what the client sends at `rate`
    bytes a second, with a small receive buffer, as a slow uplink does: the
    client's send queue drains as the link takes it. Answers come back at
    once."""

    def __init__(self, test, target_port, rate):
        self.target, self.rate = target_port, rate
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)  # taken on by accepted sockets
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        self.sockets = [self.server]
        test.addCleanup(lambda: [s.close() for s in self.sockets])
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.server.accept()
                self.sockets.append(client)
                upstream = socket.create_connection(("127.0.0.1", self.target))
                self.sockets.append(upstream)
            except OSError:
                return
            threading.Thread(target=self.pump, args=(client, upstream, True), daemon=True).start()
            threading.Thread(target=self.pump, args=(upstream, client, False), daemon=True).start()

    def pump(self, source, sink, slow):
        try:
            while data := source.recv(4096 if slow else 65536):
                sink.sendall(data)
                if slow:
                    time.sleep(len(data) / self.rate)
        except OSError:
            pass
        for end in (source, sink):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class SendCase(unittest.TestCase):
    time_scale = SCALE
    # The requests these tests hold stand for a healthy network: a pause or a
    # cancel lets them finish (seconds, not scaled). DeadConnections tries
    # the product's own grace.
    stop_grace = 10

    def setUp(self):
        self.fake = harness.start_fake(self)
        grace = [] if self.stop_grace is None else ["--stop-grace", str(self.stop_grace)]
        self.drv = harness.start_driver(self, self.fake, time_scale=self.time_scale, extra_args=grace)
        harness.pair_driver(self.drv, self.fake)
        self.dir = tempfile.mkdtemp(prefix="ostrel-send-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    # ---- helpers ----------------------------------------------------------
    def files(self, *sizes):
        return [harness.make_file(self.dir, f"clip{i}.mov", s) for i, s in enumerate(sizes, 1)]

    def start(self, paths, **session_fields):
        plan = harness.register_send(self.fake, paths, **session_fields)
        self.assertIsNone(self.drv.call("start_send", {"plan": plan}))
        return plan

    def final(self, after=0, timeout=90):
        return self.drv.wait_event("send-session-state", lambda p: p["state"] != "uploading", timeout, after)

    def session_final(self, plan, after=0, timeout=90):
        sid = plan["session_id"]
        return self.drv.wait_event("send-session-state", lambda p: p["session_id"] == sid and p["state"] != "uploading",
                                   timeout, after)

    def ended(self, plan, timeout=90, since=0):
        """The worker's last snapshot, whatever its state: after every file's
        final send-file-state come that file's "uploading" snapshot and then
        the one the verification decided (events from position `since` on)."""
        refs = {f["client_ref"] for f in plan["files"]}
        deadline = time.monotonic() + timeout
        while True:
            events = self.drv.events()[since:]
            final = {}
            for i, (name, p) in enumerate(events):
                if name == "send-file-state" and p["client_ref"] in refs:
                    final[p["client_ref"]] = i if p["state"] in ("verified", "failed") else None
            if all(final.get(r) is not None for r in refs):
                after = [p for n, p in events[max(final.values()) + 1:] if n == "send-session-state"]
                if len(after) >= 2:
                    return after[1]
            self.assertLess(time.monotonic(), deadline, "the worker did not end")
            time.sleep(0.05)

    def file_ids(self, plan):
        return {f["client_ref"]: f["file_id"] for f in plan["files"]}

    def puts(self, file_id=None):
        return [e for e in self.fake.log("put") if file_id is None or e["file_id"] == file_id]

    def presigns(self, file_id):
        return [e for e in self.fake.log("presign") if e["file_id"] == file_id]

    def journal(self, plan):
        path = os.path.join(self.drv.home, ".local", "share", "com.corvane.contractor", "journal",
                            plan["session_id"] + ".json")
        with open(path) as f:
            return json.load(f)

    def assert_stored_whole(self, plan):
        done = {o["file_id"]: o for o in self.fake.objects() if o["complete"]}
        for f in plan["files"]:
            self.assertIn(f["file_id"], done, f["client_ref"])
            self.assertEqual(done[f["file_id"]]["sha256"], harness.file_sha256_b64(f["staged_path"]), f["client_ref"])
            self.assertEqual(done[f["file_id"]]["size"], f["file_size"])

    def wait_for_put(self, timeout=30):
        deadline = time.monotonic() + timeout
        while not self.fake.log("put"):
            self.assertLess(time.monotonic(), deadline, "no PUT arrived")
            time.sleep(0.02)

    def file_state(self, snap, ref):
        return next(f for f in snap["files"] if f["client_ref"] == ref)


class WholeFiles(SendCase):
    def test_files_of_every_size_arrive_whole_and_verified(self):
        sizes = [0, 1, PART - 1, PART, 40 * MiB]
        plan = self.start(self.files(*sizes))
        snap = self.final()
        self.assertEqual(snap["state"], "verified")
        self.assertTrue(snap["safe_to_delete"])
        self.assertEqual([f["state"] for f in snap["files"]], ["verified"] * 5)
        self.assert_stored_whole(plan)

        ids = self.file_ids(plan)
        shapes = {}
        for ref, fid in ids.items():
            shapes[ref] = [(e["kind"], e["part_number"], e["body_length"]) for e in self.puts(fid)]
        self.assertEqual(shapes["clip-1"], [("single", 1, 0)])
        self.assertEqual(shapes["clip-2"], [("single", 1, 1)])
        self.assertEqual(shapes["clip-3"], [("single", 1, PART - 1)])
        self.assertEqual(shapes["clip-4"], [("part", 1, PART)])
        self.assertEqual(sorted(shapes["clip-5"]), [("part", 1, PART), ("part", 2, PART), ("part", 3, 8 * MiB)])

        for e in self.puts():
            self.assertEqual(sorted(harness.header_names(e)), ["content-length", "host"], harness.redact(e))
            self.assertEqual(e["status"], 200)

        completes = {e["file_id"]: json.loads(e["body"]) for e in self.fake.log("complete")}
        self.assertEqual(completes[ids["clip-1"]], {"upload_id": "", "parts": []})
        self.assertEqual([p["part_number"] for p in completes[ids["clip-5"]]["parts"]], [1, 2, 3])

        self.assertEqual(self.drv.call("get_send_state")["state"], "verified")
        j = self.journal(plan)
        self.assertEqual(j["last_state"], "verified")
        self.assertTrue(j["safe_to_delete"])
        self.assertTrue(all(f["state"] == "verified" and f["upload_id"] is None for f in j["files"]))

    def test_seven_parts_go_three_at_a_time_one_batch_after_the_other(self):
        (path,) = self.files(6 * PART + 1)
        # Every PUT is held before its body is read, long enough that the
        # three of a batch overlap even when a busy machine starts them slowly.
        self.fake.add_fault("put", times=0, action={"stall": 1.5})
        plan = self.start([path])
        self.assertEqual(self.final()["state"], "verified")
        self.assert_stored_whole(plan)

        puts = sorted(self.puts(), key=lambda e: e["part_number"])
        self.assertEqual([e["part_number"] for e in puts], list(range(1, 8)))
        marks = sorted([(e["time"], 1) for e in puts] + [(e["end"], -1) for e in puts])
        running = peak = 0
        for _, step in marks:
            running += step
            peak = max(peak, running)
        self.assertEqual(peak, 3)
        batches = [puts[0:3], puts[3:6], puts[6:7]]
        for done, nxt in zip(batches, batches[1:]):
            self.assertGreaterEqual(min(e["time"] for e in nxt), max(e["end"] for e in done))

        with open(f"/proc/{self.drv.proc.pid}/status") as f:
            hwm_kib = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
        self.assertLessEqual(hwm_kib * 1024, 3 * PART + 64 * MiB)


class NetworkFaults(SendCase):
    def test_passing_failures_are_retried_and_persistent_ones_fail_the_file(self):
        a, b = self.files(40 * MiB, 20 * MiB)
        self.fake.add_fault("put", client_ref="clip-1", part_number=1, action={"drop": "mid-body"})
        self.fake.add_fault("put", client_ref="clip-1", part_number=2, times=4, action={"status": 500})
        self.fake.add_fault("put", client_ref="clip-1", part_number=3, action={"lose_response": True})
        self.fake.add_fault("put", client_ref="clip-2", part_number=1, times=0, action={"status": 503})
        plan = self.start([a, b])
        # The service never hears of a file that failed here (its verification
        # still calls the session unfinished), yet nothing moves any more.
        snap = self.ended(plan)
        self.assertEqual(snap["state"], "failed")
        self.assertEqual(self.drv.call("get_send_state")["state"], "failed")
        self.assertEqual(self.journal(plan)["last_state"], "failed")
        self.assertEqual(self.file_state(snap, "clip-1")["state"], "verified")
        bad = self.file_state(snap, "clip-2")
        self.assertEqual(bad["state"], "failed")
        self.assertEqual(bad["failure_reason"], "part upload returned 503 Service Unavailable")

        ids = self.file_ids(plan)
        attempts = {}
        for e in self.puts(ids["clip-1"]):
            attempts.setdefault(e["part_number"], []).append(e["outcome"])
        self.assertEqual(attempts[1], ["dropped", "stored"])
        self.assertEqual(attempts[2], ["scripted"] * 4 + ["stored"])
        self.assertEqual(attempts[3], ["lost", "stored"])
        self.assertEqual(len([e for e in self.puts(ids["clip-2"]) if e["part_number"] == 1]), 5)
        done = {o["file_id"]: o for o in self.fake.objects() if o["complete"]}
        self.assertEqual(done[ids["clip-1"]]["sha256"], harness.file_sha256_b64(a))
        self.assertNotIn(ids["clip-2"], done)

    def test_a_401_mid_session_refreshes_once_and_the_send_goes_on(self):
        # The second file's presign meets a 401 first.
        self.fake.add_fault("presign", client_ref="clip-2", action={"status": 401})
        before = len(self.fake.log("token"))
        plan = self.start(self.files(2 * MiB, 20 * MiB))
        snap = self.final()
        self.assertEqual(snap["state"], "verified")
        self.assertEqual(len(self.fake.log("token")) - before, 1)
        self.assertEqual(len(self.drv.events("tokens-rotated")), 1)
        statuses = [e["status"] for e in self.presigns(self.file_ids(plan)["clip-2"])]
        self.assertEqual(statuses, [401, 200])
        self.assert_stored_whole(plan)


class StagedFileChanges(SendCase):
    def test_a_staged_file_changed_under_its_put_fails_the_file_with_the_cause(self):
        # The PUTs are held before the store reads a byte, so the client is
        # still reading the part from the staged file when it changes.
        def truncate(path):
            os.truncate(path, MiB)

        def overwrite(path):
            size = os.path.getsize(path)
            with open(path, "r+b") as f:
                f.write(bytes(size))

        def replace(path):
            os.rename(harness.make_file(self.dir, "other.mov", os.path.getsize(path), seed=1), path)

        cases = [
            (truncate, "failed", "read part: unexpected end of file"),
            (overwrite, "failed", "part upload returned 400 Bad Request"),
            # The parts already open keep reading the bytes that were staged.
            (replace, "verified", None),
            (os.unlink, "verified", None),
        ]
        for change, state, reason in cases:
            with self.subTest(change.__name__):
                self.fake.clear_faults()
                (path,) = [harness.make_file(self.dir, f"{change.__name__}.mov", 2 * PART)]
                plan = harness.register_send(self.fake, [path])
                self.fake.add_fault("put", session_id=plan["session_id"], times=0, action={"stall": 1.5})
                mark = self.drv.mark()
                self.assertIsNone(self.drv.call("start_send", {"plan": plan}))
                deadline = time.monotonic() + 30
                while len([e for e in self.puts() if e["session_id"] == plan["session_id"]]) < 2:
                    self.assertLess(time.monotonic(), deadline, "the PUTs did not arrive")
                    time.sleep(0.02)
                change(path)
                snap = self.final(mark)
                self.assertEqual(snap["state"], state)
                self.assertEqual(snap["files"][0]["state"], state)
                self.assertEqual(snap["files"][0]["failure_reason"], reason)
                self.assertEqual(self.drv.call("get_send_state")["state"], state)


    def test_a_staged_file_replaced_by_a_fifo_fails_alone_and_pause_and_cancel_still_work(self):
        # Nothing ever writes to the FIFO: a reader that waited for a writer
        # would hold the worker in open(). One file is sent in a single PUT,
        # the other in parts: both ways of reading refuse the FIFO.
        for size, control in ((MiB, "pause"), (2 * PART, "cancel")):
            with self.subTest(control):
                paths = [harness.make_file(self.dir, f"{control}-{i}.mov", s)
                         for i, s in enumerate((size, MiB, MiB), 1)]
                plan = harness.register_send(self.fake, paths)
                os.unlink(paths[0])
                os.mkfifo(paths[0])
                sid = plan["session_id"]
                self.fake.add_fault("put", session_id=sid, client_ref="clip-2", action={"stall": 1.0})
                mark = self.drv.mark()
                self.assertIsNone(self.drv.call("start_send", {"plan": plan}))
                failed = self.drv.wait_event("send-file-state", lambda p: p["client_ref"] == "clip-1"
                                             and p["state"] in ("failed", "verified"), after=mark)
                self.assertEqual((failed["state"], failed["failure_reason"]),
                                 ("failed", f"not a regular file: {paths[0]}"))
                self.drv.wait_event("send-file-state", lambda p: p["client_ref"] == "clip-2" and p["state"] == "uploading",
                                    after=mark)
                self.drv.call(f"{control}_send")
                if control == "cancel":
                    snap = self.session_final(plan, mark)
                    self.assertEqual(snap["state"], "paused")
                    self.assertEqual(self.file_state(snap, "clip-3")["state"], "pending")
                    continue
                self.drv.wait_event("send-file-state", lambda p: p["client_ref"] == "clip-2" and p["state"] == "verified",
                                    after=mark)
                held_from = self.drv.mark()
                time.sleep(2 * 30 * SCALE)
                self.assertNotIn("clip-3", [p["client_ref"] for p in self.drv.events("send-file-state")[held_from:]
                                            if p["state"] == "uploading"])
                self.drv.call("resume_send")
                snap = self.ended(plan, since=mark)
                self.assertEqual([f["state"] for f in snap["files"]], ["failed", "verified", "verified"])


class StoreRefusals(SendCase):
    def test_a_refused_part_is_presigned_alone_in_the_next_round(self):
        (path,) = self.files(40 * MiB)
        self.fake.add_fault("put", part_number=2, action={"status": 403})
        plan = self.start([path])
        self.assertEqual(self.final()["state"], "verified")
        fid = self.file_ids(plan)["clip-1"]
        asked = [[p["part_number"] for p in json.loads(e["body"])["parts"]] for e in self.presigns(fid)]
        self.assertEqual(asked, [[1, 2, 3], [2]])
        self.assertEqual([e["part_number"] for e in self.puts(fid)].count(2), 2)
        self.assert_stored_whole(plan)

    def test_parts_refused_in_three_rounds_fail_the_file(self):
        (path,) = self.files(20 * MiB)
        self.fake.add_fault("put", times=0, action={"status": 403})
        plan = self.start([path])
        snap = self.ended(plan)
        self.assertEqual(snap["files"][0]["failure_reason"], "upload failed: parts repeatedly rejected by storage")
        self.assertEqual(len(self.presigns(self.file_ids(plan)["clip-1"])), 3)

    def test_urls_the_allowlist_refuses_get_no_byte(self):
        base = self.fake.api_base
        bad_urls = ["https://storage.example.net/uploads/x?X-Amz-Signature=1",
                    base.replace("https:", "http:") + "/uploads/x",
                    base + "/uploads/a b?partNumber=1",
                    base + "/uploads/a\\b"]
        paths = self.files(*([MiB] * len(bad_urls) + [40 * MiB]))
        for i, url in enumerate(bad_urls, 1):
            self.fake.add_fault("presign", client_ref=f"clip-{i}", action={"url": url})
        # In a multipart answer one refused URL stops the whole round.
        last = f"clip-{len(paths)}"
        self.fake.add_fault("presign", client_ref=last, action={"url": bad_urls[0], "only_parts": [3]})
        snap = self.ended(self.start(paths))
        for f in snap["files"]:
            self.assertEqual(f["failure_reason"], "refused to upload to a non-allowlisted URL", f["client_ref"])
        self.assertEqual(self.puts(), [])

    def test_another_part_size_from_the_service_restarts_the_file_with_it(self):
        (path,) = self.files(40 * MiB)
        self.fake.add_fault("presign", action={"chunk_size": 8 * MiB})
        plan = self.start([path])
        self.assertEqual(self.final()["state"], "verified")
        fid = self.file_ids(plan)["clip-1"]
        asked = [[p["part_number"] for p in json.loads(e["body"])["parts"]] for e in self.presigns(fid)]
        self.assertEqual(asked, [[1, 2, 3], [1, 2, 3, 4, 5]])
        self.assertEqual(sorted((e["part_number"], e["body_length"]) for e in self.puts(fid)),
                         [(n, 8 * MiB) for n in range(1, 6)])
        self.assertEqual(self.journal(plan)["files"][0]["chunk_size"], 8 * MiB)
        self.assert_stored_whole(plan)

    def test_unusable_part_sizes_fail_the_file_before_any_byte(self):
        sizes = [0, (5 << 30) + 1, 4096]  # the last gives more than 10,000 parts
        paths = self.files(*([41 * MiB] * len(sizes)))
        for i, size in enumerate(sizes, 1):
            self.fake.add_fault("presign", client_ref=f"clip-{i}", action={"chunk_size": size})
        snap = self.ended(self.start(paths))
        self.assertEqual([f["failure_reason"] for f in snap["files"]],
                         [f"unusable part size {s} from the service" for s in sizes])
        self.assertEqual(self.puts(), [])


class PauseAndCancel(SendCase):
    def test_pause_holds_at_the_file_boundary_while_heartbeats_go_on(self):
        plan = self.start(self.files(MiB, MiB, MiB))
        # (The first PUT is held so that the pause arrives while it runs.)
        self.fake.add_fault("put", client_ref="clip-1", action={"stall": 1.0})
        self.drv.wait_event("send-file-state", lambda p: p["client_ref"] == "clip-1" and p["state"] == "uploading")
        self.drv.call("pause_send")
        held_from = self.drv.mark()
        self.drv.wait_event("send-file-state", lambda p: p["client_ref"] == "clip-1" and p["state"] == "verified")
        reports_before = len(self.fake.log("progress"))
        time.sleep(4 * 30 * SCALE)
        names = [(n, p.get("state")) for n, p in self.drv.events()[held_from:]]
        self.assertNotIn(("send-file-state", "uploading"), names)
        self.assertNotIn(("send-session-state", "paused"), names)
        self.assertGreaterEqual(len(self.fake.log("progress")) - reports_before, 2)
        self.assertEqual(self.drv.call("get_send_state")["state"], "uploading")

        self.drv.call("resume_send")
        self.assertEqual(self.final(held_from)["state"], "verified")
        self.assert_stored_whole(plan)

    def test_cancel_in_a_round_with_a_refused_part_leaves_the_file_pending_to_resume(self):
        (path,) = self.files(40 * MiB)
        self.fake.add_fault("put", part_number=2, action={"status": 403, "stall": 1.0})
        self.fake.add_fault("put", times=2, action={"stall": 1.0})
        plan = self.start([path])
        self.wait_for_put()
        self.drv.call("cancel_send")
        snap = self.final()
        self.assertEqual(snap["state"], "paused")
        self.assertEqual(self.drv.events("send-file-state")[-1]["state"], "pending")
        j = self.journal(plan)
        self.assertEqual(j["files"][0]["state"], "pending")
        self.assertEqual(sorted(p["part_number"] for p in j["files"][0]["completed_parts"]), [1, 3])

        mark = self.drv.mark()
        self.fake.clear_log()
        self.drv.call("resume_send")
        self.assertEqual(self.final(mark)["state"], "verified")
        self.assertEqual([e["part_number"] for e in self.puts()], [2])
        self.assert_stored_whole(plan)


class CancelTakenBack(SendCase):
    time_scale = 0.2  # heartbeat 6 s; a PUT that moves no byte for 12 s is given up

    def test_a_cancel_taken_back_by_a_resume_keeps_the_heartbeat(self):
        # Cancel and resume land while the round's PUTs are held: the worker
        # never sees the cancel at a boundary and goes on with the file, and
        # its heartbeat (every 6 s here) goes on reporting meanwhile.
        (path,) = self.files(2 * PART)
        self.fake.add_fault("put", times=0, action={"stall": 8})
        plan = self.start([path])
        self.wait_for_put()
        self.drv.call("cancel_send")
        self.drv.call("resume_send")
        resumed = time.time()
        self.assertEqual(self.final(timeout=120)["state"], "verified")
        done = min(e["time"] for e in self.fake.log("complete"))
        reports = [e for e in self.fake.log("progress") if resumed < e["time"] < done]
        self.assertGreaterEqual(len(reports), 1, "no heartbeat while the held parts were sent")
        self.assertEqual([e["part_number"] for e in sorted(self.puts(), key=lambda e: e["part_number"])], [1, 2])
        self.assert_stored_whole(plan)


class PauseInsideAFile(SendCase):
    """Pause and cancel take effect between the batches of a multipart upload:
    the running batch is finished and recorded, and nothing more is sent."""

    def held_in_its_first_batch(self):
        # 17 parts of 1 MiB (the part size the service answers): six batches.
        # Every PUT is held until the test wakes them.
        (path,) = self.files(17 * MiB)
        self.fake.add_fault("presign", action={"chunk_size": MiB})
        self.fake.add_fault("put", times=0, action={"stall": 120})
        plan = self.start([path])
        deadline = time.monotonic() + 30
        while len(self.puts()) < 3:
            self.assertLess(time.monotonic(), deadline, "the first batch did not arrive")
            time.sleep(0.02)
        return plan

    def release_the_batch(self):
        # get_send_state is answered after every command posted before it
        # has been handled: the control value is set before a part is stored.
        self.drv.call("get_send_state")
        self.fake.clear_faults()
        self.fake.wake()

    def stored_parts(self):
        return sorted(e["part_number"] for e in self.puts() if e["outcome"] == "stored")

    def assert_every_part_stored_once(self, plan):
        self.assertEqual(self.stored_parts(), list(range(1, 18)))
        self.assert_stored_whole(plan)

    def test_a_pause_finishes_the_running_batch_and_holds_until_resume(self):
        plan = self.held_in_its_first_batch()
        self.drv.call("pause_send")
        self.release_the_batch()
        self.drv.wait_event("send-file-progress", lambda p: p["uploaded_bytes"] == 3 * MiB)
        # Held: two heartbeats of the worker come and go, and no part is sent.
        reports = len(self.fake.log("progress"))
        deadline = time.monotonic() + 30
        while len(self.fake.log("progress")) < reports + 2:
            self.assertEqual(sorted(e["part_number"] for e in self.puts()), [1, 2, 3], "a part was sent while held")
            self.assertLess(time.monotonic(), deadline, "no heartbeat while held")
            time.sleep(0.05)
        self.assertEqual(sorted(e["part_number"] for e in self.puts()), [1, 2, 3])
        entry = self.journal(plan)["files"][0]
        self.assertEqual((entry["state"], sorted(p["part_number"] for p in entry["completed_parts"])),
                         ("uploading", [1, 2, 3]))
        self.assertEqual(self.drv.call("get_send_state")["state"], "uploading")

        mark = self.drv.mark()
        self.drv.call("resume_send")
        self.assertEqual(self.final(mark)["state"], "verified")
        self.assert_every_part_stored_once(plan)
        # The file went on within its upload: no new hashing round or presign of all parts.
        # (The pending parts are presigned again after the hold.)
        asked = [[p["part_number"] for p in json.loads(e["body"])["parts"]]
                 for e in self.presigns(self.file_ids(plan)["clip-1"])]
        self.assertEqual(asked, [[1, 2], list(range(1, 18)), list(range(4, 18))])

    def test_after_a_pause_the_parts_left_get_fresh_urls_before_any_is_sent(self):
        # The URLs given before a pause may have expired when it ends (a
        # pause can outlast them by hours): no part goes to a URL the store
        # then refuses, which would cost the part's whole body each time.
        plan = self.held_in_its_first_batch()
        self.drv.call("pause_send")
        self.release_the_batch()
        self.drv.wait_event("send-file-progress", lambda p: p["uploaded_bytes"] == 3 * MiB)
        reports = len(self.fake.log("progress"))
        deadline = time.monotonic() + 30
        while len(self.fake.log("progress")) < reports + 2:  # two heartbeats: the worker holds by now
            self.assertLess(time.monotonic(), deadline, "no heartbeat while held")
            time.sleep(0.05)
        self.fake.expire_urls(session_id=plan["session_id"])
        mark = self.drv.mark()
        self.drv.call("resume_send")
        self.assertEqual(self.final(mark)["state"], "verified")
        self.assertEqual([e["status"] for e in self.puts()], [200] * 17)
        self.assert_every_part_stored_once(plan)

    def test_a_cancel_finishes_the_running_batch_and_leaves_the_file_pending(self):
        plan = self.held_in_its_first_batch()
        self.drv.call("cancel_send")
        self.release_the_batch()
        snap = self.final()
        self.assertEqual(snap["state"], "paused")
        self.assertEqual(self.drv.events("send-file-state")[-1]["state"], "pending")
        self.assertEqual(self.stored_parts(), [1, 2, 3])
        entry = self.journal(plan)["files"][0]
        self.assertEqual((entry["state"], sorted(p["part_number"] for p in entry["completed_parts"])),
                         ("pending", [1, 2, 3]))

        mark = self.drv.mark()
        self.drv.call("resume_send")
        self.assertEqual(self.final(mark)["state"], "verified")
        self.assert_every_part_stored_once(plan)


class DeadConnections(SendCase):
    """A connection that stays open while nothing moves, a service that fails
    now and then or drops an upload, and URLs that expire while a file is
    sent. The stalls last far longer than the test: only the application's
    own limits, scaled, end them."""

    time_scale = 0.1  # no byte for 6 s, service calls 6 s, pause grace 0.5 s, heartbeat 3 s
    stop_grace = None

    def limit(self, seconds=60):
        return seconds * self.time_scale

    def seventeen_parts(self, name):
        # 17 parts of 1 MiB (the part size the service answers): six batches.
        path = harness.make_file(self.dir, name, 17 * MiB)
        plan = harness.register_send(self.fake, [path])
        self.fake.add_fault("presign", session_id=plan["session_id"], action={"chunk_size": MiB})
        return plan

    def stored(self, plan):
        fid = plan["files"][0]["file_id"]
        return sorted(e["part_number"] for e in self.puts(fid) if e["outcome"] == "stored")

    def recorded(self, plan):
        return sorted(p["part_number"] for p in self.journal(plan)["files"][0]["completed_parts"])

    def wait_for(self, what, condition, timeout=60):
        deadline = time.monotonic() + timeout
        while not condition():
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.05)

    def wait_for_heartbeats(self, n=2):
        reports = len(self.fake.log("progress"))
        self.wait_for("no heartbeat", lambda: len(self.fake.log("progress")) >= reports + n)

    def test_a_stalled_put_or_presign_holds_neither_pause_nor_cancel(self):
        # Part 5's PUT, or the presign of the round after part 5 was refused,
        # gets no answer and no byte moves. Pause holds (nothing more is sent
        # while it does) and Cancel leaves the file pending with its recorded
        # parts, both well within the stalled call's own limit; Resume then
        # sends what is missing, every part stored once.
        cases = [("put", True), ("presign", True), ("put", False), ("presign", False)]
        for stalled, pause_first in cases:
            with self.subTest(stalled=stalled, pause_first=pause_first):
                self.fake.clear_faults()
                plan = self.seventeen_parts(f"{stalled}-{pause_first}.mov")
                sid, fid = plan["session_id"], plan["files"][0]["file_id"]
                if stalled == "put":
                    self.fake.add_fault("put", session_id=sid, part_number=5, times=0, action={"stall": 3600})
                    recorded = [1, 2, 3, 4, 6]
                else:
                    self.fake.add_fault("put", session_id=sid, part_number=5, action={"status": 403})
                    self.fake.add_fault("presign", session_id=sid, skip=1, times=0, action={"stall": 3600})
                    recorded = [n for n in range(1, 18) if n != 5]
                mark = self.drv.mark()
                self.assertIsNone(self.drv.call("start_send", {"plan": plan}))
                self.drv.wait_event("send-file-progress",
                                    lambda p: p["client_ref"] == "clip-1" and p["uploaded_bytes"] == len(recorded) * MiB,
                                    after=mark)
                calls = lambda: len(self.puts(fid)) + len(self.presigns(fid))  # noqa: E731
                self.wait_for("the stalled call did not arrive",
                              lambda: (len(self.presigns(fid)) == 3) if stalled == "presign"
                              else any(e["part_number"] == 5 for e in self.puts(fid)))
                before = calls()
                if pause_first:
                    self.drv.call("pause_send")
                    self.wait_for_heartbeats()
                    self.assertEqual(calls(), before, "sent while held")
                    self.assertEqual(self.drv.call("get_send_state")["state"], "uploading")
                cancel = self.drv.mark()
                self.drv.call("cancel_send")
                # Well before the stalled call's own limit would have ended it.
                snap = self.session_final(plan, cancel, timeout=self.limit())
                self.assertEqual(snap["state"], "paused")
                self.assertEqual(self.file_state(snap, "clip-1")["state"], "pending")
                self.assertEqual(calls(), before, "the stalled call was tried again")
                self.assertEqual(self.journal(plan)["files"][0]["state"], "pending")
                self.assertEqual(self.recorded(plan), recorded)

                self.fake.clear_faults()
                resumed = self.drv.mark()
                self.drv.call("resume_send")
                self.assertEqual(self.session_final(plan, resumed)["state"], "verified")
                self.assertEqual(self.stored(plan), list(range(1, 18)))
                self.assert_stored_whole(plan)

    def test_a_stalled_completion_or_its_check_holds_neither_pause_nor_cancel(self):
        # Every part is stored; then the completion gets no answer (the
        # service never saw it, or finished the file and holds the answer), or
        # the check of a completion met by a conflict does. Cancel leaves the
        # file pending with all its parts recorded, never failed, well before
        # the call's own limit; a pause holds. Resume finds the file finished
        # or completes it, without a part sent again.
        cases = [("complete", {"stall": 3600}, "cancel"),
                 ("complete", {"stall": 3600, "at": "response"}, "cancel"),
                 ("complete", {"stall": 3600}, "pause"),
                 ("verification", {"stall": 3600}, "cancel")]
        for i, (stalled, action, control) in enumerate(cases):
            with self.subTest(stalled=stalled, action=action, control=control):
                self.fake.clear_faults()
                plan = self.seventeen_parts(f"completion-{i}.mov")
                sid, fid = plan["session_id"], plan["files"][0]["file_id"]
                if stalled == "verification":
                    self.fake.add_fault("complete", session_id=sid, action={"status": 409})
                self.fake.add_fault(stalled, session_id=sid, action=action)
                mark = self.drv.mark()
                self.assertIsNone(self.drv.call("start_send", {"plan": plan}))
                self.wait_for("the stalled call did not arrive",
                              lambda: any(e.get("end") is None for e in self.fake.log(stalled) if e["session_id"] == sid))
                self.drv.call(f"{control}_send")
                back = self.drv.wait_event("send-file-state", lambda p: p["state"] != "uploading", self.limit(), mark)
                self.assertEqual(back["state"], "pending")
                if control == "pause":
                    held = len(self.fake.log("complete"))
                    self.wait_for_heartbeats()
                    self.assertEqual(len(self.fake.log("complete")), held, "completed while held")
                    self.assertEqual(self.drv.call("get_send_state")["state"], "uploading")
                else:
                    self.assertEqual(self.session_final(plan, mark, timeout=self.limit())["state"], "paused")
                self.assertEqual(self.journal(plan)["files"][0]["state"], "pending")
                self.assertEqual(self.recorded(plan), list(range(1, 18)))

                self.fake.clear_faults()
                self.fake.add_fault("presign", session_id=sid, times=0, action={"chunk_size": MiB})
                resumed = self.drv.mark()
                self.drv.call("resume_send")
                snap = self.session_final(plan, resumed)
                self.assertEqual((snap["state"], snap["safe_to_delete"]), ("verified", True))
                self.assertEqual(sorted(e["part_number"] for e in self.puts(fid)), list(range(1, 18)))
                self.assert_stored_whole(plan)

    def test_a_stalled_put_is_given_up_after_a_minute_without_a_byte_and_sent_again(self):
        plan = self.seventeen_parts("clip.mov")
        self.fake.add_fault("put", part_number=2, action={"stall": 3600})
        self.assertIsNone(self.drv.call("start_send", {"plan": plan}))
        self.assertEqual(self.session_final(plan)["state"], "verified")
        second = [e for e in self.puts() if e["part_number"] == 2]
        self.assertEqual([e["outcome"] for e in second], [None, "stored"])
        # Timed where it happens: at the service, from one request to the next.
        waited = second[1]["time"] - second[0]["time"]
        self.assertGreaterEqual(waited, self.limit() - 0.5)
        self.assertLess(waited, self.limit(120), "the PUT ran to its whole time limit (300 s)")
        self.assertEqual(self.stored(plan), list(range(1, 18)))
        self.assert_stored_whole(plan)

    def test_a_slow_put_that_keeps_moving_is_not_given_up(self):
        # 2 MiB at 100 kB/s: the PUT lasts several no-byte limits, while the
        # link takes a little of it every moment.
        link = SlowLink(self, int(self.fake.api_base.rsplit(":", 1)[1]), rate=100_000)
        drv = harness.start_driver(self, self.fake, api_base=f"https://localhost:{link.port}", time_scale=self.time_scale)
        harness.pair_driver(drv, self.fake)
        path = harness.make_file(self.dir, "slow.mov", 2 * MiB)
        plan = harness.register_send(self.fake, [path])
        self.assertIsNone(drv.call("start_send", {"plan": plan}))
        snap = drv.wait_event("send-session-state", lambda p: p["state"] != "uploading", 120)
        self.assertEqual(snap["state"], "verified", harness.redact(snap))
        (put,) = self.puts(plan["files"][0]["file_id"])
        self.assertEqual(put["outcome"], "stored")
        self.assertGreater(put["end"] - put["time"], 2 * self.limit(), "the link was not slow")
        self.assert_stored_whole(plan)

    def test_passing_presign_failures_are_retried_and_cost_no_recorded_part(self):
        # Part 5 is refused once, so the round ends with a presign for it,
        # which meets the failure.
        # (A presign that gets no answer within its limit is a transport failure.)
        cases = [({"status": 500}, 1, None), ({"stall": 3600}, 1, None),
                 ({"status": 503}, 5, "presign failed: 503 Service Unavailable")]
        for i, (action, times, reason) in enumerate(cases):
            with self.subTest(action=action, times=times):
                self.fake.clear_faults()
                plan = self.seventeen_parts(f"presign-{i}.mov")
                sid, fid = plan["session_id"], plan["files"][0]["file_id"]
                self.fake.add_fault("put", session_id=sid, part_number=5, action={"status": 403})
                self.fake.add_fault("presign", session_id=sid, skip=1, times=times, action=action)
                mark = self.drv.mark()
                self.assertIsNone(self.drv.call("start_send", {"plan": plan}))
                snap = self.session_final(plan, mark)
                self.assertEqual(len(self.presigns(fid)), 2 + times + (reason is None))
                if reason is None:
                    self.assertEqual(snap["state"], "verified")
                    sent = sorted(e["part_number"] for e in self.puts(fid))
                    self.assertEqual(sent, sorted([*range(1, 18), 5]), "a recorded part was sent again")
                    self.assertEqual(self.stored(plan), list(range(1, 18)))
                    self.assert_stored_whole(plan)
                else:
                    self.assertEqual(snap["state"], "failed")
                    self.assertEqual(self.file_state(snap, "clip-1")["failure_reason"], reason)
                    self.assertEqual(self.recorded(plan), [n for n in range(1, 18) if n != 5])

    def test_a_new_upload_id_from_the_service_sends_every_part_under_it(self):
        # The service dropped the multipart upload (and the parts stored under
        # it) during a pause, or while the application was closed.
        for moment in ("pause", "relaunch"):
            with self.subTest(moment):
                self.fake.clear_faults()
                plan = self.seventeen_parts(f"{moment}.mov")
                sid, fid = plan["session_id"], plan["files"][0]["file_id"]
                self.fake.add_fault("put", session_id=sid, part_number=5, action={"stall": 3600})
                mark = self.drv.mark()
                self.assertIsNone(self.drv.call("start_send", {"plan": plan}))
                self.drv.wait_event("send-file-progress", lambda p: p["uploaded_bytes"] == 5 * MiB, after=mark)
                old = self.journal(plan)["files"][0]["upload_id"]
                if moment == "pause":
                    self.drv.call("pause_send")
                    self.wait_for_heartbeats()  # held by now: part 5 was given up
                else:
                    self.drv.restart()
                self.fake.drop_upload(sid, fid)
                self.fake.clear_faults()
                self.fake.add_fault("presign", session_id=sid, times=0, action={"chunk_size": MiB})
                self.fake.clear_log()
                mark = self.drv.mark()
                if moment == "pause":
                    self.drv.call("resume_send")
                else:
                    harness.pair_driver(self.drv, self.fake)
                    self.assertEqual(self.drv.call("resume_on_launch")["session_id"], sid)
                snap = self.session_final(plan, mark)
                self.assertEqual(snap["state"], "verified", harness.redact(snap))
                (done,) = [e for e in self.fake.log("complete") if e["file_id"] == fid]
                new = json.loads(done["body"])["upload_id"]
                self.assertNotEqual(new, old)
                sent = sorted((e["part_number"], queries(e)["uploadId"][0]) for e in self.puts(fid))
                self.assertEqual(sent, [(n, new) for n in range(1, 18)])
                self.assertEqual(self.stored(plan), list(range(1, 18)))
                self.assert_stored_whole(plan)

    def test_expired_urls_are_presigned_again_before_their_part_is_sent(self):
        # URLs live 3 s; the first batch's answers come 4 s late, so the
        # second batch's URLs have expired by the time it is due.
        self.fake.settings(url_ttl_seconds=3)
        plan = self.seventeen_parts("clip.mov")
        fid = plan["files"][0]["file_id"]
        self.fake.add_fault("put", times=3, action={"stall": 4, "at": "response"})
        self.assertIsNone(self.drv.call("start_send", {"plan": plan}))
        self.assertEqual(self.session_final(plan)["state"], "verified")
        self.assertEqual(sorted((e["part_number"], e["status"]) for e in self.puts(fid)),
                         [(n, 200) for n in range(1, 18)], "a part went to an expired URL")
        asked = [[p["part_number"] for p in json.loads(e["body"])["parts"]] for e in self.presigns(fid)]
        self.assertEqual(asked[1:3], [list(range(1, 18)), list(range(4, 18))])
        self.assert_stored_whole(plan)


class CancelAwaitingVerdict(SendCase):
    """A cancel once everything is sent, while the worker waits for the
    service's verdict on a dead connection."""

    time_scale = 0.2  # the verification's limit 6 s, the pause grace 1 s
    stop_grace = None
    VERIFICATION_LIMIT = 30 * time_scale

    def test_a_verification_that_gets_no_answer_holds_no_cancel(self):
        # Everything is sent and the verification gets no answer at all.
        # Cancel abandons it and ends the worker "paused" (rather than after
        # the request's limit and the remaining requests); Resume asks again.
        plan = harness.register_send(self.fake, [harness.make_file(self.dir, "await.mov", MiB)])
        sid = plan["session_id"]
        self.fake.add_fault("verification", session_id=sid, times=0, action={"stall": 3600})
        asks = lambda: [e for e in self.fake.log("verification") if e["session_id"] == sid]  # noqa: E731
        self.assertIsNone(self.drv.call("start_send", {"plan": plan}))
        deadline = time.monotonic() + 60
        while not asks():
            self.assertLess(time.monotonic(), deadline, "no verification asked")
            time.sleep(0.05)
        cancel = self.drv.mark()
        self.drv.call("cancel_send")
        # Well before the hanging request's own limit would end it.
        paused = self.session_final(plan, cancel, timeout=self.VERIFICATION_LIMIT / 2)
        self.assertEqual((paused["state"], paused["safe_to_delete"]), ("paused", False))
        self.assertEqual(len(asks()), 1, "asked again after the cancel")
        self.assertEqual(self.journal(plan)["files"][0]["state"], "verified")

        self.fake.clear_faults()
        resumed = self.drv.mark()
        self.drv.call("resume_send")
        final = self.session_final(plan, resumed, timeout=30)
        self.assertEqual((final["state"], final["safe_to_delete"]), ("verified", True))
        self.assertEqual(len(self.puts(plan["files"][0]["file_id"])), 1, "the sent file was sent again")


class OneWorkerPerSession(SendCase):
    def test_a_replaced_session_taken_back_sends_every_part_once_and_ends_consistently(self):
        a1, a2, b = self.files(40 * MiB, 20 * MiB, MiB)
        plan_a = harness.register_send(self.fake, [a1, a2])
        plan_b = harness.register_send(self.fake, [b])
        # A's PUTs are held, so that B is started and sent while A's worker is
        # still in the first round of its first file.
        self.fake.add_fault("put", session_id=plan_a["session_id"], times=0, action={"stall": 1.5})
        self.assertIsNone(self.drv.call("start_send", {"plan": plan_a}))
        self.wait_for_put()
        self.assertIsNone(self.drv.call("start_send", {"plan": plan_b}))
        self.assertEqual(self.session_final(plan_b)["state"], "verified")
        # (A page reload: the newest unfinished journal is A's.)
        snap = self.drv.call("resume_on_launch")
        self.assertEqual(snap["session_id"], plan_a["session_id"])

        final = self.session_final(plan_a, timeout=120)
        self.assertEqual(final["state"], "verified")
        self.assertTrue(final["safe_to_delete"])
        self.assert_stored_whole(plan_a)
        sent = {}
        for e in self.fake.log("put"):
            if e["session_id"] == plan_a["session_id"]:
                key = (e["file_id"], e["part_number"])
                sent[key] = sent.get(key, 0) + 1
        ids = self.file_ids(plan_a)
        expected = {(ids["clip-1"], n): 1 for n in (1, 2, 3)} | {(ids["clip-2"], n): 1 for n in (1, 2)}
        self.assertEqual(sent, expected)
        # One state everywhere: the last event, the engine's answer, the journal.
        time.sleep(0.5)
        a_states = [p["state"] for n, p in self.drv.events()
                    if n == "send-session-state" and p["session_id"] == plan_a["session_id"]]
        self.assertEqual(a_states[-1], "verified")
        self.assertNotIn("failed", a_states)
        state = self.drv.call("get_send_state")
        self.assertEqual((state["session_id"], state["state"]), (plan_a["session_id"], "verified"))
        j = self.journal(plan_a)
        self.assertEqual(j["last_state"], "verified")
        self.assertEqual([f["state"] for f in j["files"]], ["verified", "verified"])

    def test_a_retry_during_the_verification_is_sent_and_the_session_verified(self):
        (path,) = self.files(20 * MiB)
        self.fake.add_fault("put", part_number=1, action={"status": 404})
        self.fake.add_fault("verification", action={"stall": 3})
        plan = self.start([path])
        self.drv.wait_event("send-file-state", lambda p: p["state"] == "failed")
        deadline = time.monotonic() + 30
        while not self.fake.log("verification"):
            self.assertLess(time.monotonic(), deadline, "no verification request")
            time.sleep(0.02)
        self.drv.call("retry_file", {"clientRef": "clip-1"})
        snap = self.final(timeout=60)
        self.assertEqual(snap["state"], "verified")
        self.assertEqual(snap["files"][0]["state"], "verified")
        self.assertEqual(self.drv.call("get_send_state")["state"], "verified")
        self.assert_stored_whole(plan)

    def test_a_resume_right_after_paused_goes_on(self):
        # Each cancel lands in a held PUT; the resume follows the "paused" event
        # at once, while the worker that emitted it may still be ending.
        paths = self.files(*([MiB] * 6))
        self.fake.add_fault("put", times=0, action={"stall": 0.3})
        plan = self.start(paths)
        mark = 0
        for _ in range(3):
            self.drv.wait_event("send-file-state", lambda p: p["state"] == "uploading", after=mark)
            self.drv.call("cancel_send")
            self.drv.wait_event("send-session-state", lambda p: p["state"] == "paused", after=mark)
            mark = self.drv.mark()
            self.drv.call("resume_send")
        self.assertEqual(self.final(mark, timeout=60)["state"], "verified")
        self.assert_stored_whole(plan)


class Verdicts(SendCase):
    """Every file sent is not the end: the worker waits for the service's
    verdict, asking again while it has none, also after a crash, a cancel or a
    replacement."""
    UPLOADING = {"status": 200, "body": {"state": "in_progress", "files": [], "safe_to_delete": False}}
    REASKS = [10 * SCALE, 30 * SCALE, 60 * SCALE]

    def verifications(self, plan):
        return [e for e in self.fake.log("verification") if e["session_id"] == plan["session_id"]]

    def assert_verified(self, snap):
        self.assertEqual((snap["state"], snap["safe_to_delete"]), ("verified", True))

    def restart(self):
        self.drv.restart()
        harness.pair_driver(self.drv, self.fake)
        # (The start-up sweep runs beside the first commands; give it time.)
        time.sleep(1.0)

    def journal_path(self, plan):
        return os.path.join(self.drv.home, ".local", "share", "com.corvane.contractor", "journal",
                            plan["session_id"] + ".json")

    def test_a_lagging_or_failing_verification_is_asked_again_until_the_verdict(self):
        limit = 30 * SCALE  # the verification call's time limit
        for name, fault, answered in [("uploading", self.UPLOADING, 0), ("timed out", {"stall": 2 * limit}, limit)]:
            with self.subTest(name):
                self.fake.clear_faults()
                self.fake.add_fault("verification", action=fault)
                mark = self.drv.mark()
                plan = self.start(self.files(MiB))
                snap = self.session_final(plan, mark, timeout=30)
                self.assert_verified(snap)
                asked = self.verifications(plan)
                self.assertEqual(len(asked), 2)
                self.assertGreaterEqual(asked[1]["time"] - asked[0]["time"], 0.9 * (answered + self.REASKS[0]))
                j = self.journal(plan)
                self.assertEqual((j["last_state"], j["safe_to_delete"]), ("verified", True))

    def listing(self, plan, statuses, safe=False, state="in_progress", reasons=None):
        """A verification answer listing the plan's files (client_ref ->
        status; a file not named is left out)."""
        files = [{"file_id": f["file_id"], "client_ref": f["client_ref"], "status": statuses[f["client_ref"]],
                  "verified_at": None, "failure_reason": (reasons or {}).get(f["client_ref"])}
                 for f in plan["files"] if f["client_ref"] in statuses]
        return {"status": 200, "body": {"state": state, "files": files, "safe_to_delete": safe}}

    def assert_asked_at(self, asked, waits):
        gaps = [b["time"] - a["end"] for a, b in zip(asked, asked[1:])]
        self.assertGreaterEqual(len(gaps), len(waits))
        for gap, wait in zip(gaps, waits):
            self.assertGreaterEqual(gap, 0.9 * wait)
            self.assertLess(gap, wait + 2.0)

    def wait_for_asks(self, plan, count, timeout=60):
        deadline = time.monotonic() + timeout
        while len(self.verifications(plan)) < count:
            self.assertLess(time.monotonic(), deadline, "the worker stopped asking")
            time.sleep(0.05)

    def test_a_verdict_that_comes_late_arrives_in_the_same_run(self):
        # Six answers without a verdict: after the first four requests the
        # worker goes on asking every 60 s (scaled) and never looks like a
        # send in progress; the seventh answer is the verdict.
        self.fake.add_fault("verification", times=6, action=self.UPLOADING)
        plan = self.start(self.files(MiB, 20 * MiB))
        self.wait_for_asks(plan, 5)
        waiting = self.drv.call("get_send_state")
        self.assertEqual((waiting["state"], waiting["safe_to_delete"]), ("uploading", False))
        self.assertEqual([f["state"] for f in waiting["files"]], ["verified", "verified"])
        self.assertEqual(self.journal(plan)["last_state"], "uploading")
        snap = self.session_final(plan, timeout=60)
        self.assert_verified(snap)
        asked = self.verifications(plan)
        self.assertEqual(len(asked), 7)
        self.assert_asked_at(asked, self.REASKS + [self.REASKS[-1]] * 3)
        j = self.journal(plan)
        self.assertEqual((j["last_state"], j["safe_to_delete"]), ("verified", True))
        self.assertEqual(len(self.fake.log("put")), 3, "a sent part was sent again")

    def test_after_its_first_requests_a_cancel_ends_the_asking_and_a_resume_asks_again(self):
        self.fake.add_fault("verification", times=0, action=self.UPLOADING)
        plan = self.start(self.files(MiB))
        self.wait_for_asks(plan, 5)
        mark = self.drv.mark()
        self.drv.call("pause_send")  # nothing to hold: the asking goes on
        self.drv.call("cancel_send")
        paused = self.session_final(plan, mark, timeout=10)
        self.assertEqual((paused["state"], paused["safe_to_delete"]), ("paused", False))
        asked = len(self.verifications(plan))
        time.sleep(2 * self.REASKS[-1])
        self.assertEqual(len(self.verifications(plan)), asked, "asked again after the cancel")
        self.assertEqual(self.journal(plan)["last_state"], "paused")

        # Resumed, the session is in progress again for a screen that asks.
        mark = self.drv.mark()
        self.drv.call("resume_send")
        self.wait_for_asks(plan, asked + 1)
        self.assertEqual(self.drv.call("get_send_state")["state"], "uploading")
        self.assertEqual(self.journal(plan)["last_state"], "uploading")
        self.fake.clear_faults()
        self.assert_verified(self.session_final(plan, mark, timeout=30))
        self.assertEqual(len(self.verifications(plan)), asked + 2)
        self.assertEqual(len(self.fake.log("put")), 1, "a sent file was sent again")

    def test_a_run_asks_once_when_the_service_no_longer_knows_the_session_and_goes_on_while_it_has_no_verdict(self):
        not_safe = {"state": "verified", "files": [], "safe_to_delete": False}
        cases = [
            ("404", {"status": 404}, "expired"),
            ("410", {"status": 410}, "expired"),
            ("500", {"status": 500}, None),
            ("not JSON", {"status": 200, "raw_body": "<html>busy</html>"}, None),
            ("verified without safe_to_delete", {"status": 200, "body": not_safe}, None),
        ]
        for name, fault, state in cases:
            with self.subTest(name):
                plan = harness.register_send(self.fake, [harness.make_file(self.dir, f"v{name}.mov", MiB)])
                self.fake.add_fault("verification", session_id=plan["session_id"], times=0, action=fault)
                mark = self.drv.mark()
                self.assertIsNone(self.drv.call("start_send", {"plan": plan}))
                if state:
                    snap = self.session_final(plan, mark, timeout=30)
                    self.assertEqual((snap["state"], snap["safe_to_delete"]), (state, False))
                    self.assertEqual(self.journal(plan)["last_state"], state)
                    time.sleep(2 * self.REASKS[0])
                    self.assertEqual(len(self.verifications(plan)), 1)
                    continue
                self.wait_for_asks(plan, 6)
                self.assertNotIn(plan["session_id"], [p["session_id"] for n, p in self.drv.events()[mark:]
                                                      if n == "send-session-state" and p["state"] != "uploading"])
                self.assertEqual(self.journal(plan)["last_state"], "uploading")
                self.assert_asked_at(self.verifications(plan), self.REASKS + [self.REASKS[-1]])

    def test_a_lying_verification_never_makes_a_failed_file_safe_to_delete(self):
        # Every PUT of the second file answers 500, so nothing of it is
        # stored; the verification says safe_to_delete all the same, while its
        # list shows that file uploading, leaves it out, or is empty.
        for form in ("listed uploading", "left out", "empty list"):
            with self.subTest(form):
                self.fake.clear_faults()
                plan = harness.register_send(self.fake, [harness.make_file(self.dir, f"{form}{i}.mov", MiB)
                                                         for i in range(2)])
                ok, bad = [f["client_ref"] for f in plan["files"]]
                statuses = {"listed uploading": {ok: "verified", bad: "uploading"}, "left out": {ok: "verified"},
                            "empty list": {}}[form]
                self.fake.add_fault("put", client_ref=bad, times=0, action={"status": 500})
                self.fake.add_fault("verification", session_id=plan["session_id"], times=0,
                                    action=self.listing(plan, statuses, safe=True, state="verified"))
                mark = self.drv.mark()
                self.assertIsNone(self.drv.call("start_send", {"plan": plan}))
                snap = self.session_final(plan, mark, timeout=60)
                self.assertEqual((snap["state"], snap["safe_to_delete"]), ("failed", False))
                self.assertEqual([(f["state"], f["failure_reason"]) for f in snap["files"]],
                                 [("verified", None), ("failed", "part upload returned 500 Internal Server Error")])
                self.assertNotIn(True, [p["safe_to_delete"] for n, p in self.drv.events()[mark:]
                                        if n == "send-session-state"])
                self.assertEqual(self.drv.call("get_send_state")["state"], "failed")
                j = self.journal(plan)
                self.assertEqual((j["last_state"], j["safe_to_delete"]), ("failed", False))
                self.assertEqual([f["state"] for f in j["files"]], ["verified", "failed"])

    def test_a_file_the_verification_lists_failed_is_a_failed_row_that_retry_turns_verified(self):
        # Both completions answered "verified"; the service's verification
        # then lists the first file failed, twice, before telling the truth.
        plan = harness.register_send(self.fake, self.files(MiB, 20 * MiB))
        first, second = [f["client_ref"] for f in plan["files"]]
        reason = "the stored object could not be read back"
        self.fake.add_fault("verification", times=2, action=self.listing(
            plan, {first: "failed", second: "verified"}, state="failed", reasons={first: reason}))
        self.assertIsNone(self.drv.call("start_send", {"plan": plan}))
        snap = self.session_final(plan, timeout=30)
        self.assertEqual((snap["state"], snap["safe_to_delete"]), ("failed", False))
        self.assertEqual([(f["state"], f["failure_reason"]) for f in snap["files"]],
                         [("failed", reason), ("verified", None)])
        self.assertEqual(self.drv.call("get_send_state")["files"][0]["state"], "failed")
        j = self.journal(plan)
        self.assertEqual(([f["state"] for f in j["files"]], j["last_state"]), (["failed", "verified"], "failed"))

        mark = self.drv.mark()
        self.fake.add_fault("presign", action={"stall": 1.0})
        since = self.fake.log()[-1]["seq"]
        self.drv.call("retry_file", {"clientRef": first})
        # Sent again, the session is in progress for a screen that asks (asked
        # while the retry's presign is held).
        deadline = time.monotonic() + 10
        while not self.fake.log("presign", since=since):
            self.assertLess(time.monotonic(), deadline, "the retry was not sent")
            time.sleep(0.02)
        self.assertEqual(self.drv.call("get_send_state")["state"], "uploading")
        snap = self.session_final(plan, mark, timeout=60)
        self.assert_verified(snap)
        self.assertEqual([f["state"] for f in snap["files"]], ["verified", "verified"])
        j = self.journal(plan)
        self.assertEqual((j["last_state"], j["safe_to_delete"]), ("verified", True))
        self.assert_stored_whole(plan)

    def test_a_verification_that_contradicts_itself_leaves_a_row_to_retry_or_no_verdict(self):
        # Both completions answered "verified". The verification lists the
        # first file twice, verified and failed (in either order), saying
        # safe_to_delete all the same; or it lists a failed file this session
        # does not hold.
        for form in ("verified, then failed", "failed, then verified", "a stranger failed"):
            with self.subTest(form):
                self.fake.clear_faults()
                plan = harness.register_send(self.fake, [harness.make_file(self.dir, f"{form}{i}.mov", MiB)
                                                         for i in range(2)])
                first, second = plan["files"]
                lying = self.listing(plan, {first["client_ref"]: "verified", second["client_ref"]: "verified"},
                                     safe=True, state="verified")
                entries = lying["body"]["files"]
                twice = dict(entries[0], status="failed", failure_reason="read back 0 bytes")
                if form == "a stranger failed":
                    lying["body"]["safe_to_delete"] = False
                    entries.append(dict(twice, file_id="f-stranger", client_ref="stranger"))
                else:
                    entries.insert(0 if form.startswith("failed") else 1, twice)
                self.fake.add_fault("verification", session_id=plan["session_id"], times=0, action=lying)
                mark = self.drv.mark()
                self.assertIsNone(self.drv.call("start_send", {"plan": plan}))
                if form == "a stranger failed":
                    # Every row verified: no verdict, the worker goes on asking.
                    self.wait_for_asks(plan, 5)
                    self.assertNotIn(plan["session_id"], [p["session_id"] for n, p in self.drv.events()[mark:]
                                                          if n == "send-session-state" and p["state"] != "uploading"])
                    self.fake.clear_faults()
                    self.assert_verified(self.session_final(plan, mark, timeout=30))
                    continue
                snap = self.session_final(plan, mark, timeout=30)
                self.assertEqual((snap["state"], snap["safe_to_delete"]), ("failed", False))
                self.assertEqual([(f["state"], f["failure_reason"]) for f in snap["files"]],
                                 [("failed", "read back 0 bytes"), ("verified", None)])
                j = self.journal(plan)
                self.assertEqual(([f["state"] for f in j["files"]], j["last_state"], j["safe_to_delete"]),
                                 (["failed", "verified"], "failed", False))

    def test_footage_still_to_send_goes_before_a_session_the_service_no_longer_knows(self):
        # Session A is sending when the user sends B; A is cancelled and ends
        # "paused" with its last files pending. B is sent whole, but the
        # service no longer knows it: its verification answers 404, in the
        # same run or (the application was killed while asking) at a launch.
        for killed_while_asking in (False, True):
            with self.subTest(killed_while_asking=killed_while_asking):
                self.fake.clear_faults()
                self.fake.clear_log()
                plan_a = harness.register_send(self.fake, self.files(MiB, MiB, MiB))
                plan_b = harness.register_send(self.fake, [harness.make_file(self.dir, f"b{killed_while_asking}.mov", MiB)])
                self.fake.add_fault("put", session_id=plan_a["session_id"], action={"stall": 1.5})
                b_verification = {"stall": 60} if killed_while_asking else {"status": 404}
                self.fake.add_fault("verification", session_id=plan_b["session_id"], times=0, action=b_verification)
                mark = self.drv.mark()
                self.assertIsNone(self.drv.call("start_send", {"plan": plan_a}))
                self.wait_for_put()
                self.assertIsNone(self.drv.call("start_send", {"plan": plan_b}))
                paused = self.session_final(plan_a, mark)
                self.assertEqual(paused["state"], "paused")
                self.assertEqual(paused["files"][2]["state"], "pending")
                if killed_while_asking:
                    deadline = time.monotonic() + 30
                    while not self.verifications(plan_b):
                        self.assertLess(time.monotonic(), deadline, "no verification request for B")
                        time.sleep(0.02)
                    self.drv.kill()
                    self.fake.clear_faults()
                    self.fake.add_fault("verification", session_id=plan_b["session_id"], times=0,
                                        action={"status": 404})
                else:
                    final_b = self.session_final(plan_b, mark, timeout=30)
                    self.assertEqual((final_b["state"], final_b["safe_to_delete"]), ("expired", False))
                    self.assertEqual(self.journal(plan_b)["last_state"], "expired")
                    self.assertEqual(len(self.verifications(plan_b)), 1)

                self.restart()
                mark = self.drv.mark()
                snap = self.drv.call("resume_on_launch")
                self.assertEqual(snap["session_id"], plan_a["session_id"])
                self.assert_verified(self.session_final(plan_a, mark, timeout=30))
                self.assert_stored_whole(plan_a)

                if killed_while_asking:
                    # Now B's turn: one request, and the session ends expired.
                    self.restart()
                    asked = len(self.verifications(plan_b))
                    mark = self.drv.mark()
                    snap = self.drv.call("resume_on_launch")
                    self.assertEqual(snap["session_id"], plan_b["session_id"])
                    final_b = self.session_final(plan_b, mark, timeout=30)
                    self.assertEqual((final_b["state"], final_b["safe_to_delete"]), ("expired", False))
                    self.assertEqual(self.journal(plan_b)["last_state"], "expired")
                    time.sleep(2 * self.REASKS[0])
                    self.assertEqual(len(self.verifications(plan_b)) - asked, 1)

                # Both sessions are finished: a launch takes nothing up.
                self.restart()
                self.assertIsNone(self.drv.call("resume_on_launch"))

    def test_a_session_the_service_forgot_with_footage_left_ends_expired_and_goes_14_days_after_its_creation(self):
        # Paused with files pending, and the service forgets it: the resumed
        # files fail, the verification answers 404. Nothing can be sent there
        # again, yet each launch takes it up and saves it again.
        plan = harness.register_send(self.fake, self.files(MiB, MiB))
        self.fake.add_fault("put", action={"stall": 1.5})
        self.assertIsNone(self.drv.call("start_send", {"plan": plan}))
        self.wait_for_put()
        self.drv.call("cancel_send")
        self.assertEqual(self.session_final(plan)["state"], "paused")
        self.fake.clear_faults()
        for endpoint in ("presign", "verification"):
            self.fake.add_fault(endpoint, session_id=plan["session_id"], times=0, action={"status": 404})
        for launch in range(2):
            self.restart()
            mark = self.drv.mark()
            snap = self.drv.call("resume_on_launch")
            self.assertEqual(snap["session_id"], plan["session_id"], launch)
            final = self.session_final(plan, mark, timeout=30)
            self.assertEqual(final["state"], "expired")
            self.assertEqual([f["state"] for f in final["files"]], ["verified", "failed"])
        # Created 15 days ago: the next start removes it, and nothing is taken up.
        path = self.journal_path(plan)
        with open(path) as f:
            journal = json.load(f)
        journal["created_at"] = time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(time.time() - 15 * 86400))
        with open(path, "w") as f:
            json.dump(journal, f, indent=2)
        self.restart()
        self.assertFalse(os.path.exists(path), "a session the service no longer knows stayed for ever")
        self.assertIsNone(self.drv.call("resume_on_launch"))

    def test_killed_during_the_verification_the_next_launch_asks_for_it(self):
        self.fake.add_fault("verification", action={"stall": 60})
        plan = self.start(self.files(MiB, 2 * MiB))
        deadline = time.monotonic() + 30
        while not self.verifications(plan):
            self.assertLess(time.monotonic(), deadline, "no verification request")
            time.sleep(0.02)
        self.restart()
        self.assertTrue(os.path.exists(self.journal_path(plan)), "the sweep removed a session without its verdict")
        mark = self.drv.mark()
        snap = self.drv.call("resume_on_launch")
        self.assertIsNotNone(snap)
        self.assertEqual(snap["session_id"], plan["session_id"])
        self.assert_verified(self.session_final(plan, mark, timeout=30))
        self.assertEqual(len(self.fake.log("put")), 2, "a sent file was sent again")

    def test_a_session_replaced_in_its_last_round_still_gets_its_verdict(self):
        a, b = self.files(MiB, MiB)
        plan_a = harness.register_send(self.fake, [a])
        plan_b = harness.register_send(self.fake, [b])
        self.fake.add_fault("put", session_id=plan_a["session_id"], action={"stall": 1.5})
        self.assertIsNone(self.drv.call("start_send", {"plan": plan_a}))
        self.wait_for_put()
        self.assertIsNone(self.drv.call("start_send", {"plan": plan_b}))
        self.assert_verified(self.session_final(plan_b))
        final_a = self.session_final(plan_a, timeout=30)
        self.assert_verified(final_a)
        self.assertEqual(len(self.verifications(plan_a)), 1)
        j = self.journal(plan_a)
        self.assertEqual((j["last_state"], j["safe_to_delete"]), ("verified", True))

    def test_a_cancel_during_the_waits_still_ends_with_the_verdict(self):
        # Nothing is left to send: neither the cancel nor the engine waits on the worker.
        self.fake.add_fault("verification", times=2, action=self.UPLOADING)
        plan = self.start(self.files(MiB))
        deadline = time.monotonic() + 30
        while not self.verifications(plan):
            self.assertLess(time.monotonic(), deadline, "no verification request")
            time.sleep(0.02)
        self.drv.call("cancel_send")
        self.drv.call("pause_send")
        self.assertEqual(self.drv.call("get_send_state")["state"], "uploading")
        self.assert_verified(self.session_final(plan, timeout=30))
        self.assertEqual(len(self.verifications(plan)), 3)


class LostCompletions(SendCase):
    """The service applies a completion and the answer never arrives: the
    request goes out again on a new connection and meets 409. Whether the
    file is the service's is its verification's word."""
    CONFLICT = "session expired; send again as a new session"

    def lagging(self, plan, status="verified"):
        """A verification answer without a verdict that lists every file of
        the plan with this status."""
        files = [{"file_id": f["file_id"], "client_ref": f["client_ref"], "status": status,
                  "verified_at": None, "failure_reason": None} for f in plan["files"]]
        return {"status": 200, "body": {"state": "in_progress", "files": files, "safe_to_delete": False}}

    def verifications(self, plan):
        return [e for e in self.fake.log("verification") if e["session_id"] == plan["session_id"]]

    def completes(self, file_id):
        return [e for e in self.fake.log("complete") if e["file_id"] == file_id]

    def assert_lost_then_conflict(self, file_id):
        self.assertEqual([(e["status"], e["outcome"]) for e in self.completes(file_id)],
                         [(None, "lost"), (409, "file already finalized or session expired")])

    def session_states(self, plan):
        return [p["state"] for n, p in self.drv.events()
                if n == "send-session-state" and p["session_id"] == plan["session_id"]]

    def test_a_completion_whose_answer_is_lost_ends_the_file_and_the_session_verified(self):
        # (Single PUT and multipart; the service's verdict on time or lagging.)
        for name, ref, lag in [("answered", "clip-1", 0), ("verdict lags", "clip-2", 2)]:
            with self.subTest(name):
                self.fake.clear_faults()
                mark = self.drv.mark()
                plan = harness.register_send(self.fake, self.files(MiB, 20 * MiB))
                self.fake.add_fault("complete", client_ref=ref, action={"lose_response": True})
                if lag:
                    self.fake.add_fault("verification", times=lag, action=self.lagging(plan))
                self.assertIsNone(self.drv.call("start_send", {"plan": plan}))
                snap = self.session_final(plan, mark, timeout=60)
                self.assert_lost_then_conflict(self.file_ids(plan)[ref])
                self.assertEqual((snap["state"], snap["safe_to_delete"]), ("verified", True))
                lost = self.file_state(snap, ref)
                self.assertEqual((lost["state"], lost["failure_reason"]), ("verified", None))
                self.assertNotIn("failed", [p["state"] for n, p in self.drv.events()[mark:]
                                            if n == "send-file-state" and p["client_ref"] == ref])
                self.assertNotIn("failed", self.session_states(plan))
                j = self.journal(plan)
                self.assertEqual([f["state"] for f in j["files"]], ["verified", "verified"])
                self.assertEqual((j["last_state"], j["safe_to_delete"]), ("verified", True))
                self.assertEqual(len(self.verifications(plan)), 2 + (1 if lag else 0))
                self.assert_stored_whole(plan)

    def test_a_conflict_the_verification_does_not_confirm_keeps_the_failure(self):
        # The service refuses the completion (nothing applied); its
        # verification lists the file as still uploading, fails, or says failed.
        for name, check in [("not verified there", None), ("verification fails", {"status": 500}),
                            ("failed there", "failed")]:
            with self.subTest(name):
                self.fake.clear_faults()
                mark = self.drv.mark()
                plan = harness.register_send(self.fake, self.files(MiB))
                self.fake.add_fault("complete", action={"status": 409})
                if isinstance(check, dict):
                    self.fake.add_fault("verification", action=check)
                elif check:
                    self.fake.add_fault("verification", action=self.lagging(plan, check))
                self.assertIsNone(self.drv.call("start_send", {"plan": plan}))
                snap = self.session_final(plan, mark, timeout=30)
                self.assertEqual(snap["state"], "failed")
                self.assertEqual((snap["files"][0]["state"], snap["files"][0]["failure_reason"]),
                                 ("failed", self.CONFLICT))
                self.assertEqual(self.journal(plan)["files"][0]["failure_reason"], self.CONFLICT)
                # The service was asked about the file right after the 409,
                # then once more for the session's verdict.
                (refused,) = self.completes(plan["files"][0]["file_id"])
                asked = self.verifications(plan)
                self.assertEqual(len(asked), 2)
                self.assertGreater(asked[0]["seq"], refused["seq"])

    def test_a_resent_completion_met_by_an_error_ends_the_file_verified(self):
        # The answer is lost; the service had finished the file, and the
        # request sent again meets an error instead of 409.
        refusal = {"file_id": "", "client_ref": "", "status": "failed", "verified_at": None,
                   "failure_reason": "unknown upload id"}
        for status in (500, 410, 422):
            with self.subTest(status=status):
                self.fake.clear_faults()
                mark = self.drv.mark()
                plan = harness.register_send(self.fake, self.files(MiB, 20 * MiB))
                self.fake.add_fault("complete", client_ref="clip-2", action={"lose_response": True})
                answer = {"status": status, "body": refusal} if status == 422 else {"status": status}
                self.fake.add_fault("complete", client_ref="clip-2", action=answer)
                self.assertIsNone(self.drv.call("start_send", {"plan": plan}))
                snap = self.session_final(plan, mark, timeout=60)
                fid = self.file_ids(plan)["clip-2"]
                self.assertEqual([(e["status"], e["outcome"]) for e in self.completes(fid)],
                                 [(None, "lost"), (status, "scripted")])
                self.assertEqual((snap["state"], snap["safe_to_delete"]), ("verified", True))
                self.assertEqual([(f["state"], f["failure_reason"]) for f in snap["files"]],
                                 [("verified", None)] * 2)
                self.assertNotIn("failed", [p["state"] for n, p in self.drv.events()[mark:] if n == "send-file-state"])
                j = self.journal(plan)
                self.assertEqual([f["state"] for f in j["files"]], ["verified", "verified"])
                self.assert_stored_whole(plan)

    def test_a_lost_completion_without_a_verdict_leaves_the_worker_asking_on_its_own(self):
        plan = harness.register_send(self.fake, self.files(MiB))
        self.fake.add_fault("complete", action={"lose_response": True})
        self.fake.add_fault("verification", times=0, action=self.lagging(plan))
        self.assertIsNone(self.drv.call("start_send", {"plan": plan}))
        # One request checks the conflict at once; the worker's own follow
        # with their waits between them, and go on past the fourth.
        deadline = time.monotonic() + 60
        while len(self.verifications(plan)) < 6:
            self.assertLess(time.monotonic(), deadline, "the worker stopped asking")
            time.sleep(0.05)
        self.assert_lost_then_conflict(plan["files"][0]["file_id"])
        snap = self.drv.call("get_send_state")
        self.assertEqual((snap["files"][0]["state"], snap["files"][0]["failure_reason"]), ("verified", None))
        self.assertEqual((snap["state"], snap["safe_to_delete"]), ("uploading", False))
        self.assertNotIn("failed", self.session_states(plan))
        check, *own = self.verifications(plan)
        self.assertLess(own[0]["time"] - check["end"], Verdicts.REASKS[0])
        for (a, b), wait in zip(zip(own, own[1:]), Verdicts.REASKS + [Verdicts.REASKS[-1]]):
            self.assertGreaterEqual(b["time"] - a["end"], 0.9 * wait)

    def test_a_completion_the_service_finishes_after_its_time_limit_ends_verified_in_the_same_run(self):
        # The completion is held past its time limit (60 s, scaled) before the
        # service handles it: the file fails here with the transport's text,
        # yet the session keeps asking and ends verified once the service has
        # finished the file. (Single PUT and multipart.)
        limit = 60 * SCALE
        for ref in ("clip-1", "clip-2"):
            with self.subTest(ref):
                self.fake.clear_faults()
                mark = self.drv.mark()
                plan = harness.register_send(self.fake, self.files(MiB, 20 * MiB))
                self.fake.add_fault("complete", client_ref=ref, action={"stall": limit + 2.5})
                self.assertIsNone(self.drv.call("start_send", {"plan": plan}))
                snap = self.session_final(plan, mark, timeout=60)
                self.assertEqual((snap["state"], snap["safe_to_delete"]), ("verified", True))
                self.assertEqual([(f["state"], f["failure_reason"]) for f in snap["files"]], [("verified", None)] * 2)
                fid = self.file_ids(plan)[ref]
                (held,) = self.completes(fid)
                self.assertEqual(held["status"], 200)
                self.assertIn("failed", [p["state"] for n, p in self.drv.events()[mark:]
                                         if n == "send-file-state" and p["client_ref"] == ref])
                self.assertNotIn("failed", self.session_states(plan))
                j = self.journal(plan)
                self.assertEqual([f["state"] for f in j["files"]], ["verified", "verified"])
                self.assertEqual((j["last_state"], j["safe_to_delete"]), ("verified", True))
                self.assertEqual(len([e for e in self.puts() if e["session_id"] == plan["session_id"]]), 3)
                self.assert_stored_whole(plan)


class RetryWhileAsking(SendCase):
    time_scale = 0.5  # the first wait before the verification is asked again: 5 s

    def test_a_retry_while_the_worker_waits_to_ask_again_is_sent_at_once(self):
        # Every completion is dropped before the service handles it: the file
        # fails with the transport's text, and the worker waits to ask the
        # service about it again. The retry is sent before that next request.
        (path,) = self.files(MiB)
        self.fake.add_fault("complete", times=0, action={"drop": "before-response"})
        plan = self.start([path])
        failed = self.drv.wait_event("send-file-state", lambda p: p["state"] == "failed", timeout=60)
        self.assertTrue(failed["failure_reason"].startswith("request error: "), failed["failure_reason"])
        sid = plan["session_id"]
        deadline = time.monotonic() + 60
        while len([e for e in self.fake.log("verification") if e["session_id"] == sid and "end" in e]) < 2:
            self.assertLess(time.monotonic(), deadline, "the worker did not ask")
            time.sleep(0.02)
        self.assertEqual(self.drv.call("get_send_state")["state"], "uploading")
        self.fake.clear_faults()
        since = self.fake.log()[-1]["seq"]
        mark = self.drv.mark()
        self.drv.call("retry_file", {"clientRef": "clip-1"})
        snap = self.session_final(plan, mark, timeout=60)
        self.assertEqual((snap["state"], snap["safe_to_delete"]), ("verified", True))
        after = [e["endpoint"] for e in self.fake.log(since=since) if e["endpoint"] not in ("progress", "token")]
        self.assertEqual(after[:4], ["presign", "put", "complete", "verification"])
        self.assert_stored_whole(plan)


class Crashes(SendCase):
    def restart(self):
        self.drv.restart()
        harness.pair_driver(self.drv, self.fake)

    def test_a_crash_after_the_service_finalised_a_file_leaves_it_verified(self):
        plan = self.start(self.files(3 * MiB, 20 * MiB))
        # The service finalises the second file, then the answer is held until the driver is gone.
        self.fake.add_fault("complete", client_ref="clip-2", action={"stall": 30, "at": "response"})
        self.drv.wait_event("send-file-state", lambda p: p["client_ref"] == "clip-2" and p["state"] == "uploading")
        deadline = time.monotonic() + 30
        while not any(e["client_ref"] == "clip-2" and e["complete"] for e in self.fake.objects()):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        self.restart()
        snap = self.drv.call("resume_on_launch")
        self.assertEqual(snap["session_id"], plan["session_id"])
        snap = self.final()
        self.assertEqual(snap["state"], "verified")
        self.assertEqual([f["state"] for f in snap["files"]], ["verified", "verified"])
        self.assert_stored_whole(plan)

    def test_a_journal_left_behind_by_failed_saves_resumes_to_what_the_service_verified(self):
        # Every save after the first file's presign failed (a full disk): the
        # send ended verified and safe to delete, but the journal on disk
        # still says "uploading" with the files uploading, pending, pending.
        # The user then deleted the footage, as told. The resume asks the
        # service about the missing files; when that request fails, the
        # worker's verification decides.
        for resume_check in ("answered", "fails"):
            with self.subTest(resume_check=resume_check):
                self.fake.clear_faults()
                paths = [harness.make_file(self.dir, f"{resume_check}{i}.mov", size)
                         for i, size in enumerate((20 * MiB, MiB, MiB))]
                plan = harness.register_send(self.fake, paths)
                self.fake.add_fault("put", session_id=plan["session_id"], times=0, action={"stall": 120})
                mark = self.drv.mark()
                self.assertIsNone(self.drv.call("start_send", {"plan": plan}))
                deadline = time.monotonic() + 30
                while not [e for e in self.puts() if e["session_id"] == plan["session_id"]]:
                    self.assertLess(time.monotonic(), deadline, "no PUT arrived")
                    time.sleep(0.02)
                stale = self.journal(plan)
                self.assertEqual([f["state"] for f in stale["files"]], ["uploading", "pending", "pending"])
                self.fake.clear_faults()
                self.fake.wake()
                self.assertEqual(self.session_final(plan, mark)["state"], "verified")
                self.drv.kill()
                with open(self.journal_path(plan), "w") as f:
                    json.dump(stale, f, indent=2)
                for path in paths:
                    os.unlink(path)
                if resume_check == "fails":
                    self.fake.add_fault("verification", action={"status": 500})

                self.restart()
                time.sleep(1.0)  # (the start-up sweep runs beside the first commands)
                sent = self.fake.log()[-1]["seq"]
                mark = self.drv.mark()
                snap = self.drv.call("resume_on_launch")
                self.assertEqual(snap["session_id"], plan["session_id"])
                # (The worker checks the staged copies before it fails any.)
                self.assertEqual([f["state"] for f in snap["files"]], ["uploading", "pending", "pending"])
                final = self.session_final(plan, mark, timeout=30)
                if resume_check == "answered":
                    self.assertNotIn("failed", [p["state"] for n, p in self.drv.events()[mark:]
                                                if n == "send-file-state"])
                self.assertEqual((final["state"], final["safe_to_delete"]), ("verified", True))
                self.assertEqual([(f["state"], f["failure_reason"]) for f in final["files"]], [("verified", None)] * 3)
                j = self.journal(plan)
                self.assertEqual([f["state"] for f in j["files"]], ["verified"] * 3)
                self.assertEqual((j["last_state"], j["safe_to_delete"]), ("verified", True))
                # Nothing was sent again: the service was only asked for its verification.
                after = [e["endpoint"] for e in self.fake.log(since=sent) if e["endpoint"] not in ("pair", "token")]
                self.assertEqual(after, ["verification", "verification"])

    def test_a_check_at_launch_whose_answer_is_held_holds_no_command_and_still_decides(self):
        # The staged copies are gone (the journal is stale, the footage
        # deleted) and the service's answer to the check is held: the resume
        # answers at once with the files not yet failed, the engine answers
        # while the check waits, and the answer, when it comes, decides.
        paths = [harness.make_file(self.dir, f"held{i}.mov", MiB) for i in range(2)]
        plan = self.start(paths)
        self.assertEqual(self.final()["state"], "verified")
        self.drv.kill()
        stale = self.journal(plan)
        stale.update(last_state="uploading", safe_to_delete=False)
        for f in stale["files"]:
            f["state"] = "pending"
        with open(self.journal_path(plan), "w") as f:
            json.dump(stale, f, indent=2)
        for path in paths:
            os.unlink(path)
        self.fake.add_fault("verification", action={"stall": 120})

        self.drv.restart(time_scale=1.0)  # (the check's time limit is 30 s)
        harness.pair_driver(self.drv, self.fake)
        sent = self.fake.log()[-1]["seq"]
        mark = self.drv.mark()
        snap = self.drv.call("resume_on_launch")
        self.assertEqual([(f["state"], f["failure_reason"]) for f in snap["files"]], [("pending", None)] * 2)
        deadline = time.monotonic() + 30
        while not self.fake.log("verification", since=sent):
            self.assertLess(time.monotonic(), deadline, "the check was not asked")
            time.sleep(0.02)
        held = self.drv.call("get_send_state")
        self.assertEqual([f["state"] for f in held["files"]], ["pending"] * 2)
        self.assertNotIn("end", self.fake.log("verification", since=sent)[0], "the check was answered")

        self.fake.clear_faults()
        self.fake.wake()
        final = self.session_final(plan, mark, timeout=60)
        self.assertEqual((final["state"], final["safe_to_delete"]), ("verified", True))
        self.assertEqual([(f["state"], f["failure_reason"]) for f in final["files"]], [("verified", None)] * 2)
        self.assertNotIn("failed", [p["state"] for n, p in self.drv.events()[mark:] if n == "send-file-state"])
        after = [e["endpoint"] for e in self.fake.log(since=sent) if e["endpoint"] not in ("pair", "token")]
        self.assertEqual(after, ["verification", "verification"])

    def test_killed_at_random_moments_the_send_ends_whole_without_resending_recorded_parts(self):
        seed = int(os.environ.get("OSTREL_CRASH_SEED", time.time()))
        rng = random.Random(seed)
        paths = self.files(3 * MiB, 40 * MiB, 0, 20 * MiB + 5, 33 * MiB, 2 * MiB, 6 * PART + 1, 40 * MiB)
        plan = harness.register_send(self.fake, paths)
        # Every PUT is stored, then answered a moment later: a kill in between
        # leaves a part that the store has and the journal does not.
        held_answers = dict(times=0, action={"stall": 0.1, "at": "response"})
        self.fake.add_fault("put", **held_answers)
        recorded = set()  # (file_id, upload_id, part_number) in the journal at a kill
        checked_from = 0
        states = None
        for run in range(20):
            mark = self.drv.mark()
            if run == 0:
                self.drv.call("start_send", {"plan": plan})
            else:
                self.restart()
                mark = self.drv.mark()
                self.drv.call("resume_on_launch")
            # Half of the moments fall anywhere from the start on (hashing,
            # presign), half into the sending itself.
            if run % 2:
                self.drv.wait_event("send-file-state", after=mark, timeout=30)
            time.sleep(rng.uniform(0.0, 0.3))
            # Some runs are paused or cancelled first (also inside a file),
            # then killed while held, after going on, or after the cancel;
            # in some, a PUT or a presign stalls (no byte moves) before that.
            steer = rng.choice(("none", "pause", "pause and resume", "cancel", "stall", "stall and cancel"))
            if steer.startswith("stall"):
                self.fake.add_fault(rng.choice(("put", "presign")), action={"stall": 60})
                time.sleep(rng.uniform(0.0, 0.5))
                steer = steer.removeprefix("stall").removeprefix(" and ") or "none"
            if steer != "none":
                self.drv.call("cancel_send" if steer == "cancel" else "pause_send")
                time.sleep(rng.uniform(0.0, 0.3))
            if steer == "pause and resume":
                self.drv.call("resume_send")
                time.sleep(rng.uniform(0.0, 0.3))
            self.drv.kill()
            kills = run + 1
            # A stall that was not reached stays behind: the next run starts without it.
            self.fake.clear_faults()
            self.fake.wake()
            self.fake.add_fault("put", **held_answers)
            log = self.fake.log("put")
            self.assert_no_recorded_part_resent(log, recorded, checked_from, seed)
            checked_from = max([e["seq"] for e in log], default=checked_from)
            # (A start sweeps the journal of a finished send away: read it now.)
            if os.path.exists(self.journal_path(plan)):
                j = self.journal(plan)
                states = [f["state"] for f in j["files"]]
                for f in j["files"]:
                    for p in f["completed_parts"]:
                        recorded.add((f["file_id"], f["upload_id"], p["part_number"]))
            if states == ["verified"] * len(paths):
                break

        if states != ["verified"] * len(paths):
            self.restart()
            mark = self.drv.mark()
            self.assertIsNotNone(self.drv.call("resume_on_launch"), f"seed {seed}")
            self.assertEqual(self.final(mark)["state"], "verified", f"seed {seed}")
            states = [f["state"] for f in self.journal(plan)["files"]]
        self.assertEqual(states, ["verified"] * len(paths), f"seed {seed}")
        self.assertGreaterEqual(kills, 8, f"the send ended too soon to be killed often (seed {seed})")
        self.assert_no_recorded_part_resent(self.fake.log("put"), recorded, checked_from, seed)
        self.assert_stored_whole(plan)

    def journal_path(self, plan):
        return os.path.join(self.drv.home, ".local", "share", "com.corvane.contractor", "journal",
                            plan["session_id"] + ".json")

    def assert_no_recorded_part_resent(self, log, recorded, after_seq, seed):
        for e in log:
            if e["seq"] <= after_seq or e["kind"] != "part":
                continue
            key = (e["file_id"], queries(e).get("uploadId", [None])[-1], e["part_number"])
            self.assertNotIn(key, recorded, f"part sent again after it was recorded (seed {seed})")


if __name__ == "__main__":
    unittest.main()
