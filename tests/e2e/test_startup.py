"""Start-up, the reachability probe, the offline page and the page's process."""
import os
import re
import signal
import time
import unittest

from harness import AppTestCase, Site, free_port, page_lines, processes, wait_until


def session_processes(session):
    """(pid, name) of every process in the given session."""
    return [(pid, name) for pid, (name, _, sid) in processes().items() if sid == session]


class StartUp(AppTestCase):
    def test_first_line_then_probe_then_page(self):
        site = self.site({"/": self.fixture("hello.html")})
        app = self.start(site.url)
        app.wait_log(r"page: loaded ")
        lines = self.home.log().splitlines()
        self.assertRegex(lines[0], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Vantrel 1\.8, page " + re.escape(site.url) + "$")
        # The page script marked the document before its own scripts ran.
        self.assertIn("loaded in-app in-app-linux", page_lines(self.home.log()))
        methods = [method for method, path in site.seen() if path == "/"]
        self.assertEqual(methods[:2], ["HEAD", "GET"])

    def test_offline_page_then_the_page_by_itself(self):
        site = Site({"/": self.fixture("hello.html")}, port=free_port())  # not started yet
        self.addCleanup(site.stop)
        app = self.start(site.url)
        app.wait_log(r"site not reachable: ")
        app.wait_log(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d showing the offline page$")
        window = app.window()

        # What the user sees: select all and copy from the offline page.
        def offline_text():
            self.display.xdotool("windowfocus", "--sync", str(window))
            self.display.xdotool("key", "ctrl+a", "ctrl+c")
            return self.display.clipboard()
        def shown():
            text = offline_text()
            # xclip asks for UTF8_STRING and, when that is refused (the copy still on
            # its way from the web process), for STRING, where GTK writes characters
            # beyond Latin-1 as \uXXXX: that read is copied and read again.
            if "\\u2019" in text:
                return None
            return text if "reach" in text.lower() else None
        text = wait_until(shown, what="the offline page")
        self.assertIn("can’t reach 127.0.0.1:%d" % site.port, text.lower())
        self.assertIn("Try again", text)
        self.assertIn("Vantrel loads its page from the internet. Check this computer’s connection.", text)

        site.start()
        app.wait_log(r"page: loaded in-app")
        app.wait_log(r"the site answered; the page is shown again$")
        # The offline page moved by itself: the application made no new probe.
        self.assertNotIn("HEAD", [method for method, _ in site.seen()])

    def test_the_last_run_log_is_kept_and_a_second_start_touches_neither(self):
        site = self.site({"/": self.fixture("hello.html")})
        old_file = os.path.join(self.home.app_folder, "log.old.txt")
        first = self.start(site.url)
        first.wait_log(r"page: loaded ")
        self.display.send_close_request(first.window())
        self.assertEqual(first.wait_exit(), 0)
        last_run = self.home.log()
        self.assertIn("opening the page\n", last_run)
        self.assertFalse(os.path.exists(old_file))

        again = self.start(site.url)
        again.wait_for(lambda: os.path.exists(old_file), 40, "log.old.txt")
        again.wait_log(r"page: loaded ")  # in the new log.txt
        with open(old_file, encoding="utf-8") as f:
            self.assertEqual(f.read(), last_run)
        this_run = self.home.log()
        self.assertRegex(this_run.splitlines()[0], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Vantrel 1\.8, page ")
        self.assertEqual(this_run.count(", page "), 1, this_run)

        # A second start while this one runs: both files stay as they are.
        second = self.start(site.url)
        self.assertEqual(second.wait_exit(), 0)
        with open(old_file, encoding="utf-8") as f:
            self.assertEqual(f.read(), last_run)
        self.assertTrue(self.home.log().startswith(this_run))
        self.assertEqual(self.home.log().count(", page "), 1)
        self.assertTrue(again.running())

    def test_page_url_that_does_not_parse(self):
        app = self.start("http://")
        dialog = wait_until(lambda: (self.display.windows(pid=app.pid) or [None])[0], what="the message box")
        self.display.send_close_request(dialog)
        self.assertEqual(app.wait_exit(), 1)
        self.assertIn('The page URL "http://"', app.error_output())
        self.assertFalse(os.path.exists(self.home.log_file))

    def test_page_process_ending_loads_the_page_again(self):
        site = self.site({"/": self.fixture("hello.html")})
        app = self.start(site.url)
        app.wait_log(r"page: loaded ")
        web = [pid for pid, name in session_processes(app.pid) if name.startswith("WebKitWebProces")]
        self.assertTrue(web, "no web process found")
        for pid in web:
            os.kill(pid, signal.SIGKILL)
        app.wait_log(r"the page's process ended; loading it again")
        wait_until(lambda: page_lines(self.home.log()).count("loaded in-app in-app-linux") == 2,
                   what="the page loaded again")
        methods = [method for method, path in site.seen() if path == "/"]
        self.assertEqual(methods[:4], ["HEAD", "GET", "HEAD", "GET"])
        self.assertTrue(app.running())


if __name__ == "__main__":
    unittest.main()
