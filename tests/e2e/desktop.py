"""Helpers of the end-to-end tests: starting the application and the fake
service, looking at its window through X11 and xdotool, a small WebDriver
client for WebKitWebDriver, and scripts that read and use the page by its
visible texts."""
import base64
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

BIN = os.environ.get("OSTREL_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build-test", "bin"))
APP = os.path.join(BIN, "corvane-ostrel")
XWIN = os.path.join(BIN, "xwin")
NOTIFYD = os.path.join(BIN, "notifyd")
SOURCE = os.environ.get("OSTREL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("OSTREL_BINARY_DIR", os.path.join(SOURCE, "build-test"))
TESTCA = os.path.join(BUILD, "testca")
FAKE = os.path.join(SOURCE, "tests", "fake_service", "fake_service.py")
MAKE_CLIPS = os.path.join(SOURCE, "tests", "tools", "make_clips.py")
APP_ID = "com.corvane.contractor"
# With OSTREL_SCREENSHOTS=DIR the tests that take screenshots leave them in DIR.
SHOTS = os.environ.get("OSTREL_SCREENSHOTS")


def cmake_cache(name):
    """The value of `name` in the build's CMakeCache.txt, or None."""
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                if key.split(":", 1)[0] == name:
                    return value
    except OSError:
        pass
    return None


def api_base():
    """The API base compiled into the build under test: as ctest hands it over,
    else as the build folder was configured."""
    return os.environ.get("OSTREL_API_BASE") or cmake_cache("OSTREL_API_BASE") or "https://localhost:47443"


def api_port():
    """The port of that API base (the fake service listens there)."""
    return urllib.parse.urlsplit(api_base()).port or 443


def wait_for(predicate, timeout=20.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_home():
    home = tempfile.mkdtemp(prefix="home.", dir=os.environ.get("HOME"))
    return home


def app_env(home):
    env = dict(os.environ)
    env["HOME"] = home
    env["XDG_DATA_HOME"] = os.path.join(home, ".local", "share")
    env["XDG_CONFIG_HOME"] = os.path.join(home, ".config")
    env["XDG_CACHE_HOME"] = os.path.join(home, ".cache")
    return env


def app_data(home):
    return os.path.join(home, ".local", "share", APP_ID)


def launch(home, *args):
    return subprocess.Popen([APP, *args], env=app_env(home), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def second_launch(home, *args, timeout=20):
    """Runs a second copy to its end; returns its exit status."""
    return subprocess.run([APP, *args], env=app_env(home), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          timeout=timeout).returncode


def app_processes():
    """PIDs of the running copies of the application started by this test
    module (their HOME lies in its private desktop), WebKit's helpers excluded."""
    ours = os.environ["HOME"].rstrip("/") + "/"
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
            with open(f"/proc/{entry}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)
        except OSError:
            continue
        home = env.get(b"HOME", b"").decode(errors="replace")
        if os.path.basename(exe) == "corvane-ostrel" and state != "Z" and (home + "/").startswith(ours):
            pids.append(int(entry))
    return sorted(pids)


def web_processes(pid):
    """PIDs of the running WebKit web processes that the application `pid` started (the page's)."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        state, ppid = stat.rsplit(")", 1)[1].split()[:2]
        if int(ppid) == pid and name.startswith("WebKitWebProces") and state != "Z":
            out.append(int(entry))
    return sorted(out)


def stop(proc):
    """Ends a copy, and waits until the bus has let go of the application's name,
    so that the next launch becomes the primary copy again."""
    if proc.poll() is None:
        proc.kill()
    proc.wait(timeout=10)
    wait_for(lambda: bus_owner() is None, what="the application's name released")


def xwin(*args):
    r = subprocess.run([XWIN, *map(str, args)], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else None


def window_of(pid):
    return wait_for(lambda: xwin("find", pid), what="the window")


def window_state(win):
    out = xwin("state", win)
    if not out:
        return None
    state, w, h = out.split()
    return state, int(w), int(h)


def bus_owner(name=APP_ID):
    """The unique bus name owning `name`, or None."""
    r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                        "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetNameOwner", name],
                       capture_output=True, text=True)
    if r.returncode != 0:
        return None
    return r.stdout.strip().strip("(),'")


class Notifications:
    """A stand-in desktop notification service on this desktop's session bus
    (org.freedesktop.Notifications), recording what the application sends."""

    def __init__(self):
        self.file = tempfile.mktemp(prefix="notifications.", dir=os.environ.get("HOME"))
        self.proc = subprocess.Popen([NOTIFYD, self.file], stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise AssertionError("the stand-in notification service did not start")

    def received(self):
        """Each notification so far: app_name, desktop_entry (the application id), summary, body."""
        try:
            with open(self.file) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


def register_desktop_entry(home, exe=APP):
    """Installs the desktop entry for `home` as scripts/run does; returns the
    applications folder it went to."""
    subprocess.run([os.path.join(SOURCE, "src", "shell", "register-desktop-entry"), exe], env=app_env(home),
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return os.path.join(home, ".local", "share", "applications")


class FakeService:
    """The fake service on the test build's API base (extra arguments such as
    --seed-demo or --store-dir go to it), driven through its control API."""

    def __init__(self, *args):
        self.port = api_port()
        errors = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(["python3", FAKE, "--port", str(self.port), "--cert-dir", TESTCA, *args],
                                     stdout=subprocess.PIPE, stderr=errors, text=True)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait()
            errors.seek(0)
            raise RuntimeError(f"the fake service did not start: {errors.read().strip()}")
        errors.close()
        self.info = json.loads(line)
        self.tls = ssl.create_default_context(cafile=self.info["ca"])

    def control(self, method, path, body=None):
        data = json.dumps(body if body is not None else {}).encode() if method != "GET" else None
        req = urllib.request.Request(f"https://localhost:{self.port}/__control/{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, context=self.tls, timeout=30) as r:
            return json.loads(r.read())

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def signed_update(work, home, running, key, filler=0, version="0.4.0", executable=None):
    """`version` as the updater takes it: a gzipped tar holding a starter
    that leaves a mark in `home` (whole once it is there), then runs the application in `running`
    (`filler` random bytes beside it make the package bigger; `executable`
    bytes replace the starter), signed with `key`. Answers the package's
    bytes, its signature and the mark's path."""
    pkg = os.path.join(work, f"pkg-{version}")
    os.makedirs(pkg)
    marker = os.path.join(home, f"started-{version}")
    starter = os.path.join(pkg, "corvane-ostrel")
    with open(starter, "wb") as f:
        f.write(executable if executable is not None else
                f'#!/bin/sh\necho "$@" > "{marker}.tmp" && mv "{marker}.tmp" "{marker}"\n'
                f'exec "{running}/corvane-ostrel" "$@"\n'.encode())
    os.chmod(starter, 0o755)
    if filler:
        with open(os.path.join(pkg, "filler.bin"), "wb") as f:
            f.write(os.urandom(filler))
    archive = os.path.join(work, f"corvane-ostrel-{version}.tar.gz")
    subprocess.run(["tar", "-C", pkg, "-czf", archive, "."], check=True)
    subprocess.run(["minisign", "-S", "-s", key, "-m", archive, "-x", archive + ".minisig",
                    "-t", f"corvane-ostrel {version}"], check=True, stdout=subprocess.DEVNULL)
    with open(archive, "rb") as f:
        package = f.read()
    with open(archive + ".minisig") as f:
        signature = f.read()
    return package, signature, marker


def tree(root):
    """Every path below `root` with its bytes (files) or target (links)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                out[rel] = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    out[rel] = f.read()
            else:
                out[rel] = "/"
    return out


# ------------------------------------------------------------------ xdotool

def xdo(*args):
    """Runs xdotool; its output, or None when it fails."""
    r = subprocess.run(["xdotool", *map(str, args)], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else None


def dialog_text(win):
    """The texts of a message dialog's labels, read as a user copies them: each
    label takes the focus in turn (Tab), which selects its text."""
    xdo("windowactivate", "--sync", win)
    texts = []
    for _ in range(4):
        xdo("key", "Tab")
        time.sleep(0.2)
        text = subprocess.run(["xclip", "-o", "-selection", "primary"], capture_output=True, text=True).stdout
        if text and text not in texts:
            texts.append(text)
    return texts


def answer_chooser(title, path):
    """Types `path` into the native file chooser titled `title` and accepts it,
    as a person would; answers when (wall clock)."""
    win = wait_for(lambda: xdo("search", "--onlyvisible", "--name", f"^{title}$"), what=f"the '{title}' chooser")
    xdo("windowactivate", "--sync", win.split()[0])
    time.sleep(0.3)
    # The chooser opens on "Recent", where a typed path does nothing: go home first.
    xdo("key", "--clearmodifiers", "alt+Home")
    time.sleep(0.2)
    xdo("key", "--clearmodifiers", "ctrl+l")
    xdo("type", "--delay", "2", path)
    time.sleep(0.2)
    # The inline completion selects a trailing "/"; Delete drops it.
    xdo("key", "Delete")
    # A completion popup may take the first Return.
    for _ in range(3):
        xdo("key", "Return")
        accepted = time.time()
        try:
            wait_for(lambda: not xdo("search", "--onlyvisible", "--name", f"^{title}$"), timeout=3,
                     what="the chooser closed")
            return accepted
        except AssertionError:
            pass
    raise AssertionError(f"the '{title}' chooser did not take {path}")


def window_shot(win, path):
    """A PNG of the X window `win` as the desktop shows it (native widgets included), taken with ffmpeg."""
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-window_id", str(win), "-i",
                    os.environ["DISPLAY"], "-frames:v", "1", path], check=True)


def app_window():
    """The X window of the (first) running copy."""
    pid = app_processes()[0]
    return wait_for(lambda: xdo("search", "--onlyvisible", "--pid", pid), what="the window").split()[0]


def screenshots(wd, name):
    """With SHOTS set, screenshots of the window at 1200x800 and 900x600 as NAME-WxH.png."""
    if not SHOTS:
        return
    os.makedirs(SHOTS, exist_ok=True)
    win = app_window()
    for w, h in ((1200, 800), (900, 600)):
        xdo("windowsize", "--sync", win, w, h)
        time.sleep(0.8)
        png = base64.b64decode(wd.cmd("GET", "/screenshot"))
        with open(os.path.join(SHOTS, f"{name}-{w}x{h}.png"), "wb") as f:
            f.write(png)
    xdo("windowsize", "--sync", win, 1200, 800)
    time.sleep(0.8)  # the page lays itself out at that size again before the test reads it


# ---------------------------------------------------------------- WebDriver

# The key of an element reference in WebDriver answers.
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

# True once the page has rendered into its root.
RENDERED = "const r = document.getElementById('root'); return !!r && r.children.length > 0;"
# Texts of the page, read the way a user reads them.
PAGE_TEXT = "return document.body ? document.body.innerText : '';"
# Clicks the first enabled button, link, label or clip card whose text or
# title is arguments[0] — within the card of the file named arguments[1] if given.
CLICK_TEXT = """
const [text, within] = arguments;
const root = within ? document.querySelector(`[data-clip-id] [title="${CSS.escape(within)}"]`)?.closest('[data-clip-id]') : document;
if (!root) return false;
const hit = [...root.querySelectorAll('button, a, label, [data-clip-id]')]
  .find(e => (e.textContent.trim() === text || e.title === text) && !e.disabled);
if (!hit) return false;
hit.click();
return true;
"""
# The text of the clip card of the file named arguments[0], or null.
CARD_TEXT = """
const el = document.querySelector(`[data-clip-id] [title="${CSS.escape(arguments[0])}"]`);
return el ? el.closest('[data-clip-id]').innerText : null;
"""


# From the moment the field found by the XPath arguments[0] holds the text
# arguments[1], every timer the page sets is dropped, until a click (on a
# link or a button that leaves the page) or the end of the document: the
# autosave pause can never run out before the page is left, so that text
# reaches the draft only if leaving the page writes it, however slowly the
# test goes on. window.__e2eHeld counts the timers dropped (the autosave's
# among them once the field holds the text).
HOLD_AUTOSAVE = """
const [xpath, text] = arguments;
const field = document.evaluate(xpath, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
const setTimer = window.setTimeout;
let holding = false;
window.__e2eHeld = 0;
window.setTimeout = (fn, ms, ...rest) => (holding ? (window.__e2eHeld++, 0) : setTimer(fn, ms, ...rest));
window.addEventListener("input", (e) => { if (e.target === field && field.value === text) holding = true; }, true);
window.addEventListener("click", () => { holding = false; }, true);
"""


def type_before_the_autosave(wd, xpath, text):
    """Types `text` into the field found by `xpath` through WebDriver, with the
    page's autosave of it held back (HOLD_AUTOSAVE) until the page is left."""
    wd.execute(HOLD_AUTOSAVE, xpath, text)
    el = wd.cmd("POST", "/element", {"using": "xpath", "value": xpath})[ELEMENT]
    wd.cmd("POST", f"/element/{el}/value", {"text": text})
    wait_for(lambda: wd.execute("return window.__e2eHeld;") > 0, what="the autosave of the text waiting")


TRAY_MENU = "/org/ayatana/NotificationItem/com_corvane_contractor/Menu"


def tray_menu_click(label):
    """Clicks the item `label` of the running copy's tray menu as a tray host
    does (there is none under Xvfb): through the menu that the tray icon
    exports on the session bus."""
    def menu(method, *args):
        r = subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path", TRAY_MENU,
                            "--method", f"com.canonical.dbusmenu.{method}", "--", *args],
                           capture_output=True, text=True, timeout=30)
        # An item that ends the application may end it before the answer.
        if r.returncode != 0 and not (method == "Event" and "NoReply" in r.stderr):
            raise AssertionError(f"the tray menu did not answer {method}: {r.stderr.strip()}")
        return r.stdout
    layout = menu("GetLayout", "0", "-1", "[]")
    found = re.search(r"\((\d+), \{[^}]*'label': <'" + re.escape(label) + "'>", layout)
    if not found:
        raise AssertionError(f"no item {label!r} in the tray menu: {layout}")
    menu("Event", found.group(1), "clicked", "<0>", "0")


class WebDriverError(Exception):
    pass


# Calls a page command through the bridge (the same door shell.ts uses) and
# hands back {"ok": value} or {"err": text}; events seen are kept in
# window.__e2e.events.
BRIDGE_CALL = """
const [cmd, args, done] = arguments;
if (!window.__e2e) {
  window.__e2e = { next: 1000000000, pending: new Map(), events: [], channels: [] };
  window.__OSTREL__.receive((m) => {
    if (m.kind === "reply" && window.__e2e.pending.has(m.id)) {
      const fn = window.__e2e.pending.get(m.id);
      window.__e2e.pending.delete(m.id);
      fn(m.err !== undefined ? { err: m.err } : { ok: m.ok });
    } else if (m.kind === "event") {
      window.__e2e.events.push({ event: m.event, payload: m.payload });
    } else if (m.kind === "channel") {
      window.__e2e.channels.push(m.payload);
    }
  });
}
const id = window.__e2e.next++;
window.__e2e.pending.set(id, done);
window.__OSTREL__.post(JSON.stringify({ id, cmd, args }));
"""


class WebDriver:
    """Starts WebKitWebDriver and one session that launches the application."""

    def __init__(self, home, extra_args=(), binary=APP, own_group=False):
        """With `own_group` the driver, and the application it starts, run in a process group of their
        own (as a terminal's foreground job does), which a test may signal as a whole."""
        self.home = home
        self._start_driver([], own_group)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": binary, "args": ["--automation", *extra_args]}}}}
        value = self._call("POST", "/session", caps)
        self.session = value["sessionId"]

    def _start_driver(self, options, own_group=False):
        self.port = free_port()
        # With OSTREL_DRIVER_LOG=FILE the driver's output and the application's go to FILE.
        log = open(os.environ["OSTREL_DRIVER_LOG"], "a") if os.environ.get("OSTREL_DRIVER_LOG") else subprocess.DEVNULL
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}", *options], env=app_env(self.home),
                                       stdout=log, stderr=log, start_new_session=own_group)
        if log is not subprocess.DEVNULL:
            log.close()
        self.base = f"http://127.0.0.1:{self.port}"
        wait_for(self._ready, what="WebKitWebDriver")

    def attach_again(self):
        """A new session on the running application. WebKit ends a session whose page's web process
        ended; the application's inspector server (the one the first session started it with) is still
        there to attach to."""
        (pid,) = app_processes()
        with open(f"/proc/{pid}/environ", "rb") as f:
            env = dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)
        target = env[b"WEBKIT_INSPECTOR_SERVER"].decode()
        if self.driver.poll() is None:
            self.driver.kill()
        self.driver.wait(timeout=10)
        self._start_driver([f"--target={target}"])
        self.session = self._call("POST", "/session", {"capabilities": {"alwaysMatch": {}}})["sessionId"]

    def _ready(self):
        try:
            with urllib.request.urlopen(self.base + "/status", timeout=1) as r:
                return r.status == 200
        except (urllib.error.URLError, ConnectionError, OSError):
            return False

    def _call(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.read().decode(errors="replace")) from None

    def cmd(self, method, path, body=None, timeout=60):
        return self._call(method, f"/session/{self.session}{path}", body, timeout)

    def navigate(self, url):
        self.cmd("POST", "/url", {"url": url})

    def url(self):
        return self.cmd("GET", "/url")

    def execute(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)})

    def call(self, cmd, args=None):
        return self.execute_async(BRIDGE_CALL, cmd, args or {})

    def events(self):
        return self.execute("return window.__e2e ? window.__e2e.events : [];")

    def channels(self):
        return self.execute("return window.__e2e ? window.__e2e.channels : [];")

    def quit(self):
        try:
            self._call("DELETE", f"/session/{self.session}", timeout=10)
        except Exception:
            pass
        if self.driver.poll() is None:
            self.driver.kill()
        self.driver.wait(timeout=10)
        for pid in app_processes():
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        wait_for(lambda: not app_processes() and bus_owner() is None, what="the application ended")


def rerun_in_private_desktop(script, argv):
    """Runs a benchmark script again inside a private desktop of its own (desktop_session), with
    OSTREL_BENCH_INSIDE set; the desktop's talkative services are shown only when the run fails."""
    session = os.path.join(os.path.dirname(os.path.abspath(__file__)), "desktop_session")
    cmd = [session, "--", sys.executable, os.path.abspath(script), *argv]
    with tempfile.TemporaryFile("w+") as log:
        rc = subprocess.run(cmd, env=dict(os.environ, OSTREL_BENCH_INSIDE="1"), stderr=log).returncode
        if rc != 0:
            log.seek(0)
            sys.stderr.write(log.read())
    return rc
