"""Sending footage in the real application, end to end: pairing, the shoot
page with generated footage transcoded by the real ffmpeg, the send against
the fake service and its object store, and the status screen through to
"Verified" — with the desktop notifications recorded on this desktop's
session bus, a failing part and its retry, a pause while a PUT is held, and
the application killed mid-send and started again, and a session that the
service no longer knows shown as expired at the next start. The debug
panel's "Copy All" is read back from the desktop's clipboard.

With OSTREL_SCREENSHOTS=DIR the test also leaves screenshots of the status
screen and the debug panel at 1200x800 and 900x600 in DIR."""
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from desktop import (CARD_TEXT, CLICK_TEXT, ELEMENT, FAKE, MAKE_CLIPS, PAGE_TEXT, FakeService, Notifications,
                     WebDriver, answer_chooser, app_data, app_window, make_home, screenshots, second_launch, wait_for,
                     xdo)
from test_pair_and_shoots import answer_question, dialog_text, wait_question
from test_pair_and_shoots import question_shots as _question_shots


# Counts the answers the page receives that hold a running send's state
# (get_send_state's, while the status screen is open).
COUNT_RUNNING_STATES = """
window.__runningStates = 0;
window.__OSTREL__.receive((m) => {
  if (m.kind === "reply" && m.ok && m.ok.state === "uploading" && Array.isArray(m.ok.files)) window.__runningStates++;
});
"""


class _Shots:
    def __init__(self, wd):
        self.wd = wd


def screenshot_question(wd, dialog, name):
    """The window with the question over it, at 1200x800 and 900x600."""
    _question_shots(_Shots(wd), dialog, name)

OTHER = {"id": "as_send_2", "project_id": "pr_send_2", "project_name": "Quarry Road", "team_name": "North Crew",
         "expected_days": 1, "shoot_start_date": "2026-12-18", "shoot_end_date": "2026-12-18", "location": "Quarry"}
ASSIGNMENT = {"id": "as_send_1", "project_id": "pr_send", "project_name": "Harbour Lights", "team_name": "North Crew",
              "expected_days": 2, "shoot_start_date": "2026-12-14", "shoot_end_date": "2026-12-15", "location": "Pier 4"}
VERIFIED = "Verified: safe to delete your local copies."
ROWS = "return [...document.querySelectorAll('[data-testid=file-row]')].map(r => r.innerText.replace(/\\s+/g, ' ').trim());"
# Every control of the shoot page that takes footage or an edit, with its disabled state.
EDIT_CONTROLS = """
const named = (sel) => [...document.querySelectorAll(sel)];
const buttons = named('button').filter(b => ['Add files', 'Add folder or SD card', 'Interview', 'B-roll', 'Assets',
  'Notes', 'Send original'].includes(b.textContent.trim()) || b.title === 'Remove');
return [...buttons, ...named('textarea, select, [data-clip-id] input[type=checkbox]')]
  .map(e => [e.title || e.getAttribute('aria-label') || e.textContent.trim() || e.tagName, e.disabled]);
"""


class Fake(FakeService):
    """The fake service with its object store, and the control calls these tests use."""

    def __init__(self, store):
        super().__init__("--store-dir", store)

    def fault(self, **rule):
        return self.control("POST", "faults", rule)

    def sessions(self):
        return [self.control("GET", f"upload-sessions/{sid}") for sid in self.control("GET", "upload-sessions")["sessions"]]

    def log(self, endpoint, session_id=None):
        entries = self.control("GET", f"log?endpoint={endpoint}")["entries"]
        return [e for e in entries if session_id in (None, e["session_id"])]


@unittest.skipUnless(os.path.exists(FAKE) and os.path.exists(MAKE_CLIPS), "needs the fake service and the clip maker")
class SendTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.media = tempfile.mkdtemp(prefix="media.", dir=os.environ.get("HOME"))
        cls.fake = Fake(os.path.join(cls.media, "store"))
        cls.fake.control("POST", "pairing-codes", {"code": "SEND2345", "assignment": ASSIGNMENT, "uses": 0})
        cls.fake.control("POST", "assignments", {"assignments": [
            dict(ASSIGNMENT, status="in_progress", verified_shoot_days=0),
            dict(OTHER, status="assigned", verified_shoot_days=0)]})
        demo = os.path.join(cls.media, "demo")
        subprocess.run(["python3", MAKE_CLIPS, demo], check=True)
        # The road: one camera clip and one photo. The other sends: two tiny clips.
        cls.road = os.path.join(cls.media, "road card")
        os.makedirs(cls.road)
        for name in ("A001_C001.mov", "still.jpg"):
            shutil.copyfile(os.path.join(demo, name), os.path.join(cls.road, name))
        cls.pair_of_clips = os.path.join(cls.media, "two")
        subprocess.run(["python3", MAKE_CLIPS, cls.pair_of_clips, "--count", "2"], check=True)
        cls.sound = os.path.join(cls.media, "sound")
        subprocess.run(["python3", MAKE_CLIPS, cls.sound, "--count", "1", "--kind", "wav"], check=True)
        cls.notifications = Notifications()
        cls.home = make_home()
        cls.wd = None

    @classmethod
    def tearDownClass(cls):
        if cls.wd:
            cls.wd.quit()
        cls.notifications.close()
        cls.fake.stop()

    def setUp(self):
        self.fake.control("DELETE", "faults")

    # ------------------------------------------------------------ helpers

    def start(self):
        if self.wd:
            self.wd.quit()
        type(self).wd = WebDriver(self.home)
        wait_for(lambda: any(t in self.text() for t in ("Pair this", "Sign Out")), timeout=30, what="the page")

    def text(self):
        return self.wd.execute(PAGE_TEXT)

    def wait_text(self, text, timeout=30):
        try:
            wait_for(lambda: text in self.text(), timeout=timeout, what=repr(text))
        except AssertionError as e:
            raise AssertionError(f"{e}; the page reads:\n{self.text()}") from None

    def click(self, text, timeout=20):
        self.assertTrue(wait_for(lambda: self.wd.execute(CLICK_TEXT, text), timeout=timeout, what=f"button {text!r}"))

    def element(self, xpath):
        return wait_for(lambda: self._find(xpath), what=xpath)

    def _find(self, xpath):
        try:
            return self.wd.cmd("POST", "/element", {"using": "xpath", "value": xpath})[ELEMENT]
        except Exception:
            return None

    def real_click(self, xpath):
        """A click the way WebDriver clicks: through the view's own input, a user gesture."""
        self.wd.cmd("POST", f"/element/{self.element(xpath)}/click", {})

    def rows(self):
        return self.wd.execute(ROWS)

    def window(self):
        return app_window()

    def screenshot(self, name):
        screenshots(self.wd, name)

    def signed_in_on_the_shoot_page(self):
        if self.wd is None or "Sign Out" not in self.text():
            self.start()
        if "Pair this" in self.text():
            self.type_code("SEND2345")
        # Through the page's own links: a reload would resume an unfinished send of an earlier test.
        if "← All shoots" in self.text():
            self.click("← All shoots")
        self.real_click("//a[.//h3[normalize-space()='Harbour Lights']]")
        self.wait_text("Add footage from files, folders, or an SD card.")

    def type_code(self, code):
        field = self.element("//input[@id='pairing-code']")
        self.wd.cmd("POST", f"/element/{field}/value", {"text": code})
        self.click("Pair this computer")
        self.wait_text("Sign Out")

    def add_folder_and_wait_ready(self, folder, names):
        self.click("Add folder or SD card")
        answer_chooser("Add folder or SD card", folder)
        for name in names:
            try:
                wait_for(lambda: f"{name}\nReady" in (self.wd.execute(CARD_TEXT, name) or ""), timeout=90,
                         what=f"{name} ready")
            except AssertionError as e:
                raise AssertionError(f"{e}; the page reads:\n{self.text()}") from None

    def choose_day(self, day):
        self.real_click(f"//option[normalize-space()='Day {day} of 2']")

    def session_notes(self, text):
        field = self.element("//textarea[@placeholder='Anything the editors should know about this shoot']")
        self.wd.cmd("POST", f"/element/{field}/value", {"text": text})

    def send_and_wait_status(self):
        self.wait_text("Ready to send")
        self.click("Send footage")
        wait_for(lambda: self.wd.url().endswith(f"/shoots/{ASSIGNMENT['id']}/status"), timeout=60, what="the status route")

    def journal(self, session_id):
        with open(os.path.join(app_data(self.home), "journal", f"{session_id}.json")) as f:
            return json.load(f)

    def latest_session(self):
        return self.fake.sessions()[-1]

    def puts(self):
        """The PUTs of the newest upload session."""
        return self.fake.log("put", self.latest_session()["session_id"])

    def notified(self, summary):
        return [n for n in self.notifications.received() if n["summary"] == summary]

    def assert_objects_byte_exact(self, session):
        journal = self.journal(session["session_id"])
        objects = {o["file_id"]: o for o in self.fake.control("GET", "objects")["objects"]
                   if o["session_id"] == session["session_id"] and o["complete"]}
        self.assertEqual(len(objects), len(journal["files"]))
        for f in journal["files"]:
            with open(f["staged_path"], "rb") as staged:
                data = staged.read()
            self.assertEqual((objects[f["file_id"]]["size"], objects[f["file_id"]]["sha256_hex"]),
                             (len(data), hashlib.sha256(data).hexdigest()), f["staged_path"])

    # -------------------------------------------------------------- tests

    def test_1_the_whole_road_to_verified(self):
        self.start()
        self.type_code("SEND2345")
        self.real_click("//a[.//h3[normalize-space()='Harbour Lights']]")
        self.wait_text("Add footage from files, folders, or an SD card.")
        self.add_folder_and_wait_ready(self.road, ["A001_C001.mov", "still.jpg"])
        self.real_click("//input[@aria-label='Select A001_C001.mov']")
        self.click("Interview")
        self.wait_text("Select which shoot day this footage is from")
        self.choose_day(1)
        before = len(self.notifications.received())
        self.send_and_wait_status()
        self.wait_text(VERIFIED, timeout=60)
        self.assertIn("Every file was received and verified by Corvane.", self.text())
        self.assertEqual(sorted(self.rows()), ["A001_C001.mov Verified", "still.jpg Verified"])

        session = self.latest_session()
        request = session["request"]
        self.assertEqual((request["shoot_day"], request["location"]), (1, "Pier 4"))
        self.assertEqual(sorted((f["file_name"], f["bucket_type"], f["mime_type"]) for f in request["files"]),
                         [("A001_C001.mov", "interview", "video/mp4"), ("still.jpg", "assets", "image/jpeg")])
        wait_for(lambda: self.journal(session["session_id"]).get("acknowledged") is True, what="the journal acknowledged")
        self.assert_objects_byte_exact(session)
        wait_for(lambda: self.notified("Upload verified"), what="the notification")
        time.sleep(1)
        got = self.notifications.received()[before:]
        self.assertEqual([(n["summary"], n["body"]) for n in got],
                         [("Upload verified", "All footage was received and verified. Safe to delete your local copies.")])
        self.screenshot("status-verified")

        # The draft went with the send: the shoot page is empty again.
        self.click("← All shoots")
        self.real_click("//a[.//h3[normalize-space()='Harbour Lights']]")
        self.wait_text("Add footage from files, folders, or an SD card.")
        time.sleep(1)
        self.assertNotIn("A001_C001.mov", self.text())

    def test_2_a_failing_part_shows_failed_and_retry_reaches_verified(self):
        self.signed_in_on_the_shoot_page()
        self.add_folder_and_wait_ready(self.pair_of_clips, ["clip_0001.mov", "clip_0002.mov"])
        self.choose_day(2)
        self.fake.fault(endpoint="put", action={"status": 404}, times=1)
        before = len(self.notifications.received())
        self.send_and_wait_status()
        self.wait_text("Retry all failed (1)", timeout=60)
        wait_for(lambda: len(self.notifications.received()) > before, timeout=60, what="a notification")
        wait_for(lambda: sorted(r.rsplit(" ", 1)[-1] for r in self.rows()) == ["Retry", "Verified"], timeout=30,
                 what="one file failed and one verified")
        failed = [r for r in self.rows() if r.endswith("Retry")]
        self.assertEqual(len(failed), 1)
        self.assertIn("part upload returned 404 Not Found Failed Retry", failed[0])
        self.screenshot("status-failed")
        self.click("Retry")
        self.wait_text(VERIFIED, timeout=60)
        wait_for(lambda: len(self.notifications.received()) >= before + 2, what="the verified notification")
        time.sleep(1)
        got = [(n["summary"], n["body"]) for n in self.notifications.received()[before:]]
        self.assertEqual(got, [
            ("Upload failed", "Some files could not be uploaded. Open Corvane Ostrel to retry."),
            ("Upload verified", "All footage was received and verified. Safe to delete your local copies."),
        ])
        self.assert_objects_byte_exact(self.latest_session())

    def test_3_pause_while_a_put_is_held_offers_resume_and_continues(self):
        self.signed_in_on_the_shoot_page()
        self.add_folder_and_wait_ready(self.pair_of_clips, ["clip_0001.mov", "clip_0002.mov"])
        self.choose_day(1)
        self.fake.fault(endpoint="put", action={"stall": 4, "at": "start"}, times=1)
        self.send_and_wait_status()
        self.wait_text("Uploading. Keep your local copies", timeout=30)
        wait_for(lambda: self.puts(), what="the first PUT held")
        self.screenshot("status-uploading")
        self.click("Pause")
        self.element("//button[normalize-space()='Resume']")
        # The held PUT finishes; the worker then holds at the file boundary and sends nothing more,
        # while the screen keeps offering "Resume".
        wait_for(lambda: any(e.get("status") == 200 for e in self.puts()), timeout=20, what="the held PUT stored")
        time.sleep(2)
        self.assertEqual(len(self.puts()), 1)
        self.assertIn("Resume", self.text())
        self.assertNotIn("Pause", self.text())
        self.assertNotIn(VERIFIED, self.text())
        self.click("Resume")
        self.wait_text(VERIFIED, timeout=60)
        self.assert_objects_byte_exact(self.latest_session())

    def test_35_while_the_verdict_is_awaited_the_screen_says_so_and_offers_no_pause(self):
        self.signed_in_on_the_shoot_page()
        self.add_folder_and_wait_ready(self.pair_of_clips, ["clip_0001.mov", "clip_0002.mov"])
        self.choose_day(1)
        # Two answers without a verdict: the third request, 40 s on, gets it.
        lagging = {"status": 200, "body": {"state": "in_progress", "files": [], "safe_to_delete": False}}
        self.fake.fault(endpoint="verification", action=lagging, times=2)
        self.send_and_wait_status()
        self.wait_text("All files sent. Waiting for Corvane to verify them.", timeout=60)
        self.assertNotIn("Uploading. Keep your local copies", self.text())
        self.assertEqual(self.wd.execute(
            "return [...document.querySelectorAll('button')].filter(b => /^(Pause|Resume)$/.test(b.textContent.trim())).length;"), 0)
        self.assertEqual(sorted(self.rows()), ["clip_0001.mov Verified", "clip_0002.mov Verified"])
        self.screenshot("status-awaiting-verdict")
        self.wait_text(VERIFIED, timeout=90)
        self.assertNotIn("All files sent.", self.text())
        self.assert_objects_byte_exact(self.latest_session())

    def test_4_killed_mid_send_the_next_start_opens_the_status_and_finishes(self):
        self.signed_in_on_the_shoot_page()
        self.add_folder_and_wait_ready(self.pair_of_clips, ["clip_0001.mov", "clip_0002.mov"])
        self.choose_day(1)
        self.fake.fault(endpoint="put", action={"stall": 120, "at": "start"}, times=1, skip=1)
        self.send_and_wait_status()
        wait_for(lambda: len(self.puts()) == 2, timeout=30, what="the second PUT held")
        session = self.latest_session()
        self.wd.quit()
        type(self).wd = None
        self.fake.control("DELETE", "faults")

        self.start()
        wait_for(lambda: self.wd.url().endswith(f"/shoots/{ASSIGNMENT['id']}/status"), timeout=30,
                 what="the status screen opened by itself")
        self.wait_text(VERIFIED, timeout=60)
        ids = sorted(f["file_id"] for f in session["files"])
        self.assertEqual(sorted(r.split(" ")[0] for r in self.rows()), ids)
        self.assertTrue(all(r.endswith("Verified") for r in self.rows()))
        self.assertNotIn("clip_0001.mov", self.text())
        self.assert_objects_byte_exact(session)

    def test_6_nothing_can_be_added_or_edited_while_the_session_is_registered(self):
        self.signed_in_on_the_shoot_page()
        self.add_folder_and_wait_ready(self.pair_of_clips, ["clip_0001.mov", "clip_0002.mov"])
        self.choose_day(2)
        self.session_notes("windy pier")
        self.wait_text("Ready to send")
        time.sleep(1)  # the autosave has written the draft
        draft = os.path.join(app_data(self.home), "drafts", f"{ASSIGNMENT['id']}.json")
        self.assertTrue(os.path.exists(draft))
        registered = len(self.fake.log("create_session"))
        self.fake.fault(endpoint="create_session", action={"stall": 60, "at": "start"}, times=1)
        self.real_click("//button[normalize-space()='Send footage']")
        wait_for(lambda: len(self.fake.log("create_session")) > registered, timeout=60, what="the registration held")
        self.wait_text("Sending…")
        controls = self.wd.execute(EDIT_CONTROLS)
        self.assertGreaterEqual(len(controls), 9, controls)
        self.assertEqual([c for c in controls if not c[1]], [])
        # A real click on the add button opens no chooser.
        self.real_click("//button[normalize-space()='Add folder or SD card']")
        time.sleep(1)
        self.assertFalse(xdo("search", "--onlyvisible", "--name", "^Add folder or SD card$"))
        self.screenshot("shoot-sending")
        self.fake.control("POST", "wake")
        wait_for(lambda: self.wd.url().endswith(f"/shoots/{ASSIGNMENT['id']}/status"), timeout=60, what="the status route")
        self.wait_text(VERIFIED, timeout=60)
        # The sent draft stays gone: the shoot page is empty again.
        self.assertFalse(os.path.exists(draft))
        self.click("← All shoots")
        self.real_click("//a[.//h3[normalize-space()='Harbour Lights']]")
        self.wait_text("Add footage from files, folders, or an SD card.")
        time.sleep(1)
        self.assertNotIn("clip_0001.mov", self.text())
        self.assertFalse(os.path.exists(draft))

    def test_7_a_chooser_left_open_holds_the_send_and_its_file_is_sent_too(self):
        self.signed_in_on_the_shoot_page()
        self.add_folder_and_wait_ready(self.pair_of_clips, ["clip_0001.mov", "clip_0002.mov"])
        self.choose_day(2)
        self.wait_text("Ready to send")
        extra = os.path.join(self.media, "extra", "room tone.wav")
        os.makedirs(os.path.dirname(extra), exist_ok=True)
        with open(extra, "wb") as f:
            f.write(os.urandom(4096))
        registered = len(self.fake.log("create_session"))
        # The chooser does not hold the window: the page still takes clicks while it is open.
        self.click("Add files")
        wait_for(lambda: xdo("search", "--onlyvisible", "--name", "^Add files$"), what="the chooser")
        self.real_click("//button[normalize-space()='Send footage']")
        time.sleep(2)
        self.assertEqual(len(self.fake.log("create_session")), registered)
        self.wait_text("Reading files…")
        self.screenshot("shoot-chooser-open")
        answer_chooser("Add files", extra)
        wait_for(lambda: "room tone.wav\nReady" in (self.wd.execute(CARD_TEXT, "room tone.wav") or ""), timeout=60,
                 what="the chosen file read")
        self.send_and_wait_status()
        self.assertEqual([f["file_name"] for f in self.latest_session()["request"]["files"]],
                         ["clip_0001.mov", "clip_0002.mov", "room tone.wav"])

    def test_8_notes_typed_on_another_shoot_while_a_send_registers_are_kept(self):
        self.signed_in_on_the_shoot_page()
        self.add_folder_and_wait_ready(self.pair_of_clips, ["clip_0001.mov", "clip_0002.mov"])
        self.choose_day(2)
        self.wait_text("Ready to send")
        registered = len(self.fake.log("create_session"))
        self.fake.fault(endpoint="create_session", action={"stall": 60, "at": "start"}, times=1)
        self.real_click("//button[normalize-space()='Send footage']")
        wait_for(lambda: len(self.fake.log("create_session")) > registered, timeout=60, what="the registration held")
        self.real_click("//a[normalize-space()='← All shoots']")
        self.real_click("//a[.//h3[normalize-space()='Quarry Road']]")
        self.wait_text("Add footage from files, folders, or an SD card.")
        self.add_folder_and_wait_ready(self.sound, ["clip_0001.wav"])
        other_draft = os.path.join(app_data(self.home), "drafts", f"{OTHER['id']}.json")
        wait_for(lambda: os.path.exists(other_draft), what="the other shoot's draft")

        # Typing goes on, key after key, until the registered send opens its status screen.
        field = self.element("//textarea[@placeholder='Anything the editors should know about this shoot']")
        words = "quiet morning, the crusher starts at nine, two takes of the foreman, wind from the north"
        typed = ""
        woken = False
        status = f"/shoots/{ASSIGNMENT['id']}/status"
        for word in (words + " ") * 3:
            if len(typed) == 40 and not woken:
                self.fake.control("POST", "wake")
                woken = True
            try:
                self.wd.cmd("POST", f"/element/{field}/value", {"text": word})
            except Exception:
                break
            typed += word
            if self.wd.url().endswith(status):
                break
        wait_for(lambda: self.wd.url().endswith(status), timeout=60, what="the status screen of the send")
        self.assertTrue(woken)
        def notes_kept():
            with open(other_draft) as f:
                notes = json.load(f)["sessionNotes"]
            return notes if len(notes) >= 40 else None
        try:
            kept = wait_for(notes_kept, timeout=10, what="the notes in the other shoot's draft")
        except AssertionError:
            with open(other_draft) as f:
                raise AssertionError(f"the other shoot's draft holds {f.read()!r}; typed {typed!r}") from None
        self.assertTrue(typed.startswith(kept), (kept, typed))
        self.wait_text(VERIFIED, timeout=60)

        self.click("← All shoots")
        self.real_click("//a[.//h3[normalize-space()='Quarry Road']]")
        self.wait_text("clip_0001.wav")
        notes = "return document.querySelector('textarea[placeholder]').value;"
        wait_for(lambda: self.wd.execute(notes) == kept, what="the notes back on the other shoot")
        self.screenshot("other-shoot-notes-kept")

    def test_9_a_session_the_service_no_longer_knows_opens_at_the_next_start_as_expired(self):
        self.signed_in_on_the_shoot_page()
        # Earlier sends are finished first: footage still to send would be resumed before this one.
        folder = os.path.join(app_data(self.home), "journal")

        def finished():
            for name in os.listdir(folder) if os.path.isdir(folder) else []:
                with open(os.path.join(folder, name)) as f:
                    j = json.load(f)
                if not j["safe_to_delete"] and j["last_state"] != "expired":
                    return False
            return True
        wait_for(finished, timeout=60, what="the earlier sends verified")
        self.add_folder_and_wait_ready(self.pair_of_clips, ["clip_0001.mov", "clip_0002.mov"])
        self.choose_day(1)
        # Every file is sent; the application ends while it asks for the verdict.
        self.fake.fault(endpoint="verification", action={"stall": 120, "at": "start"}, times=1)
        self.send_and_wait_status()
        sid = self.latest_session()["session_id"]
        wait_for(lambda: self.fake.log("verification", sid), timeout=60, what="the verdict asked")
        self.wd.quit()
        type(self).wd = None
        self.fake.control("DELETE", "faults")
        self.fake.fault(endpoint="verification", session_id=sid, action={"status": 404}, times=0)
        asked = len(self.fake.log("verification", sid))

        self.start()
        wait_for(lambda: self.wd.url().endswith(f"/shoots/{ASSIGNMENT['id']}/status"), timeout=30,
                 what="the status screen opened by itself")
        self.wait_text("This session expired.", timeout=30)
        self.assertIn("Please send this footage again.", self.text())
        self.assertNotIn("Uploading. Keep your local copies", self.text())
        buttons = self.wd.execute("return [...document.querySelectorAll('button')].map(b => b.textContent.trim());")
        self.assertNotIn("Pause", buttons)
        self.assertNotIn("Resume", buttons)
        self.assertTrue(self.rows() and all(r.endswith("Verified") for r in self.rows()), self.rows())
        self.screenshot("status-expired")
        self.assertEqual(len(self.fake.log("verification", sid)) - asked, 1)
        self.assertEqual(self.journal(sid)["last_state"], "expired")
        self.click("Back to shoot")
        self.wait_text("Add footage from files, folders, or an SD card.")

    def test_91_a_send_that_the_end_of_the_pairing_interrupted_comes_back_once_paired_again(self):
        self.signed_in_on_the_shoot_page()
        self.add_folder_and_wait_ready(self.pair_of_clips, ["clip_0001.mov", "clip_0002.mov"])
        self.choose_day(1)
        # The first file is verified; the second one's PUT is held while the service ends the pairing.
        self.fake.fault(endpoint="put", action={"stall": 120, "at": "start"}, times=1, skip=1)
        self.send_and_wait_status()
        wait_for(lambda: len(self.puts()) == 2, timeout=30, what="the second PUT held")
        session = self.latest_session()
        self.fake.control("POST", "tokens/expire", {"which": "all"})
        self.fake.control("POST", "wake")
        self.wait_text("This device's pairing has ended. Enter a new pairing code to continue.", timeout=60)
        self.assertIn("Pairing code", self.text())
        self.screenshot("pair-pairing-ended")

        # Paired again, without a restart: the interrupted send's status screen, and Retry finishes it.
        field = self.element("//input[@id='pairing-code']")
        self.wd.cmd("POST", f"/element/{field}/value", {"text": "SEND2345"})
        self.click("Pair this computer")
        wait_for(lambda: self.wd.url().endswith(f"/shoots/{ASSIGNMENT['id']}/status"), timeout=30,
                 what="the status screen of the interrupted send")
        self.assertNotIn("pairing has ended", self.text())
        wait_for(lambda: sorted(r.rsplit(" ", 1)[-1] for r in self.rows()) == ["Retry", "Verified"], timeout=30,
                 what="the interrupted file failed, the other verified")
        self.assertIn("re-pair-required", [r for r in self.rows() if r.endswith("Retry")][0])
        self.click("Retry")
        self.wait_text(VERIFIED, timeout=60)
        self.assertEqual(self.latest_session()["session_id"], session["session_id"])
        self.assert_objects_byte_exact(session)

    def test_92_another_contractors_link_during_a_send_pauses_it_and_leaves_it_to_its_own_contractor(self):
        self.signed_in_on_the_shoot_page()
        self.add_folder_and_wait_ready(self.pair_of_clips, ["clip_0001.mov", "clip_0002.mov"])
        self.choose_day(1)
        rui = {"id": "c_rui", "name": "Rui Costa", "email": "rui@example.test", "is_contractor": True}
        self.fake.control("POST", "pairing-codes", {"code": "RV1C0STA", "contractor": rui, "assignment": OTHER,
                                                    "uses": 0})
        # The first file's PUT is held, so the send is running when the link comes.
        self.fake.fault(endpoint="put", action={"stall": 120, "at": "start"}, times=1)
        self.send_and_wait_status()
        wait_for(lambda: self.puts(), timeout=30, what="the first PUT held")
        session = self.latest_session()
        self.wd.execute(COUNT_RUNNING_STATES)
        running_states = "return window.__runningStates;"
        self.assertEqual(second_launch(self.home, "corvane-ostrel://pair?code=rv1c-0sta"), 0)
        dialog = wait_question()
        screenshot_question(self.wd, dialog, "question-send-paused")
        self.assertCountEqual(dialog_text(dialog), [
            "Pair with a new code?", "Code: RV1C0STA\nSigned in as Dana Field. The send in progress will be paused."])
        asked = self.wd.execute(running_states)
        self.assertGreaterEqual(asked, 1)
        answer_question("alt+y", dialog)
        # The page has cancelled the send and asks whether it has stopped: the
        # held PUT may go on now. Until the send stops, nothing pairs.
        wait_for(lambda: self.wd.execute(running_states) > asked, what="the page waiting for the send to stop")
        pairings = lambda: [p for p in self.fake.control("GET", "pairings")["pairings"] if p["code"] == "RV1C0STA"]
        self.assertEqual(pairings(), [])
        self.fake.control("POST", "wake")
        self.wait_text("Rui Costa", timeout=60)
        self.assertEqual(len(pairings()), 1)
        journal = self.journal(session["session_id"])
        self.assertEqual((journal["contractor_id"], journal["last_state"]), ("c_demo", "paused"))
        self.assertIn("pending", [f["state"] for f in journal["files"]])
        paired_at = time.time()

        # Under Rui's pairing nothing of Dana's send is shown or sent.
        time.sleep(3)
        self.assertNotIn("/status", self.wd.url())
        self.assertEqual(self.wd.call("get_send_state"), {"ok": None})
        rui_tokens = {d["access_token"] for d in self.fake.control("GET", "tokens")["sessions"]
                      if d["contractor"]["id"] == "c_rui"}
        calls = [e for e in self.fake.log("") if e["session_id"] == session["session_id"]]
        self.assertEqual([e for e in calls if e["time"] > paired_at], [])

        # Dana pairs again: her send's status screen opens by itself and the send finishes under her pairing.
        self.assertEqual(second_launch(self.home, "corvane-ostrel://pair?code=SEND2345"), 0)
        dialog = wait_question()
        self.assertCountEqual(dialog_text(dialog), ["Pair with a new code?", "Code: SEND2345"])
        answer_question("alt+y", dialog)
        wait_for(lambda: self.wd.url().endswith(f"/shoots/{ASSIGNMENT['id']}/status"), timeout=30,
                 what="the status screen of Dana's send")
        self.wait_text(VERIFIED, timeout=60)
        self.assertIn("Dana Field", self.text())
        calls = [e for e in self.fake.log("") if e["session_id"] == session["session_id"]]
        bearers = {v.removeprefix("Bearer ") for e in calls for k, v in e["headers"] if k.lower() == "authorization"}
        self.assertTrue(bearers)
        self.assertEqual(bearers & rui_tokens, set())
        self.assert_objects_byte_exact(session)

    def test_5_the_debug_panel_opens_with_ctrl_shift_d_and_copies_to_the_desktop_clipboard(self):
        # Taking in footage logs the transcodes: lines to show and copy.
        self.signed_in_on_the_shoot_page()
        self.add_folder_and_wait_ready(self.pair_of_clips, ["clip_0001.mov", "clip_0002.mov"])
        win = self.window()
        xdo("windowactivate", "--sync", win)
        xdo("key", "--clearmodifiers", "shift+d")
        xdo("key", "--clearmodifiers", "ctrl+d")
        time.sleep(0.5)
        self.assertNotIn("Debug Log (", self.text())
        xdo("key", "--clearmodifiers", "ctrl+shift+d")
        self.wait_text("Ctrl+Shift+D to close", timeout=10)
        self.assertNotIn("No log entries yet.", self.text())
        lines = self.wd.execute("return [...document.querySelectorAll('#debug-log-content > div')]"
                                ".map(d => d.textContent).filter(Boolean);")
        self.assertTrue(any("[TRANSCODE]" in line for line in lines), lines)
        self.assertIn(f"Debug Log ({len(lines)} entries)", self.text())
        self.screenshot("debug-panel")
        self.real_click("//button[normalize-space()='Copy All']")
        self.wait_text("Copied!", timeout=5)
        clip = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, text=True, timeout=10)
        self.assertEqual(clip.stdout, "\n".join(lines))
        wait_for(lambda: "Copy All" in self.text(), timeout=5, what="the button back to Copy All")
        xdo("key", "--clearmodifiers", "ctrl+shift+d")
        wait_for(lambda: "Debug Log (" not in self.text(), timeout=5, what="the panel closed")


if __name__ == "__main__":
    unittest.main()
