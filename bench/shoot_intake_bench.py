#!/usr/bin/env python3
"""Shoot-page intake benchmark, run on demand for its figures:

    python3 bench/shoot_intake_bench.py [--count 300] [--build build-test] [--clips DIR] [--tiny]

Needs a test build (scripts/build test). Runs in a private desktop of its own
(HOME, D-Bus session, keyring, Xvfb, openbox), as the end-to-end tests do.
--tiny runs it once on 3 clips, only to show that it still works (scripts/test
does that with every bench/*.py); its figures mean nothing. Side by side, on
one folder of N short generated clips (tests/tools/make_clips.py --count N):

  1. reference: xargs -P5 over the same work per file as the page's intake —
     ffprobe with the probe's arguments, a SHA-256 of the file (the clips are
     far below the 2 MiB the fingerprint reads), and the ffmpeg still at half
     the duration with the thumbnail's arguments;
  2. the application: "Add folder or SD card" on a shoot, the folder typed
     into the native chooser, until the last clip is read. The end is taken
     from the draft: autosave writes it 500 ms after the last change, and the
     last change of an intake is the last clip's update, so the end is the
     draft's modification time less 500 ms, once the draft holds N clips of
     which none is being read.

The application's transcode queue starts on the first video read and runs
beside the intake, as it does for a user.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
E2E = os.path.join(ROOT, "tests", "e2e")
MAKE_CLIPS = os.path.join(ROOT, "tests", "tools", "make_clips.py")
SAVE_DELAY = 0.5


def reference(bin_dir, clips, out):
    # One ffprobe per file as the page does; the still's time is half the
    # format's duration from that same report.
    script = (
        'f="$1"; j=$("$0/ffprobe" -v quiet -print_format json -show_format -show_streams "$f");'
        ' sha256sum "$f" >/dev/null;'
        ' d=$(printf "%s" "$j" | sed -n "s/.*\\"duration\\": \\"\\([0-9.]*\\)\\".*/\\1/p" | tail -n 1);'
        ' s=$(awk -v d="${d:-2}" "BEGIN { printf \\"%.2f\\", d / 2 }");'
        ' "$0/ffmpeg" -y -ss "$s" -i "$f" -frames:v 1 -q:v 5 "$OUT/$(basename "$f")_thumb.jpg" >/dev/null 2>&1'
    )
    files = "\0".join(sorted(os.path.join(clips, f) for f in os.listdir(clips))) + "\0"
    started = time.monotonic()
    subprocess.run(["xargs", "-0", "-P5", "-n1", "sh", "-c", script, bin_dir], input=files.encode(),
                   env=dict(os.environ, OUT=out), check=True)
    return time.monotonic() - started


def application(build, clips, count, timeout):
    # The end-to-end helpers take the build under test from the environment.
    os.environ.update(OSTREL_BIN_DIR=os.path.join(build, "bin"), OSTREL_BINARY_DIR=build, OSTREL_SOURCE_DIR=ROOT)
    sys.path.insert(0, E2E)
    import desktop  # noqa: E402

    fake = desktop.FakeService("--seed-demo")
    wd = None
    try:
        code = fake.info["pairing_code"]
        home = desktop.make_home()
        wd = desktop.WebDriver(home)
        desktop.wait_for(lambda: wd.execute(desktop.PAGE_TEXT), timeout=30, what="the page")
        wd.call("pair", {"code": code})
        wd.navigate("app://localhost/shoots/as_demo_2")
        desktop.wait_for(lambda: "Add folder or SD card" in wd.execute(desktop.PAGE_TEXT), timeout=30,
                         what="the shoot page")
        wd.execute("[...document.querySelectorAll('button')].find(b => b.textContent === 'Add folder or SD card').click();")
        started = desktop.answer_chooser("Add folder or SD card", clips)
        draft = os.path.join(desktop.app_data(home), "drafts", "as_demo_2.json")

        def finished():
            try:
                with open(draft, encoding="utf-8") as f:
                    clips_now = json.load(f)["clips"]
                mtime = os.stat(draft).st_mtime
            except (OSError, ValueError):
                return None
            if len(clips_now) == count and not any(c["probing"] for c in clips_now):
                return mtime
            return None

        try:
            ended = desktop.wait_for(finished, timeout=timeout, interval=0.1, what="every clip read")
        except AssertionError:
            try:
                with open(draft, encoding="utf-8") as f:
                    left = [c["name"] for c in json.load(f)["clips"] if c["probing"]]
            except (OSError, ValueError) as e:
                raise SystemExit(f"intake stalled: no draft to read ({e})")
            answer = wd.call("shell.app.version")
            raise SystemExit(f"intake stalled: {len(left)} clips still being read ({left[:5]}...); "
                             f"the bridge answers {answer}")
        return ended - SAVE_DELAY - started
    finally:
        if wd:
            wd.quit()
        fake.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--build", default=os.path.join(ROOT, "build-test"))
    ap.add_argument("--clips", help="a folder of clips made earlier with make_clips.py --count")
    ap.add_argument("--tiny", action="store_true", help="3 clips: a check that the benchmark runs, not a figure")
    args = ap.parse_args()
    if args.tiny:
        args.count = 3
    if not os.environ.get("OSTREL_BENCH_INSIDE"):
        sys.path.insert(0, E2E)
        import desktop
        return desktop.rerun_in_private_desktop(__file__, sys.argv[1:])

    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="media.", dir=os.environ["HOME"])
    clips = args.clips or os.path.join(work, "card")
    if not args.clips:
        subprocess.run([sys.executable, MAKE_CLIPS, clips, "--count", str(args.count)], check=True)
    count = len(os.listdir(clips))
    thumbs = os.path.join(work, "thumbs")
    os.makedirs(thumbs)

    ref = reference(os.path.join(build, "bin"), clips, thumbs)
    app = application(build, clips, count, timeout=60 if args.tiny else 300)
    ref2 = reference(os.path.join(build, "bin"), clips, thumbs)
    best_ref = min(ref, ref2)
    print(f"clips: {count} (1 s, 160x90 H.264 + AAC), cores: {os.cpu_count()}")
    print(f"reference xargs -P5 probe+hash+thumbnail: {ref:.2f} s, again after the application: {ref2:.2f} s")
    print(f"application intake (Add folder to last clip read): {app:.2f} s")
    print(f"ratio application / reference: {app / best_ref:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
