"""The shoot page in the real application against the fake service, with the
real ffprobe and ffmpeg on generated footage: intake from a folder and from
files chosen in the native file chooser (answered with the keyboard, as a
person would), the duplicate question both ways, the multi-angle group, the
draft across a restart, notes typed just before the page is left, reloaded
or the application quit (from the tray, by a signal, by Ctrl+C in its
terminal), a large folder drawn as a virtual grid, and the line that says
what a folder left out.

With OSTREL_SCREENSHOTS=DIR the test also leaves screenshots of the page at
1200x800 and 900x600 in DIR."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from desktop import (CARD_TEXT, CLICK_TEXT, ELEMENT, FAKE, MAKE_CLIPS, PAGE_TEXT, FakeService, WebDriver,
                     WebDriverError, answer_chooser, app_data, app_processes, make_home, screenshots,
                     tray_menu_click, type_before_the_autosave, wait_for, xdo)

CARD_CLICK = """
const el = document.querySelector(`[data-clip-id] [title="${CSS.escape(arguments[0])}"]`);
if (!el) return false;
el.closest('[data-clip-id]').click();
return true;
"""
# Keeps every "Processing N%" text the page ever shows.
WATCH_PROGRESS = """
window.__seen = new Set();
const look = () => { for (const m of document.body.innerText.matchAll(/Processing \\d+%/g)) window.__seen.add(m[0]); };
new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
"""
DRAWN = "return [...document.querySelectorAll('[data-clip-id] div[title]')].map(e => e.title);"
# Scrolls the grid's box and answers the names drawn once the page has drawn the next frame.
SCROLL_TO = """
const [top, done] = arguments;
const b = document.querySelector('[data-testid=clip-grid]');
b.scrollTop = top;
requestAnimationFrame(() => requestAnimationFrame(() =>
  done([...document.querySelectorAll('[data-clip-id] div[title]')].map(e => e.title))));
"""
# Where the bucket buttons are: [left, top] of each.
BUCKET_BOXES = """
return ["Interview", "B-roll", "Assets"].map((label) => {
  const r = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === label).getBoundingClientRect();
  return [r.left, r.top];
});
"""
THUMBS_LOADED = """
const imgs = [...document.querySelectorAll('[data-clip-id] img')];
return imgs.map(i => [i.getAttribute('src'), i.complete && i.naturalWidth > 0]);
"""


def answer_question(title, yes):
    win = wait_for(lambda: xdo("search", "--onlyvisible", "--name", f"^{title}$"), what=f"the '{title}' question")
    xdo("windowactivate", "--sync", win.split()[0])
    time.sleep(0.2)
    xdo("key", "--clearmodifiers", "alt+y" if yes else "alt+n")
    wait_for(lambda: not xdo("search", "--onlyvisible", "--name", f"^{title}$"), what="the question closed")


@unittest.skipUnless(os.path.exists(FAKE), "needs the fake service")
class ShootPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeService("--seed-demo")
        cls.code = cls.fake.info["pairing_code"]
        cls.media = tempfile.mkdtemp(prefix="media.", dir=os.environ.get("HOME"))
        cls.card_dir = os.path.join(cls.media, "card one")
        cls.copies = os.path.join(cls.media, "copies")
        cls.many = os.path.join(cls.media, "many")
        subprocess.run(["python3", MAKE_CLIPS, cls.card_dir], check=True)
        subprocess.run(["python3", MAKE_CLIPS, cls.many, "--count", "150", "--kind", "wav"], check=True)
        os.makedirs(cls.copies)
        shutil.copyfile(os.path.join(cls.card_dir, "A001_C001.mov"), os.path.join(cls.copies, "A001_C001.mov"))
        cls.home = make_home()
        cls.wd = None

    @classmethod
    def tearDownClass(cls):
        if cls.wd:
            cls.wd.quit()
        cls.fake.stop()

    # ------------------------------------------------------------ helpers

    def start(self, path):
        if self.wd:
            self.wd.quit()
        # In a process group of its own, as a terminal's foreground job: a test sends it the terminal's interrupt.
        type(self).wd = WebDriver(self.home, own_group=True)
        wd = self.wd
        wait_for(lambda: "Pair" in wd.execute(PAGE_TEXT) or "Shoots" in wd.execute(PAGE_TEXT)
                 or "Sign Out" in wd.execute(PAGE_TEXT), timeout=30, what="the page")
        if not wd.call("session_restore")["ok"]["paired"]:
            self.assertIn("ok", wd.call("pair", {"code": self.code}))
        wd.navigate("app://localhost" + path)
        self.wait_text("Add footage from files, folders, or an SD card.", timeout=30)

    def text(self):
        return self.wd.execute(PAGE_TEXT)

    def wait_text(self, text, timeout=30):
        try:
            wait_for(lambda: text in self.text(), timeout=timeout, what=repr(text))
        except AssertionError:
            raise AssertionError(f"timed out waiting for {text!r}; the page shows {self.text()!r} at {self.wd.url()}")

    def until(self, predicate, what, timeout=30):
        try:
            return wait_for(predicate, timeout=timeout, what=what)
        except AssertionError:
            log = self.wd.execute("return window.__log || null;")
            raise AssertionError(f"timed out waiting for {what}; the page shows {self.text()!r}") from None

    def click(self, text, card=None):
        self.assertTrue(wait_for(lambda: self.wd.execute(CLICK_TEXT, text, card), what=f"button {text!r}"))

    def card(self, name):
        return self.wd.execute(CARD_TEXT, name)

    def type_into(self, xpath, text):
        el = self.wd.cmd("POST", "/element", {"using": "xpath", "value": xpath})[ELEMENT]
        self.wd.cmd("POST", f"/element/{el}/value", {"text": text})

    def screenshot(self, name):
        screenshots(self.wd, name)

    # -------------------------------------------------------------- tests

    def test_1_intake_duplicates_groups_and_the_draft_across_a_restart(self):
        self.start("/shoots/as_demo_1")
        wd = self.wd
        wd.execute(WATCH_PROGRESS)

        self.click("Add folder or SD card")
        answer_chooser("Add folder or SD card", self.card_dir)
        for name in ("A001_C001.mov", "B001_C001.mov", "still.jpg", "room_tone.wav"):
            wait_for(lambda: self.card(name), what=name)
        self.until(lambda: "A001_C001.mov\nReady" in self.card("A001_C001.mov")
                   and "B001_C001.mov\nReady" in self.card("B001_C001.mov"), "videos ready", timeout=60)
        self.assertTrue(wd.execute("return [...window.__seen].length > 0;"), "no Processing N% was shown")
        self.assertIn("Ready", self.card("still.jpg"))
        self.assertIn("Ready", self.card("room_tone.wav"))
        self.assertNotIn("Send original", self.card("still.jpg"))
        thumbs = wait_for(lambda: (t := wd.execute(THUMBS_LOADED)) and len(t) == 2 and all(ok for _, ok in t) and t,
                          what="two thumbnails shown")
        self.assertTrue(all(src.startswith("asset://localhost/") for src, _ in thumbs), thumbs)
        self.assertIn("4 clips ·", self.text())

        # The same bytes under another folder: asked, and "No" drops only the new clip.
        self.click("Add files")
        answer_chooser("Add files", os.path.join(self.copies, "A001_C001.mov"))
        answer_question("Possible duplicate", yes=False)
        wait_for(lambda: "4 clips ·" in self.text(), what="the copy removed")
        self.click("Add files")
        answer_chooser("Add files", os.path.join(self.copies, "A001_C001.mov"))
        answer_question("Possible duplicate", yes=True)
        self.wait_text("5 clips ·")

        # Both cameras recorded three seconds apart: one suggestion.
        self.wait_text("Multi-angle interview detected")
        self.assertIn("from 2 cameras", self.text())
        self.screenshot("suggestion")
        self.click("Create Interview Group")
        self.assertIn("Interview 1 · 1", self.card("A001_C001.mov"))
        self.assertIn("Interview 1 · 2", self.card("B001_C001.mov"))
        self.assertNotIn("Multi-angle interview detected", self.text())

        # Notes, a bucket and session notes, then a restart.
        self.click("Notes", card="still.jpg")
        self.wait_text("Notes for still.jpg")
        self.type_into("//textarea[@rows='4']", "Logo for the opener")
        self.screenshot("notes")
        self.click("Done")
        # The bucket buttons stay where they are whatever their label says.
        buckets = wd.execute(BUCKET_BOXES)
        self.assertIn("Select clips, then assign to:", self.text())
        self.assertTrue(wd.execute(CARD_CLICK, "room_tone.wav"))
        self.wait_text("Assign 1 selected to:")
        self.assertEqual(wd.execute(BUCKET_BOXES), buckets)
        self.screenshot("shoot-selected")
        self.click("Assets")
        self.type_into("//textarea[@placeholder='Anything the editors should know about this shoot']", "Windy pier")
        self.screenshot("shoot")
        draft_file = os.path.join(app_data(self.home), "drafts", "as_demo_1.json")
        wait_for(lambda: "Windy pier" in read_text(draft_file), what="the draft saved")

        self.start("/shoots/as_demo_1")
        wait_for(lambda: self.card("still.jpg"), what="the clips back")
        self.assertIn("Notes ✓", self.card("still.jpg"))
        self.assertIn("Assets", self.card("room_tone.wav"))
        self.assertIn("Interview 1 · 1", self.card("A001_C001.mov"))
        self.assertEqual(wd_value(self.wd, "//textarea[@placeholder]"), "Windy pier")
        self.assertIn("5 clips ·", self.text())

    def test_2_a_large_folder_draws_only_the_rows_in_view(self):
        self.start("/shoots/as_demo_2")
        wd = self.wd
        # On a page shorter than the window the send bar still stands on the window's bottom edge.
        bar_bottom = "return document.querySelector('[data-testid=send-bar]').getBoundingClientRect().bottom;"
        self.assertEqual(round(wd.execute(bar_bottom)), wd.execute("return window.innerHeight;"))
        self.click("Add folder or SD card")
        answer_chooser("Add folder or SD card", self.many)
        self.wait_text("150 clips ·", timeout=60)
        wait_for(lambda: "Reading…" not in self.text(), timeout=60, what="every file read")
        self.screenshot("many")
        box = "const b = document.querySelector('[data-testid=clip-grid]');"
        height = wd.execute(box + "return b.clientHeight;")
        self.assertLessEqual(height, wd.execute("return window.innerHeight;") * 0.7 + 1)
        top_names = wd.execute(DRAWN)
        self.assertLess(len(top_names), 60)
        seen = set(top_names)
        started = time.monotonic()
        for top in range(0, 30 * 210 + 1, 420):
            names = wd.execute_async(SCROLL_TO, top)
            self.assertLessEqual(len(names), len(top_names) + 10)
            seen.update(names)
        elapsed = time.monotonic() - started
        # Every card is reachable, and at the bottom none of the first rows is left in the document.
        self.assertEqual(len(seen), 150)
        self.assertFalse(set(top_names) & set(names))
        self.assertLess(elapsed, 20)

    NOTES = "//textarea[@placeholder='Anything the editors should know about this shoot']"

    def shoot_with_a_clip(self, shoot):
        """Opens the shoot, adds one sound file and waits until the draft holds it; answers the draft's path."""
        self.start(f"/shoots/{shoot}")
        draft_file = os.path.join(app_data(self.home), "drafts", f"{shoot}.json")
        self.click("Add files")
        answer_chooser("Add files", os.path.join(self.card_dir, "room_tone.wav"))
        self.until(lambda: "room_tone.wav\nReady" in (self.card("room_tone.wav") or ""), "the file read")
        wait_for(lambda: "room_tone.wav" in read_text(draft_file), what="the clip in the draft")
        return draft_file

    def test_3_notes_typed_just_before_leaving_are_in_the_draft(self):
        draft_file = self.shoot_with_a_clip("as_demo_4")
        # Typed, then "← All shoots" within the autosave pause.
        type_before_the_autosave(self.wd, self.NOTES, "Windy pier, gulls at dawn")
        self.real_click("//a[normalize-space()='← All shoots']")
        self.wait_text("Northshore Ferry Documentary")
        self.until(lambda: json_notes(draft_file) == "Windy pier, gulls at dawn", "the notes in the draft")
        self.real_click("//a[.//h3[normalize-space()='Northshore Ferry Documentary']]")
        self.until(lambda: wd_value(self.wd, self.NOTES) == "Windy pier, gulls at dawn", "the notes back on the page")
        self.screenshot("shoot-notes-back")

    def test_4_notes_typed_just_before_a_reload_are_in_the_draft(self):
        draft_file = self.shoot_with_a_clip("as_demo_5")
        # Typed, then the page reloaded within the autosave pause: the save goes out as the page unloads.
        type_before_the_autosave(self.wd, self.NOTES, "Panel starts at 9")
        self.wd.cmd("POST", "/refresh", {})
        self.wait_text("Add footage from files, folders, or an SD card.")
        self.until(lambda: json_notes(draft_file) == "Panel starts at 9", "the notes in the draft")
        self.until(lambda: wd_value(self.wd, self.NOTES) == "Panel starts at 9", "the notes after the reload")

    def test_5_notes_typed_just_before_quitting_are_in_the_draft(self):
        # A shoot for each way of quitting: the tray's "Quit", a signal (the end of the desktop session), and
        # Ctrl+C in the terminal, which interrupts every process of the foreground group (the page's own
        # processes too), with scripts/run's SIGTERM to the application at once after it.
        def interrupt(pid):
            os.killpg(os.getpgid(pid), signal.SIGINT)
            os.kill(pid, signal.SIGTERM)
        shoots = self.fake.control("GET", "assignments")["assignments"]
        ways = [("as_quit_tray", lambda pid: tray_menu_click("Quit")),
                ("as_quit_signal", lambda pid: os.kill(pid, signal.SIGTERM)),
                ("as_quit_interrupt", interrupt)]
        self.fake.control("POST", "assignments", {"assignments": shoots + [
            dict(shoots[1], id=shoot, project_name=f"Quit ({shoot})") for shoot, _ in ways]})
        for shoot, quit in ways:
            with self.subTest(shoot):
                draft_file = self.shoot_with_a_clip(shoot)
                (pid,) = app_processes()
                # Typed, then "Quit" within the autosave pause.
                type_before_the_autosave(self.wd, self.NOTES, f"Typed before {shoot}")
                quit(pid)
                wait_for(lambda: pid not in app_processes(), what="the application ended")
                self.assertEqual(json_notes(draft_file), f"Typed before {shoot}")

    def test_6_a_folder_says_what_it_left_out(self):
        folder = os.path.join(self.media, "card two")
        os.makedirs(folder)
        shutil.copyfile(os.path.join(self.card_dir, "room_tone.wav"), os.path.join(folder, "room_tone.wav"))
        shutil.copyfile(os.path.join(self.card_dir, "still.jpg"), os.path.join(folder, "still.HEIC"))
        for name in ("notes.txt", "INDEX.BDM"):
            with open(os.path.join(folder, name), "w") as f:
                f.write("x")
        os.symlink(os.path.join(self.card_dir, "A001_C001.mov"), os.path.join(folder, "linked.mov"))

        self.start("/shoots/as_demo_3")
        self.click("Add folder or SD card")
        answer_chooser("Add folder or SD card", folder)
        line = "Not added from card two: 3 files that are not footage or could not be read."
        self.wait_text(line)
        self.until(lambda: "room_tone.wav\nReady" in (self.card("room_tone.wav") or "")
                   and self.card("still.HEIC"), "the two clips")
        self.assertIn("2 clips ·", self.text())
        # In the intake box, beneath its buttons.
        place = self.wd.execute("""
            const p = [...document.querySelectorAll('p')].find(e => e.textContent === arguments[0]);
            const b = [...document.querySelectorAll('button')].find(e => e.textContent.trim() === 'Add folder or SD card');
            return [p.closest('section') === b.closest('section'), p.getBoundingClientRect().top >= b.getBoundingClientRect().bottom];
        """, line)
        self.assertEqual(place, [True, True])
        self.screenshot("shoot-not-added")

    def real_click(self, xpath):
        """A click the way WebDriver clicks: through the view's own input, a user gesture."""
        el = wait_for(lambda: self.wd.cmd("POST", "/elements", {"using": "xpath", "value": xpath}), what=xpath)[0][ELEMENT]
        self.wd.cmd("POST", f"/element/{el}/click", {})


def json_notes(path):
    try:
        return json.loads(read_text(path)).get("sessionNotes")
    except ValueError:
        return None


def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def wd_value(wd, xpath):
    """The value of the field found by `xpath`, or None while the page shows no such field."""
    try:
        el = wd.cmd("POST", "/element", {"using": "xpath", "value": xpath})[ELEMENT]
        return wd.cmd("GET", f"/element/{el}/property/value")
    except WebDriverError:
        return None


if __name__ == "__main__":
    unittest.main()
