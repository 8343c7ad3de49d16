"""The updater of the real application, end to end: a check against the
manifest on the test build's HTTPS base, download, verification with the
build's test key, installation beside the running copy, and the restart
through the switched link."""
import http.server
import json
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import unittest

from desktop import APP, WebDriver, make_home, wait_for

BUILD = os.environ.get("OSTREL_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
KEY = os.path.join(BUILD, "updater-test-key", "minisign.key")
TESTCA = os.path.join(BUILD, "testca")
PORT = 47443  # the manifest URL of test builds is on this port
RENDERED = "const r = document.getElementById('root'); return !!r && r.children.length > 0;"


class Files:
    """HTTPS on the manifest's host serving fixed files."""

    def __init__(self, files):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = files.get(self.path)
                self.send_response(200 if body is not None else 404)
                self.send_header("Content-Length", str(len(body or b"")))
                self.end_headers()
                self.wfile.write(body or b"")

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


@unittest.skipUnless(os.path.exists(KEY), "test builds only: the build's updater test key")
class UpdaterTest(unittest.TestCase):
    def test_an_update_installs_beside_the_running_copy_and_the_restart_runs_it(self):
        home = make_home()
        work = tempfile.mkdtemp(dir=home)
        opt = os.path.join(work, "opt")
        running = os.path.join(opt, "corvane-ostrel-0.3.1")
        os.makedirs(running)
        shutil.copy2(APP, os.path.join(running, "corvane-ostrel"))
        os.symlink(running, os.path.join(opt, "current"))

        # The new version: a starter that leaves a mark, then runs the application.
        pkg = os.path.join(work, "pkg")
        os.makedirs(pkg)
        marker = os.path.join(home, "started-0.4.0")
        starter = os.path.join(pkg, "corvane-ostrel")
        with open(starter, "w") as f:
            f.write(f'#!/bin/sh\necho "$@" > "{marker}"\nexec "{running}/corvane-ostrel" "$@"\n')
        os.chmod(starter, 0o755)
        archive = os.path.join(work, "corvane-ostrel-0.4.0.tar.gz")
        subprocess.run(["tar", "-C", pkg, "-czf", archive, "."], check=True)
        subprocess.run(["minisign", "-S", "-s", KEY, "-m", archive, "-x", archive + ".minisig",
                        "-t", "corvane-ostrel 0.4.0"], check=True, stdout=subprocess.DEVNULL)
        with open(archive, "rb") as f:
            package = f.read()
        with open(archive + ".minisig") as f:
            signature = f.read()
        manifest = {"version": "0.4.0", "notes": "Faster sends", "pub_date": "2026-12-01T00:00:00Z",
                    "platforms": {"linux-x86_64": {"url": f"https://localhost:{PORT}/pkg.tar.gz",
                                                   "signature": signature}}}
        files = Files({"/updates/latest.json": json.dumps(manifest).encode(), "/pkg.tar.gz": package})
        self.addCleanup(files.close)

        wd = WebDriver(home, binary=os.path.join(opt, "current", "corvane-ostrel"))
        self.addCleanup(wd.quit)
        wait_for(lambda: wd.execute(RENDERED), what="the page rendered")
        check = wd.call("shell.updater.check")
        self.assertEqual(check["ok"], {"available": True, "version": "0.4.0", "body": "Faster sends",
                                       "currentVersion": "0.3.1", "date": "2026-12-01T00:00:00Z"})
        self.assertEqual(wd.call("shell.updater.download_and_install", {"version": "9.9.9", "channel": 1}),
                         {"err": "no update of that version was offered"})
        done = wd.call("shell.updater.download_and_install", {"version": "0.4.0", "channel": 7})
        self.assertEqual(done, {"ok": None})
        self.assertEqual([c["event"] for c in wd.channels()], ["Started", "Progress", "Finished"])
        self.assertEqual(wd.channels()[0]["data"]["contentLength"], len(package))
        installed = os.path.join(opt, "corvane-ostrel-0.4.0")
        self.assertEqual(os.path.realpath(os.path.join(opt, "current")), installed)
        self.assertTrue(os.access(os.path.join(installed, "corvane-ostrel"), os.X_OK))
        self.assertTrue(os.path.exists(os.path.join(running, "corvane-ostrel")))

        wd.execute("setTimeout(() => window.__OSTREL__.post("
                   "JSON.stringify({id: 1, cmd: 'shell.process.restart', args: {}})), 200);")
        wait_for(lambda: os.path.exists(marker), what="the new version started by the restart")
        with open(marker) as f:
            self.assertIn("--automation", f.read())


if __name__ == "__main__":
    unittest.main()
