"""Downloads the page leaves to the web view: a link with `download`, an
attachment and a type the view cannot show land whole in the user's download
folder; a name that is taken gets a number; a cancel, a connection dropped half
way and closing the app leave no partial file; the bar shows each download and
says why one failed. Each case is judged by the download folder and the app's
log, and the bar by a screenshot."""
import http.server
import json
import os
import re
import subprocess
import tempfile
import threading
import time
import unittest

from harness import AppTestCase, image_pixels, wait_until

BAR = (0x1C, 0x1C, 0x1C)  # the download bar's background
HALF = 400_000  # bytes a held or dropped answer sends before it stops


def near(pixel, color, tolerance=6):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, color))


def screenshot(display, window):
    with tempfile.NamedTemporaryFile(suffix=".png") as f:
        subprocess.run(["import", "-window", str(window), f.name], env=display.env(), check=True, timeout=60,
                       capture_output=True)
        return image_pixels(f.name)


def bar_rows(shot):
    """(top, bottom) of the download bar at the window's foot, or None: rows of
    its background at the window's left edge, the page being white."""
    width, height, pixel = shot
    bottom = height - 1
    if not near(pixel(2, bottom), BAR):
        return None
    top = bottom
    while top > 0 and near(pixel(2, top - 1), BAR):
        top -= 1
    return top, bottom


class DownloadSite:
    """A loopback server: "/" is the test page, "/command" hands the page the
    next queued command, and each file answers as its entry says: "whole", or
    HALF bytes and then "hold" (until the site stops) or "drop" (the connection
    closes)."""

    def __init__(self, page):
        self.page = page.encode()
        self.files = {}
        self.commands = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.requests = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def send(self, status, headers, body):
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                with site.lock:
                    site.requests.append(path)
                if path == "/":
                    return self.send(200, [("Content-Type", "text/html; charset=utf-8"),
                                           ("Content-Length", str(len(site.page))), ("Cache-Control", "no-store")],
                                     site.page)
                if path == "/command":
                    with site.lock:
                        body = json.dumps(site.commands.pop(0)).encode() if site.commands else b""
                    return self.send(200, [("Content-Type", "text/plain"), ("Content-Length", str(len(body))),
                                           ("Cache-Control", "no-store")], body)
                entry = site.files.get(path)
                if entry is None:
                    return self.send(404, [("Content-Length", "0")], b"")
                headers, body, mode = entry
                headers = headers + [("Content-Length", str(len(body)))]
                if mode == "whole":
                    return self.send(200, headers, body)
                self.send(200, headers, body[:HALF])
                self.wfile.flush()
                if mode == "hold":
                    site.stopping.wait(60)
                self.close_connection = True

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def url(self):
        return "http://127.0.0.1:%d/" % self.server.server_address[1]

    def serve(self, path, body, content_type="application/octet-stream", disposition=None, mode="whole"):
        headers = [("Content-Type", content_type)]
        if disposition:
            headers.append(("Content-Disposition", disposition))
        self.files[path] = (headers, body, mode)

    def command(self, **c):
        with self.lock:
            self.commands.append(c)

    def stop(self):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()


class Downloads(AppTestCase):
    window_manager = True

    def setUp(self):
        super().setUp()
        self.folder = os.path.join(self.home.root, "Downloads")
        os.makedirs(self.folder)
        # The desktop's download folder, as xdg-user-dirs writes it.
        with open(os.path.join(self.home.config, "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        self.site = DownloadSite(self.fixture("downloads.html"))
        self.addCleanup(self.site.stop)

    def open_page(self):
        app = self.start(self.site.url)
        app.wait_log(r"page: loaded /$")
        window = app.window()
        self.display.xdotool("windowactivate", "--sync", str(window))
        return app, window

    def listing(self, folder=None):
        return sorted(os.listdir(folder or self.folder))

    def partials(self):
        return [n for n in self.listing() if ".part" in n or n.endswith(".wkdownload")]

    def finished(self, app, name):
        """Waits for the app's line for the file, and gives its contents."""
        path = os.path.join(self.folder, name)
        app.wait_log(r"download finished: %s$" % re.escape(path))
        with open(path, "rb") as f:
            return f.read()

    def wait_bar(self, app, window, condition, what):
        return app.wait_for(lambda: condition(screenshot(self.display, window)), 40, what)

    def test_each_kind_lands_whole_in_the_download_folder(self):
        text = b"plain text the page names itself\n" * 100
        table = os.urandom(150_000)
        archive = b"PK\x03\x04" + os.urandom(300_000)
        self.site.serve("/files/data.txt", text, "text/plain")
        self.site.serve("/report", table, "text/csv", 'attachment; filename="report 2026.csv"')
        self.site.serve("/archive.zip", archive, "application/zip")
        # A name that would climb out of the folder.
        self.site.serve("/escape", b"stays inside", "text/plain", 'attachment; filename="../../escape.txt"')
        app, window = self.open_page()
        cases = [
            ("a link with download", dict(kind="link", href="/files/data.txt", download="notes.txt"), "notes.txt",
             text),
            ("an attachment", dict(kind="navigate", href="/report"), "report 2026.csv", table),
            ("a type the view cannot show", dict(kind="navigate", href="/archive.zip"), "archive.zip", archive),
        ]
        for name, command, saved, body in cases:
            with self.subTest(name):
                self.site.command(**command)
                self.assertEqual(self.finished(app, saved), body)
                self.assertEqual(self.partials(), [])
        with self.subTest("a name with path separators"):
            self.site.command(kind="navigate", href="/escape")
            line = app.wait_log(r"download finished: (.*escape\.txt)$")
            self.assertEqual(os.path.dirname(line.group(1)), self.folder)
            self.assertFalse(os.path.exists(os.path.join(self.home.root, "escape.txt")))
            self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.home.root), "escape.txt")))
        # The page stayed where it was: a download is no navigation.
        self.assertEqual(len(re.findall(r"page: loaded /$", self.home.log(), re.M)), 1)
        # The bar shows the downloads at the window's foot.
        self.wait_bar(app, window, bar_rows, "the download bar")

    def test_a_taken_name_gets_the_next_number(self):
        for existing in ("archive.zip", "archive (1).zip"):
            with open(os.path.join(self.folder, existing), "wb") as f:
                f.write(b"the user's own file")
        first, second = os.urandom(1000), os.urandom(2000)
        self.site.serve("/archive.zip", first, "application/zip")
        app, _ = self.open_page()
        self.site.command(kind="navigate", href="/archive.zip")
        self.assertEqual(self.finished(app, "archive (2).zip"), first)
        self.site.serve("/archive.zip", second, "application/zip")
        self.site.command(kind="navigate", href="/archive.zip")
        self.assertEqual(self.finished(app, "archive (3).zip"), second)
        for existing in ("archive.zip", "archive (1).zip"):
            with open(os.path.join(self.folder, existing), "rb") as f:
                self.assertEqual(f.read(), b"the user's own file")

    def test_without_a_download_folder_the_home_folder_takes_the_file(self):
        os.remove(os.path.join(self.home.config, "user-dirs.dirs"))
        self.site.serve("/archive.zip", b"PK zip", "application/zip")
        app, _ = self.open_page()
        self.site.command(kind="navigate", href="/archive.zip")
        path = os.path.join(self.home.root, "archive.zip")
        app.wait_log(r"download finished: %s$" % re.escape(path))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"PK zip")

    def start_held(self, app, name="big.bin"):
        """A download that stops half way and waits, its partial file on disk."""
        self.site.serve("/" + name, os.urandom(4 * HALF), "application/octet-stream", mode="hold")
        self.site.command(kind="navigate", href="/" + name)
        app.wait_log(r"downloading %s into " % re.escape(name))
        app.wait_for(lambda: self.partials(), 40, "the partial file")

    def test_cancel_removes_the_partial_file(self):
        app, window = self.open_page()
        self.start_held(app)
        top, bottom = self.wait_bar(app, window, bar_rows, "the download bar")
        # Cancel is the rightmost button of the running download's row.
        width, _, pixel = screenshot(self.display, window)
        y = (top + bottom) // 2
        x = next(x for x in range(width - 2, 0, -1) if not near(pixel(x, y), BAR, 12))
        self.display.xdotool("mousemove", "--window", str(window), str(x - 12), str(y), "click", "1")
        app.wait_log(r"download cancelled: big\.bin$")
        app.wait_for(lambda: not self.partials(), 40, "no partial file")
        self.assertNotIn("big.bin", self.listing())

    def test_a_dropped_connection_fails_and_says_why(self):
        self.site.serve("/broken.bin", os.urandom(4 * HALF), "application/octet-stream", mode="drop")
        app, window = self.open_page()
        self.site.command(kind="navigate", href="/broken.bin")
        app.wait_log(r"download failed: broken\.bin: .+$")
        self.assertEqual(self.listing(), [])

        # The row says it failed, in the failure's colour.
        def failure_shown(shot):
            rows = bar_rows(shot)
            if not rows:
                return False
            width, _, pixel = shot
            return any(pixel(x, y)[0] > 180 and pixel(x, y)[0] - pixel(x, y)[1] > 50 and
                       pixel(x, y)[0] - pixel(x, y)[2] > 50
                       for y in range(rows[0], rows[1] + 1, 2) for x in range(0, width, 2))
        self.wait_bar(app, window, failure_shown, "the failure in the download bar")

    def test_closing_cancels_running_downloads(self):
        app, _ = self.open_page()
        self.start_held(app)
        self.display.close_window(app)
        self.assertEqual(app.wait_exit(), 0)
        app.wait_log(r"closing: 1 download\(s\) under way cancelled")
        # The engine's own process may outlive the window a moment.
        time.sleep(1)
        self.assertEqual(self.listing(), [])


if __name__ == "__main__":
    unittest.main()
