"""The update banner in the real application: a signed update served by the
fake service shows the offer once a user is signed in, "Update Now" installs
it beside the running copy, a later check (after signing in again, and on a
reloaded page) still offers the restart, and "Restart Now" runs the new
version; session notes typed on a shoot just before it are in the shoot's
draft. A restart whose program cannot start says so and is not offered again.

With OSTREL_SCREENSHOTS=DIR the test also leaves screenshots of the banner at
1200x800 and 900x600 in DIR."""
import base64
import json
import os
import shutil
import tempfile
import time
import unittest

from desktop import (BIN, BUILD, ELEMENT, FAKE, PAGE_TEXT, FakeService, WebDriver, WebDriverError, api_port,
                     app_data, make_home, screenshots, signed_update, type_before_the_autosave, wait_for)

KEY = os.path.join(BUILD, "updater-test-key", "minisign.key")
SHOOT = {"id": "as_rst_1", "project_id": "pr_rst", "project_name": "Lighthouse Keepers", "team_name": "North Crew",
         "expected_days": 1, "shoot_start_date": "2026-12-14", "shoot_end_date": "2026-12-14", "location": "Cape",
         "status": "assigned", "verified_shoot_days": 0}
NOTES = "//textarea[@placeholder='Anything the editors should know about this shoot']"
PORT = api_port()


@unittest.skipUnless(os.path.exists(KEY) and os.path.exists(FAKE), "test builds only: the updater test key")
class UpdateBannerTest(unittest.TestCase):
    def control(self, path, body):
        return self.fake.control("POST", path, body)

    def text(self):
        return self.wd.execute(PAGE_TEXT)

    def wait_text(self, text, timeout=30):
        wait_for(lambda: text in self.text(), timeout=timeout, what=repr(text))

    def click(self, label):
        xpath = f"//button[normalize-space()='{label}']"
        el = wait_for(lambda: self._find(xpath), what=label)
        self.wd.cmd("POST", f"/element/{el}/click", {})

    def _find(self, xpath):
        try:
            return self.wd.cmd("POST", "/element", {"using": "xpath", "value": xpath})[ELEMENT]
        except Exception:
            return None

    def wait_restart_offered(self):
        try:
            self.wait_text("Update installed. Restart to apply.")
            self._find("//button[normalize-space()='Restart Now']") or self.fail("no Restart Now")
        except AssertionError as e:
            raise AssertionError(f"{e}; the check answers {self.wd.call('shell.updater.check')}; the page reads:\n"
                                 f"{self.text()}") from None
        self.assertNotIn("A new version", self.text())

    def screenshot(self, name):
        screenshots(self.wd, name)

    def sign_in(self):
        field = wait_for(lambda: self._find("//input[@id='pairing-code']"), what="the code field")
        self.wd.cmd("POST", f"/element/{field}/value", {"text": "RSTV2345"})
        self.click("Pair this computer")

    def start_offering(self, executable=None):
        """The fake service, an installation of the running 0.3.1 and a signed 0.4.0 (whose program is
        `executable` when given) offered by the manifest; the application started through `current` and
        signed in, showing the offer. Answers the installation folder, the running version's folder and
        the mark the new version leaves when it starts."""
        store = tempfile.mkdtemp(dir=os.environ.get("HOME"))
        self.fake = FakeService("--store-dir", store)
        self.addCleanup(self.fake.stop)

        # The running copy in a versioned folder behind a "current" link, with its media tools beside it.
        home = self.home = make_home()
        work = tempfile.mkdtemp(dir=home)
        opt = os.path.join(work, "opt")
        running = os.path.join(opt, "corvane-ostrel-0.3.1")
        os.makedirs(running)
        for name in ("corvane-ostrel", "ffmpeg", "ffprobe"):
            shutil.copy2(os.path.join(BIN, name), os.path.join(running, name))
        os.symlink(running, os.path.join(opt, "current"))

        # The new version: a starter that leaves a mark, then runs the application.
        package, signature, marker = signed_update(work, home, running, KEY, executable=executable)
        manifest = {"version": "0.4.0", "notes": "Faster sends", "pub_date": "2026-12-01T00:00:00Z",
                    "platforms": {"linux-x86_64": {"url": f"https://localhost:{PORT}/packages/0.4.0.tar.gz",
                                                   "signature": signature}}}
        self.control("files", {"path": "/packages/0.4.0.tar.gz", "base64": base64.b64encode(package).decode()})
        self.control("files", {"path": "/updates/latest.json", "text": json.dumps(manifest)})
        self.control("pairing-codes", {"code": "RSTV2345", "uses": 0})
        self.control("assignments", {"assignments": [SHOOT]})

        self.wd = WebDriver(home, binary=os.path.join(opt, "current", "corvane-ostrel"))
        self.addCleanup(self.wd.quit)
        # Signed out there is no banner: it lives in the signed-in layout.
        self.wait_text("Pair this")
        time.sleep(1)
        self.assertNotIn("A new version", self.text())
        self.sign_in()
        try:
            self.wait_text("A new version (0.4.0) is available. Faster sends")
        except AssertionError as e:
            raise AssertionError(f"{e}; the check answers {self.wd.call('shell.updater.check')}; the page reads:\n"
                                 f"{self.text()}") from None
        return opt, running, marker

    def test_a_signed_update_shows_the_banner_installs_and_restart_runs_the_new_version(self):
        opt, running, marker = self.start_offering()
        self.screenshot("update-banner")
        self.click("Update Now")
        self.wait_text("Update installed. Restart to apply.", timeout=60)
        self.assertEqual(os.path.realpath(os.path.join(opt, "current")), os.path.join(opt, "corvane-ostrel-0.4.0"))
        self.screenshot("update-banner-ready")

        # A fresh check of the same manifest, by a banner mounted again at the
        # next sign-in: the install waits for its restart, so that is offered.
        self.click("Sign Out")
        self.sign_in()
        self.wait_restart_offered()
        self.screenshot("update-banner-ready-after-check")

        # A reloaded page learns it the same way.
        self.wd.cmd("POST", "/refresh", {})
        self.wait_restart_offered()
        self.screenshot("update-banner-ready-after-reload")

        # A shoot with one clip in its draft; notes typed on it, then "Restart Now" within the
        # autosave pause.
        draft_file = os.path.join(app_data(self.home), "drafts", f"{SHOOT['id']}.json")
        clip = {"id": "c1", "path": os.path.join(self.home, "tone.wav"), "name": "tone.wav", "size": 1000, "metadata": None,
                "probing": False, "notes": "", "bucket": None, "sendOriginal": False}
        with open(draft_file, "w") as f:
            json.dump({"clips": [clip], "sessionNotes": "", "shootDay": None}, f)
        self.wd.navigate(f"app://localhost/shoots/{SHOOT['id']}")
        self.wait_restart_offered()
        wait_for(lambda: self._find(NOTES), what="the session notes")
        restart = self._find("//button[normalize-space()='Restart Now']")
        type_before_the_autosave(self.wd, NOTES, "Keeper's cottage at noon")
        try:
            self.wd.cmd("POST", f"/element/{restart}/click", {})
        except WebDriverError:
            pass  # the process that answered the click is replaced by the restart
        wait_for(lambda: os.path.exists(marker), timeout=30, what="the new version started by the restart")
        with open(marker) as f:
            self.assertIn("--automation", f.read())
        with open(draft_file) as f:
            self.assertEqual(json.load(f)["sessionNotes"], "Keeper's cottage at noon")

    def test_a_restart_that_fails_says_so_and_is_not_offered_again(self):
        # Signed, installed, but its program cannot start: its interpreter is missing.
        opt, running, _ = self.start_offering(executable=b"#!/nonexistent/interpreter\n")
        self.click("Update Now")
        self.wait_restart_offered()
        self.click("Restart Now")
        self.wait_text("The new version (0.4.0) could not be started. This version keeps running.")
        self.assertIn("Error: Relaunch failed", self.text())
        self.assertIsNone(self._find("//button[normalize-space()='Restart Now']"))
        self.assertEqual(os.path.realpath(os.path.join(opt, "current")), running)
        self.screenshot("update-banner-restart-failed")

        # A banner mounted again (the next sign-in) offers neither that version nor its restart.
        self.click("Sign Out")
        self.sign_in()
        self.wait_text("Sign Out")
        self.assertEqual(self.wd.call("shell.updater.check"), {"ok": None})
        time.sleep(1)
        self.assertNotIn("A new version", self.text())
        self.assertNotIn("Restart", self.text())


if __name__ == "__main__":
    unittest.main()
