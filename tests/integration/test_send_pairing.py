"""A send belongs to the contractor who started it: through the driver, another
contractor's pairing during a send never carries that send, and the first
contractor's pairing takes it up again."""

import json
import os
import shutil
import tempfile
import time
import unittest

import harness

MiB = 1 << 20
SCALE = 0.05

DANA_CODE = "ABCD2345"
RUI_CODE = "RRRR2345"
RUI = {"id": "c_rui", "name": "Rui Costa", "email": "rui@example.test", "is_contractor": True}
SESSION_CALLS = ("presign", "complete", "progress", "verification")


class SendOwner(unittest.TestCase):
    def setUp(self):
        self.fake = harness.start_fake(self)
        self.drv = harness.start_driver(self, self.fake, time_scale=SCALE)
        self.fake.add_pairing_code(RUI_CODE, contractor=RUI, uses=0)
        self.dana_tokens = {harness.pair_driver(self.drv, self.fake, DANA_CODE)["access_token"]}
        self.dir = tempfile.mkdtemp(prefix="ostrel-owner-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def journal(self, plan):
        path = os.path.join(self.drv.home, ".local", "share", "com.corvane.contractor", "journal",
                            plan["session_id"] + ".json")
        with open(path) as f:
            return json.load(f)

    def start_held(self):
        """Three files; the first one's PUT is held, so the send is running
        when the test goes on."""
        paths = [harness.make_file(self.dir, f"clip{i}.mov", MiB) for i in (1, 2, 3)]
        plan = harness.register_send(self.fake, paths)
        self.fake.add_fault("put", client_ref="clip-1", action={"stall": 2.0})
        self.assertIsNone(self.drv.call("start_send", {"plan": plan}))
        self.drv.wait_event("send-file-state", lambda p: p["client_ref"] == "clip-1" and p["state"] == "uploading")
        return plan

    def bearers(self, plan):
        """The access tokens the session's authorized calls carried."""
        calls = [e for e in self.fake.log() if e["endpoint"] in SESSION_CALLS and e["session_id"] == plan["session_id"]]
        return {harness.header(e, "Authorization").removeprefix("Bearer ") for e in calls}

    def ended(self, plan, after):
        sid = plan["session_id"]
        return self.drv.wait_event("send-session-state", lambda p: p["session_id"] == sid and p["state"] != "uploading",
                                   90, after)

    def assert_left_alone_under_rui(self, plan):
        """Signed in as Rui: Dana's send is not shown, taken up, resumed or
        retried, and nothing is sent for it."""
        before = len(self.fake.log())
        files = self.journal(plan)["files"]
        self.assertIsNone(self.drv.call("get_send_state"))
        self.assertIsNone(self.drv.call("resume_on_launch"))
        self.drv.call("resume_send")
        for f in plan["files"]:
            self.drv.call("retry_file", {"clientRef": f["client_ref"]})
        time.sleep(1.0)
        self.assertIsNone(self.drv.call("get_send_state"))
        later = [e for e in self.fake.log()[before:] if e.get("session_id") == plan["session_id"]]
        self.assertEqual(later, [])
        self.assertEqual(self.journal(plan)["files"], files)

    def test_cancelled_for_another_contractors_pairing_the_send_waits_for_its_own(self):
        plan = self.start_held()
        self.assertEqual(self.journal(plan)["contractor_id"], "c_demo")
        mark = self.drv.mark()
        # What Yes to the question does: the send stops, then the new pairing is stored.
        self.drv.call("cancel_send")
        self.assertEqual(self.ended(plan, mark)["state"], "paused")
        rui = self.drv.call("pair", {"code": RUI_CODE})
        self.assertEqual(rui["contractor"]["id"], "c_rui")
        self.assert_left_alone_under_rui(plan)
        self.assertEqual(self.journal(plan)["contractor_id"], "c_demo")

        self.dana_tokens.add(self.drv.call("pair", {"code": DANA_CODE})["access_token"])
        mark = self.drv.mark()
        snap = self.drv.call("resume_on_launch")
        self.assertEqual(snap["session_id"], plan["session_id"])
        final = self.ended(plan, mark)
        self.assertEqual((final["state"], final["safe_to_delete"]), ("verified", True))
        self.assertEqual(self.bearers(plan) - self.dana_tokens, set())
        self.assertNotIn(rui["access_token"], self.bearers(plan))

    def test_a_send_running_into_another_contractors_pairing_carries_nothing_under_it(self):
        # No cancel first (a pairing ended mid-send, and another contractor
        # paired): the worker's next call finds someone else's pairing.
        plan = self.start_held()
        mark = self.drv.mark()
        rui = self.drv.call("pair", {"code": RUI_CODE})
        self.ended(plan, mark)
        self.assertNotIn(rui["access_token"], self.bearers(plan))
        self.assert_left_alone_under_rui(plan)

        # Dana pairs again: the send comes back, and "Retry all failed" finishes it under her pairing.
        self.dana_tokens.add(self.drv.call("pair", {"code": DANA_CODE})["access_token"])
        mark = self.drv.mark()
        snap = self.drv.call("resume_on_launch")
        self.assertEqual(snap["session_id"], plan["session_id"])
        failed = [f["client_ref"] for f in self.ended(plan, mark)["files"] if f["state"] == "failed"]
        self.assertNotEqual(failed, [])
        mark = self.drv.mark()
        for ref in failed:
            self.drv.call("retry_file", {"clientRef": ref})
        final = self.ended(plan, mark)
        self.assertEqual((final["state"], final["safe_to_delete"]), ("verified", True))
        self.assertEqual(self.bearers(plan) - self.dana_tokens, set())

    def test_a_send_awaiting_its_verdict_keeps_waiting_for_its_own_contractor(self):
        # Every file verified, the verdict not yet given: Cancel does not stop
        # the worker's asking, so it meets the other contractor's pairing.
        paths = [harness.make_file(self.dir, f"short{i}.mov", 1000) for i in (1, 2)]
        plan = harness.register_send(self.fake, paths)
        self.fake.add_fault("verification", times=0, action={"status": 500})
        self.assertIsNone(self.drv.call("start_send", {"plan": plan}))
        self.drv.wait_event("send-file-state", lambda p: p["client_ref"] == "clip-2" and p["state"] == "verified")
        self.drv.call("cancel_send")
        mark = self.drv.mark()
        rui = self.drv.call("pair", {"code": RUI_CODE})
        # No verdict on this send: it waits, paused, for its own contractor.
        self.assertEqual(self.ended(plan, mark)["state"], "paused")
        self.assertNotIn(rui["access_token"], self.bearers(plan))

        self.fake.clear_faults()
        self.drv.restart()  # a new launch: the sweep keeps the journal
        self.drv.call("pair", {"code": RUI_CODE})
        self.assert_left_alone_under_rui(plan)
        self.dana_tokens.add(self.drv.call("pair", {"code": DANA_CODE})["access_token"])
        mark = self.drv.mark()
        self.assertEqual(self.drv.call("resume_on_launch")["session_id"], plan["session_id"])
        final = self.ended(plan, mark)
        self.assertEqual((final["state"], final["safe_to_delete"]), ("verified", True))
        self.assertEqual(self.bearers(plan) - self.dana_tokens, set())

    def test_a_journal_that_names_nobody_is_taken_up_by_whoever_is_signed_in_and_then_is_theirs(self):
        plan = self.start_held()
        self.drv.kill()
        path = os.path.join(self.drv.home, ".local", "share", "com.corvane.contractor", "journal",
                            plan["session_id"] + ".json")
        j = self.journal(plan)
        del j["contractor_id"]
        with open(path, "w") as f:
            json.dump(j, f)
        self.drv.restart()
        rui = self.drv.call("pair", {"code": RUI_CODE})
        mark = self.drv.mark()
        self.assertEqual(self.drv.call("resume_on_launch")["session_id"], plan["session_id"])
        self.assertEqual(self.journal(plan)["contractor_id"], "c_rui")
        self.assertEqual(self.ended(plan, mark)["state"], "verified")
        self.assertIn(rui["access_token"], self.bearers(plan))


if __name__ == "__main__":
    unittest.main()
