"""The window when the page's web process ends (killed with SIGKILL, as a
crash or the memory limit ends it): on the shoot page and on the status
screen of a send in progress the page comes back by itself with the draft
and the send's state, and answers again; a process that ends again at once
is not started a third time, and the window shows a plain message with
"Reload" instead, which brings the page back.

With OSTREL_SCREENSHOTS=DIR the test also leaves screenshots of the message
and of the page back at 1200x800 and 900x600 in DIR."""
import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

from desktop import (CARD_TEXT, CLICK_TEXT, ELEMENT, FAKE, MAKE_CLIPS, PAGE_TEXT, SHOTS, FakeService, WebDriver,
                     answer_chooser, app_data, app_processes, app_window, dialog_text, make_home, screenshots,
                     second_launch,
                     wait_for, web_processes, window_shot, xdo)

SHOOT = {"id": "as_crash_1", "project_id": "pr_crash_1", "project_name": "Harbour Lights", "team_name": "North Crew",
         "expected_days": 3, "shoot_start_date": "2026-12-14", "shoot_end_date": "2026-12-16", "location": "Pier 4",
         "status": "in_progress", "verified_shoot_days": 0}
SEND = dict(SHOOT, id="as_crash_2", project_id="pr_crash_2", project_name="Quarry Road", expected_days=1)
NOTES = "//textarea[@placeholder='Anything the editors should know about this shoot']"
DAY = "//select[option[normalize-space()='Select day…']]"
INTAKE = "Add footage from files, folders, or an SD card."
UPLOADING = "Uploading. Keep your local copies"
VERIFIED = "Verified: safe to delete your local copies."
ROWS = "return [...document.querySelectorAll('[data-testid=file-row]')].map(r => r.innerText.replace(/\\s+/g, ' ').trim());"
STOPPED = "The window's page stopped"


@unittest.skipUnless(os.path.exists(FAKE) and os.path.exists(MAKE_CLIPS), "needs the fake service and the clip maker")
class PageProcessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.media = tempfile.mkdtemp(prefix="media.", dir=os.environ.get("HOME"))
        cls.fake = FakeService("--seed-demo", "--store-dir", os.path.join(cls.media, "store"))
        cls.code = cls.fake.info["pairing_code"]
        cls.fake.control("POST", "assignments", {"assignments": [SHOOT, SEND]})
        cls.sound = os.path.join(cls.media, "sound")
        subprocess.run(["python3", MAKE_CLIPS, cls.sound, "--count", "1", "--kind", "wav"], check=True)
        cls.wav = os.path.join(cls.sound, sorted(os.listdir(cls.sound))[0])
        cls.home = make_home()
        cls.wd = None

    @classmethod
    def tearDownClass(cls):
        if cls.wd:
            cls.wd.quit()
        cls.fake.stop()

    def setUp(self):
        self.fake.control("DELETE", "faults")

    # ------------------------------------------------------------ helpers

    def start(self, path):
        """A fresh copy of the application, paired, on `path`."""
        if self.wd:
            self.wd.quit()
        type(self).wd = WebDriver(self.home)
        wd = self.wd
        wait_for(lambda: any(t in self.text() for t in ("Pairing code", "Sign Out")), timeout=30, what="the page")
        if not wd.call("session_restore")["ok"]["paired"]:
            self.assertIn("ok", wd.call("pair", {"code": self.code}))
        wd.navigate("app://localhost" + path)
        (self.pid,) = app_processes()

    def text(self):
        try:
            return self.wd.execute(PAGE_TEXT)
        except Exception:
            return ""  # no page to ask while it is away

    def wait_text(self, text, timeout=30):
        try:
            wait_for(lambda: text in self.text(), timeout=timeout, what=repr(text))
        except AssertionError as e:
            raise AssertionError(f"{e}; the page reads:\n{self.text()}") from None

    def find(self, xpath):
        try:
            return self.wd.cmd("POST", "/element", {"using": "xpath", "value": xpath})[ELEMENT]
        except Exception:
            return None

    def value(self, xpath):
        el = self.find(xpath)
        try:
            return self.wd.cmd("GET", f"/element/{el}/property/value") if el else None
        except Exception:
            return None

    def click(self, text):
        self.assertTrue(wait_for(lambda: self.wd.execute(CLICK_TEXT, text, None), what=f"button {text!r}"))

    def with_a_clip(self, shoot):
        """The shoot page of `shoot` with the sound file taken in (notes and the day need a clip)."""
        self.wait_text(INTAKE)
        name = os.path.basename(self.wav)
        time.sleep(1)  # the draft is read
        if name not in self.text():
            self.click("Add files")
            answer_chooser("Add files", self.wav)
        wait_for(lambda: f"{name}\nReady" in (self.wd.execute(CARD_TEXT, name) or ""), timeout=60, what="the clip read")
        wait_for(lambda: self.draft(shoot).get("clips"), what="the clip in the draft")

    def kill_the_page(self):
        """Ends the page's web process as a crash does; answers the pids that were killed. A mark left in the
        old document tells a document loaded since from it."""
        self.wd.execute("window.__beforeTheEnd = true;")
        pids = wait_for(lambda: web_processes(self.pid), what="the page's web process")
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        return pids

    def wait_back(self, killed, text):
        """Until a new web process shows a new document with `text` (through a new WebDriver session)."""
        wait_for(lambda: set(web_processes(self.pid)) - set(killed), what="a new web process")
        self.wd.attach_again()
        try:
            wait_for(lambda: text in self.text() and self.wd.execute("return !window.__beforeTheEnd;"),
                     timeout=30, what="the page back")
        except AssertionError as e:
            raise AssertionError(f"{e}; the page at {self.wd.url()} reads:\n{self.text()}") from None
        self.assertEqual(app_processes(), [self.pid])

    def draft(self, shoot):
        try:
            with open(os.path.join(app_data(self.home), "drafts", f"{shoot}.json"), encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def window_texts(self):
        """The texts the window shows in place of the page, read as a user copies them."""
        return dialog_text(app_window())

    # -------------------------------------------------------------- tests

    def test_1_killed_on_the_shoot_page_it_comes_back_with_the_draft(self):
        self.start(f"/shoots/{SHOOT['id']}")
        self.with_a_clip(SHOOT["id"])
        el = self.find(NOTES)
        self.wd.cmd("POST", f"/element/{el}/value", {"text": "Gulls at dawn"})
        el = self.find(f"{DAY}/option[normalize-space()='Day 2 of 3']")
        self.wd.cmd("POST", f"/element/{el}/click", {})
        wait_for(lambda: self.draft(SHOOT["id"]).get("sessionNotes") == "Gulls at dawn"
                 and self.draft(SHOOT["id"]).get("shootDay") == 2, what="the notes and the day in the draft")
        route = self.wd.url()

        killed = self.kill_the_page()
        self.wait_back(killed, INTAKE)
        self.assertEqual(self.wd.url(), route)
        wait_for(lambda: self.value(NOTES) == "Gulls at dawn", what="the notes back")
        self.assertEqual(self.value(DAY), "2")
        # The bridge answers the new document.
        self.assertEqual(self.wd.call("session_restore")["ok"]["paired"], True)
        screenshots(self.wd, "page-back-shoot")

    def test_2_killed_on_the_status_screen_it_comes_back_with_the_send(self):
        self.start(f"/shoots/{SEND['id']}")
        self.with_a_clip(SEND["id"])
        self.wait_text("Ready to send")
        # The first PUT is held until the test lets it go: the send stays in progress.
        self.fake.control("POST", "faults", {"endpoint": "put", "action": {"stall": 600, "at": "start"}, "times": 1})
        self.click("Send footage")
        wait_for(lambda: self.wd.url().endswith(f"/shoots/{SEND['id']}/status"), timeout=60, what="the status route")
        self.wait_text(UPLOADING)
        wait_for(lambda: self.fake.control("GET", "log?endpoint=put")["entries"], what="the PUT held")
        rows = self.wd.execute(ROWS)
        self.assertEqual(len(rows), 1, rows)

        killed = self.kill_the_page()
        self.wait_back(killed, UPLOADING)
        self.assertTrue(self.wd.url().endswith(f"/shoots/{SEND['id']}/status"))
        # The rows as at a launch: the file by its id in the send, still being sent.
        file_id = self.fake.control("GET", "upload-sessions/" + self.fake.control("GET", "upload-sessions")["sessions"][-1])["files"][0]["file_id"]
        wait_for(lambda: len(r := self.wd.execute(ROWS)) == 1 and r[0].startswith(file_id) and r, what="the file's row")
        # The send's controls work on the new document, and its events reach it.
        self.click("Pause")
        self.wait_text("Resume")
        self.fake.control("POST", "wake")
        self.click("Resume")
        self.wait_text(VERIFIED, timeout=60)

    def test_3_a_page_that_ends_again_at_once_gets_a_message_with_reload(self):
        self.start(f"/shoots/{SHOOT['id']}")
        self.with_a_clip(SHOOT["id"])
        el = self.find(NOTES)
        self.wd.cmd("POST", f"/element/{el}/clear", {})
        self.wd.cmd("POST", f"/element/{el}/value", {"text": "Ferry at noon"})
        wait_for(lambda: self.draft(SHOOT["id"]).get("sessionNotes") == "Ferry at noon", what="the notes in the draft")
        asked = len(self.fake.control("GET", "log?endpoint=assignments")["entries"])
        first = self.kill_the_page()
        # The page is loaded again once; its new process ends too, as soon as the page in it has asked for
        # the shoots (WebKit itself ends the application when a web process dies before it has said hello).
        second = wait_for(lambda: sorted(set(web_processes(self.pid)) - set(first)), what="the second web process")
        wait_for(lambda: len(self.fake.control("GET", "log?endpoint=assignments")["entries"]) > asked,
                 what="the page loaded again")
        for pid in second:
            os.kill(pid, signal.SIGKILL)
        texts = wait_for(lambda: (t := self.window_texts()) and STOPPED in t and t, timeout=20,
                         what="the message in the window")
        self.assertEqual(len(texts), 2, texts)
        self.assertIn("it crashed", texts[1])
        self.assertIn("not loaded a third time", texts[1])
        # No third load meanwhile, and the application goes on.
        time.sleep(2)
        self.assertEqual(web_processes(self.pid), [])
        self.assertEqual(app_processes(), [self.pid])
        # The focus back on "Reload", as the message opens, and no text left selected by the reading.
        for _ in range(2):
            xdo("key", "Home")
            xdo("key", "Tab")
        if SHOTS:
            win = app_window()
            for w, h in ((1200, 800), (900, 600)):
                xdo("windowsize", "--sync", win, w, h)
                time.sleep(0.8)
                window_shot(win, os.path.join(SHOTS, f"page-stopped-{w}x{h}.png"))
            xdo("windowsize", "--sync", win, 1200, 800)

        # "Reload", as a person presses it.
        xdo("windowactivate", "--sync", app_window())
        xdo("key", "--clearmodifiers", "alt+r")
        self.wait_back(first + second, INTAKE)
        wait_for(lambda: self.value(NOTES) == "Ferry at noon", what="the notes back")
        screenshots(self.wd, "page-reloaded")

    def test_4_dialogs_the_ended_page_had_open_close_with_it(self):
        """A question or a file chooser left open over the page loaded again would take an answer that
        goes nowhere (a Yes that pairs nothing, files that are not added)."""
        def windows():
            return (xdo("search", "--onlyvisible", "--pid", self.pid) or "").split()

        self.start("/shoots")
        self.fake.control("POST", "pairing-codes", {
            "code": "ASKC0DE9", "uses": 0,
            "contractor": {"id": "c_ask", "name": "Ask Owner", "email": "ask@example.test", "is_contractor": True}})
        link = "corvane-ostrel://pair?code=ASKC0DE9"
        self.assertEqual(second_launch(self.home, link), 0)
        wait_for(lambda: len(windows()) == 2, what="the question")
        killed = self.kill_the_page()
        self.wait_back(killed, "Your shoots")
        wait_for(lambda: len(windows()) == 1, what="the question closed")
        # A link now is asked about by the new page, and its Yes pairs.
        self.assertEqual(second_launch(self.home, link), 0)
        question = wait_for(lambda: (w := windows()) and len(w) == 2 and w, what="the question again")
        question = [w for w in question if w != app_window()][0]
        xdo("windowactivate", "--sync", question)
        xdo("key", "--clearmodifiers", "alt+y")
        self.wait_text("Ask Owner")

        time.sleep(10.5)  # the next end is loaded again, not met by the message
        self.wd.navigate(f"app://localhost/shoots/{SHOOT['id']}")
        self.wait_text(INTAKE)
        time.sleep(1)
        self.click("Add files")
        wait_for(lambda: xdo("search", "--onlyvisible", "--name", "^Add files$"), what="the chooser")
        killed = self.kill_the_page()
        self.wait_back(killed, INTAKE)
        wait_for(lambda: not xdo("search", "--onlyvisible", "--name", "^Add files$"), what="the chooser closed")
        self.with_a_clip(SHOOT["id"])


if __name__ == "__main__":
    unittest.main()
