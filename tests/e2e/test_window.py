"""The main window under a window manager: one instance, closing, placement."""
import contextlib
import fcntl
import json
import os
import re
import socket
import unittest

from harness import AppTestCase, held, wait_until

DEFAULT_SIZE = (1280, 800)


class Window(AppTestCase):
    window_manager = True

    def hello_site(self):
        return self.site({"/": self.fixture("hello.html")})

    def test_second_start_presents_the_first_and_ends(self):
        site = self.hello_site()
        first = self.start(site.url)
        first.wait_log(r"page: loaded ")
        window = first.window()
        # Started from a terminal; by a launcher with its startup notification id,
        # which the first instance uses and completes; with a Wayland token, which
        # means nothing on X11.
        launches = [({}, "another start asked for the window"),
                    ({"DESKTOP_STARTUP_ID": "launcher-42-host-vantrel-1_TIME0"},
                     "another start asked for the window, with its activation token"),
                    ({"XDG_ACTIVATION_TOKEN": "wayland-token"}, "another start asked for the window")]
        for launch, said in launches:
            with self.subTest(launch=launch):
                self.display.xdotool("windowminimize", "--sync", str(window))
                wait_until(lambda: self.display.hidden(window), what="the window minimised")

                second = self.start(site.url, extra_env=launch)
                self.assertEqual(second.wait_exit(), 0)
                # Said where it was started, after the ordinary first line.
                said_there = second.error_output().splitlines()
                self.assertEqual(said_there[-1:],
                                 ["Vantrel is already running; its window was brought to the front."], said_there)
                wait_until(lambda: not self.display.hidden(window), what="the window restored")
                wait_until(lambda: self.display.active_window() == window, what="the window in front")
                # The second start leaves the running instance's log.txt as it was:
                # its records stay, and the first's answer to each start follows.
                log = self.home.log()
                requests = re.findall(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (another start asked .*)$", log, re.M)
                self.assertEqual(requests, [said for _, said in launches[:len(requests)]], log)
                self.assertEqual(requests[-1:], [said], log)
                self.assertEqual(log.count(", page "), 1, log)
                self.assertIn("page: loaded ", log)
                self.assertNotIn("\0", log)
                self.assertTrue(first.running())
                self.assertEqual(self.display.windows(name="^Vantrel$"), [window])

    def test_first_instance_answers_any_request_on_its_socket_with_its_window(self):
        # Any process of the user's can connect: one that sends nothing and holds
        # the connection, too much, or bytes that are no request. Each still brings
        # the window to the front, without a token, and the instance runs on.
        site = self.hello_site()
        first = self.start(site.url)
        first.wait_log(r"page: loaded ")
        window = first.window()
        path = os.path.join(self.home.runtime, "Vantrel.Kelmoth.socket")
        for sent in [b"", b"present " + b"x" * 5000 + b"\n", b"present \x00\xff\n", b"present abc"]:
            with self.subTest(sent=sent[:20]):
                self.display.xdotool("windowminimize", "--sync", str(window))
                wait_until(lambda: self.display.hidden(window), what="the window minimised")
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
                    client.connect(path)
                    client.sendall(sent)
                    wait_until(lambda: not self.display.hidden(window), what="the window restored")
                self.assertTrue(first.running())
        log = self.home.log()
        self.assertEqual(log.count("another start asked for the window\n"), 3, log)
        # A request whose connection ended before its newline still counts.
        self.assertEqual(log.count("another start asked for the window, with its activation token\n"), 1, log)

    def test_second_start_does_not_wait_for_a_first_that_stopped_answering(self):
        # A first instance that holds the lock but never accepts: its socket's
        # queue is full, so a blocking connect would wait for ever.
        lock = open(os.path.join(self.home.runtime, "Vantrel.Kelmoth.lock"), "w")
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(os.path.join(self.home.runtime, "Vantrel.Kelmoth.socket"))
        listener.listen(0)
        waiting = []
        for _ in range(8):
            client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            client.setblocking(False)
            self.addCleanup(client.close)
            try:
                client.connect(listener.getsockname())
            except BlockingIOError:
                break
            waiting.append(client)

        second = self.start(self.hello_site().url)
        self.assertEqual(second.wait_exit(), 0)

    def test_window_asks_the_window_manager_for_a_dark_title_bar(self):
        app = self.start(self.hello_site().url)
        window = app.window()
        # Asked for when the window is made, and still asked for once the page shows
        # (GTK writes the property again on its own occasions).
        self.assertIn('= "dark"', self.display.xprop(window, "_GTK_THEME_VARIANT"))
        app.wait_log(r"page: loaded ")
        self.assertIn('= "dark"', self.display.xprop(window, "_GTK_THEME_VARIANT"))

    def test_close_saves_the_placement_and_the_next_start_restores_it(self):
        site = self.hello_site()
        app = self.start(site.url)
        window = app.window()
        self.display.xdotool("windowsize", "--sync", str(window), "900", "600")
        self.display.xdotool("windowmove", "--sync", str(window), "150", "120")
        wait_until(lambda: self.display.geometry(window)[2:] == (900, 600), what="the new size")
        before = self.display.geometry(window)

        self.display.send_close_request(window)
        self.assertEqual(app.wait_exit(), 0)
        with open(self.home.placement_file) as f:
            text = f.read()
        self.assertRegex(text, r'^\{"Left":-?\d+,"Top":-?\d+,"Right":-?\d+,"Bottom":-?\d+,"Maximized":false,"Scale":1\}$')
        saved = json.loads(text)
        self.assertEqual((saved["Right"] - saved["Left"], saved["Bottom"] - saved["Top"]), (900, 600))

        again = self.start(site.url)
        window = again.window()
        wait_until(lambda: self.display.geometry(window) == before,
                   what="the placement %s restored (now %s)" % (before, self.display.geometry(window)))

    def test_maximised_window_opens_maximised_with_its_normal_rectangle(self):
        # The user resizes the window, maximises it and closes it: while the app
        # runs its loop, and while it is held (a busy machine), so that its window
        # events arrive in one batch, in which GDK reports the maximised state ahead
        # of the resize that came before it; held, too, while the window manager has
        # announced the maximised state but not yet made the resize (the close
        # request comes first). The resize is the normal size saved each time.
        site = self.hello_site()
        cases = [("running", False, False), ("held", True, False),
                 ("held, before the maximised size", True, True)]
        for name, held_app, before_resize in cases:
            with self.subTest(name):
                if os.path.exists(self.home.placement_file):
                    os.remove(self.home.placement_file)
                app = self.start(site.url)
                window = app.window()
                with contextlib.ExitStack() as hold:
                    if held_app:
                        hold.enter_context(held(app.pid))
                    self.display.xdotool("windowsize", "--sync", str(window), "800", "500")
                    wait_until(lambda: self.display.geometry(window)[2:] == (800, 500), what="the new size")
                    if before_resize:
                        hold.enter_context(held(self.display.window_manager.pid))
                        self.display.announce_maximized(window)
                    else:
                        self.display.maximize(window)
                    wait_until(lambda: self.display.maximized(window), what="the window maximised")
                    self.display.send_close_request(window)
                self.assertEqual(app.wait_exit(), 0)
                with open(self.home.placement_file) as f:
                    saved = json.load(f)
                self.assertTrue(saved["Maximized"])
                self.assertEqual((saved["Right"] - saved["Left"], saved["Bottom"] - saved["Top"]), (800, 500))

                again = self.start(site.url)
                window = again.window()
                wait_until(lambda: self.display.maximized(window), what="the window opened maximised")
                self.display.unmaximize(window)
                wait_until(lambda: self.display.geometry(window)[2:] == (800, 500),
                           what="the normal size restored (now %s)" % (self.display.geometry(window),))
                self.display.send_close_request(window)
                self.assertEqual(again.wait_exit(), 0)

    def test_termination_request_closes_like_the_window(self):
        site = self.hello_site()
        app = self.start(site.url)
        app.window()
        app.wait_log(r"page: loaded ")
        app.process.terminate()
        self.assertEqual(app.wait_exit(), 0)
        self.assertTrue(os.path.exists(self.home.placement_file))

    def test_unusable_placements_are_ignored(self):
        site = self.hello_site()
        cases = {
            "on no monitor": '{"Left":5000,"Top":5000,"Right":6000,"Bottom":5800,"Maximized":false}',
            "199 pixels wide": '{"Left":100,"Top":100,"Right":299,"Bottom":700,"Maximized":false}',
            "not a placement": '{"Left":"100","Top":100,"Right":1000,"Bottom":700}',
        }
        for name, content in cases.items():
            with self.subTest(name):
                os.makedirs(self.home.app_folder, exist_ok=True)
                with open(self.home.placement_file, "w") as f:
                    f.write(content)
                app = self.start(site.url)
                window = app.window()
                wait_until(lambda: self.display.geometry(window)[2:] == DEFAULT_SIZE,
                           what="the default size (now %s)" % (self.display.geometry(window),))
                self.display.send_close_request(window)
                self.assertEqual(app.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
