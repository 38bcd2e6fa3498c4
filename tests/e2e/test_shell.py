"""The web view's life in the shell: closing under traffic, Back, cookies across
starts, and a minimised window's timers."""
import os
import re
import shutil
import sqlite3
import time
import unittest

from harness import AppTestCase, descendants, page_lines, wait_until

NO_ADAPTER = {"VANTREL_SIMULATED_BLUETOOTH": "no-adapter"}


class Shell(AppTestCase):
    def test_closing_while_messages_flow_ends_cleanly(self):
        # Deliveries queued when the window (and with it the web view) goes must
        # not reach the destroyed view. The fault showed in about one close in
        # eight, so the close is tried many times, bounded in count and time.
        site = self.site({"/": self.fixture("traffic.html")})
        deadline = time.monotonic() + 150
        tries = 0
        while tries < 30 and time.monotonic() < deadline:
            tries += 1
            app = self.start(site.url, extra_env=NO_ADAPTER)
            app.wait_log(r"page: traffic$")
            try:
                window = app.window()
            except AssertionError:
                self.fail("try %d: no window; running %s, exit %s: %s" % (
                    tries, app.running(), app.process.poll(), app.error_output()[-2000:]))
            self.display.send_close_request(window)
            status = app.wait_exit()
            errors = app.error_output()
            self.assertEqual(status, 0, "try %d ended with %d: %s" % (tries, status, errors[-2000:]))
            self.assertNotIn("CRITICAL", errors, "try %d" % tries)
            app.stop()
        self.assertGreaterEqual(tries, 8, "too few closes tried in the time")

    def test_back_shows_a_fresh_page_that_says_hello(self):
        # Cacheable pages, so that nothing but the application's setting keeps
        # the engine from restoring "/" whole when the page goes Back. Each
        # page's script comes a second after its document started, so the
        # answer to "hello" is usually in before the page listens for it (as
        # on a slow first start, where the parser waits before the script).
        page = self.fixture("history.html")
        site = self.site({"/": page, "/second": page}, cache_control=None, script_pause=1)
        app = self.start(site.url, extra_env=NO_ADAPTER)
        app.wait_log(r"page: fresh /second$")
        wait_until(lambda: page_lines(self.home.log()).count("fresh /") == 2, timeout=20,
                   what="a fresh '/' after Back")
        lines = page_lines(self.home.log())
        self.assertNotIn("pageshow / true", lines)
        self.assertEqual([line for line in lines if line.startswith("fresh ")], ["fresh /", "fresh /second", "fresh /"])

    def test_cookies_are_kept_across_starts(self):
        site = self.site({"/": self.fixture("cookie.html")})
        app = self.start(site.url)
        app.wait_log(r"page: cookie set$")
        self.assertIn("cookie []", page_lines(self.home.log()))

        # The cookie store is a file in the web view's data folder.
        store = os.path.join(self.home.app_folder, "WebKit", "cookies.sqlite")

        def stored():
            if not os.path.exists(store):
                return False
            try:
                with sqlite3.connect("file:%s?mode=ro" % store, uri=True) as db:
                    return db.execute("SELECT value FROM moz_cookies WHERE name = 'kept'").fetchall()
            except sqlite3.Error:
                return False
        wait_until(stored, timeout=20, what="the cookie in the store")
        self.display.send_close_request(app.window())
        self.assertEqual(app.wait_exit(), 0)
        app.stop()

        os.remove(self.home.log_file)  # so that only the second run's lines are read
        again = self.start(site.url)
        again.wait_log(r"page: cookie set$")
        self.assertIn("cookie [kept=from-an-earlier-run]", page_lines(self.home.log()))


def mount_namespace(pid):
    return os.readlink("/proc/%d/ns/mnt" % pid)


class Sandbox(AppTestCase):
    def test_the_web_process_runs_in_its_own_mount_namespace(self):
        site = self.site({"/": self.fixture("hello.html")})
        app = self.start(site.url)
        app.wait_log(r"page: loaded ")
        web = [pid for pid, name in descendants(app.pid) if name.startswith("WebKitWebProces")]
        self.assertTrue(web, "no web process found")
        for pid in web:
            self.assertNotEqual(mount_namespace(pid), mount_namespace(app.pid))

    def test_a_sandbox_that_cannot_start_is_reported_not_a_blank_window(self):
        # bubblewrap broken for this run only: /bin/false mounted over it in a
        # mount namespace of the application's own.
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare")
        wrapper = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                   'mount --bind /bin/false /usr/bin/bwrap && exec "$0" "$@"']
        site = self.site({"/": self.fixture("hello.html")})
        app = self.start(site.url, wrapper=wrapper)
        app.wait_log(r"WebKitGTK: the page's sandbox cannot start on this computer, so the page is not shown: "
                     r"bubblewrap cannot make the sandbox here")
        # The message box, over the main window.
        def dialog():
            for window in self.display.windows(pid=app.pid):
                if "window id" in self.display.xprop(window, "WM_TRANSIENT_FOR"):
                    return window
            return None
        self.display.send_close_request(wait_until(dialog, what="the message box"))
        self.assertEqual(app.wait_exit(), 0)
        self.assertEqual(site.seen(), [])


class MinimisedWindow(AppTestCase):
    window_manager = True

    def test_timers_keep_their_rate_while_minimised(self):
        site = self.site({"/": self.fixture("timer.html")})
        app = self.start(site.url)
        app.wait_log(r"page: ticks \d+ in \d+ ms visible$")
        window = app.window()
        self.display.xdotool("windowminimize", "--sync", str(window))
        wait_until(lambda: self.display.hidden(window), what="the window minimised")

        pattern = re.compile(r"^ticks (\d+) in (\d+) ms hidden$")

        def hidden_spans():
            return [m for m in map(pattern.match, page_lines(self.home.log())) if m]
        # The engine throttles after the page has been hidden a while: look at
        # a few spans. A throttled page runs about one tick a second; a 10 ms
        # timer on a busy machine still runs far more than 10 a second.
        spans = wait_until(lambda: hidden_spans() if len(hidden_spans()) >= 4 else None, timeout=60,
                           what="four spans counted while hidden")
        for m in spans:
            ticks, ms = int(m.group(1)), int(m.group(2))
            self.assertGreaterEqual(ticks * 1000 / ms, 10, "only %d ticks in %d ms while minimised" % (ticks, ms))


if __name__ == "__main__":
    unittest.main()
