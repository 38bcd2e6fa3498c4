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
import threading
import time
import unittest

from harness import AppTestCase, screenshot, wait_until

BAR = (0x1C, 0x1C, 0x1C)  # the download bar's background
HALF = 400_000  # bytes a held or dropped answer sends before it stops


def near(pixel, color, tolerance=6):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, color))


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
    HALF bytes and then "hold" (until the site stops), "drop" (the connection
    closes) or "slow" (the rest once release is set)."""

    def __init__(self, page):
        self.page = page.encode()
        self.files = {}
        self.commands = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.release = threading.Event()  # a "slow" answer sends the rest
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
                if mode == "slow" and site.release.wait(60):
                    self.wfile.write(body[HALF:])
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
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def read_text(path):
    """The file's text, or None while it is not there."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def button_runs(shot, rows):
    """The x ranges, right to left, of what is drawn on the bar across the
    middle of its last row: its buttons, the cross first once the row has ended."""
    width, _, pixel = shot
    y = rows[1] - 17
    runs, x = [], width - 2
    while x > 0:
        if near(pixel(x, y), BAR, 12):
            x -= 1
            continue
        right = x
        while x > 0 and not near(pixel(x, y), BAR, 12):
            x -= 1
        # A label's dark hinting pixels split a button: gaps of a few pixels join.
        if runs and runs[-1][0] - right <= 4:
            right = runs.pop()[1]
        runs.append((x + 1, right, y))
    return runs


class SessionBus:
    """A private session bus, with python-dbusmock stand-ins on it."""

    def __init__(self, test):
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        test.addCleanup(self.stop)
        self.address = self.daemon.stdout.readline().decode().strip()
        self.mocks = []
        import dbus
        self.dbus = dbus
        self.bus = dbus.bus.BusConnection(self.address)

    def mock(self, name, path, *args):
        """Starts dbusmock (its arguments), and gives its object once name is on the bus."""
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.mocks.append(subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", *args], env=env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_until(lambda: self.bus.name_has_owner(name), 20, what=name + " on the bus")
        return self.bus.get_object(name, path)

    def calls(self, obj, method):
        return [list(args) for _, m, args in obj.GetCalls(dbus_interface="org.freedesktop.DBus.Mock") if m == method]

    def stop(self):
        for p in self.mocks + [self.daemon]:
            p.terminate()
            p.wait(10)
        self.daemon.stdout.close()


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
        # The cancel's answer comes after the window, and the bar in it, are gone.
        self.assertNotIn("CRITICAL", app.error_output())
        # The engine's own process may outlive the window a moment.
        time.sleep(1)
        self.assertEqual(self.listing(), [])


    def handler(self, name, mime, marker):
        """A desktop file, the default for mime, that writes what it opens to marker."""
        apps = os.path.join(self.home.data, "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, name), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=%s\nMimeType=%s;\n"
                    "Exec=/bin/sh -c 'printf %%%%s \"$1\" > %s' sh %%f\n" % (name, mime, marker))
        lists = os.path.join(self.home.config, "mimeapps.list")
        if not os.path.exists(lists):
            with open(lists, "w") as f:
                f.write("[Default Applications]\n")
        with open(lists, "a") as f:
            f.write("%s=%s\n" % (mime, name))

    def done_row_buttons(self, app, window):
        """(cross, Show in folder, Open) of the one row, once it has ended."""
        def found(shot):
            rows = bar_rows(shot)
            runs = button_runs(shot, rows) if rows else []
            return runs[:3] if len(runs) >= 3 and runs[0][1] - runs[0][0] < 30 else None
        return self.wait_bar(app, window, found, "the ended row's buttons")

    def click(self, window, run):
        left, right, y = run
        self.display.xdotool("mousemove", "--window", str(window), str((left + right) // 2), str(y), "click", "1")

    def test_open_and_the_folder_through_the_default_applications(self):
        opened, shown = os.path.join(self.home.root, "opened"), os.path.join(self.home.root, "shown")
        self.handler("opener.desktop", "application/zip", opened)
        self.handler("folders.desktop", "inode/directory", shown)
        self.site.serve("/archive.zip", b"PK archive", "application/zip")
        app, window = self.open_page()
        self.site.command(kind="navigate", href="/archive.zip")
        path = os.path.join(self.folder, "archive.zip")
        app.wait_log(r"download finished: %s$" % re.escape(path))
        _, folder, open_ = self.done_row_buttons(app, window)
        self.click(window, open_)
        app.wait_for(lambda: read_text(opened) == path, 40, "the file opened")
        # No file manager on the session bus: the folder opens in its default handler.
        self.click(window, folder)
        app.wait_for(lambda: read_text(shown) == self.folder, 40, "the folder shown")

    def test_the_file_manager_shows_the_file_and_the_desktop_hears_of_unseen_downloads(self):
        bus = SessionBus(self)
        manager = bus.mock("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1")
        manager.AddMethod("org.freedesktop.FileManager1", "ShowItems", "ass", "", "",
                          dbus_interface="org.freedesktop.DBus.Mock")
        notifications = bus.mock("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                 "--template", "notification_daemon")
        self.site.serve("/seen.zip", b"PK seen", "application/zip")
        self.site.serve("/unseen.bin", os.urandom(2 * HALF), "application/octet-stream", mode="slow")
        app = self.start(self.site.url, extra_env={"DBUS_SESSION_BUS_ADDRESS": bus.address})
        app.wait_log(r"page: loaded /$")
        window = app.window()
        self.display.xdotool("windowactivate", "--sync", str(window))

        # Finished in front of the user: the bar says so, the desktop is not told.
        self.site.command(kind="navigate", href="/seen.zip")
        seen = os.path.join(self.folder, "seen.zip")
        app.wait_log(r"download finished: %s$" % re.escape(seen))
        _, folder, _ = self.done_row_buttons(app, window)
        self.click(window, folder)
        app.wait_for(lambda: bus.calls(manager, "ShowItems"), 40, "ShowItems")
        self.assertEqual(bus.calls(manager, "ShowItems"), [[["file://" + seen], ""]])
        self.assertEqual(bus.calls(notifications, "Notify"), [])

        # Finished while the window is minimised: one notification, with its name.
        self.site.command(kind="navigate", href="/unseen.bin")
        app.wait_log(r"downloading unseen\.bin into ")
        self.display.xdotool("windowminimize", "--sync", str(window))
        self.site.release.set()
        app.wait_log(r"download finished: .*unseen\.bin$")
        app.wait_for(lambda: bus.calls(notifications, "Notify"), 40, "Notify")
        time.sleep(1)
        calls = bus.calls(notifications, "Notify")
        self.assertEqual(len(calls), 1, calls)
        self.assertEqual([str(calls[0][3]), str(calls[0][4])], ["Download finished", "unseen.bin"])


if __name__ == "__main__":
    unittest.main()
