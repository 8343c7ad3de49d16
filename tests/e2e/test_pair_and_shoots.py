"""The pairing screen, the shoots list and the launch gate in the real
application (test build) against the fake service on the test build's API
base, driven through WebKitWebDriver like a user: typing, clicking, links
opened by a second launch or starting the application, the native Yes/No
question answered with the keyboard.

With OSTREL_SCREENSHOTS=DIR the tests also leave screenshots of each screen
at 1200x800 and 900x600 in DIR."""
import base64
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from desktop import (APP, BIN, FAKE, SHOTS, FakeService, WebDriver, app_processes, dialog_text, make_home,
                     second_launch, wait_for, window_of, xdo, xwin)

DRIVER = os.path.join(BIN, "ostrel-driver")

INVALID = "That code is invalid or expired. Contact your producer for a new one."
DEMO_SHOOTS = ["Harbour Lights", "Quarry Road Interviews", "Winter Market", "Northshore Ferry Documentary",
               "Founders Panel Recording"]
PAIR_BUTTON = "//button[normalize-space()='Pair this computer']"
RETURN = "\ue007"


class Fake(FakeService):
    """The fake service with its demo shoots, and its control API."""

    def __init__(self):
        super().__init__("--seed-demo")
        self.code = self.info["pairing_code"]

    def log(self, endpoint):
        return self.control("GET", f"log?endpoint={endpoint}")["entries"]

    def close(self):
        self.stop()


class Page:
    """The application's window through WebDriver, read and used by visible texts."""

    def __init__(self, home, binary=APP, args=()):
        self.home = home
        self.wd = WebDriver(home, extra_args=args, binary=binary)

    def text(self):
        return self.wd.execute("return document.body ? document.body.innerText : '';") or ""

    def path(self):
        return self.wd.execute("return location.pathname;")

    def wait_text(self, text, timeout=20):
        try:
            return wait_for(lambda: text in self.text(), timeout=timeout, what=repr(text))
        except AssertionError as e:
            raise AssertionError(f"{e}; the page shows {self.text()!r} at {self.path()}") from None

    def find(self, xpath):
        value = self.wd.cmd("POST", "/element", {"using": "xpath", "value": xpath})
        return next(iter(value.values()))

    def click(self, xpath):
        self.wd.cmd("POST", f"/element/{self.find(xpath)}/click", {})

    def type(self, xpath, text):
        self.wd.cmd("POST", f"/element/{self.find(xpath)}/value", {"text": text})

    def field(self):
        """The pairing field's value, or None while the field is not shown."""
        return self.wd.execute("const f = document.getElementById('pairing-code'); return f ? f.value : null;")

    def clear_field(self):
        self.wd.cmd("POST", f"/element/{self.find('//input')}/clear", {})

    def shots(self, name):
        """Screenshots of the window at its default and at its minimum size."""
        if not SHOTS:
            return
        os.makedirs(SHOTS, exist_ok=True)
        for w, h in ((1200, 800), (900, 600)):
            self.wd.cmd("POST", "/window/rect", {"width": w, "height": h})
            wait_for(lambda: self.wd.execute("return [innerWidth, innerHeight];") == [w, h], timeout=5,
                     what=f"the window at {w}x{h}")
            time.sleep(0.3)
            # Two frames after the resize, so the picture shows the new layout painted.
            self.wd.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));")
            png = self.wd.cmd("GET", "/screenshot")
            with open(os.path.join(SHOTS, f"{name}-{w}x{h}.png"), "wb") as f:
                f.write(base64.b64decode(png))
        self.wd.cmd("POST", "/window/rect", {"width": 1200, "height": 800})

    def quit(self):
        self.wd.quit()


def geometry(win):
    """X, Y, WIDTH and HEIGHT of an X window, as xdotool reports them."""
    values = (xdo("getwindowgeometry", "--shell", win) or "").split()
    return {k: int(v) for k, v in (item.split("=") for item in values if "=" in item)}


def wait_question():
    """The application's Yes/No question, a dialog of its own above the main window, once it is shown."""
    def question():
        active = xdo("getactivewindow")
        if not active:
            return None
        name = xdo("getwindowname", active) or ""
        return active if name and geometry(active).get("WIDTH", 0) < 900 else None
    return wait_for(question, what="the question dialog")


def answer_question(keys, dialog=None):
    """Answers the application's Yes/No question with the keyboard, as a person would."""
    dialog = dialog or wait_question()
    xdo("windowactivate", "--sync", dialog)
    subprocess.run(["xdotool", "key", "--clearmodifiers", keys], check=True)
    wait_for(lambda: xdo("getactivewindow") != dialog, what="the question dialog closed")


def question_shots(page, dialog, name):
    """Screenshots of the main window with the question over it, at its default and at its minimum size."""
    if not SHOTS:
        return
    os.makedirs(SHOTS, exist_ok=True)
    main = window_of(app_processes()[0])
    for w, h in ((1200, 800), (900, 600)):
        page.wd.cmd("POST", "/window/rect", {"width": w, "height": h})
        wait_for(lambda: page.wd.execute("return [innerWidth, innerHeight];") == [w, h], timeout=5,
                 what=f"the window at {w}x{h}")
        xdo("windowactivate", "--sync", dialog)
        time.sleep(0.5)
        # The main window's picture with the dialog's laid over it where it stands.
        base, top = (os.path.join(SHOTS, f"{name}-{part}.ppm") for part in ("main", "dialog"))
        xwin("ppm", main, base)
        xwin("ppm", dialog, top)
        at, over = geometry(main), geometry(dialog)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", base, "-i", top, "-filter_complex",
                        f"overlay={over['X'] - at['X']}:{over['Y'] - at['Y']}",
                        os.path.join(SHOTS, f"{name}-{w}x{h}.png")], check=True)
        os.remove(base)
        os.remove(top)
    page.wd.cmd("POST", "/window/rect", {"width": 1200, "height": 800})


def dialogs():
    """The application's visible dialogs (its windows narrower than the main window)."""
    ids = (xdo("search", "--onlyvisible", "--pid", app_processes()[0]) or "").split()
    return [w for w in ids if 0 < geometry(w).get("WIDTH", 0) < 900]


def secret_service_pid():
    """The process of this desktop's keyring daemon, which owns the Secret Service's name."""
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                          "org.freedesktop.secrets"], capture_output=True, text=True, check=True).stdout
    return int(out.strip("()\n, ").split()[-1])


def pairing_count(fake):
    return len(fake.control("GET", "pairings")["pairings"])


@unittest.skipUnless(os.path.exists(FAKE), "needs the fake service")
class PairAndShootsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = Fake()

    @classmethod
    def tearDownClass(cls):
        cls.fake.close()

    def open(self, home, binary=APP, args=()):
        page = Page(home, binary, args)
        self.addCleanup(page.quit)
        return page

    def restart(self, page):
        page.quit()
        return self.open(page.home)

    def setUp(self):
        # The keyring is shared by the tests of this desktop: start signed out,
        # through the same backend the application runs.
        driver = subprocess.Popen([DRIVER, "--home", make_home(), "--credentials", "system"], text=True,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        driver.stdin.write('{"id": 1, "cmd": "logout", "args": {}}\n')
        driver.stdin.flush()
        answer = json.loads(driver.stdout.readline())
        driver.stdin.close()
        driver.wait(timeout=10)
        driver.stdout.close()
        self.assertEqual(answer, {"id": 1, "ok": None})

    def test_pairing_listing_restart_refresh_and_sign_out(self):
        home = make_home()
        page = self.open(home)
        page.wait_text("Pairing code")
        self.assertEqual(page.path(), "/pair")
        page.shots("pair")

        page.type("//input", "zzzz-9999")
        page.click(PAIR_BUTTON)
        page.wait_text(INVALID)
        self.assertEqual(page.field(), "ZZZZ9999")

        code = self.fake.code
        typed = f"{code[:2].lower()}-{code[2:4].lower()} {code[4:].lower()}"
        page.clear_field()
        page.type("//input", typed)
        self.assertEqual(page.field(), code)
        time.sleep(0.4)  # attempts start at least 400 ms apart; an earlier one is ignored
        page.type("//input", RETURN)
        page.wait_text("Your shoots")
        self.assertEqual(page.path(), "/shoots")
        wait_for(lambda: all(name in page.text() for name in DEMO_SHOOTS), what="the demo shoots")
        text = page.text()
        for seen in ("Dana Field", "Sign Out", "Dec 14, 2026 – Dec 15, 2026", "Pier 4", "In Progress",
                     "1 of 2 days verified", "Dec 18, 2026", "3 of 3 days verified", "2 of 4 days verified",
                     "Dates TBD", "Verified", "Assigned", "Uploading"):
            self.assertIn(seen, text)
        self.assertEqual(self.fake.control("GET", "pairings")["pairings"][-1]["code"], code)
        page.shots("shoots")

        # A restart restores the session: the list comes back without /pair.
        page = self.restart(page)
        page.wait_text("Your shoots")
        self.assertEqual(page.path(), "/shoots")
        self.assertNotIn("Pairing code", page.text())

        # A refused access token costs exactly one token request.
        self.fake.control("POST", "tokens/expire", {"which": "access"})
        self.fake.control("DELETE", "log")
        page.click("//button[@title='Refresh']")
        wait_for(lambda: len(self.fake.log("assignments")) == 2, what="the list asked again")
        page.wait_text("Harbour Lights")
        self.assertEqual([e["status"] for e in self.fake.log("assignments")], [401, 200])
        self.assertEqual(len(self.fake.log("token")), 1)

        page.click("//button[normalize-space()='Sign Out']")
        page.wait_text("Pairing code")
        self.assertEqual(page.path(), "/pair")
        page = self.restart(page)
        page.wait_text("Pairing code")
        self.assertEqual(page.path(), "/pair")

    def test_links_never_pair_without_the_user(self):
        home = make_home()
        page = self.open(home)
        page.wait_text("Pairing code")

        # Signed out: the code fills the field and waits for the click; a
        # short one is refused there as a typed one is.
        before = pairing_count(self.fake)
        self.assertEqual(second_launch(home, "corvane-ostrel://pair?code=ab-cd-e"), 0)
        wait_for(lambda: page.field() == "ABCDE", what="the short code in the field")
        page.wait_text("Enter the full 8-character code.")
        self.assertTrue(page.wd.execute("return document.querySelector('button[type=submit]').disabled;"))
        code = self.fake.code
        link = f"corvane-ostrel://pair?code={code[:4].lower()}-{code[4:].lower()}"
        self.assertEqual(second_launch(home, link), 0)
        wait_for(lambda: page.field() == code, what="the code in the field")
        time.sleep(1)
        self.assertEqual(pairing_count(self.fake), before)
        self.assertEqual(page.path(), "/pair")
        page.click(PAIR_BUTTON)
        page.wait_text("Your shoots")
        self.assertEqual(pairing_count(self.fake), before + 1)

        # Signed in: asked first; No keeps the old session, Yes pairs anew.
        other = "NEWC0DE9"
        self.fake.control("POST", "pairing-codes", {
            "code": other, "uses": 0,
            "contractor": {"id": "c_two", "name": "Rui Costa", "email": "rui@example.test", "is_contractor": True}})
        self.assertEqual(second_launch(home, f"corvane-ostrel://pair?code={other}"), 0)
        answer_question("alt+n")
        time.sleep(1)
        self.assertEqual(pairing_count(self.fake), before + 1)
        self.assertIn("Dana Field", page.text())
        self.assertEqual(page.path(), "/shoots")

        self.assertEqual(second_launch(home, f"corvane-ostrel://pair?code={other}"), 0)
        answer_question("alt+y")
        page.wait_text("Rui Costa")
        self.assertEqual(self.fake.control("GET", "pairings")["pairings"][-1]["code"], other)

    def sign_in(self, page):
        page.wait_text("Pairing code")
        page.type("//input", self.fake.code)
        page.click(PAIR_BUTTON)
        page.wait_text("Your shoots")

    def test_one_pairing_question_at_a_time_naming_its_code(self):
        home = make_home()
        page = self.open(home)
        self.sign_in(page)
        first, hostile, third = "F1RSTC0D", "H0ST1LE9", "TH1RDC0D"
        for code in (first, hostile, third):
            self.fake.control("POST", "pairing-codes", {
                "code": code, "uses": 0,
                "contractor": {"id": f"c_{code}", "name": f"Owner {code}", "email": "o@example.test",
                               "is_contractor": True}})

        # Two links in one launch and a third in another: one question, about the first code.
        self.assertEqual(second_launch(home, f"corvane-ostrel://pair?code={first[:4].lower()}-{first[4:].lower()}",
                                       f"corvane-ostrel://pair?code={hostile}"), 0)
        dialog = wait_question()
        self.assertEqual(second_launch(home, f"corvane-ostrel://pair?code={third}"), 0)
        time.sleep(1)
        self.assertEqual(dialogs(), [dialog])
        question_shots(page, dialog, "question-names-its-code")
        self.assertCountEqual(dialog_text(dialog), ["Pair with a new code?", f"Code: {first}"])
        answer_question("alt+y", dialog)
        page.wait_text(f"Owner {first}")
        self.assertEqual(self.fake.control("GET", "pairings")["pairings"][-1]["code"], first)
        time.sleep(1)
        self.assertEqual(dialogs(), [])
        self.assertEqual(self.fake.control("GET", "pairings")["pairings"][-1]["code"], first)

        # A code that cannot pair, answered Yes: its failure in a dialog of its own; the session stays.
        self.assertEqual(second_launch(home, "corvane-ostrel://pair?code=zzzz-9999"), 0)
        dialog = wait_question()
        self.assertCountEqual(dialog_text(dialog), ["Pair with a new code?", "Code: ZZZZ9999"])
        xdo("windowactivate", "--sync", dialog)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "alt+y"], check=True)
        failure = wait_for(lambda: xwin("named", "Could not pair"), what="the failure dialog")
        question_shots(page, failure, "pair-failed-dialog")
        self.assertEqual(dialog_text(failure), [INVALID])
        xdo("windowactivate", "--sync", failure)
        xdo("key", "Return")
        wait_for(lambda: not xwin("named", "Could not pair"), what="the failure dialog closed")
        self.assertIn(f"Owner {first}", page.text())
        self.assertEqual(page.path(), "/shoots")

        # A link whose code is short of a whole code: no question, no request, the typed code's refusal.
        before = len(self.fake.log("pair"))
        self.assertEqual(second_launch(home, "corvane-ostrel://pair?code=ab-cd-e"), 0)
        refusal = wait_for(lambda: xwin("named", "Could not pair"), what="the refusal")
        self.assertEqual(dialog_text(refusal), ["Enter the full 8-character code."])
        xdo("windowactivate", "--sync", refusal)
        xdo("key", "Return")
        wait_for(lambda: not xwin("named", "Could not pair"), what="the refusal closed")
        time.sleep(1)
        self.assertEqual((len(self.fake.log("pair")), dialogs()), (before, []))
        self.assertIn(f"Owner {first}", page.text())

    def test_a_pairing_that_secure_storage_cannot_read_is_not_taken_for_none(self):
        home = make_home()
        page = self.open(home)
        self.sign_in(page)
        page.quit()

        # The keyring daemon answers nothing: the start says so, and nothing
        # pairs until the store is read (a pairing made now might not be stored).
        daemon = secret_service_pid()
        os.kill(daemon, signal.SIGSTOP)
        self.addCleanup(os.kill, daemon, signal.SIGCONT)
        page = self.open(home)
        page.wait_text("Your pairing could not be read from secure storage: Couldn't access platform secure storage: "
                       "no answer from the Secret Service within 5 s", timeout=60)
        self.assertEqual(page.path(), "/pair")
        disabled = "return [document.getElementById('pairing-code').disabled, document.querySelector('button[type=submit]').disabled];"
        self.assertEqual(page.wd.execute(disabled), [True, True])
        before = len(self.fake.log("pair"))
        code = self.fake.code
        self.assertEqual(second_launch(home, f"corvane-ostrel://pair?code={code}"), 0)
        wait_for(lambda: page.field() == code, what="the link's code in the field")
        self.assertEqual(page.wd.execute(disabled), [True, True])
        page.wd.execute("document.querySelector('form').requestSubmit();")
        time.sleep(1)
        self.assertEqual(len(self.fake.log("pair")), before)
        self.assertEqual(page.path(), "/pair")
        page.shots("pair-storage-unreadable")

        # Back: "Try Again" signs in with the pairing that was kept.
        os.kill(daemon, signal.SIGCONT)
        page.click("//button[normalize-space()='Try Again']")
        page.wait_text("Your shoots")
        self.assertIn("Dana Field", page.text())
        self.assertNotIn("could not be read", page.text())

    def test_a_link_that_starts_the_application_waits_for_the_session_restore(self):
        # The link arrives as the page starts, while the stored session is
        # still being read. Signed out: the code is in the field, unpaired.
        home = make_home()
        before = pairing_count(self.fake)
        code = self.fake.code
        page = self.open(home, args=(f"corvane-ostrel://pair?code={code.lower()}",))
        wait_for(lambda: page.field() == code, what="the code in the field")
        time.sleep(1)
        self.assertEqual((page.path(), pairing_count(self.fake)), ("/pair", before))
        page.shots("pair-link-at-start")
        page.click(PAIR_BUTTON)
        page.wait_text("Your shoots")

        # Signed in: the restore signs the user in, then the question comes.
        page.quit()
        page = self.open(home, args=("corvane-ostrel://pair?code=NEWC0DE8",))
        dialog = wait_question()
        page.wait_text("Your shoots")
        question_shots(page, dialog, "question-link-at-start")
        answer_question("alt+n", dialog)
        time.sleep(1)
        self.assertEqual(pairing_count(self.fake), before + 1)
        self.assertIn("Dana Field", page.text())

    def test_a_burst_of_links_keeps_the_page_and_leaves_the_last_code(self):
        # Each link used to add a history entry; past about a hundred the web
        # view loaded the page anew and the codes were lost.
        home = make_home()
        page = self.open(home)
        page.wait_text("Pairing code")
        page.wd.execute("window.__sameDocument = true;")
        entries = page.wd.execute("return history.length;")
        before = pairing_count(self.fake)
        codes = [f"Q{i:07d}" for i in range(150)]
        self.assertEqual(second_launch(home, *(f"corvane-ostrel://pair?code={c}" for c in codes)), 0)
        wait_for(lambda: page.field() == codes[-1], what="the last code in the field")
        self.assertTrue(page.wd.execute("return window.__sameDocument === true;"), "the page was loaded anew")
        self.assertEqual(page.wd.execute("return history.length;"), entries)
        self.assertEqual((page.path(), pairing_count(self.fake)), ("/pair", before))

    def test_a_build_without_ffprobe_shows_the_failure_screen(self):
        tools = tempfile.mkdtemp(prefix="no-ffprobe.", dir=os.environ.get("HOME"))
        self.addCleanup(shutil.rmtree, tools, True)
        binary = os.path.join(tools, "corvane-ostrel")
        shutil.copy2(APP, binary)
        shutil.copy2(os.path.join(BIN, "ffmpeg"), os.path.join(tools, "ffmpeg"))
        if os.path.isdir(os.path.join(BIN, "icons")):
            shutil.copytree(os.path.join(BIN, "icons"), os.path.join(tools, "icons"))
        page = self.open(make_home(), binary)
        page.wait_text("Corvane Ostrel cannot start")
        text = page.text()
        for seen in ("The bundled media tools (ffmpeg / ffprobe) failed to launch. This must be resolved before "
                     "footage can be processed.",
                     f"ffmpeg: {os.path.join(tools, 'ffmpeg')}",
                     "ffprobe: not resolved",
                     "error: ",
                     "Details were written to the debug log (Ctrl+Shift+D). Please contact your producer with "
                     "this information."):
            self.assertIn(seen, text)
        self.assertNotIn("Pairing code", text)
        page.shots("failure")


if __name__ == "__main__":
    unittest.main()
