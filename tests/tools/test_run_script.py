"""scripts/run ended while it builds: SIGTERM, SIGHUP, and Ctrl+C (SIGINT to
the terminal's foreground group) end the whole build with it, cmake, ninja
and what ninja runs, before the run itself ends. The real scripts/run and
scripts/build run on a copy of the tree whose project builds two slow
stand-ins for compilers, and whose bootstrap does nothing."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

SOURCE = os.environ.get("OSTREL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))

# Each stand-in leaves its pid in the marks folder, then works for a long time.
COMPILER = """import os, sys, time
with open(os.path.join(sys.argv[1], str(os.getpid())), "w") as f:
    f.write(sys.argv[2])
time.sleep(600)
"""
PROJECT = """cmake_minimum_required(VERSION 3.20)
project(slow NONE)
foreach(name one two)
  add_custom_command(OUTPUT ${name}.o COMMAND python3 ${CMAKE_SOURCE_DIR}/compiler.py ${MARKS} ${name}
                     COMMAND ${CMAKE_COMMAND} -E touch ${name}.o)
  list(APPEND objects ${name}.o)
endforeach()
add_custom_target(objects ALL DEPENDS ${objects})
"""


def alive(pid):
    """Whether `pid` runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def descendants(pid):
    """Every process below `pid`, with the name it runs."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(ppid, []).append((int(entry), name))
    out, todo = {}, [pid]
    while todo:
        for child, name in children.get(todo.pop(), []):
            out[child] = name
            todo.append(child)
    return out


class RunEndedDuringItsBuild(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="ostrel-run-build.")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.tree = os.path.join(self.root, "tree")
        self.marks = os.path.join(self.root, "marks")
        os.makedirs(os.path.join(self.tree, "scripts"))
        os.makedirs(self.marks)
        for name in ("run", "build"):
            shutil.copy2(os.path.join(SOURCE, "scripts", name), os.path.join(self.tree, "scripts", name))
        bootstrap = os.path.join(self.tree, "scripts", "bootstrap")
        with open(bootstrap, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(bootstrap, 0o755)
        with open(os.path.join(self.tree, "compiler.py"), "w") as f:
            f.write(COMPILER)
        with open(os.path.join(self.tree, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT.replace("${MARKS}", self.marks))

    def compilers(self):
        return sorted(int(p) for p in os.listdir(self.marks))

    def test_a_signal_during_the_build_ends_the_whole_build_then_the_run(self):
        # How each way of ending it arrives: to the script alone, or (Ctrl+C)
        # to every process of the terminal's foreground group.
        cases = [("SIGTERM", signal.SIGTERM, False, 143), ("SIGHUP", signal.SIGHUP, False, 129),
                 ("Ctrl+C", signal.SIGINT, True, 130)]
        started = []
        self.addCleanup(lambda: [os.kill(p, signal.SIGKILL) for p in started if alive(p)])
        for what, sig, to_group, status in cases:
            with self.subTest(what):
                for mark in os.listdir(self.marks):
                    os.remove(os.path.join(self.marks, mark))
                run = subprocess.Popen([os.path.join(self.tree, "scripts", "run")], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
                while len(self.compilers()) < 2:
                    self.assertIsNone(run.poll(), "the run ended before its build ran")
                    time.sleep(0.05)
                below = descendants(run.pid)
                started += list(below)
                self.assertTrue({"cmake", "ninja"} <= set(below.values()), below)
                self.assertTrue(set(self.compilers()) <= set(below), (self.compilers(), below))

                if to_group:
                    os.killpg(run.pid, sig)
                else:
                    run.send_signal(sig)
                rc = run.wait(120)
                # By the time the run has ended, nothing of its build runs any more.
                self.assertEqual({p: name for p, name in below.items() if alive(p)}, {})
                self.assertEqual(rc, status)


if __name__ == "__main__":
    unittest.main()
