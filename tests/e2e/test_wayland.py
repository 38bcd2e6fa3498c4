"""Start-up under a headless Wayland compositor (weston): GTK's Wayland backend,
the page shown, the close saving the placement."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import BINARY, App, Home, Site, image_pixels, wait_until

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pages")


class Weston:
    """weston with its headless backend on a socket of its own, in `runtime`."""

    def __init__(self, runtime):
        self.runtime = runtime
        self.socket = "wayland-vantrel"
        self.log = open(os.path.join(runtime, "weston.log"), "w+")
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET"):
            env.pop(name, None)
        env["XDG_RUNTIME_DIR"] = runtime
        self.process = subprocess.Popen(
            # pixman and --debug: a renderer whose output can be read back, and the
            # screenshooter protocol.
            ["weston", "--backend=headless-backend.so", "--use-pixman", "--debug", "--socket=" + self.socket,
             "--idle-time=0", "--width=1920", "--height=1080", "--no-config"],
            env=env, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            wait_until(lambda: os.path.exists(os.path.join(runtime, self.socket)) or self.process.poll() is not None,
                       timeout=30, what="weston's socket")
            if self.process.poll() is not None:
                raise RuntimeError("weston ended: " + self.output())
        except BaseException:
            self.stop()
            raise

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def env(self, extra=None):
        e = dict(os.environ)
        e.pop("DISPLAY", None)
        e["WAYLAND_DISPLAY"] = self.socket
        e["GDK_BACKEND"] = "wayland"
        if extra:
            e.update(extra)
        e["XDG_RUNTIME_DIR"] = self.runtime
        return e

    def screenshot(self):
        """(width, height, pixel) of the whole output, from weston-screenshooter."""
        folder = tempfile.mkdtemp(dir=self.runtime)
        try:
            subprocess.run(["weston-screenshooter"], cwd=folder, env=self.env(), check=True, timeout=60,
                           capture_output=True)
            return image_pixels(os.path.join(folder, os.listdir(folder)[0]))
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


class Wayland(unittest.TestCase):
    def setUp(self):
        if not BINARY or not os.access(BINARY, os.X_OK):
            self.skipTest("VANTREL_BINARY does not name the built executable")
        if not shutil.which("weston"):
            self.skipTest("weston is not installed (scripts/setup.sh --test)")
        self.home = Home()
        self.addCleanup(self.home.remove)
        self.weston = Weston(self.home.runtime)
        self.addCleanup(self.weston.stop)
        with open(os.path.join(FIXTURES, "hello.html"), encoding="utf-8") as f:
            self.site = Site({"/": f.read()}).start()
        self.addCleanup(self.site.stop)

    def start(self):
        if os.path.exists(self.home.log_file):
            os.remove(self.home.log_file)  # so that only this run's lines count
        # WAYLAND_DEBUG: the client's requests on standard error, to see what it told the compositor.
        app = App(self.weston, self.home, self.site.url, {"WAYLAND_DEBUG": "client"})
        self.addCleanup(app.stop)
        return app

    def close(self, app):
        """SIGTERM, which closes the window as the user's close does."""
        app.process.terminate()
        self.assertEqual(app.wait_exit(), 0, app.error_output()[-2000:])
        with open(self.home.placement_file) as f:
            return json.load(f)

    def test_page_shown_on_wayland_and_closed_cleanly(self):
        app = self.start()
        app.wait_log(r"page: loaded in-app in-app-linux")
        requests = app.error_output()
        # GTK's Wayland backend made an xdg toplevel whose app id names the desktop file.
        self.assertRegex(requests, r'xdg_toplevel@\d+\.set_app_id\("app\.vantrel\.Vantrel"\)')
        self.assertRegex(requests, r'xdg_toplevel@\d+\.set_title\("Vantrel"\)')
        # What the user sees: the page's background under a dark title bar (#151515)
        # that GTK draws itself, as GNOME's Wayland session has it.
        def title_bar():
            width, height, pixel = self.weston.screenshot()
            for x in range(0, width, 40):
                column = [pixel(x, y) for y in range(height)]
                if (12, 12, 12) in column:
                    top = column.index((12, 12, 12))
                    return column[top - 8] if top >= 8 else None
            return None
        self.assertEqual(wait_until(title_bar, what="the window on the screen"), (21, 21, 21))
        first = self.close(app)
        self.assertEqual(first, {"Left": 0, "Top": 0, "Right": 1280, "Bottom": 800, "Maximized": False})

        # A placement saved on X11: the size comes back as it was (not grown by the
        # title bar GTK draws itself here), and the position, which a Wayland client
        # can neither set nor read, is kept for the next X11 session.
        saved = {"Left": 300, "Top": 200, "Right": 1200, "Bottom": 800, "Maximized": False}
        with open(self.home.placement_file, "w") as f:
            json.dump(saved, f)
        again = self.start()
        again.wait_log(r"page: loaded in-app in-app-linux")
        self.assertEqual(self.close(again), saved)

if __name__ == "__main__":
    unittest.main()
