"""Credentials in the real Secret Service: a session paired by one driver
process is found by the next. Runs only inside tests/tools/with_keyring.sh,
which gives it a private D-Bus session and keyring."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import harness


@unittest.skipUnless(os.environ.get("OSTREL_PRIVATE_KEYRING"), "needs the private keyring of with_keyring.sh")
class SystemCredentials(unittest.TestCase):
    def test_a_paired_session_survives_the_process(self):
        fake = harness.start_fake(self)
        first = harness.start_driver(self, fake, credentials="system")
        self.assertEqual(first.call("session_restore")["paired"], False)
        out = harness.pair_driver(first, fake)
        first.kill()

        second = harness.start_driver(self, fake, credentials="system")
        restored = second.call("session_restore")
        self.assertEqual(restored["paired"], True)
        self.assertEqual(restored["access_token"], out["access_token"])
        self.assertEqual(restored["user_data"], json.dumps(out["contractor"], separators=(",", ":")))
        # The refresh token and session id came through too.
        rotated = second.call("refresh_tokens", {"staleAccess": out["access_token"]})
        self.assertEqual(rotated, fake.tokens()[0]["access_token"])
        self.assertIsNone(second.call("logout"))
        self.assertEqual(second.call("session_restore")["paired"], False)

    def test_a_send_is_not_started_while_its_contractor_cannot_be_read(self):
        # A journal that names no contractor would be carried by whoever pairs next.
        fake = harness.start_fake(self)
        drv = harness.start_driver(self, fake, credentials="system")
        harness.pair_driver(drv, fake)
        folder = tempfile.mkdtemp(prefix="ostrel-keyring-send-")
        self.addCleanup(shutil.rmtree, folder, True)
        plan = harness.register_send(fake, [harness.make_file(folder, "clip1.mov", 1000)])
        journal = os.path.join(drv.home, ".local", "share", "com.corvane.contractor", "journal",
                               plan["session_id"] + ".json")
        daemon = secret_service_pid()
        os.kill(daemon, signal.SIGSTOP)
        try:
            error = drv.call_err("start_send", {"plan": plan}, timeout=60)
        finally:
            os.kill(daemon, signal.SIGCONT)
        self.assertEqual(error, "Couldn't access platform secure storage: no answer from the Secret Service within 5 s")
        self.assertFalse(os.path.exists(journal))
        self.assertEqual([e for e in fake.log() if e.get("session_id") == plan["session_id"]], [])
        # Once the store answers, the send starts and is its contractor's.
        self.assertIsNone(drv.call("start_send", {"plan": plan}))
        with open(journal) as f:
            self.assertEqual(json.load(f)["contractor_id"], "c_demo")


def secret_service_pid():
    """The process of the private keyring daemon, which owns the Secret Service's name."""
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                          "org.freedesktop.secrets"], capture_output=True, text=True, check=True).stdout
    return int(out.strip("()\n, ").split()[-1])


if __name__ == "__main__":
    unittest.main()
