"""The page in the real application, driven through WebKitWebDriver: serving,
the content security policy, the bridge, the asset scope, deep links and the
process operations."""
import http.server
import json
import os
import shutil
import ssl
import threading
import time
import unittest

from desktop import (APP, APP_ID, RENDERED, SOURCE, TESTCA, Notifications, WebDriver, api_port, app_data,
                     app_processes, bus_owner, make_home, register_desktop_entry, second_launch, wait_for, window_of,
                     xwin)

ICON = os.path.join(SOURCE, "icons", "32x32.png")

# Loads an image and reports whether it showed.
LOAD_IMAGE = """
const [src, done] = arguments;
const img = new Image();
img.onload = () => done(img.naturalWidth > 0);
img.onerror = () => done(false);
img.src = src;
document.body.appendChild(img);
"""

ASSET_URL = "return 'asset://localhost' + arguments[0].split('/').map(encodeURIComponent).join('/');"


class CountingServer:
    """A plain HTTP server on loopback that only counts what reaches it."""

    def __init__(self):
        self.hits = []
        hits = self.hits

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.end_headers()
                with open(ICON, "rb") as f:
                    self.wfile.write(f.read())

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# The API base compiled into the test build (a port on localhost).
API_PORT = api_port()


class ServiceStandIn:
    """HTTPS on the test build's API base: echoes what it received; /moved redirects."""

    def __init__(self):
        self.requests = []
        seen = self.requests

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode() if length else ""
                seen.append({"method": self.command, "path": self.path, "body": body,
                             "x-test": self.headers.get("X-Test")})
                if self.path == "/teapot":
                    # A reason phrase and a header value that are not ASCII (Latin-1 bytes).
                    self.send_response(418, "I\u2019m a teap\u00f6t".encode("utf-8").decode("latin-1"))
                    self.send_header("X-Name", "caf\u00e9")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if self.path == "/slow":
                    time.sleep(3)
                if self.path == "/bare":
                    self.wfile.write(b"HTTP/1.1 502\r\nContent-Length: 0\r\n\r\n")
                    return
                if self.path == "/moved":
                    self.send_response(302)
                    self.send_header("Location", "https://localhost:%d/elsewhere" % API_PORT)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                out = json.dumps({"path": self.path, "method": self.command, "body": body}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(out)))
                self.end_headers()
                self.wfile.write(out)

            do_GET = do_POST = do_PUT = answer

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", API_PORT), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(TESTCA, "server.pem"), os.path.join(TESTCA, "server.key"))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = make_home()
        cls.wd = WebDriver(cls.home)
        wait_for(lambda: cls.wd.execute(RENDERED), what="the page rendered")

    @classmethod
    def tearDownClass(cls):
        cls.wd.quit()

    def test_page_is_served_at_the_root_and_at_client_routes(self):
        wd = self.wd
        for path in ("/", "/shoots/42/status", "/pair/"):
            wd.navigate("app://localhost" + path)
            wait_for(lambda: wd.execute(RENDERED), what=f"the page rendered at {path}")
            self.assertEqual(wd.execute("return document.title;"), "Corvane Contractor")
            self.assertEqual(wd.url(), "app://localhost" + path)

    def test_policy_blocks_inline_script_and_foreign_image(self):
        wd = self.wd
        server = CountingServer()
        self.addCleanup(server.close)
        wd.execute("const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true;';"
                   "document.head.appendChild(s);")
        self.assertFalse(wd.execute_async(LOAD_IMAGE, f"http://127.0.0.1:{server.port}/foreign.png"))
        self.assertIsNone(wd.execute("return window.__inlineRan === undefined ? null : true;"))
        self.assertEqual(server.hits, [])
        # What the policy allows still works: a data: image and a same-origin script file.
        pixel = ("data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk"
                 "+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")
        self.assertTrue(wd.execute_async(LOAD_IMAGE, pixel))

    def test_commands_answer_values_and_unknown_names_are_refused(self):
        wd = self.wd
        self.assertEqual(wd.call("shell.app.version"), {"ok": "0.3.1"})
        self.assertEqual(wd.call("no_such_command"), {"err": "Command no_such_command not found"})
        # Commands run in the backend and answer JSON values.
        draft = '{"clips":[{"id":"c1","note":"\\u00e9 \\"quoted\\""}]}'
        self.assertEqual(wd.call("save_draft", {"assignmentId": "as-1", "contents": draft}), {"ok": None})
        self.assertEqual(wd.call("load_draft", {"assignmentId": "as-1"}), {"ok": draft})
        self.assertTrue(os.path.exists(os.path.join(app_data(self.home), "drafts")))
        self.assertEqual(wd.call("load_draft", {"assignmentId": "none"}), {"ok": None})
        # A known command reaches the dispatcher, which reads its arguments.
        answer = wd.call("pair", {})
        self.assertTrue(answer.get("err", "").startswith("invalid args `code` for command `pair`"), answer)
        self.assertEqual(wd.call("shell.process.exit", {"code": 0}), {"err": "shell.process.exit not allowed"})
        self.assertEqual(wd.call("shell.fs.read_file", {"path": "/etc/passwd"}),
                         {"err": "shell.fs.read_file not allowed"})

    def test_assets_show_only_from_the_app_data_folder(self):
        wd = self.wd
        thumbs = os.path.join(app_data(self.home), "thumbnails")
        os.makedirs(thumbs, exist_ok=True)
        inside = os.path.join(thumbs, "clip one_thumb.png")
        shutil.copy(ICON, inside)
        outside = os.path.join(self.home, "outside.png")
        shutil.copy(ICON, outside)
        link = os.path.join(thumbs, "escape.png")
        os.symlink(outside, link)
        url = lambda p: wd.execute(ASSET_URL, p)
        self.assertTrue(wd.execute_async(LOAD_IMAGE, url(inside)))
        self.assertFalse(wd.execute_async(LOAD_IMAGE, url(outside)))
        self.assertFalse(wd.execute_async(LOAD_IMAGE, url(link)))
        self.assertFalse(wd.execute_async(LOAD_IMAGE, url(thumbs + "/../../../../outside.png")))

    def test_second_launch_with_a_link_delivers_the_pairing_code(self):
        wd = self.wd
        self.assertIn("ok", wd.call("shell.event.listen", {"event": "deep-link-pair"}))
        before = app_processes()
        self.assertEqual(second_launch(self.home, "corvane-ostrel://pair?code=AB12CD34"), 0)
        wait_for(lambda: {"event": "deep-link-pair", "payload": {"code": "AB12CD34"}} in wd.events(),
                 what="deep-link-pair")
        self.assertEqual(app_processes(), before)
        self.assertEqual(len(before), 1)


    def test_the_view_stays_on_its_origin_and_opens_no_windows(self):
        wd = self.wd
        server = CountingServer()
        self.addCleanup(server.close)
        wd.navigate("app://localhost/pair")
        wait_for(lambda: wd.execute("const r = document.getElementById('root');"
                                    "return !!r && r.children.length > 0 && !r.innerText.includes('Loading...');"),
                 what="the page past its launch")
        start = wd.url()
        self.assertTrue(start.startswith("app://localhost/"), start)
        foreign = f"http://127.0.0.1:{server.port}/page"
        opened = wd.execute("return window.open(arguments[0]) === null;", foreign)
        self.assertTrue(opened)
        wd.execute("setTimeout(() => { location.href = arguments[0]; }, 0);", foreign)
        wd.execute("const f = document.createElement('iframe'); f.src = arguments[0]; document.body.appendChild(f);",
                   foreign)
        time.sleep(1)
        self.assertEqual(wd.url(), start)
        self.assertEqual(server.hits, [])
        self.assertEqual(len(wd.cmd("GET", "/window/handles")), 1)

    def test_http_reaches_the_api_base_and_nothing_else(self):
        wd = self.wd
        service = ServiceStandIn()
        self.addCleanup(service.close)
        base = f"https://localhost:{API_PORT}"
        answer = wd.call("shell.http.fetch", {"method": "POST", "url": base + "/v2/contractor/assignments?x=1",
                                              "headers": [["Content-Type", "application/json"], ["X-Test", "yes"]],
                                              "body": '{"a":1}'})
        self.assertEqual(answer["ok"]["status"], 200, answer)
        self.assertEqual(json.loads(answer["ok"]["body"]),
                         {"path": "/v2/contractor/assignments?x=1", "method": "POST", "body": '{"a":1}'})
        self.assertEqual(service.requests[-1]["x-test"], "yes")
        # Redirects are not followed.
        moved = wd.call("shell.http.fetch", {"method": "GET", "url": base + "/moved", "headers": []})
        self.assertEqual(moved["ok"]["status"], 302)
        # The reason phrase as it arrived, empty when there was none; a header
        # that is not ASCII does not spoil the answer.
        teapot = wd.call("shell.http.fetch", {"method": "GET", "url": base + "/teapot", "headers": []})["ok"]
        self.assertEqual((teapot["status"], teapot["statusText"]), (418, "I\u2019m a teap\u00f6t"))
        self.assertIn(["X-Name", "caf\u00e9"], teapot["headers"])
        bare = wd.call("shell.http.fetch", {"method": "GET", "url": base + "/bare", "headers": []})["ok"]
        self.assertEqual((bare["status"], bare["statusText"]), (502, ""))
        # The page is handed the API base the backend uses.
        self.assertEqual(wd.execute("return window.__OSTREL__.apiBase;"), base)
        count = len(service.requests)
        for url in (f"https://127.0.0.1:{API_PORT}/v2/x", f"http://localhost:{API_PORT}/v2/x",
                    f"https://localhost:{API_PORT + 2}/v2/x", f"https://user@localhost:{API_PORT}/v2/x",
                    "https://example.com/v2/x", "file:///etc/passwd"):
            refused = wd.call("shell.http.fetch", {"method": "GET", "url": url, "headers": []})
            self.assertEqual(refused, {"err": f"url not allowed on the configured scope: {url}"})
        bad = wd.call("shell.http.fetch", {"method": "GET", "url": base + "/v2/x",
                                           "headers": [["X-Test", "a\r\nInjected: 1"]]})
        self.assertIn("err", bad)
        self.assertEqual(len(service.requests), count, "a refused request must not reach the network")


# Asks a question through the bridge without waiting for the answer, which
# lands in window.__asked.
ASK = """
const [args] = arguments;
const id = 1900000000 + Math.floor(Math.random() * 1000000);
window.__asked = undefined;
window.__OSTREL__.receive((m) => {
  if (m.kind === "reply" && m.id === id) window.__asked = m.err !== undefined ? { err: m.err } : { ok: m.ok };
});
window.__OSTREL__.post(JSON.stringify({ id, cmd: "shell.dialog.ask", args }));
"""


def amber_pixels(win, folder):
    """How many pixels of the window are of the warning sign's amber."""
    path = os.path.join(folder, "window.ppm")
    if xwin("ppm", win, path) is None:
        return None
    with open(path, "rb") as f:
        data = f.read()
    header = data.split(b"\n", 3)
    width, height = map(int, header[1].split())
    pixels = header[3]
    count = 0
    for i in range(0, width * height * 3, 3):
        r, g, b = pixels[i], pixels[i + 1], pixels[i + 2]
        if r > 190 and 110 < g < 215 and b < 90:
            count += 1
    return count


class DialogTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = make_home()
        cls.wd = WebDriver(cls.home)
        wait_for(lambda: cls.wd.execute(RENDERED), what="the page rendered")

    @classmethod
    def tearDownClass(cls):
        cls.wd.quit()

    def ask(self, title, **options):
        wd = self.wd
        wd.execute(ASK, {"message": "This footage was already added. Add it again?", "title": title, **options})
        win = wait_for(lambda: xwin("named", title), what=f"the dialog {title}")
        time.sleep(0.5)  # drawn
        amber = amber_pixels(win, self.home)
        xwin("close", win)
        wait_for(lambda: wd.execute("return window.__asked === undefined ? null : window.__asked;"),
                 what="the answer")
        self.assertEqual(wd.execute("return window.__asked;"), {"ok": False})
        return amber

    def test_a_reply_meant_for_a_reloaded_page_never_resolves_a_call_of_the_new_page(self):
        wd = self.wd
        service = ServiceStandIn()
        self.addCleanup(service.close)
        # The old page's request is answered after the page has been reloaded...
        wd.execute("window.__OSTREL__.post(JSON.stringify({id: 77, cmd: 'shell.http.fetch', args: {method: 'GET',"
                   " url: 'https://localhost:%d/slow', headers: []}}));" % API_PORT)
        wait_for(lambda: service.requests, what="the old page's request")
        started = time.monotonic()
        wd.navigate("app://localhost/")
        wait_for(lambda: wd.execute(RENDERED), what="the page rendered again")
        # Only replies of the id both pages use count: the new page makes calls of its own.
        wd.execute("window.__replies = []; window.__OSTREL__.receive((m) => {"
                   " if (m.kind === 'reply' && m.id === 77) window.__replies.push(m); });")
        # ...while the new page waits for its own call of the same id.
        wd.execute("window.__OSTREL__.post(JSON.stringify({id: 77, cmd: 'shell.dialog.ask',"
                   " args: {message: 'Which?', title: 'New page'}}));")
        new = wait_for(lambda: xwin("named", "New page"), what="the new page's question")
        time.sleep(max(0.0, started + 4.5 - time.monotonic()))
        self.assertEqual(wd.execute("return window.__replies;"), [])
        xwin("close", new)
        replies = wait_for(lambda: wd.execute("return window.__replies;"), what="the new page's answer")
        self.assertEqual([(r["id"], r["ok"]) for r in replies], [(77, False)])

    def test_a_warning_question_shows_the_warning_icon(self):
        self.assertGreater(self.ask("Duplicate footage", kind="warning"), 100)
        self.assertEqual(self.ask("Plain question"), 0)


def right_click(wd, win, css):
    """A real right click (through the X server) in the middle of the element."""
    x, y = wd.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                      "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];", css)
    xwin("click", win, x, y, 3)


class ContextMenuTest(unittest.TestCase):
    def test_the_page_offers_no_reload_back_or_forward_and_text_fields_keep_their_menu(self):
        wd = WebDriver(make_home())
        self.addCleanup(wd.quit)
        wait_for(lambda: wd.execute(RENDERED), what="the page rendered")
        [pid] = app_processes()
        win = window_of(pid)
        wd.execute("const i = document.createElement('input'); i.id = 'menu-probe'; i.value = 'text';"
                   "i.style = 'position:fixed;left:300px;top:300px;width:200px';"
                   "document.body.appendChild(i);"
                   # A bare spot of the page, wherever the screen puts its fields.
                   "const d = document.createElement('div'); d.id = 'page-probe';"
                   "d.style = 'position:fixed;left:300px;top:400px;width:200px;height:40px';"
                   "document.body.appendChild(d);")
        self.assertEqual(xwin("menus"), "0")
        # The page itself: its whole menu (Back, Forward, Reload) is gone.
        right_click(wd, win, "#page-probe")
        time.sleep(1.5)
        self.assertEqual(xwin("menus"), "0")
        # A text field still has its menu (Cut, Copy, Paste...).
        right_click(wd, win, "#menu-probe")
        wait_for(lambda: xwin("menus") == "1", what="the text field's menu")


class NotificationTest(unittest.TestCase):
    def test_notifications_reach_the_desktop_under_the_application_id_of_the_installed_entry(self):
        home = make_home()
        applications = register_desktop_entry(home)
        notifications = Notifications()
        self.addCleanup(notifications.close)
        wd = WebDriver(home)
        self.addCleanup(wd.quit)
        wait_for(lambda: wd.execute(RENDERED), what="the page rendered")
        self.assertEqual(wd.call("shell.notification.notify", {"title": "Upload verified", "body": "3 files"}),
                         {"ok": None})
        [seen] = wait_for(notifications.received, what="the notification")
        self.assertEqual(seen, {"app_name": "Corvane Ostrel", "desktop_entry": APP_ID,
                                "summary": "Upload verified", "body": "3 files"})
        # The desktop finds the sender by that id: an installed entry of that name
        # that starts this executable and takes the link scheme.
        with open(os.path.join(applications, seen["desktop_entry"] + ".desktop")) as f:
            entry = f.read()
        self.assertIn(f'Exec="{os.path.abspath(APP)}" %u', entry)
        self.assertIn("MimeType=x-scheme-handler/corvane-ostrel;", entry)


class FirstLaunchLinkTest(unittest.TestCase):
    def test_a_link_that_starts_the_application_waits_for_the_page_to_listen(self):
        # The link is held until the page listens; the page (signed out) then
        # puts the code into the pairing field, where it waits for the user.
        home = make_home()
        wd = WebDriver(home, ["corvane-ostrel://pair?code=ab12-cd34"])
        self.addCleanup(wd.quit)
        field = "const f = document.getElementById('pairing-code'); return f ? f.value : null;"
        wait_for(lambda: wd.execute(field) == "AB12CD34", what="the held link's code in the pairing field")
        self.assertEqual(wd.execute("return location.pathname;"), "/pair")


class RestartTest(unittest.TestCase):
    def test_restart_starts_the_application_anew_in_the_same_process(self):
        home = make_home()
        wd = WebDriver(home)
        self.addCleanup(wd.quit)
        wait_for(lambda: wd.execute(RENDERED), what="the page rendered")
        [pid] = app_processes()
        owner = wait_for(bus_owner, what="the application on the bus")
        # Posted after this script has returned: the session ends with the old image.
        wd.execute("setTimeout(() => window.__OSTREL__.post("
                   "JSON.stringify({id: 1, cmd: 'shell.process.restart', args: {}})), 200);")
        wait_for(lambda: bus_owner() not in (None, owner), what="the restarted application on the bus")
        self.assertEqual(app_processes(), [pid])
        # The restarted copy is the one a second launch reaches.
        self.assertEqual(second_launch(home), 0)
        self.assertEqual(app_processes(), [pid])


if __name__ == "__main__":
    unittest.main()
