"""The application under a headless Wayland compositor (weston): start-up with
GTK's Wayland backend, the page shown, the close saving the placement; then what
a user does (links, Bluetooth, NDI, the update's restart) with the same tests
the X11 suites run."""
import json
import os
import re
import shutil
import subprocess
import unittest

from harness import (BINARY, App, Home, Site, Weston, descendants, end_process, on_backend, run, wait_until,
                     wayland_env)
import test_bluetooth
import test_bridge
import test_ndi
import test_update

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pages")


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
        # The client's requests are on its standard error, to see what it told the compositor.
        app = App(self.weston, self.home, self.site.url)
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
        # A new window may still be fading in when it first shows (the page's dark
        # grey already rounds to its value, the title bar not yet), so the title
        # bar's colour is waited for; the last colour seen is reported on failure.
        seen = []

        def dark_title_bar():
            seen.append(title_bar())
            return seen[-1] == (21, 21, 21)
        try:
            wait_until(dark_title_bar, what="the window on the screen")
        except AssertionError:
            self.fail("no dark title bar on the screen; last seen: %r" % (seen[-1:],))
        first = self.close(app)
        self.assertEqual(first, {"Left": 0, "Top": 0, "Right": 1280, "Bottom": 800, "Maximized": False, "Scale": 1})

        # A placement saved on X11: the size comes back as it was (not grown by the
        # title bar GTK draws itself here), and the position, which a Wayland client
        # can neither set nor read, is kept for the next X11 session.
        saved = {"Left": 300, "Top": 200, "Right": 1200, "Bottom": 800, "Maximized": False}
        with open(self.home.placement_file, "w") as f:
            json.dump(saved, f)
        again = self.start()
        again.wait_log(r"page: loaded in-app in-app-linux")
        self.assertEqual(self.close(again), dict(saved, Scale=1))


class Sway:
    """sway, headless: a compositor that implements xdg-activation and can be asked
    which window has the focus. sway refuses to run as root, so under root it runs
    as "nobody", in a runtime folder of that user inside `root`; its socket is
    linked into `runtime`, where the web engine's sandbox looks for it."""

    def __init__(self, root, runtime):
        self.folder = os.path.join(root, "sway")
        os.makedirs(self.folder, mode=0o700)
        config = os.path.join(self.folder, "config")
        with open(config, "w") as f:
            # A window that asks with a valid token gets the focus.
            f.write("xwayland disable\nfocus_on_window_activation focus\n")
        as_user = []
        if os.geteuid() == 0:
            as_user = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
            os.chmod(root, 0o755)
            os.chmod(config, 0o644)
            shutil.chown(self.folder, "nobody", "nogroup")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.folder, "XDG_RUNTIME_DIR": self.folder,
               "WLR_BACKENDS": "headless", "WLR_RENDERER": "pixman", "WLR_LIBINPUT_NO_DEVICES": "1"}
        self.log = open(os.path.join(root, "sway.log"), "w+")
        self.process = subprocess.Popen([*as_user, "sway", "-c", config], env=env, stdout=self.log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        try:
            self.socket = wait_until(lambda: self._file("wayland-") or self.process.poll() is not None, timeout=30,
                                     what="sway's socket")
            self.ipc = wait_until(lambda: self._file("sway-ipc.") or self.process.poll() is not None, timeout=30,
                                  what="sway's IPC socket")
            if self.process.poll() is not None:
                self.log.seek(0)
                raise RuntimeError("sway ended: " + self.log.read())
            self.runtime = runtime
            os.link(self.socket, os.path.join(runtime, "wayland-sway"))
        except BaseException:
            self.stop()
            raise

    def _file(self, prefix):
        names = [n for n in os.listdir(self.folder) if n.startswith(prefix) and not n.endswith(".lock")]
        return os.path.join(self.folder, names[0]) if names else None

    def env(self, extra=None):
        return wayland_env("wayland-sway", self.runtime, extra)

    def views(self):
        """(pid, app id, focused) of every window."""
        out = run(["swaymsg", "-s", self.ipc, "-r", "-t", "get_tree"]).stdout
        found = []

        def walk(node):
            if node.get("pid"):
                found.append((node["pid"], node.get("app_id"), node.get("focused")))
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)
        walk(json.loads(out or "{}"))
        return found

    def focused(self):
        return next((pid for pid, _, focused in self.views() if focused), None)

    def stop(self):
        end_process(self.process)
        self.log.close()


TOKEN_TOOL = os.environ.get("VANTREL_ACTIVATION_TOKEN_TOOL", "")


class SecondStart(unittest.TestCase):
    """A second start on Wayland: its launcher's activation token reaches the
    running instance, whose window then takes the focus."""

    def setUp(self):
        if not BINARY or not os.access(BINARY, os.X_OK):
            self.skipTest("VANTREL_BINARY does not name the built executable")
        for tool in ("sway", "swaymsg", "weston-flower"):
            if not shutil.which(tool):
                self.skipTest(tool + " is not installed (scripts/setup.sh --test)")
        if not TOKEN_TOOL or not os.access(TOKEN_TOOL, os.X_OK):
            self.skipTest("VANTREL_ACTIVATION_TOKEN_TOOL does not name the built tool")
        self.home = Home()
        self.addCleanup(self.home.remove)
        self.sway = Sway(self.home.root, self.home.runtime)
        self.addCleanup(self.sway.stop)
        with open(os.path.join(FIXTURES, "hello.html"), encoding="utf-8") as f:
            self.site = Site({"/": f.read()}).start()
        self.addCleanup(self.site.stop)

    def start(self, extra=None):
        app = App(self.sway, self.home, self.site.url, extra)
        self.addCleanup(app.stop)
        return app

    def another_window(self):
        """A window of another client, which takes the focus as new windows do."""
        other = subprocess.Popen(["weston-flower"], env=self.sway.env({"WAYLAND_DEBUG": ""}),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (other.terminate(), other.wait()))
        wait_until(lambda: self.sway.focused() == other.pid or other.poll() is not None,
                   what="the other window in front")
        self.assertIsNone(other.poll(), "weston-flower ended")
        return other

    def activations(self, app):
        return re.findall(r'xdg_activation_v1@\d+\.activate\("([^"]*)", wl_surface@\d+\)', app.error_output())

    def token(self):
        """A token from the compositor, as a launcher gets one for the app it starts."""
        token = run([TOKEN_TOOL], env=self.sway.env({"WAYLAND_DEBUG": ""})).stdout.strip()
        self.assertTrue(token)
        return token

    def test_the_launch_token_reaches_the_first_instance_which_takes_the_focus(self):
        # Launched with a Wayland token only (GTK 3 itself reads just
        # DESKTOP_STARTUP_ID): the first window activates itself with it.
        launch = self.token()
        first = self.start({"XDG_ACTIVATION_TOKEN": launch})
        first.wait_log(r"page: loaded ")
        wait_until(lambda: self.sway.focused() == first.pid, what="Vantrel's window in front")
        wait_until(lambda: self.activations(first), what="the first window's activation")
        self.assertEqual(self.activations(first), [launch])
        # The token was for this start alone: the processes it starts do not get it.
        helpers = descendants(first.pid)
        self.assertTrue(helpers)
        for pid, name in helpers:
            with open("/proc/%d/environ" % pid, "rb") as f:
                names = [entry.split(b"=", 1)[0] for entry in f.read().split(b"\0")]
            self.assertNotIn(b"XDG_ACTIVATION_TOKEN", names, name)

        # Started from a terminal (no token): the first instance asks with a token
        # of its own making. (A compositor may refuse that one without a recent
        # input event; this sway does not check.)
        self.assertEqual(self.start().wait_exit(), 0)
        first.wait_log(r"another start asked for the window$")
        wait_until(lambda: len(self.activations(first)) == 2, what="the window's own activation request")

        # Started by a launcher, while another window has the focus: the launch's
        # token comes with the request, the window activates itself with it and
        # takes the focus.
        self.another_window()
        token = self.token()
        second = self.start({"XDG_ACTIVATION_TOKEN": token})
        self.assertEqual(second.wait_exit(), 0)
        first.wait_log(r"another start asked for the window, with its activation token$")
        wait_until(lambda: self.sway.focused() == first.pid, what="Vantrel's window in front again")
        self.assertEqual(self.activations(first)[2:], [token])
        self.assertEqual([app_id for _, app_id, _ in self.sway.views()].count("app.vantrel.Vantrel"), 1)


# Every user-facing path once more on Wayland: (suite, its tests that run here too).
ON_WAYLAND = [
    (test_bridge.Bridge, ["test_open_goes_to_the_default_handler_for_web_addresses_only"]),
    (test_bluetooth.Bluetooth, ["test_gatt_chain_then_link_loss_then_radio_off_and_on",
                                "test_window_close_with_a_live_link_exits_0"]),
    (test_ndi.Ndi, ["test_sources_and_frames"]),
    (test_update.Update, ["test_page_update_restarts_into_the_new_version"]),
]
for suite, tests in ON_WAYLAND:
    case = on_backend(suite, "wayland", tests, __name__)
    globals()[case.__name__] = case
del suite, tests, case


if __name__ == "__main__":
    unittest.main()
