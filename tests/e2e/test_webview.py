"""What the web view gives a document and what it does when a load goes wrong:
the camera and the page script only for the page's origin, the offline page
after a failed load of the page's site, a web process that keeps ending, and
the right-click menu."""
import os
import re
import signal
import tempfile
import unittest

from harness import AppTestCase, Home, Site, descendants, free_port, image_pixels, page_lines, run, wait_until

NO_ADAPTER = {"VANTREL_SIMULATED_BLUETOOTH": "no-adapter"}


def report(site):
    """The query of the first /report request the site got, or None."""
    for method, path in site.seen():
        if path.startswith("/report?"):
            return dict(item.split("=", 1) for item in path[len("/report?"):].split("&"))
    return None


class Origins(AppTestCase):
    window_manager = True

    def test_camera_and_page_script_only_for_the_page_origin(self):
        # The page and another origin that differs only by its port, reached by
        # the page's own navigation.
        site = self.site({"/": self.fixture("camera.html")})
        other = self.site({"/elsewhere.html": self.fixture("elsewhere.html")})
        app = self.start(site.url + "?other=http://127.0.0.1:%d/" % other.port,
                         extra_env=dict(NO_ADAPTER, VANTREL_SIMULATED_CAMERA="1"))
        app.wait_log(r"page: camera ")
        self.assertIn("camera granted", page_lines(self.home.log()))
        self.assertNotIn("permission asked: 127.0.0.1:%d " % site.port, self.home.log())
        # The other origin's request is put to the user; blocked, the page hears so.
        app.wait_log(r"permission asked: 127.0.0.1:%d wants to use your camera$" % other.port)
        window = app.window()
        self.display.xdotool("windowactivate", "--sync", str(window))
        self.display.xdotool("key", "alt+b")
        found = wait_until(lambda: report(other), what="the other origin's report")
        self.assertEqual(found, {"vuvozaVez": "false", "dizodi": "false", "bluetooth": "false",
                                 "channel": "false", "camera": "NotAllowedError"})


def text_shown(case, app, wanted):
    """The window's text, selected and copied as a user would, once it holds `wanted`."""
    window = app.window()

    def shown():
        case.display.xdotool("windowfocus", "--sync", str(window))
        case.display.xdotool("key", "ctrl+a", "ctrl+c")
        text = case.display.clipboard()
        # A read refused while the copy is on its way comes back as \\uXXXX.
        return text if wanted in text.lower() and "\\u2019" not in text else None
    return app.wait_for(shown, 40, "the text " + wanted)


class Offline(AppTestCase):
    def test_a_failed_load_of_the_site_shows_the_offline_page_which_opens_the_address_asked_for(self):
        page = self.fixture("fails_later.html")
        port = free_port()
        site = self.site({"/": page, "/second": page, "/ping": ""}, port=port)
        app = self.start(site.url, extra_env=NO_ADAPTER)
        app.wait_log(r"page: loaded /$")

        # The site stops; the page goes to /second, which fails.
        site.stop()
        second = site.url + "second"
        app.wait_log(r"site not reachable: .*\(%s\)$" % re.escape(second))
        text = text_shown(self, app, "reach")
        self.assertIn("can’t reach 127.0.0.1:%d" % port, text.lower())
        self.assertIn("Try again", text)

        # "Try again" navigates at once; the failure shows the offline page again.
        self.display.xdotool("key", "Tab", "Return")
        wait_until(lambda: len(re.findall(r"site not reachable: .*\(%s\)$" % re.escape(second), self.home.log(),
                                          re.M)) >= 2, what="the second failure")
        text_shown(self, app, "reach")

        # The site comes back: the offline page opens the address asked for by itself.
        back = Site({"/": page, "/second": page, "/ping": ""}, port=port).start()
        self.addCleanup(back.stop)
        app.wait_log(r"page: loaded /second$")
        app.wait_log(r"the site answered; the page is shown again$")
        self.assertIn(("GET", "/second"), back.seen())
        self.assertNotIn("HEAD", [method for method, _ in back.seen()])


def web_processes(app):
    return [pid for pid, name in descendants(app.pid) if name.startswith("WebKitWebProces")]


class Crashes(AppTestCase):
    def test_a_page_whose_process_keeps_ending_waits_longer_each_time_then_names_the_crash(self):
        site = self.site({"/": self.fixture("hello.html")})
        app = self.start(site.url, extra_env=NO_ADAPTER)
        for ended in range(1, 4):
            wait_until(lambda: page_lines(self.home.log()).count("loaded in-app in-app-linux") == ended,
                       what="load %d" % ended)
            for pid in web_processes(app):
                os.kill(pid, signal.SIGKILL)
            if ended < 3:
                app.wait_log(r"the page's process ended; loading it again in %d s$" % (1 << (ended - 1)))
        app.wait_log(r"the page's process ended 3 times in a row; the offline page is shown, "
                     r"which loads the page again in 4 s$")
        text = text_shown(self, app, "crashed")
        self.assertIn("It stopped 3 times in a row as it loaded. Vantrel tries again in 4 s.", text)
        # After its wait the offline page loads the page again by itself.
        wait_until(lambda: page_lines(self.home.log()).count("loaded in-app in-app-linux") == 4,
                   what="the page loaded again")
        self.assertTrue(app.running())


class Menu(AppTestCase):
    def open_menu(self, app, x=80, y=60):
        """Right-clicks the page at (x, y), by default its selected link; the menu's window."""
        window = app.window()
        before = set(self.display.xdotool("search", "--onlyvisible", "--name", "").stdout.split())
        self.display.xdotool("mousemove", "--window", str(window), str(x), str(y))
        self.display.xdotool("click", "3")

        def menu():
            # The largest new window: GTK also maps small helper windows of its own.
            now = set(self.display.xdotool("search", "--onlyvisible", "--name", "").stdout.split())
            sized = [(g[2] * g[3], int(w)) for w in now - before
                     for g in [self.display.geometry(int(w))] if g and g[2] > 40 and g[3] > 20]
            return max(sized)[1] if sized else None
        return app.wait_for(menu, 20, "the right-click menu")

    def test_right_click_menu_is_dark_and_starts_with_what_the_app_can_do(self):
        menu_page = self.fixture("menu.html")
        site = self.site({"/": menu_page, "/target": menu_page})
        app = self.start(site.url, extra_env=NO_ADAPTER)
        app.wait_log(r"page: loaded /$")
        menu = self.open_menu(app)

        # The menu follows the app's dark chrome.
        folder = tempfile.mkdtemp(dir=self.home.root)
        shot = os.path.join(folder, "menu.png")
        app.wait_for(lambda: run(["import", "-window", str(menu), shot], env=self.display.env()).returncode == 0,
                     20, "a picture of the menu")
        width, height, pixel = image_pixels(shot)
        r, g, b = pixel(width - 4, height // 2)
        self.assertLess(r + g + b, 3 * 96, "the menu is light: %r" % ((r, g, b),))

        # Its first entry on a link is "Copy Link Address": no entries that open
        # the link in this window or another, or download it.
        self.display.xdotool("key", "Down", "Return")
        app.wait_for(lambda: self.display.clipboard() == site.url + "target", 20, "the link's address copied")
        self.assertEqual(page_lines(self.home.log()).count("loaded /target"), 0)

    def test_a_text_fields_menu_keeps_editing_and_inspect_only_with_the_developer_tools(self):
        menu_page = self.fixture("menu.html")
        site = self.site({"/": menu_page})
        heights = {}
        for tools in (False, True):
            with self.subTest(developer_tools=tools):
                home = Home()
                self.addCleanup(home.remove)
                env = dict(NO_ADAPTER, ZIVAZA_RERED="1") if tools else NO_ADAPTER
                app = self.start(site.url, home=home, extra_env=env)
                app.wait_log(r"page: loaded /$")
                window = app.window()
                self.display.xdotool("mousemove", "--window", str(window), "80", "220")
                self.display.xdotool("click", "1")
                self.display.xdotool("key", "ctrl+a")
                menu = self.open_menu(app, 80, 220)
                heights[tools] = self.display.geometry(menu)[3]
                # Cut, then Copy.
                self.display.xdotool("key", "Down", "Down", "Return")
                app.wait_for(lambda: self.display.clipboard() == "text in a field", 20, "the field's text copied")
                app.stop()
        # "Inspect Element" is the one entry more.
        self.assertGreater(heights[True], heights[False])


if __name__ == "__main__":
    unittest.main()
