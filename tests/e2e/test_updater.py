"""The updater of the real application, end to end: a check against the
manifest on the test build's HTTPS base, download, verification with the
build's test key, installation beside the running copy, and the restart
through the switched link; a broken download first, then a retry that streams
its progress. While an installed version waits for its restart, nothing
older or equal and nothing built for another machine is installed over it,
and the restart runs it. A restart into a signed package whose program
cannot start goes back to the running version; a copy started through PATH
or a link of its own can update itself, and one of no installation is
offered nothing."""
import fcntl
import http.server
import json
import os
import shutil
import socket
import ssl
import tempfile
import threading
import time
import unittest
import urllib.parse

from desktop import (APP, BUILD, RENDERED, TESTCA, WebDriver, app_processes, bus_owner, cmake_cache, make_home,
                     signed_update, tree, wait_for)

KEY = os.path.join(BUILD, "updater-test-key", "minisign.key")


def manifest_url():
    """The update manifest URL compiled into this build (the fake serves it)."""
    return (os.environ.get("OSTREL_UPDATE_MANIFEST_URL") or cmake_cache("OSTREL_UPDATE_MANIFEST_URL")
            or "https://localhost:47443/updates/latest.json")


MANIFEST = urllib.parse.urlsplit(manifest_url())
PORT = MANIFEST.port or 443


class Files:
    """HTTPS on the manifest's host serving fixed files, written in blocks of
    32 KiB a few milliseconds apart, as a distant server would send them. The
    first request of a path in `drop_once` gets the head and one block, then
    the connection closes."""

    def __init__(self, files, drop_once=()):
        dropped = set()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = files.get(self.path)
                self.send_response(200 if body is not None else 404)
                self.send_header("Content-Length", str(len(body or b"")))
                self.end_headers()
                drop = self.path in drop_once and self.path not in dropped
                dropped.add(self.path)
                try:
                    for at in range(0, len(body or b""), 32768):
                        self.wfile.write(body[at:at + 32768])
                        self.wfile.flush()
                        if drop:
                            self.close_connection = True
                            self.connection.shutdown(socket.SHUT_RDWR)
                            return
                        time.sleep(0.005)
                except OSError:
                    self.close_connection = True

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(TESTCA, "server.pem"), os.path.join(TESTCA, "server.key"))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def manifest_of(version, signature):
    return json.dumps({"version": version, "notes": "", "pub_date": "2026-12-01T00:00:00Z",
                       "platforms": {"linux-x86_64": {"url": f"https://localhost:{PORT}/{version}.tar.gz",
                                                      "signature": signature}}}).encode()


def restart(wd):
    """Asks the shell to restart; its answer when the restart fails (the process then keeps running)."""
    return wd.call("shell.process.restart")


def installed_copy(home):
    """An installation of the running 0.3.1 in a folder of its own, with `current` pointing at it."""
    work = tempfile.mkdtemp(dir=home)
    opt = os.path.join(work, "opt")
    running = os.path.join(opt, "corvane-ostrel-0.3.1")
    os.makedirs(running)
    shutil.copy2(APP, os.path.join(running, "corvane-ostrel"))
    os.symlink(running, os.path.join(opt, "current"))
    return work, opt, running


@unittest.skipUnless(os.path.exists(KEY), "test builds only: the build's updater test key")
class UpdaterTest(unittest.TestCase):
    def test_after_a_broken_download_an_update_streams_installs_beside_the_running_copy_and_runs(self):
        home = make_home()
        work, opt, running = installed_copy(home)

        # The new version: a starter that leaves a mark, then runs the
        # application; filler so that the package arrives in many chunks.
        package, signature, marker = signed_update(work, home, running, KEY, filler=512 * 1024)
        manifest = {"version": "0.4.0", "notes": "Faster sends", "pub_date": "2026-12-01T00:00:00Z",
                    "platforms": {"linux-x86_64": {"url": f"https://localhost:{PORT}/pkg.tar.gz",
                                                   "signature": signature}}}
        files = Files({MANIFEST.path: json.dumps(manifest).encode(), "/pkg.tar.gz": package},
                      drop_once={"/pkg.tar.gz"})
        self.addCleanup(files.close)

        wd = WebDriver(home, binary=os.path.join(opt, "current", "corvane-ostrel"))
        self.addCleanup(wd.quit)
        wait_for(lambda: wd.execute(RENDERED), what="the page rendered")
        check = wd.call("shell.updater.check")
        self.assertEqual(check["ok"], {"available": True, "version": "0.4.0", "body": "Faster sends",
                                       "currentVersion": "0.3.1", "date": "2026-12-01T00:00:00Z"})
        self.assertEqual(wd.call("shell.updater.download_and_install", {"version": "9.9.9", "channel": 1}),
                         {"err": "no update of that version was offered"})

        # The first attempt loses its connection part-way: an error, nothing
        # installed, and "Update Now" can be pressed again.
        failed = wd.call("shell.updater.download_and_install", {"version": "0.4.0", "channel": 6})
        self.assertTrue(failed.get("err", "").startswith("update download failed: "), failed)
        self.assertEqual(wd.channels()[0]["event"], "Started")
        self.assertNotIn("Finished", [c["event"] for c in wd.channels()])
        self.assertEqual(os.path.realpath(os.path.join(opt, "current")), running)
        self.assertEqual(sorted(os.listdir(opt)), [".install.lock", "corvane-ostrel-0.3.1", "current"])
        seen = len(wd.channels())

        done = wd.call("shell.updater.download_and_install", {"version": "0.4.0", "channel": 7})
        self.assertEqual(done, {"ok": None})
        events = wd.channels()[seen:]
        names = [c["event"] for c in events]
        self.assertEqual(names[0], "Started")
        self.assertEqual(names[-1], "Finished")
        self.assertEqual(set(names[1:-1]), {"Progress"})
        self.assertGreaterEqual(len(names) - 2, 3, names)
        self.assertEqual(events[0]["data"]["contentLength"], len(package))
        self.assertEqual(sum(c["data"]["chunkLength"] for c in events[1:-1]), len(package))
        installed = os.path.join(opt, "corvane-ostrel-0.4.0")
        self.assertEqual(os.path.realpath(os.path.join(opt, "current")), installed)
        self.assertTrue(os.access(os.path.join(installed, "corvane-ostrel"), os.X_OK))
        self.assertTrue(os.path.exists(os.path.join(running, "corvane-ostrel")))
        self.assertEqual(sorted(os.listdir(opt)),
                         [".install.lock", "corvane-ostrel-0.3.1", "corvane-ostrel-0.4.0", "current"])

        wd.execute("setTimeout(() => window.__OSTREL__.post("
                   "JSON.stringify({id: 1, cmd: 'shell.process.restart', args: {}})), 200);")
        wait_for(lambda: os.path.exists(marker), what="the new version started by the restart")
        with open(marker) as f:
            self.assertIn("--automation", f.read())

    def test_an_installed_version_waiting_for_its_restart_is_kept_and_is_what_the_restart_runs(self):
        home = make_home()
        work, opt, running = installed_copy(home)

        newest, newest_sig, newest_marker = signed_update(work, home, running, KEY, version="0.5.0")
        older, older_sig, older_marker = signed_update(work, home, running, KEY, version="0.4.0")
        # Signed properly, but its program is for aarch64 (an ELF header of this machine's kind with another e_machine).
        with open(APP, "rb") as f:
            header = bytearray(f.read(64))
        header[18:20] = (183).to_bytes(2, "little")
        foreign, foreign_sig, _ = signed_update(work, home, running, KEY, version="0.6.0",
                                                executable=bytes(header) + bytes(4096))

        def manifest(version, signature):
            return json.dumps({"version": version, "notes": "", "pub_date": "2026-12-01T00:00:00Z",
                               "platforms": {"linux-x86_64": {"url": f"https://localhost:{PORT}/{version}.tar.gz",
                                                              "signature": signature}}}).encode()

        files = {MANIFEST.path: manifest("0.5.0", newest_sig), "/0.5.0.tar.gz": newest, "/0.4.0.tar.gz": older,
                 "/0.6.0.tar.gz": foreign}
        server = Files(files)
        self.addCleanup(server.close)
        wd = WebDriver(home, binary=os.path.join(opt, "current", "corvane-ostrel"))
        self.addCleanup(wd.quit)
        wait_for(lambda: wd.execute(RENDERED), what="the page rendered")
        self.assertEqual(wd.call("shell.updater.check")["ok"]["version"], "0.5.0")
        self.assertEqual(wd.call("shell.updater.download_and_install", {"version": "0.5.0", "channel": 1}), {"ok": None})
        installed = tree(opt)
        self.assertEqual(os.path.realpath(os.path.join(opt, "current")), os.path.join(opt, "corvane-ostrel-0.5.0"))

        # The same manifest again: nothing offered, the installed version waits for its restart.
        waiting = {"ok": {"available": False, "version": "0.5.0", "body": "", "currentVersion": "0.3.1",
                          "date": None, "restartPending": True}}
        self.assertEqual(wd.call("shell.updater.check"), waiting)
        self.assertEqual(wd.call("shell.updater.download_and_install", {"version": "0.5.0", "channel": 2}),
                         {"err": "no update of that version was offered"})

        # A genuinely signed older version is neither offered nor installed.
        files[MANIFEST.path] = manifest("0.4.0", older_sig)
        self.assertEqual(wd.call("shell.updater.check"), waiting)
        self.assertEqual(wd.call("shell.updater.download_and_install", {"version": "0.4.0", "channel": 3}),
                         {"err": "no update of that version was offered"})
        self.assertEqual(tree(opt), installed)

        # A newer one built for another machine is refused before anything is switched.
        files[MANIFEST.path] = manifest("0.6.0", foreign_sig)
        self.assertEqual(wd.call("shell.updater.check")["ok"]["version"], "0.6.0")
        self.assertEqual(wd.call("shell.updater.download_and_install", {"version": "0.6.0", "channel": 4}),
                         {"err": "update: the package is not built for this machine"})
        self.assertEqual(tree(opt), installed)

        wd.execute("setTimeout(() => window.__OSTREL__.post("
                   "JSON.stringify({id: 1, cmd: 'shell.process.restart', args: {}})), 200);")
        wait_for(lambda: os.path.exists(newest_marker), what="the installed version started by the restart")
        self.assertFalse(os.path.exists(older_marker))

    def test_a_restart_into_a_program_that_cannot_start_goes_back_to_the_running_version(self):
        home = make_home()
        work, opt, running = installed_copy(home)
        current = os.path.join(opt, "current")
        # Both pass the machine check: a script whose interpreter is missing,
        # and an ELF header of this machine's kind that is no executable (a
        # relocatable object).
        with open(APP, "rb") as f:
            header = bytearray(f.read(64))
        header[16:18] = (1).to_bytes(2, "little")
        broken = {"0.4.0": (b"#!/nonexistent/interpreter\n", "restart failed: No such file or directory"),
                  "0.5.0": (bytes(header) + bytes(4096), "restart failed: Exec format error")}
        files = {}
        for version, (program, _) in broken.items():
            package, signature, _ = signed_update(work, home, running, KEY, version=version, executable=program)
            files[f"/{version}.tar.gz"] = package
            files[f"sig-{version}"] = signature
        server = Files(files)
        self.addCleanup(server.close)
        wd = WebDriver(home, binary=os.path.join(current, "corvane-ostrel"))
        self.addCleanup(wd.quit)
        wait_for(lambda: wd.execute(RENDERED), what="the page rendered")
        pid = app_processes()

        for version, (_, failure) in broken.items():
            files[MANIFEST.path] = manifest_of(version, files[f"sig-{version}"])
            self.assertEqual(wd.call("shell.updater.check")["ok"]["version"], version)
            self.assertEqual(wd.call("shell.updater.download_and_install", {"version": version, "channel": 1}),
                             {"ok": None})
            self.assertEqual(os.path.realpath(current), os.path.join(opt, f"corvane-ostrel-{version}"))
            self.assertEqual(restart(wd), {"err": failure})
            # The copy keeps running, `current` is back on it, and the version
            # that would not start is offered no more.
            self.assertEqual(app_processes(), pid)
            self.assertEqual(bus_owner() is not None, True)
            self.assertEqual(os.path.realpath(current), running)
            self.assertEqual(wd.call("shell.updater.check"), {"ok": None})
            self.assertEqual(wd.call("shell.updater.download_and_install", {"version": version, "channel": 2}),
                             {"err": "no update of that version was offered"})

        # Once this copy has ended, a start through `current` runs.
        wd.quit()
        again = WebDriver(home, binary=os.path.join(current, "corvane-ostrel"))
        self.addCleanup(again.quit)
        wait_for(lambda: again.execute(RENDERED), what="the page rendered after a start through current")

    def test_a_restart_that_cannot_go_back_names_both_causes_and_one_whose_folder_was_removed_runs_current(self):
        home = make_home()
        work, opt, running = installed_copy(home)
        current = os.path.join(opt, "current")
        # The good version starts a copy of the application outside the
        # installation, as this one's folder is gone by then.
        elsewhere = os.path.join(work, "elsewhere")
        os.makedirs(elsewhere)
        shutil.copy2(APP, os.path.join(elsewhere, "corvane-ostrel"))
        with open(APP, "rb") as f:
            header = bytearray(f.read(64))
        header[16:18] = (1).to_bytes(2, "little")
        programs = {"0.4.0": b"#!/nonexistent/interpreter\n", "0.5.0": bytes(header) + bytes(4096), "0.6.0": None}
        files = {}
        for version, program in programs.items():
            package, signature, marker = signed_update(work, home, elsewhere, KEY, version=version, executable=program)
            files[f"/{version}.tar.gz"] = package
            files[f"sig-{version}"] = signature
        server = Files(files)
        self.addCleanup(server.close)
        # Started by name through PATH: it runs from its version folder.
        starter = os.path.join(work, "start-by-name")
        with open(starter, "w") as f:
            f.write(f'#!/bin/sh\nPATH="{current}:$PATH" exec corvane-ostrel "$@"\n')
        os.chmod(starter, 0o755)
        wd = WebDriver(home, binary=starter)
        self.addCleanup(wd.quit)
        wait_for(lambda: wd.execute(RENDERED), what="the page rendered")
        pid = app_processes()

        def install(version):
            files[MANIFEST.path] = manifest_of(version, files[f"sig-{version}"])
            self.assertEqual(wd.call("shell.updater.check")["ok"]["version"], version)
            self.assertEqual(wd.call("shell.updater.download_and_install", {"version": version, "channel": 1}),
                             {"ok": None})
            self.assertEqual(os.path.realpath(current), os.path.join(opt, f"corvane-ostrel-{version}"))

        # Another copy's install holds the lock past the moment's wait.
        install("0.4.0")
        with open(os.path.join(opt, ".install.lock")) as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            self.assertEqual(restart(wd), {"err": "restart failed: No such file or directory; switching back to "
                                                  "this version failed: update: another installation is in progress"})
        self.assertEqual(app_processes(), pid)
        self.assertEqual(os.path.realpath(current), os.path.join(opt, "corvane-ostrel-0.4.0"))
        self.assertEqual(wd.call("shell.updater.check"), {"ok": None})

        # This copy's folder was removed (an install of another copy that
        # runs a newer version): nothing to go back to.
        install("0.5.0")
        shutil.rmtree(running)
        self.assertEqual(restart(wd), {"err": "restart failed: Exec format error; switching back to this version "
                                              "failed: update: the running version's program is gone: "
                                              "No such file or directory"})
        self.assertTrue(os.path.exists(f"/proc/{pid[0]}"))
        self.assertEqual(os.path.realpath(current), os.path.join(opt, "corvane-ostrel-0.5.0"))

        # A version that starts: the restart runs it through `current`, not
        # the removed folder this copy was started from.
        install("0.6.0")
        wd.execute("setTimeout(() => window.__OSTREL__.post("
                   "JSON.stringify({id: 1, cmd: 'shell.process.restart', args: {}})), 200);")
        wait_for(lambda: os.path.exists(marker), what="the installed version started by the restart")

    def test_a_copy_is_offered_only_what_it_can_install_however_it_was_started(self):
        home = make_home()
        work, opt, running = installed_copy(home)
        current = os.path.join(opt, "current")
        package, signature, marker = signed_update(work, home, running, KEY)
        server = Files({MANIFEST.path: manifest_of("0.4.0", signature), "/0.4.0.tar.gz": package})
        self.addCleanup(server.close)

        # By name through PATH (the shell finds `current`'s program), and through a link of its own.
        starter = os.path.join(work, "start-by-name")
        with open(starter, "w") as f:
            f.write(f'#!/bin/sh\nPATH="{current}:$PATH" exec corvane-ostrel "$@"\n')
        os.chmod(starter, 0o755)
        own_link = os.path.join(work, "corvane-ostrel")
        os.symlink(os.path.join(current, "corvane-ostrel"), own_link)
        for name, binary in (("a link of its own", own_link), ("by name through PATH", starter)):
            with self.subTest(name):
                wd = WebDriver(home, binary=binary)
                try:
                    wait_for(lambda: wd.execute(RENDERED), what="the page rendered")
                    self.assertEqual(wd.call("shell.updater.check")["ok"]["version"], "0.4.0")
                    self.assertEqual(wd.call("shell.updater.download_and_install", {"version": "0.4.0", "channel": 1}),
                                     {"ok": None})
                    self.assertEqual(os.path.realpath(current), os.path.join(opt, "corvane-ostrel-0.4.0"))
                    if binary == starter:
                        # The restart runs the installed version, not the folder it was found in.
                        wd.execute("setTimeout(() => window.__OSTREL__.post("
                                   "JSON.stringify({id: 1, cmd: 'shell.process.restart', args: {}})), 200);")
                        wait_for(lambda: os.path.exists(marker), what="the new version started by the restart")
                finally:
                    wd.quit()
                os.remove(current)
                os.symlink(running, current)
                shutil.rmtree(os.path.join(opt, "corvane-ostrel-0.4.0"))

        # A copy of no installation (the build folder) is offered nothing.
        wd = WebDriver(home)
        self.addCleanup(wd.quit)
        wait_for(lambda: wd.execute(RENDERED), what="the page rendered")
        self.assertEqual(wd.call("shell.updater.check"), {"ok": None})


if __name__ == "__main__":
    unittest.main()
