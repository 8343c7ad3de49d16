"""Credentials in the real Secret Service: a session paired by one driver
process is found by the next. Runs only inside tests/tools/with_keyring.sh,
which gives it a private D-Bus session and keyring."""

import json
import os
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


if __name__ == "__main__":
    unittest.main()
