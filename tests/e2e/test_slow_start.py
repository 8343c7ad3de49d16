"""A start that the toolkit slows down on a bus that answers keeps the bus:
only a bus that no longer answers makes the start begin again without it.
A module of its own: its desktop's accessibility bus must not have been
started by an earlier test."""
import os
import subprocess
import unittest

from desktop import APP, BIN, app_env, app_processes, bus_owner, make_home, second_launch, stop, wait_for, xwin

BUS_PEER = os.path.join(BIN, "bus-peer")


class SlowStartTest(unittest.TestCase):
    def test_a_start_that_the_toolkit_slows_down_keeps_the_bus(self):
        # The toolkit's accessibility bridge asks the accessibility bus for its
        # address before the window exists; here that answer takes 5 s.
        late = subprocess.Popen([BUS_PEER, "late", "org.a11y.Bus", "5000"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (late.kill(), late.wait()))
        self.assertEqual(late.stdout.readline().strip(), "ready")
        late.stdout.close()
        home = make_home()
        env = app_env(home)
        env.pop("NO_AT_BRIDGE", None)
        launch = subprocess.Popen([APP], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: stop(launch))
        wait_for(lambda: launch.poll() is not None or xwin("find", launch.pid), timeout=30, what="the window")
        self.assertIsNone(launch.poll(), "the start ended")
        self.assertIsNotNone(bus_owner(), "the copy does not own the application's name")
        self.assertEqual(second_launch(home, timeout=15), 0)
        self.assertEqual(app_processes(), [launch.pid])


if __name__ == "__main__":
    unittest.main()
