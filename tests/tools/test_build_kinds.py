"""The build kinds at configure time: the kind value is checked, a release
whose API bases or update URL name this machine (in any spelling the
application's URL parser or libcurl reads as loopback) or whose updater key is empty or
blank stops with a clear message, and a build folder keeps the kind it was
first configured with."""
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("OSTREL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
KEY = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3"


def configure(folder, *options):
    r = subprocess.run(["cmake", "-S", SOURCE, "-B", folder, "-G", "Ninja", *options],
                       capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def one_line(text):
    return " ".join(text.split())


class BuildKindsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="ostrel-kinds.")
        self.addCleanup(shutil.rmtree, self.root, True)

    def folder(self, name):
        return os.path.join(self.root, name)

    def test_a_release_refuses_loopback_settings_and_an_empty_key(self):
        rc, out = configure(self.folder("defaults"), "-DOSTREL_BUILD_KIND=release")
        self.assertNotEqual(rc, 0)
        self.assertIn("release build: OSTREL_API_BASE is https://localhost:47443, a loopback address", one_line(out))

        # One folder for the whole table: the host check is built once, and
        # every refused run stops at the check.
        folder = self.folder("release")
        deployed = {"OSTREL_API_BASE": "https://api.corvane.example", "OSTREL_QA_API_BASE": "https://qa.corvane.example",
                    "OSTREL_UPDATE_MANIFEST_URL": "https://cdn.corvane.example/update.json",
                    "OSTREL_UPDATER_PUBKEY": KEY}

        def release(**settings):
            values = dict(deployed, **settings)
            return configure(folder, "-DOSTREL_BUILD_KIND=release", *(f"-D{k}={v}" for k, v in values.items()))

        # Spellings of this machine, and the host as the application's URL parser reads each.
        loopback = [
            ("OSTREL_QA_API_BASE", "https://127.0.0.1:47444", "127.0.0.1"),
            ("OSTREL_API_BASE", "https://2130706433:47443", "127.0.0.1"),
            ("OSTREL_API_BASE", "https://0x7f.1", "127.0.0.1"),
            ("OSTREL_API_BASE", "https://0177.0.0.1", "127.0.0.1"),
            ("OSTREL_API_BASE", "https://127.1/v1", "127.0.0.1"),
            ("OSTREL_API_BASE", "https://127.0.0.1.", "127.0.0.1"),
            ("OSTREL_API_BASE", "https://127.200.3.4", "127.200.3.4"),
            ("OSTREL_API_BASE", "https://127\u30020\u30020\u30021", "127.0.0.1"),
            ("OSTREL_API_BASE", "https:\\\\127.0.0.1\\v", "127.0.0.1"),
            ("OSTREL_API_BASE", "https://0.0.0.0", "0.0.0.0"),
            ("OSTREL_API_BASE", "https://0", "0.0.0.0"),
            ("OSTREL_API_BASE", "https://[::1]:8443", "[::1]"),
            ("OSTREL_API_BASE", "https://[0:0:0:0:0:0:0:1]", "[::1]"),
            ("OSTREL_API_BASE", "https://[::]", "[::]"),
            ("OSTREL_API_BASE", "https://[::ffff:7f00:1]", "[::ffff:7f00:1]"),
            ("OSTREL_API_BASE", "https://[::ffff:127.0.0.1]:47443", "[::ffff:7f00:1]"),
            ("OSTREL_API_BASE", "https://user@LocalHost.:8443/v", "localhost."),
            ("OSTREL_API_BASE", "https://%6c%6fcalhost", "localhost"),
            ("OSTREL_API_BASE", "https://\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54", "localhost"),
            ("OSTREL_UPDATE_MANIFEST_URL", "https://updates.localhost/u.json", "updates.localhost"),
            # The parser reads api.corvane.example here, libcurl (which connects) the host after "@".
            ("OSTREL_API_BASE", "https://api.corvane.example\\@127.0.0.1", "127.0.0.1"),
            ("OSTREL_UPDATE_MANIFEST_URL", "https://cdn.corvane.example\\@LOCALHOST./u.json", "localhost."),
        ]
        for setting, value, host in loopback:
            with self.subTest(value):
                rc, out = release(**{setting: value})
                self.assertNotEqual(rc, 0)
                self.assertIn(f"release build: {setting} is {' '.join(value.split())}, a loopback address",
                              one_line(out))
                self.assertIn(f"the host reads as {host})", one_line(out))
        for value, reason in [("api.corvane.example", "missing scheme"), ("https://", "missing host"),
                              ("https://[::1", "invalid IPv6 address"), ("https://0x100000000", "invalid IPv4 address")]:
            with self.subTest(value):
                rc, out = release(OSTREL_API_BASE=value)
                self.assertNotEqual(rc, 0)
                self.assertIn(f'OSTREL_API_BASE is "{value}", which names no host ({reason})', one_line(out))
        for key in ["", " ", "\t  "]:
            with self.subTest(key=key):
                rc, out = release(OSTREL_UPDATER_PUBKEY=key)
                self.assertNotEqual(rc, 0)
                self.assertIn("release build: OSTREL_UPDATER_PUBKEY is empty or blank", one_line(out))

        # Hosts that only look like this machine are another's.
        rc, out = release(OSTREL_API_BASE="https://localhost.corvane.example",
                          OSTREL_QA_API_BASE="https://[2001:db8::7f00:1]:8443",
                          OSTREL_UPDATE_MANIFEST_URL="https://127.0.0.1.corvane.example/update.json")
        self.assertEqual(rc, 0, out)
        with open(os.path.join(folder, "CMakeCache.txt")) as f:
            self.assertIn("OSTREL_BUILD_TESTS:BOOL=OFF", f.read())

    def test_the_kind_is_checked_and_a_folder_keeps_its_kind(self):
        rc, out = configure(self.folder("odd"), "-DOSTREL_BUILD_KIND=Test")
        self.assertNotEqual(rc, 0)
        self.assertIn('OSTREL_BUILD_KIND is "Test"; it must be release, local or test', one_line(out))
        folder = self.folder("local")
        self.assertEqual(configure(folder, "-DOSTREL_BUILD_KIND=local")[0], 0)
        rc, out = configure(folder, "-DOSTREL_BUILD_KIND=test")
        self.assertNotEqual(rc, 0)
        self.assertIn(f"{folder} holds a local build; build the test kind in a folder of its own", one_line(out))
        # Still refused on the next run, until the kind is set back.
        self.assertNotEqual(configure(folder)[0], 0)
        self.assertEqual(configure(folder, "-DOSTREL_BUILD_KIND=local")[0], 0)


if __name__ == "__main__":
    unittest.main()
