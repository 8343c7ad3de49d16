"""Helpers for the integration tests: the fake service (a child process on an
ephemeral loopback port), a client for its control API, raw HTTPS calls to
it (also under S3 host names), and the backend driver with its line protocol.

Typical use inside a unittest.TestCase:

    fake = harness.start_fake(self)                # stopped by a cleanup
    fake.add_pairing_code("ABCD2345")
    drv = harness.start_driver(self, fake)         # killed by a cleanup
    outcome = drv.call("pair", {"code": "ABCD2345"})
    state = drv.wait_event("send-session-state", lambda p: p["state"] == "verified")

Nothing here prints a token, an Authorization value or a presigned query:
use redact() on anything taken from the fake's log before it goes into an
assertion message.
"""

import atexit
import base64
import hashlib
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("OSTREL_SOURCE_DIR") or os.path.abspath(os.path.join(HERE, "..", ".."))
FAKE_SERVICE = os.path.join(SOURCE_DIR, "tests", "fake_service", "fake_service.py")
DEFAULT_TIMEOUT = 60.0

_shared_ca = None
_shared_ca_lock = threading.Lock()


def bin_dir():
    return os.environ.get("OSTREL_BIN_DIR") or os.path.join(SOURCE_DIR, "build-test", "bin")


def shared_cert_dir():
    """One test CA per test process: made once, removed at exit."""
    global _shared_ca
    with _shared_ca_lock:
        if _shared_ca is None:
            _shared_ca = tempfile.mkdtemp(prefix="ostrel-ca-")
            atexit.register(shutil.rmtree, _shared_ca, True)
        return _shared_ca


def sha256_b64(data):
    return base64.b64encode(hashlib.sha256(data).digest()).decode()


_SECRET_PATTERNS = [
    (re.compile(r"(?i)(authorization[\"']?\s*[:,]\s*[\"']?)(bearer\s+)?[^\"'\s,\]]+"), r"\1\2[REDACTED]"),
    (re.compile(r"(X-Amz-Signature=)[0-9a-fA-F]+"), r"\1[REDACTED]"),
    (re.compile(r"\b(at|rt)_[A-Za-z0-9_-]{16,}"), r"\1_[REDACTED]"),
]


def redact(value):
    """A text (or any JSON value, as text) with tokens, Authorization values
    and signatures masked, for assertion messages."""
    text = value if isinstance(value, str) else json.dumps(value)
    for pat, repl in _SECRET_PATTERNS:
        text = pat.sub(repl, text)
    return text


def header(entry, name):
    """The value of a header in a request-log entry (None when absent)."""
    values = [v for k, v in entry["headers"] if k.lower() == name.lower()]
    return values[-1] if values else None


def header_names(entry):
    return [k.lower() for k, _ in entry["headers"]]


class ServiceError(Exception):
    def __init__(self, status, body):
        super().__init__(f"control call answered {status}: {redact(body)}")
        self.status, self.body = status, body


class LoopbackHTTPS(http.client.HTTPSConnection):
    """An HTTPS connection to the fake on 127.0.0.1 that presents and checks
    the name `host` (localhost or an S3 host form), like connect-to."""

    def __init__(self, host, loopback_port, context, timeout=DEFAULT_TIMEOUT):
        super().__init__(host, loopback_port, context=context, timeout=timeout)
        self._loopback_port = loopback_port
        self._tls = context

    def connect(self):
        raw = socket.create_connection(("127.0.0.1", self._loopback_port), self.timeout)
        self.sock = self._tls.wrap_socket(raw, server_hostname=self.host)


class Response:
    def __init__(self, status, reason, headers, body):
        self.status, self.reason, self.headers, self.body = status, reason, headers, body

    def json(self):
        return json.loads(self.body)

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


class FakeService:
    """The fake service as a child process; see fake_service.py for the
    control API these methods wrap."""

    def __init__(self, seed_demo=False, cert_dir=None, port=0):
        self.workdir = tempfile.mkdtemp(prefix="ostrel-fake-")
        self.cert_dir = cert_dir or shared_cert_dir()
        args = [sys.executable, FAKE_SERVICE, "--port", str(port), "--cert-dir", self.cert_dir,
                "--store-dir", os.path.join(self.workdir, "store")]
        if seed_demo:
            args.append("--seed-demo")
        self._stderr = open(os.path.join(self.workdir, "stderr.txt"), "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self._stderr)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait(10)
            raise RuntimeError("fake service did not start: " + self.stderr_text())
        first = json.loads(line)
        self.port = first["port"]
        self.ca = first["ca"]
        self.pairing_code = first.get("pairing_code")
        self.tls = ssl.create_default_context(cafile=self.ca)

    # ---- addresses ------------------------------------------------------
    @property
    def api_base(self):
        return f"https://localhost:{self.port}"

    def connect_to(self, host, port=443):
        """A --connect-to value that sends host:port to this fake."""
        return f"{host}:{port}:127.0.0.1:{self.port}"

    # ---- raw HTTPS ------------------------------------------------------
    def request(self, method, path, body=None, headers=None, host="localhost", timeout=DEFAULT_TIMEOUT,
                token=None):
        """One request to the fake under the given host name (the Host header
        names the port unless it is 443). `body` may be bytes or a JSON value."""
        hdrs = dict(headers or {})
        if body is not None and not isinstance(body, (bytes, bytearray)):
            body = json.dumps(body, separators=(",", ":")).encode()
            hdrs.setdefault("Content-Type", "application/json")
        if token is not None:
            hdrs["Authorization"] = "Bearer " + token
        conn = LoopbackHTTPS(host, self.port, self.tls, timeout)
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            if "Host" not in hdrs:
                local = host in ("localhost", "127.0.0.1")
                conn.putheader("Host", f"{host}:{self.port}" if local else host)
            if body is not None and "Content-Length" not in hdrs:
                conn.putheader("Content-Length", str(len(body)))
            for k, v in hdrs.items():
                conn.putheader(k, v)
            conn.endheaders(body)
            resp = conn.getresponse()
            return Response(resp.status, resp.reason, resp.getheaders(), resp.read())
        finally:
            conn.close()

    def put_url(self, url, body, headers=None, timeout=DEFAULT_TIMEOUT):
        """PUT bytes to a presigned URL the way the product does (its exact
        path and query, Host from the URL, only Content-Length), reaching
        S3 host forms through loopback."""
        u = urllib.parse.urlsplit(url)
        target = u.path + ("?" + u.query if u.query else "")
        hdrs = {"Host": u.netloc}
        hdrs.update(headers or {})
        return self.request("PUT", target, body=bytes(body), headers=hdrs, host=u.hostname, timeout=timeout)

    # ---- control API ----------------------------------------------------
    def control(self, method, path, body=None):
        if body is None and method in ("POST", "PUT"):
            body = {}
        resp = self.request(method, "/__control/" + path, body=body)
        if not 200 <= resp.status < 300:
            raise ServiceError(resp.status, resp.body.decode("utf-8", "replace"))
        return resp.json()

    def reset(self):
        return self.control("POST", "reset")

    def wake(self):
        """Ends every stall now (requests held by a "stall" fault go on)."""
        return self.control("POST", "wake")

    def settings(self, **values):
        return self.control("POST", "settings", values)

    def add_pairing_code(self, code, contractor=None, assignment=None, uses=1):
        body = {"code": code, "uses": uses}
        if contractor is not None:
            body["contractor"] = contractor
        if assignment is not None:
            body["assignment"] = assignment
        return self.control("POST", "pairing-codes", body)

    def pairings(self):
        return self.control("GET", "pairings")["pairings"]

    def tokens(self):
        """The device sessions with their current tokens."""
        return self.control("GET", "tokens")["sessions"]

    def set_tokens(self, **fields):
        """Registers a device session (session_id, access_token,
        refresh_token, contractor; missing ones are made up)."""
        return self.control("POST", "tokens", fields)

    def expire_tokens(self, which="access", session_id=None):
        body = {"which": which}
        if session_id is not None:
            body["session_id"] = session_id
        return self.control("POST", "tokens/expire", body)

    def set_assignments(self, assignments):
        return self.control("POST", "assignments", {"assignments": assignments})

    def add_upload_session(self, files, **fields):
        """files: [{"client_ref", "size", "sha256", "file_id"?, "asset_id"?}];
        fields: session_id, assignment_id, url_host, expired."""
        return self.control("POST", "upload-sessions", dict(fields, files=files))

    def upload_session(self, session_id):
        return self.control("GET", "upload-sessions/" + urllib.parse.quote(session_id, safe=""))

    def update_upload_session(self, session_id, **fields):
        return self.control("POST", "upload-sessions/" + urllib.parse.quote(session_id, safe=""), fields)

    def set_file_state(self, session_id, file_id, state=None, failure_reason=None):
        body = {}
        if state is not None:
            body["state"] = state
        if failure_reason is not None:
            body["failure_reason"] = failure_reason
        return self.control("POST", "upload-sessions/{}/files/{}".format(
            urllib.parse.quote(session_id, safe=""), urllib.parse.quote(file_id, safe="")), body)

    def drop_upload(self, session_id, file_id):
        """The service forgets the file's multipart upload and its stored parts."""
        return self.control("POST", "upload-sessions/{}/files/{}".format(
            urllib.parse.quote(session_id, safe=""), urllib.parse.quote(file_id, safe="")), {"drop_upload": True})

    def expire_urls(self, **which):
        return self.control("POST", "urls/expire", which)["expired"]

    def objects(self):
        return self.control("GET", "objects")["objects"]

    def log(self, endpoint=None, since=0):
        q = f"since={since}" + (f"&endpoint={endpoint}" if endpoint else "")
        return self.control("GET", "log?" + q)["entries"]

    def clear_log(self):
        return self.control("DELETE", "log")

    def add_fault(self, endpoint, times=1, skip=0, **match_and_action):
        """add_fault("put", part_number=2, attempt=1, action={"status": 500});
        the action may also be given as keyword `action`."""
        action = match_and_action.pop("action", {})
        body = dict(match_and_action, endpoint=endpoint, action=action, times=times, skip=skip)
        return self.control("POST", "faults", body)["id"]

    def faults(self):
        return self.control("GET", "faults")["faults"]

    def clear_faults(self):
        return self.control("DELETE", "faults")

    def known_secrets(self):
        """Every token and URL signature the fake has seen or issued, for
        checks that none of them reaches an output."""
        found = set()
        for dev in self.tokens():
            for k in ("access_token", "refresh_token"):
                if dev.get(k):
                    found.add(dev[k])
        for e in self.log():
            auth = header(e, "Authorization")
            if auth and auth.startswith("Bearer ") and len(auth) > 12:
                found.add(auth[len("Bearer "):])
            if e["endpoint"] == "token" and e["body"]:
                try:
                    rt = json.loads(e["body"]).get("refresh_token")
                except ValueError:
                    rt = None
                if isinstance(rt, str) and len(rt) >= 8:
                    found.add(rt)
            sig = urllib.parse.parse_qs(e["query"] or "").get("X-Amz-Signature")
            if sig:
                found.add(sig[-1])
        return found

    # ---- life -----------------------------------------------------------
    def stderr_text(self):
        self._stderr.flush()
        with open(self._stderr.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self._stderr.close()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class DriverError(Exception):
    """A command answered {"err": text}; .text holds the text."""

    def __init__(self, cmd, text):
        super().__init__(f"{cmd} failed: {text}")
        self.cmd, self.text = cmd, text


class Driver:
    """build-test/bin/ostrel-driver as a child process, spoken to one JSON line at
    a time. Options map to the driver's flags; the home folder survives
    restart() so a test can kill -9 and start again on the same journal."""

    def __init__(self, fake=None, home=None, api_base=None, ca_file=None, connect_to=(),
                 credentials="memory", tools_dir=None, time_scale=None, extra_args=(), env=None,
                 program=None):
        self.program = program or os.path.join(bin_dir(), "ostrel-driver")
        if not os.access(self.program, os.X_OK):
            if os.environ.get("OSTREL_BIN_DIR"):
                raise RuntimeError(f"{self.program} is missing")
            raise unittest.SkipTest("ostrel-driver is not built")
        self.workdir = tempfile.mkdtemp(prefix="ostrel-driver-")
        self._own_home = home is None
        self.home = home or os.path.join(self.workdir, "home")
        os.makedirs(self.home, exist_ok=True)
        self.options = {
            "api_base": api_base or (fake.api_base if fake else None),
            "ca_file": ca_file or (fake.ca if fake else None),
            "connect_to": list(connect_to), "credentials": credentials, "tools_dir": tools_dir,
            "time_scale": time_scale, "extra_args": list(extra_args), "env": env,
        }
        self.proc = None
        self.runs = 0
        self.start()

    def argv(self):
        o = self.options
        args = [self.program, "--home", self.home]
        if o["api_base"]:
            args += ["--api-base", o["api_base"]]
        if o["ca_file"]:
            args += ["--ca-file", o["ca_file"]]
        for c in o["connect_to"]:
            args += ["--connect-to", c]
        if o["credentials"]:
            args += ["--credentials", o["credentials"]]
        if o["tools_dir"]:
            args += ["--tools-dir", o["tools_dir"]]
        if o["time_scale"] is not None:
            args += ["--time-scale", repr(float(o["time_scale"]))]
        return args + o["extra_args"]

    def start(self):
        assert self.proc is None or self.proc.poll() is not None, "driver already running"
        self.runs += 1
        self._cond = threading.Condition()
        self._replies = {}
        self._events = []        # (name, payload) in arrival order
        self._raw = []           # every stdout line as received
        self._bad = []           # lines that are not protocol messages
        self._eof = False
        self._next_id = 0
        env = dict(os.environ if self.options["env"] is None else self.options["env"])
        env["HOME"] = self.home
        self._stderr = open(os.path.join(self.workdir, f"stderr-{self.runs}.txt"), "wb")
        self.proc = subprocess.Popen(self.argv(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._stderr, env=env, cwd=self.workdir)
        self._reader = threading.Thread(target=self._read, args=(self.proc.stdout,), daemon=True)
        self._reader.start()

    def _read(self, out):
        for line in out:
            text = line.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                self._raw.append(text)
                try:
                    msg = json.loads(text)
                except ValueError:
                    msg = None
                if isinstance(msg, dict) and "event" in msg:
                    self._events.append((msg["event"], msg.get("payload")))
                elif isinstance(msg, dict) and "id" in msg and ("ok" in msg or "err" in msg):
                    self._replies[json.dumps(msg["id"], sort_keys=True)] = msg
                else:
                    self._bad.append(text)
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    # ---- commands -------------------------------------------------------
    def send(self, cmd, args=None, id=None):
        """Writes one command line and returns its id without waiting."""
        if id is None:
            self._next_id += 1
            id = self._next_id
        line = json.dumps({"id": id, "cmd": cmd, "args": {} if args is None else args}) + "\n"
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()
        return id

    def send_raw(self, text):
        """Writes a line as given (for protocol tests)."""
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def reply(self, id, timeout=DEFAULT_TIMEOUT):
        """Waits for the ok/err line of that id and returns it as a dict."""
        key = json.dumps(id, sort_keys=True)
        deadline = time.monotonic() + timeout
        with self._cond:
            while key not in self._replies:
                left = deadline - time.monotonic()
                if self._eof:
                    raise AssertionError(f"driver ended before answering {id}: {self.stderr_tail()}")
                if left <= 0:
                    raise AssertionError(f"no answer to {id} within {timeout} s")
                self._cond.wait(left)
            return self._replies.pop(key)

    def call(self, cmd, args=None, timeout=DEFAULT_TIMEOUT):
        """Runs a command and returns its result; raises DriverError on err."""
        msg = self.reply(self.send(cmd, args), timeout)
        if "err" in msg:
            raise DriverError(cmd, msg["err"])
        return msg["ok"]

    def call_err(self, cmd, args=None, timeout=DEFAULT_TIMEOUT):
        """Runs a command that must fail and returns its error text."""
        msg = self.reply(self.send(cmd, args), timeout)
        if "err" not in msg:
            raise AssertionError(f"{cmd} answered ok: {redact(msg['ok'])}")
        return msg["err"]

    # ---- events ---------------------------------------------------------
    def events(self, name=None):
        """Payloads of the events seen so far (of one name, or all as pairs)."""
        with self._cond:
            if name is None:
                return list(self._events)
            return [p for n, p in self._events if n == name]

    def mark(self):
        """A position in the event stream, for wait_event(after=...)."""
        with self._cond:
            return len(self._events)

    def wait_event(self, name, predicate=None, timeout=DEFAULT_TIMEOUT, after=0):
        """Waits for the first event `name` at or after position `after` whose
        payload satisfies predicate; returns the payload."""
        deadline = time.monotonic() + timeout
        with self._cond:
            i = after
            while True:
                while i < len(self._events):
                    n, p = self._events[i]
                    i += 1
                    if n == name and (predicate is None or predicate(p)):
                        return p
                left = deadline - time.monotonic()
                if self._eof:
                    raise AssertionError(f"driver ended while waiting for {name}: {self.stderr_tail()}")
                if left <= 0:
                    seen = [n for n, _ in self._events[after:]]
                    raise AssertionError(f"no matching {name} within {timeout} s; events seen: {seen}")
                self._cond.wait(left)

    def protocol_garbage(self):
        """Lines on standard output that were neither a reply nor an event."""
        with self._cond:
            return list(self._bad)

    # ---- process --------------------------------------------------------
    def stderr_text(self):
        self._stderr.flush()
        with open(self._stderr.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr_tail(self, n=2000):
        return redact(self.stderr_text()[-n:])

    def output_for_leak_check(self):
        """stderr and the event lines: places where no secret may appear
        (command answers such as pair's legitimately carry the access token)."""
        with self._cond:
            events = [json.dumps(e) for e in self._events]
        return self.stderr_text() + "\n".join(events)

    def assert_no_secrets(self, secrets):
        text = self.output_for_leak_check()
        leaked = [s for s in secrets if s and s in text]
        if leaked:
            raise AssertionError(f"{len(leaked)} secret value(s) appear in the driver's output")

    def kill(self):
        """kill -9, as a crash or a power cut would end it."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self._reap()

    def close_input(self, timeout=DEFAULT_TIMEOUT):
        """End of input: the driver ends at once; returns its exit status."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        rc = self.proc.wait(timeout)
        self._reap()
        return rc

    def restart(self, **option_changes):
        """Kills the running driver (if any) and starts it again with the same
        home folder; keyword arguments replace options (e.g. connect_to)."""
        self.kill()
        for k, v in option_changes.items():
            if k not in self.options:
                raise KeyError(k)
            self.options[k] = list(v) if k in ("connect_to", "extra_args") else v
        self.start()

    def _reap(self):
        if self.proc is None:
            return
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(10)
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except (OSError, ValueError):
                pass
        self._stderr.close()

    def stop(self):
        self.kill()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def file_sha256_b64(path):
    """Base64 SHA-256 of a file, read in large chunks."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return base64.b64encode(h.digest()).decode()


def make_file(folder, name, size, seed=0):
    """A file of `size` pseudo-random bytes, the same for the same name and
    seed; no two parts of it are alike."""
    path = os.path.join(folder, name)
    base = random.Random(f"{name}:{seed}").randbytes(1 << 20)
    with open(path, "wb") as f:
        left, index = size, 0
        while left > 0:
            block = index.to_bytes(8, "big") + base[8:]  # each MiB starts with its own number
            n = min(left, len(block))
            f.write(block[:n])
            left -= n
            index += 1
    return path


def register_send(fake, paths, assignment_id="as_demo_1", **session_fields):
    """Registers an upload session for these files with the fake (as the page
    would) and returns the SendPlan for start_send. client_refs are clip-1,
    clip-2, ... in path order; session_fields go to add_upload_session
    (session_id, url_host, expired)."""
    files = []
    for i, path in enumerate(paths, 1):
        files.append({"client_ref": f"clip-{i}", "size": os.path.getsize(path), "sha256": file_sha256_b64(path)})
    sess = fake.add_upload_session(files, assignment_id=assignment_id, **session_fields)
    plan_files = []
    for path, f in zip(paths, sess["files"]):
        plan_files.append({"client_ref": f["client_ref"], "file_id": f["file_id"], "asset_id": f["asset_id"],
                           "source_path": path, "staged_path": path, "file_size": f["size"],
                           "checksum_sha256": f["sha256"]})
    return {"session_id": sess["session_id"], "assignment_id": assignment_id, "files": plan_files}


def pair_driver(drv, fake, code="ABCD2345"):
    """Registers a pairing code with the fake (reusable, so a restarted driver
    with in-memory credentials can pair again) and pairs the driver with it."""
    fake.add_pairing_code(code, uses=0)
    return drv.call("pair", {"code": code})


def start_fake(test, **kwargs):
    """A fake service stopped when the test ends."""
    fake = FakeService(**kwargs)
    test.addCleanup(fake.stop)
    return fake


def start_driver(test, fake=None, **kwargs):
    """A driver for the fake, killed (and its folders removed) when the test ends."""
    drv = Driver(fake, **kwargs)
    test.addCleanup(drv.stop)
    return drv
