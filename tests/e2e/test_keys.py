"""The window's keys and mouse as a browser window has them (zoom, reload,
history, find, print, the inspector), a key the page keeps, the zoom kept across
starts, reload on the offline page, and the bar shown while the page is off the
site. Each case is judged by what the page sees."""
import json
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import AppTestCase, Redirect, Site, colour_centre, free_port, page_lines, screenshot

WIDTH, HEIGHT = 1280, 800  # the page's CSS size at 100 % in the default window
FIRST, SECOND = (2000, 4000), (5000, 7000)  # the scroll positions that show each "needle"
GREEN = (0x8E, 0xC6, 0x41)  # the off-site bar's button


def ctrl_wheel(button):
    return [("keydown", "ctrl"), ("click", button), ("keyup", "ctrl")]


class WindowCase(AppTestCase):
    """Starts the app on a test page with its window in front, and reads what the page reports."""
    window_manager = True

    def keys_site(self):
        page = self.fixture("keys.html")
        return self.site({"/": page, "/second": page, "/kept/": page, "/kept/second": page})

    def open_page(self, site, path="", extra_env=None):
        # Each start empties log.txt: only the new run's lines are read.
        if os.path.exists(self.home.log_file):
            os.remove(self.home.log_file)
        app = self.start(site.url + path, extra_env=extra_env)
        app.wait_log(r"page: loaded /")
        window = app.window()
        self.focus(window)
        return app, window

    def focus(self, window):
        self.display.xdotool("windowactivate", "--sync", str(window))
        self.display.xdotool("mousemove", "--window", str(window), "640", "400")

    def lines(self):
        return page_lines(self.home.log())

    def act(self, actions):
        """xdotool commands: "ctrl+plus" is a key, a tuple a whole command."""
        for action in actions:
            self.display.xdotool(*(("key", action) if isinstance(action, str) else action))

    def wait_line(self, app, mark, pattern, what=None):
        """The first page line after the first `mark` lines that matches pattern."""
        regex = re.compile(pattern)
        return app.wait_for(lambda: next((m for m in map(regex.search, self.lines()[mark:]) if m), None), 40,
                            what or "page line " + pattern)

    def wait_width(self, app, mark, level):
        """Waits until the page's last reported CSS width is the one of the zoom level."""
        def width():
            sizes = [int(m.group(1)) for m in map(re.compile(r"^width (\d+) ").search, self.lines()[mark:]) if m]
            return sizes and abs(sizes[-1] - WIDTH / level) < 1.5
        app.wait_for(width, 40, "the CSS width of %d %% (%s)" % (level * 100, self.lines()[mark:][-3:]))

    def print_windows(self):
        return self.display.windows(name="^Print$")


class Keys(WindowCase):

    def test_zoom_keys_and_wheel_go_through_the_steps(self):
        site = self.keys_site()
        app, _ = self.open_page(site)
        self.assertIn("loaded / width %d height %d history 1" % (WIDTH, HEIGHT), self.lines())
        cases = [
            ("Ctrl+Plus", ["ctrl+plus"], 1.1),
            ("Ctrl+=", ["ctrl+equal"], 1.25),
            ("Ctrl+keypad +", ["ctrl+KP_Add"], 1.5),
            ("Ctrl+Minus", ["ctrl+minus"], 1.25),
            ("Ctrl+keypad -", ["ctrl+KP_Subtract"], 1.1),
            ("Ctrl+0", ["ctrl+0"], 1.0),
            ("Ctrl+wheel up", ctrl_wheel("4"), 1.1),
            ("Ctrl+wheel down twice", ctrl_wheel("5") + ctrl_wheel("5"), 0.9),
            ("Ctrl+Minus to the smallest and past it", ["ctrl+minus"] * 5, 0.3),
            ("Ctrl+0 from the smallest", ["ctrl+0"], 1.0),
        ]
        for name, actions, level in cases:
            with self.subTest(name):
                mark = len(self.lines())
                self.act(actions)
                self.wait_width(app, mark, level)

    def test_reload_keys_load_the_page_again(self):
        site = self.keys_site()
        app, _ = self.open_page(site)
        for key, bypass in [("F5", False), ("ctrl+r", False), ("shift+F5", True), ("ctrl+shift+r", True)]:
            with self.subTest(key):
                mark, seen = len(self.lines()), len(site.seen())
                self.act([key])
                self.wait_line(app, mark, r"^loaded / ")
                requests = site.seen()[seen:]
                self.assertIn(("GET", "/"), requests)
                headers = site.headers()[seen + requests.index(("GET", "/"))]
                # The cache is bypassed when the request says so to every cache on its way.
                self.assertEqual("no-cache" in headers.get("Cache-Control", "") + headers.get("Pragma", ""), bypass,
                                 headers)

    def test_history_keys_and_mouse_buttons(self):
        site = self.keys_site()
        app, _ = self.open_page(site)
        mark = len(self.lines())
        self.act(["Tab", "Return"])  # follows the page's link
        self.wait_line(app, mark, r"^loaded /second .* history 2$")
        cases = [("Alt+Left", ["alt+Left"], "/"), ("Alt+Right", ["alt+Right"], "/second"),
                 ("mouse back", [("click", "8")], "/"), ("mouse forward", [("click", "9")], "/second")]
        for name, actions, path in cases:
            with self.subTest(name):
                mark = len(self.lines())
                self.act(actions)
                self.wait_line(app, mark, r"^loaded %s .* history 2$" % path)

    def test_find_bar_steps_through_matches_and_gives_the_keys_back(self):
        site = self.keys_site()
        app, _ = self.open_page(site)
        mark = len(self.lines())
        self.act(["ctrl+f"])
        # The bar takes room above the page.
        self.wait_line(app, mark, r"^width %d height (?!%d)\d+$" % (WIDTH, HEIGHT))
        self.display.xdotool("type", "--delay", "50", "NEEDLE")  # not case-sensitive
        first = self.wait_line(app, mark, r"^scroll (\d+)$")
        self.assertTrue(FIRST[0] < int(first.group(1)) < FIRST[1], first.group(0))
        cases = [("Enter", "Return", SECOND), ("Shift+Enter", "shift+Return", FIRST), ("F3", "F3", SECOND),
                 ("Shift+F3", "shift+F3", FIRST), ("Ctrl+G", "ctrl+g", SECOND), ("Ctrl+Shift+G", "ctrl+shift+g", FIRST),
                 ("Enter past the last match wraps around", "Return Return", FIRST)]
        for name, keys, where in cases:
            with self.subTest(name):
                mark = len(self.lines())
                self.act(keys.split())
                # The page saw none of these keys: they were the bar's.
                scroll = self.wait_line(app, mark, r"^scroll (\d+)$")
                self.assertTrue(where[0] < int(scroll.group(1)) < where[1], (name, scroll.group(0)))
        mark = len(self.lines())
        self.act(["Escape", "b"])
        self.wait_line(app, mark, r"^width %d height %d$" % (WIDTH, HEIGHT), "the bar gone")
        self.wait_line(app, mark, r"^keydown b$", "the page's keys back")
        self.assertFalse([line for line in self.lines()[mark:] if line.startswith("keydown Escape")])

    def test_print_dialog_from_the_key_and_from_the_page(self):
        site = self.keys_site()
        app, window = self.open_page(site)
        for name, key in [("Ctrl+P", "ctrl+p"), ("window.print()", "p")]:
            with self.subTest(name):
                self.focus(window)
                self.act([key])
                dialog = app.wait_for(lambda: self.print_windows(), 40, "the print dialog")[0]
                self.display.send_close_request(dialog)
                app.wait_for(lambda: not self.print_windows(), 40, "the print dialog closed")
        self.display.send_close_request(window)
        self.assertEqual(app.wait_exit(), 0)

    def test_inspector_keys_only_with_developer_tools(self):
        site = self.keys_site()
        for key in ["F12", "ctrl+shift+i"]:
            with self.subTest(key):
                app, window = self.open_page(site, extra_env={"ZIVAZA_RERED": "1"})
                mark = len(self.lines())
                self.act([key])
                # The inspector opens docked below the page, which gets less room.
                self.wait_line(app, mark, r"^width %d height (?!%d)\d+$" % (WIDTH, HEIGHT))
                app.stop()
        app, window = self.open_page(site)
        mark = len(self.lines())
        self.act(["F12", "ctrl+shift+i", "ctrl+plus"])
        self.wait_width(app, mark, 1.1)
        time.sleep(3)  # time for an inspector to show: it took about that long with developer tools on
        # The page keeps the whole window: its height is the zoomed window's.
        heights = [int(m.group(1)) for m in map(re.compile(r" height (\d+)$").search, self.lines()[mark:]) if m]
        self.assertTrue(heights)
        self.assertTrue(all(abs(h - HEIGHT / 1.1) < 1.5 for h in heights), heights)

    def test_keys_the_page_keeps_stay_the_pages(self):
        site = self.keys_site()
        app, _ = self.open_page(site, "kept/")
        mark = len(self.lines())
        self.act(["Tab", "Return"])
        self.wait_line(app, mark, r"^loaded /kept/second .* history 2$")
        mark, seen = len(self.lines()), len(site.seen())
        keys = ["ctrl+plus", "ctrl+minus", "F5", "ctrl+r", "shift+F5", "ctrl+f", "ctrl+p", "alt+Left", "F3"]
        self.act(keys + ["b"])
        self.wait_line(app, mark, r"^keydown b$")
        lines = self.lines()[mark:]
        modifiers = {"keydown Control kept", "keydown Shift kept", "keydown Alt kept"}
        self.assertEqual([line for line in lines if line.endswith(" kept") and line not in modifiers],
                         ["keydown + kept", "keydown - kept", "keydown F5 kept", "keydown r kept", "keydown F5 kept",
                          "keydown f kept", "keydown p kept", "keydown ArrowLeft kept", "keydown F3 kept"])
        time.sleep(2)  # what a key would have started: a load, a resize, a dialog
        lines = self.lines()[mark:]
        self.assertFalse([line for line in lines if re.match(r"^(loaded|width|scroll) ", line)], lines)
        self.assertEqual(site.seen()[seen:], [])
        self.assertEqual(self.print_windows(), [])

    def test_zoom_is_kept_across_starts(self):
        site = self.keys_site()
        app, window = self.open_page(site)
        mark = len(self.lines())
        self.act(["ctrl+plus", "ctrl+plus"])
        self.wait_width(app, mark, 1.25)
        self.display.send_close_request(window)
        self.assertEqual(app.wait_exit(), 0)
        with open(self.home.placement_file) as f:
            saved = json.load(f)
        self.assertEqual(saved["Zoom"], 1.25)
        self.assertEqual(saved["Right"] - saved["Left"], WIDTH)

        app, window = self.open_page(site)
        self.assertRegex(self.lines()[-1], r"^loaded / width %d " % (WIDTH / 1.25))
        mark = len(self.lines())
        self.act(["ctrl+0"])
        self.wait_width(app, mark, 1.0)
        self.display.send_close_request(window)
        self.assertEqual(app.wait_exit(), 0)
        with open(self.home.placement_file) as f:
            self.assertNotIn("Zoom", json.load(f))

    def test_reload_on_the_offline_page_tries_the_site_at_once(self):
        for key in ["F5", "ctrl+r"]:
            with self.subTest(key):
                # The offline page's own checks (fetches, not navigations) get no
                # answer: only the reload can bring the page.
                site = Site({"/": self.fixture("keys.html")}, port=free_port(),
                            hold=lambda headers: "text/html" not in headers.get("Accept", ""))
                self.addCleanup(site.stop)
                app = self.start(site.url)
                app.wait_log(r"site not reachable: ")
                window = app.window()
                self.focus(window)
                site.start()
                mark = len(self.lines())
                self.act([key])
                self.wait_line(app, mark, r"^loaded / ")
                app.stop()
                site.stop()


class OffSite(WindowCase):
    """The bar shown while the top-level document is off the page URL's origin."""

    def back_button(self, window):
        """The centre of the bar's green button in the window, or None."""
        return colour_centre(self.display, window, GREEN)

    def reported_heights(self, away, since=0):
        return [int(m.group(1)) for m in (re.search(r"height=(\d+)", path) for _, path in away.seen()[since:]) if m]

    def test_bar_off_the_site_and_the_way_back(self):
        away = self.site({"/away": self.fixture("away.html"), "/report": ""})
        home = self.site({"/": self.fixture("offsite.html").replace("__AWAY__", away.url + "away"),
                          "/leave": Redirect(away.url + "away")})
        app = self.start(home.url)
        app.wait_log(r"page: loaded / height %d$" % HEIGHT)
        window = app.window()
        self.display.xdotool("windowactivate", "--sync", str(window))
        self.assertIsNone(self.back_button(window))

        cases = [("a script's navigation", "o", "the bar's button"), ("a redirect", "r", "the page's own Back"),
                 ("a form", "s", "the bar's button")]
        for way_out, key, way_back in cases:
            with self.subTest(way_out=way_out, way_back=way_back):
                log, since = self.home.log(), len(away.seen())
                off, back = log.count("the page is off the site, on "), log.count("the page is back on the site")
                self.display.xdotool("key", key)
                app.wait_for(lambda: self.home.log().count("the page is off the site, on ") > off, 40, "off the site")
                self.assertIn("the page is off the site, on 127.0.0.1:%d (not secure)\n" % away.port, self.home.log())
                # The bar takes room from the page.
                app.wait_for(lambda: [h for h in self.reported_heights(away, since) if h < HEIGHT], 40,
                             "the other site's page with less room (%s)" % self.reported_heights(away, since))
                button = app.wait_for(lambda: self.back_button(window), 40, "the bar's button")
                mark = len(self.lines())
                if way_back == "the bar's button":
                    self.display.xdotool("mousemove", "--window", str(window), str(button[0]), str(button[1]))
                    self.display.xdotool("click", "1")
                else:
                    self.display.xdotool("key", "b")
                app.wait_for(lambda: self.home.log().count("the page is back on the site") > back, 40,
                             "the page back on the site")
                self.wait_line(app, mark, r"^(loaded / )?height %d$" % HEIGHT, "the page with all the room")
                self.assertIsNone(self.back_button(window))
                self.display.xdotool("windowactivate", "--sync", str(window))

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("openssl"),
                         "needs root, unshare and openssl: the engine trusts only the system's authorities")
    def test_a_site_over_https_is_named_secure(self):
        """The engine trusts the system's authority file alone, so the app runs in a
        mount namespace of its own where that file also holds a throw-away authority
        that signed the loopback site's certificate."""
        folder = tempfile.mkdtemp(dir=self.home.root)
        sh = lambda command: subprocess.run(command, shell=True, cwd=folder, check=True, capture_output=True)
        sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test authority'")
        sh("openssl req -newkey rsa:2048 -nodes -keyout site.key -out site.csr -subj '/CN=127.0.0.1'")
        sh("printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && openssl x509 -req -in site.csr -CA ca.pem "
           "-CAkey ca.key -CAcreateserial -out site.pem -days 2 -extfile san.ext")
        system = "/etc/ssl/certs/ca-certificates.crt"
        read = lambda path: pathlib.Path(path).read_text() if os.path.exists(path) else ""
        pathlib.Path(folder, "bundle.crt").write_text(read(system) + read(os.path.join(folder, "ca.pem")))
        away = self.site({"/away": self.fixture("away.html"), "/report": ""},
                         tls=(os.path.join(folder, "site.pem"), os.path.join(folder, "site.key")))
        home = self.site({"/": self.fixture("offsite.html").replace("__AWAY__", away.url + "away")})
        wrapper = ("unshare", "--mount", "--propagation", "private", "sh", "-c",
                   'touch "$1" && mount --bind "$0" "$1" && shift && exec "$@"', os.path.join(folder, "bundle.crt"),
                   system)
        app = self.start(home.url, wrapper=wrapper)
        app.wait_log(r"page: loaded / height %d$" % HEIGHT)
        self.display.xdotool("windowactivate", "--sync", str(app.window()))
        self.display.xdotool("key", "o")
        app.wait_for(lambda: "the page is off the site, on " in self.home.log(), 40, "off the site")
        self.assertIn("the page is off the site, on 127.0.0.1:%d (secure)\n" % away.port, self.home.log())


if __name__ == "__main__":
    unittest.main()
