#!/usr/bin/env python3
"""Start-up benchmark, run on demand (not in CI):

    python3 bench/startup_bench.py [--runs 5] [--build build-test] [--tiny]

Needs a test build (WebDriver automation). Runs in a private desktop of its
own (HOME, D-Bus session, keyring, Xvfb, openbox), as the end-to-end tests do.
Side by side, alternating starts (a fresh home folder for every start):

  1. reference: a bare WebKitGTK browser (bench/startup_reference.c, built
     here with cc) whose one window shows the two texts of the pairing screen;
  2. the application, starting as a first launch does (no stored session),
     until its pairing screen shows.

Each start is timed from the request that makes WebKitWebDriver launch the
program to the first poll (every 10 ms) that finds both "Pairing code" and
"Pair this computer" in the document's text, the same way for both programs.
Prints every start, the medians and their ratio. --tiny: one start each (a
smoke run).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
E2E = os.path.join(ROOT, "tests", "e2e")
REFERENCE_SOURCE = os.path.join(HERE, "startup_reference.c")
TEXTS = ("Pairing code", "Pair this computer")
SHOWS_TEXTS = ("const t = document.body ? document.body.innerText : '';"
               " return arguments[0].every((s) => t.includes(s));")
POLL = 0.01


def build_reference(work):
    exe = os.path.join(work, "startup-reference")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1", "gtk+-3.0"], check=True,
                           capture_output=True, text=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", exe, REFERENCE_SOURCE, *flags], check=True)
    return exe


def default_build():
    for name in ("build-test", "build"):
        path = os.path.join(ROOT, name)
        if os.path.exists(os.path.join(path, "bin", "corvane-ostrel")):
            return path
    return os.path.join(ROOT, "build-test")


def one_start(desktop, binary):
    """Seconds from the launch request to both texts shown."""
    home = desktop.make_home()
    port = desktop.free_port()
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=desktop.app_env(home),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wd = desktop.WebDriver.__new__(desktop.WebDriver)
    wd.port, wd.driver, wd.base = port, driver, f"http://127.0.0.1:{port}"
    try:
        desktop.wait_for(wd._ready, what="WebKitWebDriver")
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": binary, "args": ["--automation"]}}}}
        started = time.monotonic()
        wd.session = wd._call("POST", "/session", caps)["sessionId"]
        while not wd.execute(SHOWS_TEXTS, list(TEXTS)):
            if time.monotonic() - started > 60:
                raise AssertionError(f"{binary} did not show {TEXTS}")
            time.sleep(POLL)
        return time.monotonic() - started
    finally:
        wd.quit()
        shutil.rmtree(home, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=5, help="starts of each program (default 5)")
    ap.add_argument("--build", default=default_build(), help="a test build folder")
    ap.add_argument("--app", help="the application's executable (default: the build's), e.g. an earlier one")
    ap.add_argument("--tiny", action="store_true", help="one start each")
    args = ap.parse_args()
    if not os.environ.get("OSTREL_BENCH_INSIDE"):
        sys.path.insert(0, E2E)
        import desktop
        return desktop.rerun_in_private_desktop(__file__, sys.argv[1:])

    build = os.path.abspath(args.build)
    sys.path.insert(0, E2E)
    os.environ["OSTREL_BIN_DIR"] = os.path.join(build, "bin")
    os.environ["OSTREL_BINARY_DIR"] = build
    import desktop  # noqa: E402

    runs = 1 if args.tiny else args.runs
    work = tempfile.mkdtemp(prefix="startup.", dir=os.environ["HOME"])
    programs = {"reference": build_reference(work), "application": os.path.abspath(args.app or desktop.APP)}
    times = {name: [] for name in programs}
    for i in range(runs):
        # Alternating, so that a slow phase of the machine weighs on both.
        order = ["reference", "application"] if i % 2 == 0 else ["application", "reference"]
        for name in order:
            seconds = one_start(desktop, programs[name])
            times[name].append(seconds)
            print(f"start {i + 1} {name}: {seconds:.3f} s", flush=True)
    medians = {name: statistics.median(t) for name, t in times.items()}
    print(f"cores: {os.cpu_count()}, starts of each: {runs}")
    print(f"reference (bare WebKitGTK) median: {medians['reference']:.3f} s")
    print(f"application median: {medians['application']:.3f} s")
    print(f"ratio application / reference: {medians['application'] / medians['reference']:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
