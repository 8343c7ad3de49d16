"""The fake service itself: the behaviour the engine and UI suites lean on."""

import concurrent.futures
import os
import sys
import tempfile
import textwrap
import time
import unittest
import urllib.parse

import harness
from harness import sha256_b64

MiB = 1024 * 1024


class FakeServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = harness.FakeService()
        cls.addClassCleanup(cls.fake.stop)

    def setUp(self):
        self.fake.reset()

    def pair(self, code="ABCD2345"):
        self.fake.add_pairing_code(code)
        r = self.fake.request("POST", "/v2/contractor/pair", {"code": code, "device_name": "edit-bay"})
        self.assertEqual(r.status, 200, r.body)
        return r.json()

    def session_with(self, data, **fields):
        s = self.fake.add_upload_session([{"client_ref": "clip-1", "size": len(data), "sha256": sha256_b64(data)}],
                                         **fields)
        return s["session_id"], s["files"][0]["file_id"]

    def api(self, method, path, token, body=None):
        return self.fake.request(method, "/v2/contractor" + path, body=body, token=token)

    def test_pairing(self):
        fake = self.fake
        fake.add_pairing_code("ABCD2345")
        pair = lambda code: fake.request("POST", "/v2/contractor/pair", {"code": code, "device_name": "edit-bay"})
        self.assertEqual(pair("NOPE2345").status, 404)
        self.assertEqual(pair("abcd2345").status, 404, "codes match exactly")
        fake.add_fault("pair", action={"status": 429})
        self.assertEqual(pair("ABCD2345").status, 429)
        r = pair("ABCD2345")
        self.assertEqual(r.status, 200)
        body = r.json()
        self.assertEqual(list(body), ["access_token", "refresh_token", "session_id", "contractor", "assignment"])
        self.assertEqual(set(body["contractor"]), {"id", "name", "email", "is_contractor"})
        self.assertEqual(set(body["assignment"]), {"id", "project_id", "project_name", "team_name", "expected_days",
                                                   "shoot_start_date", "shoot_end_date", "location"})
        self.assertEqual(pair("ABCD2345").status, 410, "a code pairs once")
        self.assertEqual(fake.pairings(), [{"code": "ABCD2345", "device_name": "edit-bay",
                                            "session_id": body["session_id"]}])
        self.assertEqual(self.api("GET", "/assignments", body["access_token"]).status, 200)

    def test_token_rotation(self):
        first = self.pair()
        refresh = lambda sid, rt: self.fake.request("PUT", "/v2/contractor/token",
                                                    {"session_id": sid, "refresh_token": rt})
        r = refresh(first["session_id"], first["refresh_token"])
        self.assertEqual(r.status, 200)
        second = r.json()
        self.assertEqual(list(second), ["access_token", "refresh_token", "session_id"])
        self.assertEqual(second["session_id"], first["session_id"])
        self.assertNotEqual(second["access_token"], first["access_token"])
        self.assertNotEqual(second["refresh_token"], first["refresh_token"])
        # the old pair is dead, the new one works
        self.assertEqual(refresh(first["session_id"], first["refresh_token"]).status, 401)
        self.assertEqual(self.api("GET", "/assignments", first["access_token"]).status, 401)
        self.assertEqual(self.api("GET", "/assignments", second["access_token"]).status, 200)
        self.assertEqual(refresh("ps_unknown", second["refresh_token"]).status, 401)
        # an expired access token needs a refresh; a revoked device needs pairing again
        self.fake.expire_tokens("access")
        self.assertEqual(self.api("GET", "/assignments", second["access_token"]).status, 401)
        r = refresh(second["session_id"], second["refresh_token"])
        self.assertEqual(r.status, 200)
        third = r.json()
        self.assertEqual(self.fake.tokens()[0]["refreshes"], 2)
        self.fake.expire_tokens("all")
        self.assertEqual(refresh(third["session_id"], third["refresh_token"]).status, 401)

    def test_bearer_is_checked_on_every_authorized_call(self):
        token = self.pair()["access_token"]
        sid, fid = self.session_with(b"x")
        calls = [
            ("GET", "/assignments", None),
            ("POST", "/upload-sessions", {"assignment_id": "as_x", "files": []}),
            ("POST", f"/upload-sessions/{sid}/files/{fid}/presign", {}),
            ("PUT", f"/upload-sessions/{sid}/files/{fid}/complete", {"upload_id": "", "parts": []}),
            ("PUT", f"/upload-sessions/{sid}/progress", {"uploaded_files": 0, "uploaded_bytes": 0}),
            ("GET", f"/upload-sessions/{sid}/verification", None),
        ]
        bad = {"missing": None, "wrong token": "at_wrong", "empty": ""}
        for method, path, body in calls:
            for label, tok in bad.items():
                with self.subTest(path=path, token=label):
                    self.assertEqual(self.api(method, path, tok, body).status, 401)
            with self.subTest(path=path, header="lower-case scheme"):
                r = self.fake.request(method, "/v2/contractor" + path, body=body,
                                      headers={"Authorization": "bearer " + token})
                self.assertEqual(r.status, 401)
            with self.subTest(path=path, token="valid"):
                self.assertNotEqual(self.api(method, path, token, body).status, 401)
        # a scripted 401 refuses even a valid token, once
        self.fake.add_fault("verification", action={"status": 401})
        self.assertEqual(self.api("GET", f"/upload-sessions/{sid}/verification", token).status, 401)
        self.assertEqual(self.api("GET", f"/upload-sessions/{sid}/verification", token).status, 200)

    def test_page_registers_a_session_and_lists_assignments(self):
        token = self.pair()["access_token"]
        self.fake.set_assignments([{"id": "as_1", "project_id": "p", "project_name": "P", "status": "assigned",
                                    "shoot_start_date": None, "shoot_end_date": None, "expected_days": 1,
                                    "location": None, "verified_shoot_days": 0}])
        self.assertEqual(self.api("GET", "/assignments", token).json()["assignments"][0]["id"], "as_1")
        data = b"hello footage"
        clip = {"client_ref": "c-1", "file_name": "A001.mov", "file_size": len(data), "mime_type": "video/quicktime",
                "checksum_sha256": sha256_b64(data), "bucket_type": "broll",
                "source_metadata": {"original_name": "A001.mov", "original_size": 99, "camera_make": None,
                                    "camera_model": None, "recorded_at": None}}
        r = self.api("POST", "/upload-sessions", token, {"assignment_id": "as_1", "files": [clip]})
        self.assertEqual(r.status, 201, r.body)
        created = r.json()
        self.assertEqual([f["client_ref"] for f in created["files"]], ["c-1"])
        stored = self.fake.upload_session(created["session_id"])
        self.assertEqual((stored["files"][0]["size"], stored["files"][0]["sha256"]), (len(data), sha256_b64(data)))
        for label, change in [("unknown assignment", {"assignment_id": "as_2"}),
                              ("null for a left-out key", {"location": None}),
                              ("checksum not Base64 SHA-256", {"files": [dict(clip, checksum_sha256="abc")]}),
                              ("unknown bucket", {"files": [dict(clip, bucket_type="misc")]})]:
            with self.subTest(label):
                body = dict({"assignment_id": "as_1", "files": [clip]}, **change)
                self.assertIn(self.api("POST", "/upload-sessions", token, body).status, (400, 404))

        # The body exactly as the page writes it: keys in order, left-out keys absent, files answered in
        # another order than asked.
        def with_meta(**over):
            return dict(clip["source_metadata"], **over)
        second = {"client_ref": "c-2", "file_name": "B.jpg", "file_size": len(data), "mime_type": "image/jpeg",
                  "checksum_sha256": sha256_b64(data), "bucket_type": "interview", "interview_group": 1,
                  "camera_angle": 0, "clip_notes": "close", "source_metadata": with_meta(original_name="B.jpg")}
        full = {"assignment_id": "as_1", "shoot_day": 1, "location": "Pier", "session_notes": "n", "files": [clip, second]}
        r = self.api("POST", "/upload-sessions", token, full)
        self.assertEqual(r.status, 201, r.body)
        self.assertEqual([f["client_ref"] for f in r.json()["files"]], ["c-2", "c-1"])
        meta_missing = dict(clip["source_metadata"])
        del meta_missing["recorded_at"]
        reordered = {"client_ref": "c-1", "file_size": len(data), "file_name": "A001.mov",
                     **{k: v for k, v in clip.items() if k not in ("client_ref", "file_size", "file_name")}}
        for label, body, message in [
            ("request keys out of order", {"files": [clip], "assignment_id": "as_1"}, "out of order"),
            ("file keys out of order", {"assignment_id": "as_1", "files": [reordered]}, "out of order"),
            ("an unknown key", {"assignment_id": "as_1", "files": [dict(clip, extra=1)]}, "unknown key extra"),
            ("empty session notes", {"assignment_id": "as_1", "session_notes": "", "files": [clip]}, "left out"),
            ("empty clip notes", {"assignment_id": "as_1", "files": [
                {**{k: v for k, v in clip.items() if k != "source_metadata"}, "clip_notes": "",
                 "source_metadata": clip["source_metadata"]}]}, "left out"),
            ("null group", {"assignment_id": "as_1", "files": [dict(second, interview_group=None)]}, "must be int"),
            ("metadata without recorded_at", {"assignment_id": "as_1", "files": [dict(clip, source_metadata=meta_missing)]},
             "all of its keys"),
            ("metadata keys out of order", {"assignment_id": "as_1", "files": [dict(clip, source_metadata={
                "original_size": 1, "original_name": "A", "camera_make": None, "camera_model": None,
                "recorded_at": None})]}, "out of order"),
        ]:
            with self.subTest(label):
                r = self.api("POST", "/upload-sessions", token, body)
                self.assertEqual(r.status, 400, r.body)
                self.assertIn(message, r.json()["message"])

    def test_a_verified_session_counts_its_shoot_day_in_the_shoots_list(self):
        token = self.pair()["access_token"]
        shoot = {"id": "as_1", "project_id": "p", "project_name": "P", "status": "assigned",
                 "shoot_start_date": None, "shoot_end_date": None, "expected_days": 3, "location": None,
                 "verified_shoot_days": 1}
        self.fake.set_assignments([shoot])
        listed = lambda: [(a["verified_shoot_days"], a["status"])
                          for a in self.api("GET", "/assignments", token).json()["assignments"]]

        def send(day, files=2):
            """Registers one file per name as the page does (shoot_day when given); answers a function that
            sends and verifies the n-th of them."""
            data = [os.urandom(1000) for _ in range(files)]
            clips = [{"client_ref": f"c-{i}", "file_name": f"{i}.wav", "file_size": len(d), "mime_type": "audio/wav",
                      "checksum_sha256": sha256_b64(d), "bucket_type": "broll",
                      "source_metadata": {"original_name": f"{i}.wav", "original_size": len(d), "camera_make": None,
                                          "camera_model": None, "recorded_at": None}} for i, d in enumerate(data)]
            body = {"assignment_id": "as_1", **({"shoot_day": day} if day else {}), "files": clips}
            r = self.api("POST", "/upload-sessions", token, body)
            self.assertEqual(r.status, 201, r.body)
            sid, ids = r.json()["session_id"], {f["client_ref"]: f["file_id"] for f in r.json()["files"]}

            def verify(i):
                fid = ids[f"c-{i}"]
                url = self.api("POST", f"/upload-sessions/{sid}/files/{fid}/presign", token, {}).json()["parts"][0]["url"]
                self.assertEqual(self.fake.put_url(url, data[i]).status, 200)
                r = self.api("PUT", f"/upload-sessions/{sid}/files/{fid}/complete", token, {"upload_id": "", "parts": []})
                self.assertEqual(r.json()["status"], "verified")
            return verify

        verify = send(3)
        verify(0)
        self.assertEqual(listed(), [(1, "assigned")], "a session counts once all its files are verified")
        verify(1)
        self.assertEqual(listed(), [(2, "in_progress")])
        for day, expected in [(3, (2, "in_progress")),  # a day already verified counts once
                              (None, (2, "in_progress")),  # no day: the first, verified as given
                              (2, (3, "verified"))]:
            with self.subTest(day=day):
                verify = send(day, files=1)
                verify(0)
                self.assertEqual(listed(), [expected])

    def test_serves_files_set_through_control(self):
        self.assertEqual(self.fake.request("GET", "/updates/latest.json").status, 404)
        self.fake.control("POST", "files", {"path": "/updates/latest.json", "text": '{"version":"9.0.0"}'})
        self.fake.control("POST", "files", {"path": "/pkg.tar.gz", "base64": "AAEC"})
        self.assertEqual(self.fake.request("GET", "/updates/latest.json").body, b'{"version":"9.0.0"}')
        self.assertEqual(self.fake.request("GET", "/pkg.tar.gz").body, b"\x00\x01\x02")
        self.fake.reset()
        self.assertEqual(self.fake.request("GET", "/pkg.tar.gz").status, 404)

    def test_multipart_upload_on_an_s3_host(self):
        token = self.pair()["access_token"]
        data = os.urandom(40 * MiB + 5)
        sid, fid = self.session_with(data, url_host="ostrel-test.s3.eu-west-1.amazonaws.com")
        P = 16 * MiB
        parts = [data[i:i + P] for i in range(0, len(data), P)]
        sums = [sha256_b64(p) for p in parts]
        r = self.api("POST", f"/upload-sessions/{sid}/files/{fid}/presign", token,
                     {"parts": [{"part_number": n, "checksum_sha256": c} for n, c in enumerate(sums, 1)]})
        self.assertEqual(r.status, 200, r.body)
        presign = r.json()
        self.assertEqual(presign["chunk_size"], P)
        self.assertEqual([p["part_number"] for p in presign["parts"]], [1, 2, 3])
        for p in presign["parts"]:
            self.assertEqual(urllib.parse.urlsplit(p["url"]).netloc, "ostrel-test.s3.eu-west-1.amazonaws.com")
        # the three parts go up at the same time
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            answers = list(pool.map(lambda p: self.fake.put_url(p["url"], parts[p["part_number"] - 1]),
                                    presign["parts"]))
        self.assertEqual([a.status for a in answers], [200, 200, 200])
        etags = [a.header("ETag") for a in answers]
        self.assertTrue(all(e and e.startswith('"') for e in etags), etags)

        complete = lambda listed: self.api("PUT", f"/upload-sessions/{sid}/files/{fid}/complete", token,
                                           {"upload_id": presign["upload_id"], "parts": listed})
        listed = [{"part_number": n, "etag": e, "checksum_sha256": c} for n, (e, c) in enumerate(zip(etags, sums), 1)]
        for label, wrong in [("missing part", listed[:2]),
                             ("wrong ETag", [listed[0], dict(listed[1], etag='"0"'), listed[2]]),
                             ("out of order", [listed[1], listed[0], listed[2]])]:
            with self.subTest(label):
                r = complete(wrong)
                self.assertEqual(r.status, 422)
                self.assertEqual(r.json()["status"], "failed")
                self.assertTrue(r.json()["failure_reason"])
        r = complete(listed)
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(r.json()["status"], "verified")

        v = self.api("GET", f"/upload-sessions/{sid}/verification", token).json()
        self.assertEqual((v["state"], v["safe_to_delete"], v["files"][0]["status"]), ("verified", True, "verified"))
        objects = [o for o in self.fake.objects() if o["complete"]]
        self.assertEqual([(o["size"], o["sha256"]) for o in objects], [(len(data), sha256_b64(data))])
        # a finalised file cannot be presigned or completed again
        self.assertEqual(self.api("POST", f"/upload-sessions/{sid}/files/{fid}/presign", token, {}).status, 409)
        self.assertEqual(complete(listed).status, 409)

    def test_object_store_refuses_what_a_careless_client_sends(self):
        token = self.pair()["access_token"]
        data = os.urandom(64 * 1024)
        sid, fid = self.session_with(data)
        r = self.api("POST", f"/upload-sessions/{sid}/files/{fid}/presign", token, {})
        url = r.json()["parts"][0]["url"]
        u = urllib.parse.urlsplit(url)
        self.assertEqual(u.netloc, f"localhost:{self.fake.port}", "own host by default")
        decoded = urllib.parse.urlunsplit(u._replace(query=urllib.parse.unquote(u.query)))
        flipped = bytes([data[0] ^ 1]) + data[1:]
        cases = [
            ("Authorization sent", url, data, {"Authorization": "Bearer " + token}, 400),
            ("short body", url, data[:-1], {}, 400),
            ("other bytes", url, flipped, {}, 400),
            ("query re-encoded", decoded, data, {}, 403),
            ("other Host", url, data, {"Host": "localhost"}, 400),
        ]
        for label, target, body, headers, status in cases:
            with self.subTest(label):
                self.assertEqual(self.fake.put_url(target, body, headers).status, status)
        self.assertEqual(self.fake.objects(), [])
        self.assertEqual(self.fake.put_url(url, data).status, 200)
        self.assertEqual(self.fake.expire_urls(session_id=sid), 1)
        self.assertEqual(self.fake.put_url(url, data).status, 403, "an expired URL")
        r = self.api("PUT", f"/upload-sessions/{sid}/files/{fid}/complete", token, {"upload_id": "", "parts": []})
        self.assertEqual(r.json()["status"], "verified")
        puts = self.fake.log(endpoint="put")
        self.assertEqual([e["attempt"] for e in puts], list(range(1, len(cases) + 3)))
        self.assertEqual(harness.header(puts[0], "Authorization"), "Bearer " + token, "tests can read it")

    def test_fault_script(self):
        fake = self.fake
        token = self.pair()["access_token"]
        data = os.urandom(20 * MiB)
        sid, fid = self.session_with(data)
        presign = lambda parts: self.api("POST", f"/upload-sessions/{sid}/files/{fid}/presign", token,
                                         {"parts": [{"part_number": n, "checksum_sha256": c} for n, c in parts]})
        # the service decides another part size: URLs and lengths follow it
        fake.add_fault("presign", action={"chunk_size": 8 * MiB})
        P = 8 * MiB
        chunks = [data[i:i + P] for i in range(0, len(data), P)]
        first = presign([(1, sha256_b64(data[:16 * MiB])), (2, sha256_b64(data[16 * MiB:]))]).json()
        self.assertEqual(first["chunk_size"], P)
        answer = presign([(n, sha256_b64(c)) for n, c in enumerate(chunks, 1)]).json()
        self.assertEqual((answer["chunk_size"], answer["upload_id"]), (P, first["upload_id"]), "kept afterwards")
        urls = {p["part_number"]: p["url"] for p in answer["parts"]}
        self.assertEqual(sorted(urls), [1, 2, 3])

        fake.add_fault("put", part_number=1, attempt=1, action={"status": 503})
        fake.add_fault("put", part_number=2, action={"lose_response": True})
        fake.add_fault("put", part_number=3, action={"drop": "mid-body"})
        self.assertEqual(fake.put_url(urls[1], chunks[0]).status, 503)
        self.assertEqual(fake.put_url(urls[1], chunks[0]).status, 200)
        for n in (2, 3):
            with self.subTest(part=n), self.assertRaises((ConnectionError, OSError)):
                fake.put_url(urls[n], chunks[n - 1])
        stored = fake.upload_session(sid)["files"][0]["upload"]["parts"]
        self.assertEqual(sorted(stored), ["1", "2"], "a lost response still stores the part")
        self.assertEqual(fake.put_url(urls[3], chunks[2]).status, 200, "faults act once unless told")
        log = {(e["part_number"], e["attempt"]): (e["status"], e["fault"] is not None) for e in fake.log("put")}
        self.assertEqual(log, {(1, 1): (503, True), (1, 2): (200, False), (2, 1): (None, True),
                               (3, 1): (None, True), (3, 2): (200, False)})

        # presign answers with a URL outside the allow-list, or without a part
        fake.add_fault("presign", action={"url": "https://evil.example.com/x", "only_parts": [2]})
        parts = presign([(1, sha256_b64(chunks[0])), (2, sha256_b64(chunks[1]))]).json()["parts"]
        self.assertEqual([p["url"] == "https://evil.example.com/x" for p in parts], [False, True])
        fake.add_fault("presign", action={"omit_parts": [1]})
        parts = presign([(1, sha256_b64(chunks[0])), (2, sha256_b64(chunks[1]))]).json()["parts"]
        self.assertEqual([p["part_number"] for p in parts], [2])

        # a stall holds the call; skip and times count matching calls only
        fake.add_fault("progress", skip=1, times=2, action={"stall": 0.4, "status": 500})
        progress = lambda: self.api("PUT", f"/upload-sessions/{sid}/progress", token,
                                    {"uploaded_files": 0, "uploaded_bytes": 1})
        took = []
        for _ in range(4):
            t0 = time.monotonic()
            took.append((progress().status, time.monotonic() - t0 >= 0.4))
        self.assertEqual(took, [(204, False), (500, True), (500, True), (204, False)])
        self.assertEqual(len(fake.upload_session(sid)["progress"]), 2)
        v = self.api("GET", f"/upload-sessions/{sid}/verification", token).json()
        self.assertEqual((v["state"], v["safe_to_delete"]), ("in_progress", False))


STAND_IN_DRIVER = textwrap.dedent("""\
    import json, sys
    print(json.dumps({"event": "started", "payload": sys.argv[1:]}), flush=True)
    for line in sys.stdin:
        msg = json.loads(line)
        if msg["cmd"] == "echo":
            print(json.dumps({"event": "echoed", "payload": msg["args"]}), flush=True)
            print(json.dumps({"id": msg["id"], "ok": msg["args"]}), flush=True)
        else:
            print(json.dumps({"id": msg["id"], "err": "Command " + msg["cmd"] + " not found"}), flush=True)
""")


class DriverHarnessTest(unittest.TestCase):
    """The harness's side of the line protocol, against a stand-in program."""

    def test_protocol_kill_and_restart(self):
        folder = tempfile.mkdtemp(prefix="ostrel-stand-in-")
        self.addCleanup(__import__("shutil").rmtree, folder, True)
        program = os.path.join(folder, "driver")
        with open(program, "w") as f:
            f.write(f"#!{sys.executable}\n" + STAND_IN_DRIVER)
        os.chmod(program, 0o755)
        drv = harness.start_driver(self, program=program, api_base="https://localhost:1",
                                   connect_to=["a.s3.amazonaws.com:443:127.0.0.1:1"], time_scale=0.01)
        argv = drv.wait_event("started")
        self.assertEqual(argv[argv.index("--api-base") + 1], "https://localhost:1")
        self.assertEqual(argv[argv.index("--time-scale") + 1], "0.01")
        self.assertEqual(argv[argv.index("--credentials") + 1], "memory")
        a, b = drv.send("echo", {"n": 1}), drv.send("echo", {"n": 2})
        self.assertEqual(drv.reply(b)["ok"], {"n": 2})
        self.assertEqual(drv.reply(a)["ok"], {"n": 1})
        self.assertEqual(drv.call_err("nope"), "Command nope not found")
        with self.assertRaises(harness.DriverError):
            drv.call("nope")
        self.assertEqual(drv.events("echoed"), [{"n": 1}, {"n": 2}])
        home = drv.home
        drv.kill()
        drv.restart(time_scale=1)
        self.assertEqual(drv.home, home)
        self.assertEqual(drv.wait_event("started")[-1], "1.0")
        self.assertEqual(drv.call("echo", [1]), [1])
        self.assertEqual(drv.close_input(), 0)
        self.assertEqual(drv.protocol_garbage(), [])


if __name__ == "__main__":
    unittest.main()
