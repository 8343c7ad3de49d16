#!/usr/bin/env python3
"""Fake contractor service and object store for tests and local runs.

    python3 fake_service.py --port N --cert-dir DIR [--seed-demo] [--store-dir DIR]
                            [--state-dir DIR]

Serves HTTPS on 127.0.0.1 only (port 0 picks a free port; a port in use ends
the run with one line on stderr and exit status 3). The certificate comes
from tests/tools/testca.py, made in --cert-dir unless already there.
The first line on standard output is one JSON object:
    {"port": 12345, "ca": "/.../ca.pem", "base": "https://localhost:12345"}
With --seed-demo the object also holds "pairing_code", and a second line
"Pairing code: XXXXXXXX" follows. Nothing else is printed: no token, no
Authorization value, no presigned query ever reaches the output.

Without --state-dir every run starts empty and its stored bytes are removed
at the end. With --state-dir (scripts/run) the folder (0700) keeps
state.json (0600, replaced whole after every request that may change it) and
the stored bytes under store/, and the next run with that folder goes on
from there: pairing codes (the --seed-demo code too), pairings, device
tokens, assignments, upload sessions with their stored parts and objects,
issued URLs and settings. Faults, the request log and served files are not
kept. The first line then also holds "restored" (true when the state was
read back) and "pairings" (how many pairings it knows). A state file that
cannot be read (or names a stored file outside the store, or through a
symbolic link) is named in one line on stderr, and the run starts empty;
stored parts whose file is gone or cut short count as never stored. A state
folder that is not a folder of this user's (a symbolic link, another user's,
not writable) ends the run with one line on stderr and exit status 4. The
port is taken before the folder is touched.

Service endpoints (bearer = "Authorization: Bearer <current access token>"):
    POST /v2/contractor/pair                    PairRequest -> PairResponse; 404 unknown
                                                code, 410 code used up, 400 bad body
    PUT  /v2/contractor/token                   TokenRequest -> TokenResponse; every
                                                refresh issues new access and refresh
                                                tokens and invalidates the old ones;
                                                401 unknown refresh token or session
    GET  /v2/contractor/assignments             bearer -> {"assignments": [...]}; a session
                                                whose files are all verified counts its
                                                shoot_day (1 when absent) once in its
                                                assignment's verified_shoot_days (the
                                                days given count as its first ones), and
                                                the status becomes "in_progress", or
                                                "verified" once expected_days (null: 1) are
    POST /v2/contractor/upload-sessions         bearer, CreateSessionRequest -> 201
                                                {"session_id", "files": [{client_ref,
                                                file_id, asset_id}]}
    POST .../upload-sessions/{sid}/files/{fid}/presign    bearer, PresignRequest ->
                                                PresignResponse; 409 when the file is
                                                verified or the session expired
    PUT  .../upload-sessions/{sid}/files/{fid}/complete   bearer, CompleteRequest ->
                                                200 CompleteResponse "verified", or
                                                422 CompleteResponse "failed" with the
                                                reason; 409 verified file or expired
    PUT  .../upload-sessions/{sid}/progress     bearer, ProgressRequest -> 204
    GET  .../upload-sessions/{sid}/verification bearer -> VerificationResponse
Upload-session creation refuses a body whose keys are not in the order the
client writes them, unknown keys, null in place of a left-out key, empty
notes, and source_metadata without all five keys; it answers the files in
the reverse of the order asked, to be matched by client_ref.
Unknown session or file: 404. Malformed body: 400. Errors carry
{"message": ...}.

Object store: presign answers URLs of the form
    https://{host}/uploads/{sid}/{fid}/{part}?uploadId=..&partNumber=..&X-Amz-...
where host is the presign request's own Host (the API host) or the session's
url_host (an S3 host form such as my-bucket.s3.amazonaws.com, reached through
connect-to). A PUT to such a URL must come with exactly that Host, the path
and query bytes as issued (else 403 SignatureDoesNotMatch), no Authorization
(400), a Content-Length (411) equal to the part's length (400), bytes whose
SHA-256 equals the checksum given at presign (400 BadDigest; for a single PUT
the file's registered checksum), before the URL expires (403). Stored parts
are answered 200 with an ETag. An empty single PUT body is a 0-byte file.

Control API (JSON in and out, same server, never logged):
    GET    /__control/health                    {"ok": true}
    POST   /__control/reset                     forget everything (codes, tokens,
                                                sessions, assignments, faults, log,
                                                stored objects, settings); wakes stalls
    POST   /__control/wake                      ends every stall now, forgets nothing
    POST   /__control/settings                  {"url_ttl_seconds": 3600,
                                                "rotate_session_id": false,
                                                "default_url_host": null,
                                                "discard_bodies": false} -> settings;
                                                discard_bodies: PUT bodies are checked
                                                (length, SHA-256) but not kept, and
                                                complete checks the parts only (for
                                                sends too large to store)
    POST   /__control/pairing-codes             {"code", "contractor"?, "assignment"?,
                                                "uses"? (1; 0 = unlimited)}
    GET    /__control/pairings                  {"pairings": [{code, device_name,
                                                session_id}]}
    GET    /__control/tokens                    {"sessions": [{session_id, access_token,
                                                refresh_token, refreshes, revoked,
                                                device_name, contractor}]}
    POST   /__control/tokens                    {"session_id"?, "access_token"?,
                                                "refresh_token"?, "contractor"?} -> the
                                                registered device session
    POST   /__control/tokens/expire             {"session_id"?, "which": "access" | "all"}
                                                "access": the access token stops working
                                                (a refresh still works); "all": the
                                                refresh token too (re-pairing needed)
    GET    /__control/assignments               {"assignments": [...]}
    POST   /__control/assignments               {"assignments": [...]} replaces the list
    POST   /__control/upload-sessions           {"session_id"?, "assignment_id"?,
                                                "url_host"?, "expired"?, "files":
                                                [{"file_id"?, "client_ref", "size",
                                                "sha256" (Base64 or hex), "asset_id"?}]}
                                                -> the session (as GET below)
    GET    /__control/upload-sessions           {"sessions": [ids]}
    GET    /__control/upload-sessions/{sid}     session: request, progress reports,
                                                files with state, upload, stored parts
    POST   /__control/upload-sessions/{sid}     {"expired"?, "url_host"?}
    POST   /__control/upload-sessions/{sid}/files/{fid}
                                                {"state"?, "failure_reason"?,
                                                "drop_upload"?}: set the service's view
                                                of a file; drop_upload forgets its
                                                multipart upload with the parts stored
                                                (the next presign starts a new one)
    POST   /__control/urls/expire               {"session_id"?, "file_id"?,
                                                "part_number"?}: issued URLs answer 403
    POST   /__control/files                     {"path", "text" | "base64"}: GET of that
                                                path answers those bytes (update manifest
                                                and packages); DELETE {"path"} forgets it
    GET    /__control/objects                   {"objects": [{session_id, file_id,
                                                client_ref, size, sha256, sha256_hex,
                                                complete}]}
    GET    /__control/log?since=N&endpoint=E    {"entries": [...], "next": M}
    DELETE /__control/log
    POST   /__control/faults                    a fault rule -> {"id": n}
    GET    /__control/faults                    {"faults": [rules with "hits"]}
    DELETE /__control/faults

Log entries: seq, time, method, path, query, endpoint ("pair", "token",
"assignments", "create_session", "presign", "complete", "progress",
"verification", "put", "unknown"), host, headers ([[name, value], ...] as
received, Authorization included: tests may read it, nothing prints it),
body (the request text, API calls only), body_length and body_sha256 (PUTs),
session_id, file_id, part_number, kind ("single" or "part"), attempt (PUTs: the
n-th PUT for that part), status (the answered status, or null when the
connection was dropped or the response lost), fault (rule id or null),
outcome (free text: "stored", "dropped", "lost", an error code ...), end (when
the request was answered or given up; absent while it runs).

Fault rules: {"endpoint": E, <match keys>, "action": {...}, "times": 1,
"skip": 0}. Match keys (all optional): session_id, file_id, client_ref,
part_number, kind, attempt. "skip" lets that many matching requests pass
first; "times" is how often the rule acts (0 = always). The first rule that
matches and acts wins. Actions (may combine):
    "status": 500, "body": {...} | "raw_body": "text", "headers": {...}
                                  answer this instead of handling the request
                                  (a PUT body is read and dropped first)
    "stall": 5, "at": "start" | "response" | "body"
                                  hold before handling, or after handling and
                                  before answering, or after sending the status
                                  line and headers (with the body's length),
                                  then close without the body; reset ends a
                                  stall early
    "drop": "headers" | "mid-body" | "before-response"
                                  close the connection without an answer: right
                                  after the headers, after half the body, or
                                  after the whole body without handling it
    "lose_response": true         handle the request (store the part, finish
                                  the file, ...) then close without answering
    "chunk_size": N               presign: answer this chunk_size
    "url": "https://..."          presign: put this text in place of the URLs
    "url_host": "host[:port]"     presign: issue the URLs on this host
    "only_parts": [n, ...]        presign: url/url_host only for these parts
    "omit_parts": [n, ...]        presign: leave these parts out of the answer
    "etag": "text" | null         PUT: answer this ETag (null: no ETag header)
"""

import argparse
import base64
import binascii
import datetime
import errno
import hashlib
import http.server
import json
import os
import secrets
import shutil
import signal
import socket
import ssl
import stat
import sys
import tempfile
import threading
import time
import urllib.parse

DEFAULT_PART_SIZE = 16 * 1024 * 1024
MAX_PARTS = 10_000
READ_CHUNK = 1 << 20
MAX_JSON_BODY = 4 << 20
PAIRING_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
FILE_STATES = ("pending", "uploading", "verified", "failed")

DEFAULT_CONTRACTOR = {"id": "c_demo", "name": "Dana Field", "email": "dana@example.test",
                      "is_contractor": True}
DEFAULT_ASSIGNMENT = {"id": "as_demo_1", "project_id": "pr_demo_1", "project_name": "Harbour Lights",
                      "team_name": "North Crew", "expected_days": 2, "shoot_start_date": "2026-12-14",
                      "shoot_end_date": "2026-12-15", "location": "Pier 4"}


def unlink_quietly(path):
    if path is None:
        return
    try:
        os.unlink(path)
    except OSError:
        pass


def part_size_for(size):
    if size <= MAX_PARTS * DEFAULT_PART_SIZE:
        return DEFAULT_PART_SIZE
    q = -(-size // MAX_PARTS)
    return -(-q // DEFAULT_PART_SIZE) * DEFAULT_PART_SIZE


def part_count(size, chunk):
    return -(-size // chunk) if chunk > 0 else 0


def b64(digest):
    return base64.b64encode(digest).decode()


def iso(ts):
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def new_token(prefix):
    return prefix + secrets.token_urlsafe(32)


def normalise_sha256(text):
    """Base64 or hex of a SHA-256 -> Base64, or None when it is neither."""
    if not isinstance(text, str):
        return None
    if len(text) == 64:
        try:
            return b64(bytes.fromhex(text))
        except ValueError:
            pass
    try:
        raw = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        return None
    return text if len(raw) == 32 else None


class Refusal(Exception):
    """An answer other than success, raised from inside a handler."""

    def __init__(self, status, message, code=None, body=None):
        super().__init__(message)
        self.status, self.message, self.code, self.body = status, message, code, body


def strict_json(text):
    def pairs(items):
        out = {}
        for k, v in items:
            if k in out:
                raise Refusal(400, f"duplicate key {k}")
            out[k] = v
        return out
    try:
        return json.loads(text, object_pairs_hook=pairs)
    except (ValueError, UnicodeDecodeError) as e:
        raise Refusal(400, f"malformed JSON: {e}") from None


# Upload-session creation: the keys each object may hold, in the order they
# must be written. Optional keys are left out, never sent as null.
CREATE_SESSION_KEYS = ("assignment_id", "shoot_day", "location", "session_notes", "files")
CREATE_SESSION_FILE_KEYS = ("client_ref", "file_name", "file_size", "mime_type", "checksum_sha256", "bucket_type",
                            "interview_group", "camera_angle", "clip_notes", "source_metadata")
SOURCE_METADATA_KEYS = ("original_name", "original_size", "camera_make", "camera_model", "recorded_at")


def keys_in_order(obj, allowed, what):
    if not isinstance(obj, dict):
        raise Refusal(400, "expected a JSON object")
    unknown = [k for k in obj if k not in allowed]
    if unknown:
        raise Refusal(400, f"unknown key {unknown[0]} in {what}")
    order = [allowed.index(k) for k in obj]
    if order != sorted(order):
        raise Refusal(400, f"keys of {what} out of order: {', '.join(obj)}")


def need(obj, key, kind, optional=False):
    if not isinstance(obj, dict):
        raise Refusal(400, "expected a JSON object")
    if key not in obj:
        if optional:
            return None
        raise Refusal(400, f"missing field {key}")
    v = obj[key]
    ok = {
        "text": isinstance(v, str),
        "uint": isinstance(v, int) and not isinstance(v, bool) and v >= 0,
        "int": isinstance(v, int) and not isinstance(v, bool),
        "list": isinstance(v, list),
        "object": isinstance(v, dict),
        "bool": isinstance(v, bool),
        "text?": v is None or isinstance(v, str),
    }[kind]
    if not ok:
        raise Refusal(400, f"field {key} must be {kind}")
    return v


class Fault:
    MATCH_KEYS = ("session_id", "file_id", "client_ref", "part_number", "kind", "attempt")

    def __init__(self, fid, spec):
        if not isinstance(spec, dict) or not isinstance(spec.get("endpoint"), str):
            raise Refusal(400, "a fault needs an endpoint")
        action = spec.get("action", {})
        if not isinstance(action, dict):
            raise Refusal(400, "action must be an object")
        self.id = fid
        self.endpoint = spec["endpoint"]
        self.match = {k: spec[k] for k in self.MATCH_KEYS if k in spec}
        self.action = action
        self.times = int(spec.get("times", 1))
        self.skip = int(spec.get("skip", 0))
        self.seen = 0
        self.hits = 0

    def matches(self, ctx):
        if self.endpoint != ctx.get("endpoint"):
            return False
        return all(ctx.get(k) == v for k, v in self.match.items())

    def take(self, ctx):
        if not self.matches(ctx):
            return False
        self.seen += 1
        if self.seen <= self.skip:
            return False
        if self.times and self.hits >= self.times:
            return False
        self.hits += 1
        return True

    def describe(self):
        d = {"id": self.id, "endpoint": self.endpoint, **self.match, "action": self.action,
             "times": self.times, "skip": self.skip, "hits": self.hits}
        return d


class State:
    """Everything the fake knows; guarded by one lock, held only briefly.

    With a state file, what a later run needs to go on (settings, pairing
    codes, pairings, device tokens, assignments, upload sessions with their
    stored parts and objects, issued URLs) is written to it after every
    request that may change it, and read back at start; the stored bytes stay
    files under store_root. Faults, stalls, the request log and served files
    belong to one run."""

    def __init__(self, store_root, state_file=None):
        self.lock = threading.Lock()
        self.store_root = store_root
        self.wake = threading.Event()
        self.state_file = state_file
        self.save_lock = threading.Lock()
        self.generation = self.saved_generation = 0
        self.demo_code = None
        self.restored = False
        if state_file is not None:
            folder = os.path.dirname(state_file)
            for name in os.listdir(folder):
                if name.startswith(".state-"):  # a save cut short
                    unlink_quietly(os.path.join(folder, name))
            if os.path.lexists(state_file):
                self.restored = self._load()
        if not self.restored:
            self._clear()

    def _clear(self):
        self.settings = {"url_ttl_seconds": 3600, "rotate_session_id": False, "default_url_host": None,
                         "discard_bodies": False}
        self.codes = {}          # code -> {contractor, assignment, uses_left (None = unlimited)}
        self.pairings = []
        self.devices = {}        # pairing session id -> device record
        self.assignments = []
        self.verified_days = {}  # assignment id -> its shoot days verified, as counted so far
        self.sessions = {}       # upload session id -> session record
        self.urls = {}           # signature -> issued URL record
        self.attempts = {}       # (sid, fid, part) -> PUTs seen
        self.faults = []
        self.next_fault = 1
        self.log = []
        self.seq = 0
        self.served = {}         # path -> bytes answered to GET (update manifest, packages)
        self.demo_code = None    # the reusable code of --seed-demo
        shutil.rmtree(self.store_root, ignore_errors=True)
        os.makedirs(self.store_root, exist_ok=True)

    # ---- the state file ---------------------------------------------------
    PERSISTED = ("settings", "codes", "pairings", "devices", "assignments", "verified_days", "sessions", "urls",
                 "demo_code")

    def _rel(self, path):
        return None if path is None else os.path.relpath(path, self.store_root)

    def _abs(self, path):
        """A stored path read back: a file or folder inside the store, reached
        without a symbolic link (one would lead reads and writes elsewhere)."""
        if path is None:
            return None
        if not isinstance(path, str) or not path or os.path.isabs(path) or os.path.normpath(path) != path \
                or path == "." or ".." in path.split(os.sep):
            raise ValueError("a stored path outside the store")
        full = os.path.join(self.store_root, path)
        if os.path.realpath(full) != os.path.join(os.path.realpath(self.store_root), path):
            raise ValueError("a stored path through a symbolic link")
        return full

    def _stored_paths(self, sessions, convert):
        for sess in sessions.values():
            for f in sess["files"].values():
                for rec in (f["single"], f["object"]):
                    if rec is not None:
                        rec["path"] = convert(rec["path"])
                up = f["upload"]
                if up is not None:
                    up["dir"] = convert(up["dir"])
                    for part in up["parts"].values():
                        part["path"] = convert(part["path"])

    @staticmethod
    def _forget_missing(sessions):
        """Stored bytes whose file is gone or not whole count as never stored,
        so that a completion names the part to send again."""
        def whole(rec):
            return rec["path"] is None or (os.path.isfile(rec["path"]) and os.path.getsize(rec["path"]) == rec["size"])
        for sess in sessions.values():
            for f in sess["files"].values():
                if f["single"] is not None and not whole(f["single"]):
                    f["single"] = None
                up = f["upload"]
                if up is not None:
                    up["parts"] = {n: part for n, part in up["parts"].items() if whole(part)}

    def _snapshot(self):
        """The persisted state as JSON text (lock held); paths relative to the store."""
        data = {k: getattr(self, k) for k in self.PERSISTED}
        data["version"] = 1
        data["attempts"] = [[sid, fid, part, n] for (sid, fid, part), n in self.attempts.items()]
        data["sessions"] = json.loads(json.dumps(self.sessions))
        self._stored_paths(data["sessions"], self._rel)
        return json.dumps(data, separators=(",", ":"))

    def save(self):
        """Writes the state file (when there is one) by a temporary file and a
        rename, so that a run killed at any moment leaves the previous or the
        new state whole. Snapshots are written in the order they were taken."""
        if self.state_file is None:
            return
        with self.lock:
            self.generation += 1
            gen = self.generation
            text = self._snapshot()
        with self.save_lock:
            if gen <= self.saved_generation:
                return
            folder = os.path.dirname(self.state_file)
            fd, tmp = tempfile.mkstemp(dir=folder, prefix=".state-")  # mode 0600
            try:
                with os.fdopen(fd, "w") as out:
                    out.write(text)
                    out.flush()
                    os.fsync(out.fileno())
                os.replace(tmp, self.state_file)
            except OSError as e:
                unlink_quietly(tmp)
                print(f"fake service: the state could not be saved ({e})", file=sys.stderr, flush=True)
                return
            self.saved_generation = gen

    def _load(self):
        """Reads the state file; False (and one line on stderr) when it cannot
        be used, so that the run starts fresh."""
        try:
            with open(os.open(self.state_file, os.O_RDONLY | os.O_NOFOLLOW), encoding="utf-8") as f:
                data = json.load(f)
            if not isinstance(data, dict) or data.get("version") != 1:
                raise ValueError("unknown format")
            sessions = data["sessions"]
            for sess in sessions.values():
                for f in sess["files"].values():
                    up = f["upload"]
                    if up is not None:
                        up["parts"] = {int(n): p for n, p in up["parts"].items()}
            self._stored_paths(sessions, self._abs)
            self._forget_missing(sessions)
            attempts = {(sid, fid, part): int(n) for sid, fid, part, n in data["attempts"]}
            data.setdefault("verified_days", {})  # a state saved before shoot days were counted
            loaded = {k: data[k] for k in self.PERSISTED}
            for k, kind in (("settings", dict), ("codes", dict), ("pairings", list), ("devices", dict),
                            ("assignments", list), ("verified_days", dict), ("urls", dict)):
                if not isinstance(loaded[k], kind):
                    raise ValueError(f"{k} is not a {kind.__name__}")
        except (OSError, ValueError, KeyError, TypeError, AttributeError, RecursionError) as e:
            print(f"fake service: the saved state {self.state_file} cannot be read ({e}); starting fresh",
                  file=sys.stderr, flush=True)
            return False
        self.faults, self.next_fault, self.log, self.seq, self.served = [], 1, [], 0, {}
        self.attempts = attempts
        for k, v in loaded.items():
            setattr(self, k, v)
        os.makedirs(self.store_root, exist_ok=True)
        # Bodies that were arriving when the last run ended are not kept.
        for folder, _, names in os.walk(self.store_root):
            for name in names:
                if name.startswith(".put-"):
                    unlink_quietly(os.path.join(folder, name))
        return True

    def wake_stalls(self):
        with self.lock:
            self.wake.set()
            self.wake = threading.Event()

    def reset(self):
        with self.lock:
            self.wake.set()
            self.wake = threading.Event()
            self._clear()

    # ---- tokens ---------------------------------------------------------
    def add_device(self, contractor=None, session_id=None, access=None, refresh=None, device_name=None):
        dev = {"session_id": session_id or "ps_" + secrets.token_hex(8),
               "access_token": access or new_token("at_"), "refresh_token": refresh or new_token("rt_"),
               "contractor": contractor or dict(DEFAULT_CONTRACTOR), "device_name": device_name,
               "refreshes": 0, "revoked": False}
        self.devices[dev["session_id"]] = dev
        return dev

    def bearer(self, header):
        if not header or not header.startswith("Bearer "):
            return None
        token = header[len("Bearer "):]
        for dev in self.devices.values():
            if dev["access_token"] is not None and dev["access_token"] == token:
                return dev
        return None

    # ---- faults ---------------------------------------------------------
    def take_fault(self, ctx):
        for f in self.faults:
            if f.take(ctx):
                return f
        return None

    # ---- log --------------------------------------------------------------
    def add_log(self, entry):
        self.seq += 1
        entry["seq"] = self.seq
        self.log.append(entry)
        return entry

    # ---- sessions ---------------------------------------------------------
    def add_session(self, session_id=None, assignment_id=None, files=(), url_host=None,
                    expired=False, request=None):
        sid = session_id or "us_" + secrets.token_hex(8)
        if sid in self.sessions:
            raise Refusal(409, f"session {sid} exists")
        sess = {"session_id": sid, "assignment_id": assignment_id, "url_host": url_host,
                "expired": bool(expired), "request": request, "progress": [], "files": {}}
        for f in files:
            fid = f.get("file_id") or "f_" + secrets.token_hex(6)
            if fid in sess["files"]:
                raise Refusal(400, f"file id {fid} repeated")
            sha = normalise_sha256(f.get("sha256"))
            size = f.get("size")
            if sha is None or not isinstance(size, int) or size < 0 or not isinstance(f.get("client_ref"), str):
                raise Refusal(400, "each file needs client_ref, size and sha256")
            sess["files"][fid] = {"file_id": fid, "client_ref": f["client_ref"],
                                  "asset_id": f.get("asset_id") or "a_" + secrets.token_hex(6),
                                  "size": size, "sha256": sha, "state": "pending",
                                  "failure_reason": None, "verified_at": None, "upload": None,
                                  "uploads_made": 0, "single": None, "object": None}
        self.sessions[sid] = sess
        return sess

    def count_shoot_day(self, sess):
        """A session whose files are all verified has its shoot day (day 1 when it names none) verified:
        counted once in its assignment's verified_shoot_days, and the assignment's status moves on to
        "in_progress", or "verified" once all its expected days are (lock held). An assignment's
        verified_shoot_days as given count as its first days."""
        files = sess["files"].values()
        if sess["expired"] or not files or any(f["state"] != "verified" for f in files):
            return
        shoot = next((a for a in self.assignments if a.get("id") == sess["assignment_id"]), None)
        if shoot is None:
            return
        day = (sess["request"] or {}).get("shoot_day") or 1
        given = shoot.get("verified_shoot_days")
        days = self.verified_days.setdefault(shoot["id"], list(range(1, given + 1)) if isinstance(given, int) else [])
        if day not in days:
            days.append(day)
        shoot["verified_shoot_days"] = len(days)
        shoot["status"] = "verified" if len(days) >= (shoot.get("expected_days") or 1) else "in_progress"

    def file(self, sid, fid):
        sess = self.sessions.get(sid)
        if sess is None:
            raise Refusal(404, "upload session not found")
        f = sess["files"].get(fid)
        if f is None:
            raise Refusal(404, "file not found")
        return sess, f

    def dump_session(self, sess):
        files = []
        for f in sess["files"].values():
            up = f["upload"]
            files.append({
                "file_id": f["file_id"], "client_ref": f["client_ref"], "asset_id": f["asset_id"],
                "size": f["size"], "sha256": f["sha256"], "state": f["state"],
                "failure_reason": f["failure_reason"], "verified_at": f["verified_at"],
                "uploads_made": f["uploads_made"],
                "upload": None if up is None else {
                    "upload_id": up["upload_id"], "chunk_size": up["chunk_size"],
                    "parts": {str(n): {"etag": p["etag"], "size": p["size"], "sha256": p["sha256"]}
                              for n, p in sorted(up["parts"].items())}},
                "single": None if f["single"] is None else {k: f["single"][k] for k in ("size", "sha256")},
                "object": None if f["object"] is None else {k: f["object"][k] for k in ("size", "sha256")},
            })
        return {"session_id": sess["session_id"], "assignment_id": sess["assignment_id"],
                "url_host": sess["url_host"], "expired": sess["expired"], "request": sess["request"],
                "progress": list(sess["progress"]), "files": files}

    def verification(self, sess):
        files = list(sess["files"].values())
        if sess["expired"]:
            state = "expired"
        elif all(f["state"] == "verified" for f in files):
            state = "verified"
        elif any(f["state"] == "failed" for f in files):
            state = "failed"
        else:
            state = "in_progress"
        return {"state": state,
                "files": [{"file_id": f["file_id"], "client_ref": f["client_ref"], "status": f["state"],
                           "verified_at": f["verified_at"], "failure_reason": f["failure_reason"]}
                          for f in files],
                "safe_to_delete": state == "verified"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-service"
    sys_version = ""
    rbufsize = 1 << 16
    timeout = 300

    def version_string(self):
        return self.server_version

    def log_message(self, *args):  # requests are kept in the request log, never printed
        pass

    @property
    def st(self):
        return self.server.state

    # ---- plumbing -----------------------------------------------------
    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def do_PATCH(self):
        self.dispatch()

    def do_HEAD(self):
        self.dispatch()

    def content_length(self):
        if self.headers.get("Transfer-Encoding"):
            return None
        v = self.headers.get("Content-Length")
        if v is None:
            return 0 if self.command in ("GET", "HEAD", "DELETE") else None
        try:
            n = int(v)
        except ValueError:
            return None
        return n if n >= 0 else None

    def read_body(self, n, sink=None, stop_at=None):
        """Reads n body bytes in large chunks into sink (a callable); returns
        the bytes read (less than n when the peer went away or stop_at hit)."""
        buf = bytearray(min(READ_CHUNK, max(n, 1)))
        view = memoryview(buf)
        got = 0
        limit = n if stop_at is None else min(n, stop_at)
        while got < limit:
            want = min(len(buf), limit - got)
            try:
                k = self.rfile.readinto(view[:want])
            except (OSError, ssl.SSLError):
                k = 0
            if not k:
                break
            if sink is not None:
                sink(view[:k])
            got += k
        return got

    def send_plain(self, status, body=b"", headers=(), close=False, ctype="application/json"):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if body:
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        # Head and body in one write: no Nagle and delayed-ACK pause per answer.
        self._headers_buffer.append(b"\r\n")
        if self.command != "HEAD" and body:
            self._headers_buffer.append(bytes(body))
        self.flush_headers()

    def send_json(self, status, obj, headers=()):
        self.send_plain(status, json.dumps(obj, separators=(",", ":")).encode(), headers)

    def hang_up(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def stall(self, seconds):
        self.st.wake.wait(float(seconds))

    def dispatch(self):
        try:
            url = urllib.parse.urlsplit(self.path)
            segs = [urllib.parse.unquote(s) for s in url.path.split("/")[1:]]
            if segs and segs[0] == "__control":
                self.control(segs[1:], urllib.parse.parse_qs(url.query))
            elif self.command == "GET" and url.path in self.st.served:
                self.serve_file(url.path)
            else:
                self.service(url, segs)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def serve_file(self, path):
        with self.st.lock:
            body = self.st.served.get(path)
        if body is None:
            return self.send_plain(404, b"", ctype="application/octet-stream")
        self.send_plain(200, body, ctype="application/octet-stream")

    # ---- the service ----------------------------------------------------
    def route(self, segs):
        m = self.command
        if segs[:2] != ["v2", "contractor"]:
            if m == "PUT" and segs and segs[0] == "uploads":
                return "put", {}
            return "unknown", {}
        rest = segs[2:]
        if rest == ["pair"] and m == "POST":
            return "pair", {}
        if rest == ["token"] and m == "PUT":
            return "token", {}
        if rest == ["assignments"] and m == "GET":
            return "assignments", {}
        if rest == ["upload-sessions"] and m == "POST":
            return "create_session", {}
        if len(rest) == 3 and rest[0] == "upload-sessions":
            if rest[2] == "progress" and m == "PUT":
                return "progress", {"session_id": rest[1]}
            if rest[2] == "verification" and m == "GET":
                return "verification", {"session_id": rest[1]}
        if len(rest) == 5 and rest[0] == "upload-sessions" and rest[2] == "files":
            ids = {"session_id": rest[1], "file_id": rest[3]}
            if rest[4] == "presign" and m == "POST":
                return "presign", ids
            if rest[4] == "complete" and m == "PUT":
                return "complete", ids
        return "unknown", {}

    def service(self, url, segs):
        st = self.st
        endpoint, ctx = self.route(segs)
        ctx["endpoint"] = endpoint
        entry = {"time": time.time(), "method": self.command, "path": url.path, "query": url.query,
                 "endpoint": endpoint, "host": self.headers.get("Host"),
                 "headers": [[k, v] for k, v in self.headers.items()],
                 "body": None, "body_length": None, "body_sha256": None,
                 "session_id": ctx.get("session_id"), "file_id": ctx.get("file_id"),
                 "part_number": None, "kind": None, "attempt": None,
                 "status": None, "fault": None, "outcome": None}
        record = None
        with st.lock:
            if endpoint == "put":
                record = self.put_target(url, ctx)
                entry.update({k: ctx.get(k) for k in ("session_id", "file_id", "part_number", "kind", "attempt")})
            elif "session_id" in ctx and "file_id" in ctx:
                sess = st.sessions.get(ctx["session_id"])
                f = sess["files"].get(ctx["file_id"]) if sess else None
                if f:
                    ctx["client_ref"] = f["client_ref"]
            fault = st.take_fault(ctx)
            entry["fault"] = fault.id if fault else None
            st.add_log(entry)
        action = fault.action if fault else {}
        try:
            self.serve(endpoint, ctx, url, entry, action, record)
        except Refusal as r:  # the session vanished under a reset
            self.finish_log(entry, r.status, r.message)
            self.send_json(r.status, {"message": r.message})
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True
            with st.lock:
                entry["outcome"] = entry["outcome"] or "client went away"

    def finish_log(self, entry, status, outcome=None):
        with self.st.lock:
            entry["end"] = time.time()
            entry["status"] = status
            if outcome is not None:
                entry["outcome"] = outcome
        if self.command != "GET":
            self.st.save()  # before the answer goes out: what was answered is kept

    def serve(self, endpoint, ctx, url, entry, action, record):
        if action.get("stall") and action.get("at", "start") == "start":
            self.stall(action["stall"])
        if action.get("drop") == "headers":
            self.finish_log(entry, None, "dropped")
            return self.hang_up()
        length = self.content_length()

        if endpoint == "put":
            return self.serve_put(ctx, entry, action, record, length)

        if length is None:
            self.finish_log(entry, 411, "length required")
            return self.send_json(411, {"message": "length required"}) or self.hang_up()
        if length > MAX_JSON_BODY:
            self.finish_log(entry, 413, "body too large")
            return self.send_plain(413, close=True)
        stop = length // 2 if action.get("drop") == "mid-body" else None
        chunks = []
        got = self.read_body(length, chunks.append, stop_at=stop)
        raw = b"".join(bytes(c) for c in chunks)
        with self.st.lock:
            entry["body"] = raw.decode("utf-8", "replace") if length or raw else None
        if action.get("drop") in ("mid-body", "before-response") or got < length:
            self.finish_log(entry, None, "dropped")
            return self.hang_up()

        if "status" in action:
            status, body, headers = self.fault_answer(action)
            lost = False
            with self.st.lock:
                entry["outcome"] = "scripted"
        else:
            try:
                status, body = self.handle_api(endpoint, ctx, raw, entry, action)
            except Refusal as r:
                status, body = r.status, r.body if r.body is not None else {"message": r.message}
                with self.st.lock:
                    entry["outcome"] = r.message
            headers = []
            lost = bool(action.get("lose_response"))
        self.respond(entry, status, body, headers, action, lost)

    def fault_answer(self, action):
        status = int(action["status"])
        if "raw_body" in action:
            body = action["raw_body"].encode()
        elif "body" in action:
            body = json.dumps(action["body"], separators=(",", ":")).encode()
        elif status >= 400:
            body = json.dumps({"message": f"scripted {status}"}).encode()
        else:
            body = b""
        return status, body, list(action.get("headers", {}).items())

    def respond(self, entry, status, body, headers, action, lost):
        if lost:
            self.finish_log(entry, None, "lost")
            return self.hang_up()
        if action.get("stall") and action.get("at") == "response":
            self.stall(action["stall"])
        if isinstance(body, (dict, list)):
            body = json.dumps(body, separators=(",", ":")).encode()
        elif body is None:
            body = b""
        self.finish_log(entry, status)
        if action.get("stall") and action.get("at") == "body":
            return self.head_then_hang_up(status, body, headers, action["stall"])
        self.send_plain(status, body, headers)

    def head_then_hang_up(self, status, body, headers, seconds):
        """The status line and headers as for the full answer, a hold, then
        the connection closed with none of the body sent."""
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(max(len(body), 1)))
        self.end_headers()
        self.stall(seconds)
        self.hang_up()

    def device(self):
        dev = self.st.bearer(self.headers.get("Authorization"))
        if dev is None:
            raise Refusal(401, "unauthorized")
        return dev

    def handle_api(self, endpoint, ctx, raw, entry, action):
        st = self.st
        if endpoint == "unknown":
            raise Refusal(404, "no such endpoint")
        body = strict_json(raw) if raw else None
        with st.lock:
            if endpoint == "pair":
                return self.api_pair(body)
            if endpoint == "token":
                return self.api_token(body)
            self.device()
            if endpoint == "assignments":
                return 200, {"assignments": st.assignments}
            if endpoint == "create_session":
                return self.api_create_session(body)
            sess = st.sessions.get(ctx["session_id"])
            if sess is None:
                raise Refusal(404, "upload session not found")
            if endpoint == "progress":
                need(body, "uploaded_files", "uint")
                need(body, "uploaded_bytes", "uint")
                sess["progress"].append({"uploaded_files": body["uploaded_files"],
                                         "uploaded_bytes": body["uploaded_bytes"], "time": time.time()})
                return 204, None
            if endpoint == "verification":
                return 200, st.verification(sess)
            _, f = st.file(ctx["session_id"], ctx["file_id"])
            if endpoint == "presign":
                return self.api_presign(sess, f, body, action)
        # complete assembles outside the lock
        return self.api_complete(ctx, body)

    def api_pair(self, body):
        st = self.st
        code = need(body, "code", "text")
        device_name = need(body, "device_name", "text")
        entry = st.codes.get(code)
        if entry is None:
            raise Refusal(404, "invalid pairing code")
        if entry["uses_left"] == 0:
            raise Refusal(410, "pairing code already used")
        if entry["uses_left"] is not None:
            entry["uses_left"] -= 1
        dev = st.add_device(contractor=entry["contractor"], device_name=device_name)
        st.pairings.append({"code": code, "device_name": device_name, "session_id": dev["session_id"]})
        return 200, {"access_token": dev["access_token"], "refresh_token": dev["refresh_token"],
                     "session_id": dev["session_id"], "contractor": dev["contractor"],
                     "assignment": entry["assignment"]}

    def api_token(self, body):
        st = self.st
        sid = need(body, "session_id", "text")
        refresh = need(body, "refresh_token", "text")
        dev = st.devices.get(sid)
        if dev is None or dev["revoked"] or dev["refresh_token"] != refresh:
            raise Refusal(401, "refresh token not accepted")
        dev["access_token"] = new_token("at_")
        dev["refresh_token"] = new_token("rt_")
        dev["refreshes"] += 1
        if st.settings["rotate_session_id"]:
            del st.devices[sid]
            dev["session_id"] = "ps_" + secrets.token_hex(8)
            st.devices[dev["session_id"]] = dev
        return 200, {"access_token": dev["access_token"], "refresh_token": dev["refresh_token"],
                     "session_id": dev["session_id"]}

    def api_create_session(self, body):
        st = self.st
        keys_in_order(body, CREATE_SESSION_KEYS, "the request")
        assignment_id = need(body, "assignment_id", "text")
        if not any(a.get("id") == assignment_id for a in st.assignments):
            raise Refusal(404, "assignment not found")
        for key, kind in (("shoot_day", "uint"), ("location", "text"), ("session_notes", "text")):
            need(body, key, kind, optional=True)
        if body.get("session_notes") == "":
            raise Refusal(400, "empty session_notes must be left out")
        files = need(body, "files", "list")
        seen, regs = set(), []
        for f in files:
            keys_in_order(f, CREATE_SESSION_FILE_KEYS, "a file")
            ref = need(f, "client_ref", "text")
            need(f, "file_name", "text")
            size = need(f, "file_size", "uint")
            need(f, "mime_type", "text")
            sha = need(f, "checksum_sha256", "text")
            if normalise_sha256(sha) != sha:
                raise Refusal(400, f"checksum_sha256 of {ref} is not a Base64 SHA-256")
            if need(f, "bucket_type", "text") not in ("interview", "broll", "assets"):
                raise Refusal(400, "unknown bucket_type")
            for key, kind in (("interview_group", "int"), ("camera_angle", "int"), ("clip_notes", "text")):
                need(f, key, kind, optional=True)
            if f.get("clip_notes") == "":
                raise Refusal(400, "empty clip_notes must be left out")
            meta = need(f, "source_metadata", "object")
            keys_in_order(meta, SOURCE_METADATA_KEYS, "source_metadata")
            if set(meta) != set(SOURCE_METADATA_KEYS):
                raise Refusal(400, "source_metadata needs all of its keys")
            need(meta, "original_name", "text")
            need(meta, "original_size", "uint")
            for key in ("camera_make", "camera_model", "recorded_at"):
                need(meta, key, "text?")
            if ref in seen:
                raise Refusal(400, f"client_ref {ref} repeated")
            seen.add(ref)
            regs.append({"client_ref": ref, "size": size, "sha256": sha})
        sess = st.add_session(assignment_id=assignment_id, files=regs, request=body,
                              url_host=st.settings["default_url_host"])
        # Answered in the reverse order, so a client that matches by position fails.
        return 201, {"session_id": sess["session_id"],
                     "files": [{"client_ref": f["client_ref"], "file_id": f["file_id"], "asset_id": f["asset_id"]}
                               for f in reversed(list(sess["files"].values()))]}

    # ---- presign and the object store -----------------------------------
    def issue_url(self, sess, f, kind, part, length, checksum, host, upload_id):
        st = self.st
        sig = secrets.token_hex(32)
        now = time.time()
        ttl = float(st.settings["url_ttl_seconds"])
        date = time.strftime("%Y%m%d", time.gmtime(now))
        path = "/uploads/{}/{}/{}".format(urllib.parse.quote(sess["session_id"], safe=""),
                                          urllib.parse.quote(f["file_id"], safe=""),
                                          part if kind == "part" else "object")
        q = []
        if kind == "part":
            q += [("partNumber", str(part)), ("uploadId", upload_id)]
        q += [("X-Amz-Algorithm", "AWS4-HMAC-SHA256"),
              ("X-Amz-Credential", f"AKIAFAKEFAKEFAKE/{date}/us-east-1/s3/aws4_request"),
              ("X-Amz-Date", time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(now))),
              ("X-Amz-Expires", str(int(ttl))), ("X-Amz-SignedHeaders", "host"),
              ("X-Amz-Signature", sig)]
        query = urllib.parse.urlencode(q, quote_via=urllib.parse.quote, safe="")
        st.urls[sig] = {"session_id": sess["session_id"], "file_id": f["file_id"], "kind": kind,
                        "part_number": part, "length": length, "checksum": checksum,
                        "upload_id": upload_id, "authority": host.lower(), "path": path, "query": query,
                        "expires": now + ttl, "expired": False}
        return {"part_number": part, "url": f"https://{host}{path}?{query}", "expires_at": iso(now + ttl)}

    def api_presign(self, sess, f, body, action):
        st = self.st
        if sess["expired"] or f["state"] == "verified":
            raise Refusal(409, "file already finalized or session expired")
        if not isinstance(body, dict):
            raise Refusal(400, "expected a JSON object")
        host = sess["url_host"] or self.headers.get("Host") or f"localhost:{self.server.server_port}"
        if "parts" not in body:
            chunk = int(action.get("chunk_size", DEFAULT_PART_SIZE))
            upload_id = "single-" + secrets.token_hex(6)
            parts = [self.issue_url(sess, f, "single", 1, f["size"], f["sha256"], host, None)]
        else:
            requested = need(body, "parts", "list")
            wanted = {}
            for p in requested:
                n = need(p, "part_number", "uint")
                c = need(p, "checksum_sha256", "text")
                if n < 1 or n > 0xFFFFFFFF or normalise_sha256(c) != c:
                    raise Refusal(400, "bad part in presign request")
                if n in wanted:
                    raise Refusal(400, f"part {n} requested twice")
                wanted[n] = c
            up = f["upload"]
            if "chunk_size" in action:
                chunk = int(action["chunk_size"])
            elif up is not None:
                chunk = up["chunk_size"]
            else:
                chunk = part_size_for(f["size"])
            if up is None or up["chunk_size"] != chunk:
                self.drop_upload(f)
                f["uploads_made"] += 1
                up = f["upload"] = {"upload_id": "mpu-" + secrets.token_hex(8), "chunk_size": chunk,
                                    "parts": {}, "dir": os.path.join(st.store_root, secrets.token_hex(8))}
                os.makedirs(up["dir"])
            geometry = chunk if 0 < chunk <= 5 << 30 else part_size_for(f["size"])
            total = part_count(f["size"], geometry)
            parts = []
            for n, c in wanted.items():
                if n > total:
                    continue
                length = min(geometry, f["size"] - (n - 1) * geometry)
                parts.append(self.issue_url(sess, f, "part", n, length, c, host, up["upload_id"]))
            upload_id = up["upload_id"]
        only = action.get("only_parts")
        omit = set(action.get("omit_parts", []))
        out = []
        for p in parts:
            if p["part_number"] in omit:
                continue
            if only is None or p["part_number"] in only:
                if "url" in action:
                    p["url"] = action["url"]
                elif "url_host" in action:
                    u = urllib.parse.urlsplit(p["url"])
                    p["url"] = urllib.parse.urlunsplit(("https", action["url_host"], u.path, u.query, ""))
                    st.urls[u.query.rsplit("X-Amz-Signature=", 1)[1]]["authority"] = action["url_host"].lower()
            out.append(p)
        f["state"], f["failure_reason"] = "uploading", None
        return 200, {"upload_id": upload_id, "chunk_size": chunk, "parts": out}

    def drop_upload(self, f):
        up = f["upload"]
        if up is not None:
            shutil.rmtree(up["dir"], ignore_errors=True)
            f["upload"] = None

    def put_target(self, url, ctx):
        """Finds the issued URL a PUT names and counts the attempt (lock held)."""
        st = self.st
        sig = urllib.parse.parse_qs(url.query).get("X-Amz-Signature", [None])[-1]
        rec = st.urls.get(sig) if sig else None
        if rec is None:
            return None
        ctx.update({"session_id": rec["session_id"], "file_id": rec["file_id"],
                    "part_number": rec["part_number"], "kind": rec["kind"]})
        sess = st.sessions.get(rec["session_id"])
        f = sess["files"].get(rec["file_id"]) if sess else None
        if f:
            ctx["client_ref"] = f["client_ref"]
        key = (rec["session_id"], rec["file_id"], rec["part_number"])
        st.attempts[key] = st.attempts.get(key, 0) + 1
        ctx["attempt"] = st.attempts[key]
        return rec

    def serve_put(self, ctx, entry, action, rec, length):
        st = self.st
        if length is None:
            self.finish_log(entry, 411, "length required")
            self.send_plain(411, b'{"message":"length required"}', close=True)
            return self.hang_up()

        def refuse(status, code, message, drain=True):
            if drain and self.read_body(length) < length:
                self.finish_log(entry, None, "client went away")
                return self.hang_up()
            self.finish_log(entry, status, code)
            body = f"<Error><Code>{code}</Code><Message>{message}</Message></Error>".encode()
            self.send_plain(status, body, ctype="application/xml")

        if action.get("drop") == "before-response":
            self.read_body(length)
            self.finish_log(entry, None, "dropped")
            return self.hang_up()
        if "status" in action and action.get("drop") != "mid-body":
            status, body, headers = self.fault_answer(action)
            if self.read_body(length) < length:
                self.finish_log(entry, None, "client went away")
                return self.hang_up()
            with st.lock:
                entry["outcome"] = "scripted"
            return self.respond(entry, status, body, headers, action, False)

        problem = None
        with st.lock:
            if rec is None:
                problem = (403, "AccessDenied", "unknown or revoked signature")
            elif urllib.parse.urlsplit(self.path).query != rec["query"] or \
                    urllib.parse.urlsplit(self.path).path != rec["path"]:
                problem = (403, "SignatureDoesNotMatch", "path or query changed")
            elif (self.headers.get("Host") or "").lower() != rec["authority"]:
                problem = (400, "InvalidHost", "Host header differs from the URL's host")
            elif self.headers.get("Authorization") is not None:
                problem = (400, "InvalidArgument", "Authorization header on a presigned PUT")
            elif rec["expired"] or time.time() > rec["expires"]:
                problem = (403, "AccessDenied", "Request has expired")
            else:
                sess, f = st.file(rec["session_id"], rec["file_id"])
                if rec["kind"] == "part":
                    up = f["upload"]
                    if up is None or up["upload_id"] != rec["upload_id"]:
                        problem = (404, "NoSuchUpload", "the upload is finished or replaced")
                    else:
                        target_dir = up["dir"]
                elif f["state"] == "verified":
                    problem = (404, "NoSuchUpload", "the file is finished")
                else:
                    target_dir = st.store_root
            if problem is None and length != rec["length"]:
                problem = (400, "IncompleteBody", f"Content-Length {length}, expected {rec['length']}")
        if problem:
            return refuse(*problem)

        sha = hashlib.sha256()
        stop = length // 2 if action.get("drop") == "mid-body" else None
        if st.settings["discard_bodies"]:
            tmp = None
            got = self.read_body(length, sha.update, stop_at=stop)
        else:
            fd, tmp = tempfile.mkstemp(dir=target_dir, prefix=".put-")
            try:
                with os.fdopen(fd, "wb") as out:
                    def sink(chunk):
                        sha.update(chunk)
                        out.write(chunk)
                    got = self.read_body(length, sink, stop_at=stop)
            except OSError:
                os.unlink(tmp)
                raise
        with st.lock:
            entry["body_length"] = got
            entry["body_sha256"] = b64(sha.digest())
        if stop is not None or got < length:
            unlink_quietly(tmp)
            self.finish_log(entry, None, "dropped" if stop is not None else "client went away")
            return self.hang_up()
        digest = b64(sha.digest())
        if digest != rec["checksum"]:
            unlink_quietly(tmp)
            return refuse(400, "BadDigest", "the body's SHA-256 differs from the presigned checksum", drain=False)
        etag = '"' + sha.hexdigest()[:32] + '"'
        with st.lock:
            problem = None
            sess, f = st.file(rec["session_id"], rec["file_id"])
            stored = {"etag": etag, "size": length, "sha256": digest}
            if rec["kind"] == "part":
                up = f["upload"]
                if up is None or up["upload_id"] != rec["upload_id"]:
                    unlink_quietly(tmp)
                    problem = (404, "NoSuchUpload", "the upload is finished or replaced")
                else:
                    stored["path"] = None
                    if tmp is not None:
                        stored["path"] = os.path.join(up["dir"], f"{rec['part_number']}.part")
                        os.replace(tmp, stored["path"])
                    up["parts"][rec["part_number"]] = stored
            else:
                stored["path"] = None
                if tmp is not None:
                    stored["path"] = os.path.join(st.store_root, f"single-{secrets.token_hex(8)}")
                    os.replace(tmp, stored["path"])
                if f["single"] is not None:
                    unlink_quietly(f["single"]["path"])
                f["single"] = stored
        if problem:
            return refuse(*problem, drain=False)
        with st.lock:
            entry["outcome"] = "stored"
        headers = []
        if "etag" in action:
            if action["etag"] is not None:
                headers.append(("ETag", action["etag"]))
        else:
            headers.append(("ETag", etag))
        self.respond(entry, 200, b"", headers, action, bool(action.get("lose_response")))

    # ---- complete -------------------------------------------------------
    def api_complete(self, ctx, body):
        st = self.st
        upload_id = need(body, "upload_id", "text")
        parts = need(body, "parts", "list")
        listed = []
        for p in parts:
            listed.append((need(p, "part_number", "uint"), need(p, "etag", "text"),
                           need(p, "checksum_sha256", "text")))
        with st.lock:
            sess, f = st.file(ctx["session_id"], ctx["file_id"])
            if sess["expired"] or f["state"] == "verified":
                raise Refusal(409, "file already finalized or session expired")

            def failed(reason):
                f["state"], f["failure_reason"] = "failed", reason
                return 422, {"file_id": f["file_id"], "client_ref": f["client_ref"], "status": "failed",
                             "verified_at": None, "failure_reason": reason}

            if upload_id == "":
                if listed:
                    return failed("a single upload lists no parts")
                if f["single"] is None:
                    return failed("no object was uploaded")
                sources = [f["single"]["path"]]
                expect_parts = None
            else:
                up = f["upload"]
                if up is None or up["upload_id"] != upload_id:
                    return failed("unknown upload id")
                total = part_count(f["size"], up["chunk_size"])
                numbers = [n for n, _, _ in listed]
                if numbers != sorted(set(numbers)):
                    return failed("parts are not in ascending order or repeat")
                if numbers != list(range(1, total + 1)):
                    return failed(f"parts listed {len(numbers)}, needed {total}")
                for n, etag, checksum in listed:
                    stored = up["parts"].get(n)
                    if stored is None:
                        return failed(f"part {n} was never stored")
                    if stored["etag"] != etag:
                        return failed(f"part {n}: ETag does not match")
                    if stored["sha256"] != checksum:
                        return failed(f"part {n}: checksum does not match")
                sources = [up["parts"][n]["path"] for n in numbers]
                expect_parts = up
            dest = os.path.join(st.store_root, "objects", secrets.token_hex(8))
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            if None in sources:
                # Bytes that were not kept: each part's checksum was checked as
                # it arrived; the whole file's can only be taken on trust.
                sizes = [up["parts"][n]["size"] for n in numbers] if expect_parts is not None else [f["single"]["size"]]
                dest = None
        if dest is None:
            size, digest = sum(sizes), f["sha256"]
        else:
            sha, size = hashlib.sha256(), 0
            with open(dest, "wb") as out:
                for src in sources:
                    with open(src, "rb") as inp:
                        while chunk := inp.read(READ_CHUNK):
                            sha.update(chunk)
                            out.write(chunk)
                            size += len(chunk)
            digest = b64(sha.digest())
        with st.lock:
            sess, f = st.file(ctx["session_id"], ctx["file_id"])
            if expect_parts is not None and f["upload"] is not expect_parts:
                unlink_quietly(dest)
                raise Refusal(409, "the upload changed while completing")
            if size != f["size"] or digest != f["sha256"]:
                unlink_quietly(dest)
                if size != f["size"]:
                    return failed(f"assembled file has {size} bytes, registered {f['size']}")
                return failed("assembled file's SHA-256 differs from the registered checksum")
            replaced, upload = f["object"], f["upload"]
            f["object"] = {"path": dest, "size": size, "sha256": digest}
            f["state"], f["failure_reason"], f["verified_at"] = "verified", None, iso(time.time())
            f["upload"] = None
            st.count_shoot_day(sess)
            answer = 200, {"file_id": f["file_id"], "client_ref": f["client_ref"], "status": "verified",
                           "verified_at": f["verified_at"], "failure_reason": None}
        # The parts go only once the state that no longer names them is kept:
        # a run ended in between finds them at the next start.
        st.save()
        if replaced is not None:
            unlink_quietly(replaced["path"])
        if upload is not None:
            shutil.rmtree(upload["dir"], ignore_errors=True)
        return answer

    # ---- control API ----------------------------------------------------
    def control(self, segs, query):
        length = self.content_length()
        if length is None or length > MAX_JSON_BODY:
            return self.send_plain(411, close=True)
        chunks = []
        self.read_body(length, chunks.append)
        raw = b"".join(bytes(c) for c in chunks)
        try:
            body = strict_json(raw) if raw else {}
            status, out = self.control_call(self.command, segs, query, body)
        except Refusal as r:
            status, out = r.status, {"message": r.message}
        except (KeyError, TypeError, ValueError) as e:
            status, out = 400, {"message": f"bad control request: {e!r}"}
        if self.command != "GET":
            self.st.save()
        with self.st.lock:  # log entries and sessions change under other threads
            payload = json.dumps(out, separators=(",", ":")).encode()
        self.send_plain(status, payload)

    def control_call(self, m, segs, query, body):
        st = self.st
        if segs == ["health"]:
            return 200, {"ok": True}
        if segs == ["reset"] and m == "POST":
            st.reset()
            return 200, {"ok": True}
        if segs == ["wake"] and m == "POST":
            st.wake_stalls()
            return 200, {"ok": True}
        with st.lock:
            if segs == ["settings"] and m == "POST":
                for k, v in body.items():
                    if k not in st.settings:
                        raise Refusal(400, f"unknown setting {k}")
                    st.settings[k] = v
                return 200, st.settings
            if segs == ["pairing-codes"] and m == "POST":
                code = body["code"]
                uses = int(body.get("uses", 1))
                st.codes[code] = {"contractor": body.get("contractor") or dict(DEFAULT_CONTRACTOR),
                                  "assignment": body.get("assignment") or dict(DEFAULT_ASSIGNMENT),
                                  "uses_left": None if uses == 0 else uses}
                return 200, {"code": code}
            if segs == ["pairings"] and m == "GET":
                return 200, {"pairings": st.pairings}
            if segs == ["tokens"]:
                if m == "POST":
                    dev = st.add_device(body.get("contractor"), body.get("session_id"),
                                        body.get("access_token"), body.get("refresh_token"))
                    return 200, self.dump_device(dev)
                return 200, {"sessions": [self.dump_device(d) for d in st.devices.values()]}
            if segs == ["tokens", "expire"] and m == "POST":
                which = body.get("which", "access")
                if which not in ("access", "all"):
                    raise Refusal(400, "which is access or all")
                for dev in st.devices.values():
                    if body.get("session_id") in (None, dev["session_id"]):
                        dev["access_token"] = None
                        if which == "all":
                            dev["revoked"] = True
                return 200, {"ok": True}
            if segs == ["assignments"]:
                if m == "POST":
                    st.assignments = list(body["assignments"])
                    st.verified_days = {}
                return 200, {"assignments": st.assignments}
            if segs == ["upload-sessions"]:
                if m == "POST":
                    sess = st.add_session(body.get("session_id"), body.get("assignment_id"),
                                          body.get("files", []),
                                          body.get("url_host", st.settings["default_url_host"]),
                                          body.get("expired", False))
                    return 200, st.dump_session(sess)
                return 200, {"sessions": list(st.sessions)}
            if len(segs) == 2 and segs[0] == "upload-sessions":
                sess = st.sessions.get(segs[1])
                if sess is None:
                    raise Refusal(404, "upload session not found")
                if m == "POST":
                    for k in ("expired", "url_host"):
                        if k in body:
                            sess[k] = body[k]
                return 200, st.dump_session(sess)
            if len(segs) == 4 and segs[0] == "upload-sessions" and segs[2] == "files" and m == "POST":
                sess, f = st.file(segs[1], segs[3])
                if "state" in body:
                    if body["state"] not in FILE_STATES:
                        raise Refusal(400, "unknown state")
                    f["state"] = body["state"]
                    f["verified_at"] = iso(time.time()) if body["state"] == "verified" else None
                if "failure_reason" in body:
                    f["failure_reason"] = body["failure_reason"]
                if body.get("drop_upload"):
                    self.drop_upload(f)
                st.count_shoot_day(sess)
                return 200, st.dump_session(sess)
            if segs == ["urls", "expire"] and m == "POST":
                n = 0
                for rec in st.urls.values():
                    if all(body.get(k) in (None, rec[k]) for k in ("session_id", "file_id", "part_number")):
                        rec["expired"] = True
                        n += 1
                return 200, {"expired": n}
            if segs == ["objects"] and m == "GET":
                objs = []
                for sess in st.sessions.values():
                    for f in sess["files"].values():
                        for obj, done in ((f["object"], True), (f["single"], False)):
                            if obj is not None:
                                objs.append({"session_id": sess["session_id"], "file_id": f["file_id"],
                                             "client_ref": f["client_ref"], "size": obj["size"],
                                             "sha256": obj["sha256"],
                                             "sha256_hex": base64.b64decode(obj["sha256"]).hex(),
                                             "complete": done})
                return 200, {"objects": objs}
            if segs == ["log"]:
                if m == "DELETE":
                    st.log = []
                    return 200, {"ok": True}
                since = int(query.get("since", ["0"])[0])
                endpoint = query.get("endpoint", [None])[0]
                entries = [e for e in st.log if e["seq"] > since and endpoint in (None, e["endpoint"])]
                return 200, {"entries": entries, "next": st.seq}
            if segs == ["files"]:
                if m == "POST":
                    path = body["path"]
                    if not isinstance(path, str) or not path.startswith("/") or path.startswith("/__control"):
                        raise Refusal(400, "path must start with / and not be a control path")
                    if "base64" in body:
                        st.served[path] = base64.b64decode(body["base64"], validate=True)
                    else:
                        st.served[path] = body["text"].encode()
                if m == "DELETE":
                    st.served.pop(body.get("path"), None)
                return 200, {"files": sorted(st.served)}
            if segs == ["faults"]:
                if m == "POST":
                    fault = Fault(st.next_fault, body)
                    st.next_fault += 1
                    st.faults.append(fault)
                    return 200, {"id": fault.id}
                if m == "DELETE":
                    st.faults = []
                    return 200, {"ok": True}
                return 200, {"faults": [f.describe() for f in st.faults]}
        raise Refusal(404, "no such control endpoint")

    @staticmethod
    def dump_device(dev):
        return {k: dev[k] for k in ("session_id", "access_token", "refresh_token", "refreshes", "revoked",
                                    "device_name", "contractor")}


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def __init__(self, port, tls, state):
        self.tls = tls
        self.state = state
        super().__init__(("127.0.0.1", port), Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, in the connection's own thread, so a
        # slow or silent client never holds up accept().
        request.settimeout(30)
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            conn = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            conn.settimeout(None)
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            try:
                conn.close()
            except OSError:
                pass


def private_folder(state_dir, store):
    """Makes the state folder (0700) unless there; what is wrong with it for
    holding tokens and stored bytes, or None."""
    try:
        os.makedirs(state_dir, mode=0o700, exist_ok=True)
        st = os.lstat(state_dir)
        if not stat.S_ISDIR(st.st_mode):
            return "is not a folder (a symbolic link?)"
        if st.st_uid != os.getuid():
            return "belongs to another user"
        os.chmod(state_dir, 0o700)
        if os.path.lexists(store) and not stat.S_ISDIR(os.lstat(store).st_mode):
            return "holds a store that is not a folder (a symbolic link?)"
        probe = tempfile.TemporaryFile(dir=state_dir)
        probe.close()
    except OSError as e:
        return f"cannot be used ({e.strerror})"
    return None


def seed_demo(state):
    code = "".join(secrets.choice(PAIRING_ALPHABET) for _ in range(8))
    shoots = [
        dict(DEFAULT_ASSIGNMENT, status="in_progress", verified_shoot_days=1),
        {"id": "as_demo_2", "project_id": "pr_demo_2", "project_name": "Quarry Road Interviews",
         "team_name": "North Crew", "expected_days": 1, "shoot_start_date": "2026-12-18",
         "shoot_end_date": None, "location": "Studio B", "status": "assigned", "verified_shoot_days": 0},
        {"id": "as_demo_3", "project_id": "pr_demo_3", "project_name": "Winter Market",
         "team_name": "City Crew", "expected_days": 3, "shoot_start_date": "2026-12-01",
         "shoot_end_date": "2026-12-03", "location": None, "status": "verified", "verified_shoot_days": 3},
        {"id": "as_demo_4", "project_id": "pr_demo_4", "project_name": "Northshore Ferry Documentary",
         "team_name": "North Crew", "expected_days": 4, "shoot_start_date": "2027-01-11",
         "shoot_end_date": "2027-01-14", "location": "Ferry Terminal, Gate 2", "status": "uploading",
         "verified_shoot_days": 2},
        {"id": "as_demo_5", "project_id": "pr_demo_5", "project_name": "Founders Panel Recording",
         "team_name": "City Crew", "expected_days": None, "shoot_start_date": None, "shoot_end_date": None,
         "location": None, "status": "assigned", "verified_shoot_days": 0},
    ]
    with state.lock:
        state.assignments = shoots
        state.codes[code] = {"contractor": dict(DEFAULT_CONTRACTOR), "assignment": dict(DEFAULT_ASSIGNMENT),
                             "uses_left": None}
        state.demo_code = code
    return code


def main():
    ap = argparse.ArgumentParser(description="fake contractor service and object store (loopback only)")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cert-dir", required=True)
    ap.add_argument("--store-dir", help="folder in which uploaded bytes get a temporary folder")
    ap.add_argument("--seed-demo", action="store_true", help="a few shoots and a reusable pairing code")
    ap.add_argument("--state-dir", help="keep what the fake knows and stores in this folder across runs "
                                        "(made 0700); without it every run starts empty")
    args = ap.parse_args()

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
    import testca
    cert_dir = os.path.abspath(args.cert_dir)
    testca.make(cert_dir)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(os.path.join(cert_dir, "server.pem"), os.path.join(cert_dir, "server.key"))
    tls.set_alpn_protocols(["http/1.1"])

    # The port is taken before the state folder is touched: a second copy on
    # the same port leaves the first one's folder alone.
    try:
        server = Server(args.port, tls, None)
    except OSError as e:
        if e.errno != errno.EADDRINUSE:
            raise
        print(f"fake service: port {args.port} on 127.0.0.1 is already in use", file=sys.stderr, flush=True)
        sys.exit(3)
    if args.state_dir:
        state_dir = os.path.abspath(args.state_dir)
        store = os.path.join(state_dir, "store")
        problem = private_folder(state_dir, store)
        if problem:
            print(f"fake service: the state folder {state_dir} {problem}", file=sys.stderr, flush=True)
            sys.exit(4)
        state = State(store, os.path.join(state_dir, "state.json"))
    else:
        # Always a fresh folder of our own (reset empties it), also inside --store-dir.
        if args.store_dir:
            os.makedirs(args.store_dir, exist_ok=True)
        store = tempfile.mkdtemp(prefix="ostrel-fake-store-", dir=args.store_dir)
        state = State(store)
    server.state = state
    port = server.server_address[1]
    first = {"port": port, "ca": os.path.join(cert_dir, "ca.pem"), "base": f"https://localhost:{port}"}
    if args.seed_demo:
        first["pairing_code"] = state.demo_code if state.restored and state.demo_code else seed_demo(state)
    if args.state_dir:
        first["restored"] = state.restored
        first["pairings"] = len(state.pairings)
        state.save()
    print(json.dumps(first), flush=True)
    if args.seed_demo:
        print(f"Pairing code: {first['pairing_code']}", flush=True)

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        state.wake.set()
        server.server_close()
        if not args.state_dir:
            shutil.rmtree(store, ignore_errors=True)


if __name__ == "__main__":
    main()
