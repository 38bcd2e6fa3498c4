"""The permission bar: the page's requests put to the user in the window, each
answer judged by what the page sees; the answers kept per origin and kind for
the session; closing the bar; a granted notification on the desktop's
notification service (a stand-in on a private session bus)."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

from harness import AppTestCase, colour_centre, screenshot, wait_until

GREEN = (0x8E, 0xC6, 0x41)  # the bar's Allow
BAR = (0x1c, 0x1c, 0x1c)  # the bar's background
NO_ADAPTER = {"VANTREL_SIMULATED_BLUETOOTH": "no-adapter"}


def reports(site):
    """What the page reported to its site, in order."""
    return [urllib.parse.unquote(path[len("/report?"):]) for _, path in site.seen() if path.startswith("/report?")]


class NotificationService:
    """A private session bus with a stand-in of the desktop's notification
    service (python3-dbusmock's notification_daemon template), which keeps the
    calls it gets."""

    def __init__(self, case):
        if not shutil.which("dbus-daemon"):
            case.skipTest("dbus-daemon is not installed")
        try:
            import dbus
            import dbusmock  # noqa: F401
        except ImportError:
            case.skipTest("python3-dbusmock is not installed (scripts/setup.sh --test)")
        folder = tempfile.mkdtemp(prefix="vantrel-notify-")
        case.addCleanup(shutil.rmtree, folder, True)
        # No service files: nothing is started on the bus but the stand-in.
        config = os.path.join(folder, "bus.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write('<busconfig><type>session</type><listen>unix:dir=%s</listen><auth>EXTERNAL</auth>'
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>'
                    '<allow own="*"/></policy>'
                    '</busconfig>' % folder)
        self.bus = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        case.addCleanup(self.end, self.bus)
        case.addCleanup(self.bus.stdout.close)
        self.address = self.bus.stdout.readline().strip()
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.service = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"],
                                        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        case.addCleanup(self.end, self.service)
        self.connection = dbus.bus.BusConnection(self.address)
        case.addCleanup(self.connection.close)
        wait_until(lambda: self.connection.name_has_owner("org.freedesktop.Notifications"), what="the stand-in")
        self.mock = dbus.Interface(self.connection.get_object("org.freedesktop.Notifications",
                                                              "/org/freedesktop/Notifications"),
                                   "org.freedesktop.DBus.Mock")

    @staticmethod
    def end(process):
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    def notified(self):
        """The arguments of each Notify call, as Python values."""
        return [[str(a) if not isinstance(a, (list, dict)) else a for a in args]
                for _, method, args in self.mock.GetCalls() if method == "Notify"]


class Permissions(AppTestCase):
    window_manager = True

    def permissions_site(self):
        page = self.fixture("permissions.html")
        return self.site({"/": page, "/report": ""})

    def open_page(self, site, query="", extra_env=None):
        app = self.start(site.url + query, extra_env=dict(NO_ADAPTER, **(extra_env or {})))
        wait_until(lambda: "loaded default" in reports(site), what="the page loaded")
        window = app.window()
        self.focus(window)
        return app, window

    def focus(self, window):
        self.display.xdotool("windowactivate", "--sync", str(window))
        self.display.xdotool("mousemove", "--window", str(window), "640", "600")

    def asked(self, app, question, count=1):
        """Waits for the bar's question to have been put count times."""
        app.wait_for(lambda: self.home.log().count("permission asked: " + question + "\n") >= count, 40,
                     "the bar asking " + question)

    def allow_button(self, window):
        """The centre of the bar's green Allow in the window, or None."""
        return colour_centre(self.display, window, GREEN)

    def close_button(self, window):
        """The centre of the bar's close button: the last thing drawn on the bar's
        row, right of Allow."""
        allow = self.allow_button(window)
        if not allow:
            return None
        width, _, pixel = screenshot(self.display, window)
        y = allow[1]
        xs = [x for x in range(allow[0], width) if any(abs(a - b) > 40 for a, b in zip(pixel(x, y), BAR))
              and not all(abs(a - b) < 12 for a, b in zip(pixel(x, y), GREEN))]
        right = [x for x in xs if x > allow[0] + 40]
        if not right:
            return None
        return (min(right) + max(right)) // 2, y

    def click(self, window, at):
        self.display.xdotool("mousemove", "--window", str(window), str(at[0]), str(at[1]))
        self.display.xdotool("click", "1")
        self.display.xdotool("mousemove", "--window", str(window), "640", "600")

    def answer(self, app, window, how):
        """Answers the bar's question as `how` says and waits until the app took it."""
        def answers():
            return len(re.findall(r"^\S+ \S+ permission (allowed|blocked|closed): ", self.home.log(), re.M))
        before = answers()
        if how == "click Allow":
            self.click(window, app.wait_for(lambda: self.allow_button(window), 40, "the bar's Allow"))
        elif how == "click close":
            self.click(window, app.wait_for(lambda: self.close_button(window), 40, "the bar's close button"))
        else:
            self.display.xdotool("key", how)
        app.wait_for(lambda: answers() > before, 40, "the answer " + how)

    def test_the_bar_allows_and_blocks_and_the_page_sees_the_answer(self):
        cases = [
            ("notifications", "n", "click Allow", "notifications granted granted"),
            ("notifications", "n", "alt+b", "notifications denied denied"),
            ("microphone", "m", "alt+a", "microphone granted"),
            ("microphone", "m", "alt+b", "microphone NotAllowedError"),
            # Nothing here says where the computer is: the page hears so, and does not wait.
            ("location", "g", "alt+a", "location error 2"),
            ("location", "g", "alt+b", "location error 1"),
        ]
        questions = {"notifications": "wants to show notifications", "microphone": "wants to use your microphone",
                     "location": "wants to know your location"}
        for kind, key, how, seen in cases:
            with self.subTest(kind=kind, answer=how):
                site = self.permissions_site()
                app, window = self.open_page(site, extra_env={"VANTREL_SIMULATED_CAMERA": "1"})
                self.assertIsNone(self.allow_button(window))
                self.display.xdotool("key", key)
                self.asked(app, "127.0.0.1:%d %s" % (site.port, questions[kind]))
                # The page waits for the user.
                self.assertEqual(reports(site), ["loaded default"])
                self.answer(app, window, how)
                wait_until(lambda: seen in reports(site), what="%r in %s" % (seen, reports(site)))
                app.wait_for(lambda: not self.allow_button(window), 40, "the bar gone")
                app.stop()
                site.stop()

    def test_answers_are_kept_per_origin_for_the_session_and_closing_blocks_only_the_request(self):
        other = self.permissions_site()
        site = self.permissions_site()
        app, window = self.open_page(site, "?other=" + other.url, extra_env={"VANTREL_SIMULATED_CAMERA": "1"})
        question = "127.0.0.1:%d wants to use your microphone" % site.port

        # Closed: this request is blocked, and the next one asks again.
        self.display.xdotool("key", "m")
        self.asked(app, question)
        self.answer(app, window, "click close")
        wait_until(lambda: "microphone NotAllowedError" in reports(site), what="the request blocked")
        self.display.xdotool("key", "m")
        self.asked(app, question, 2)
        self.answer(app, window, "alt+a")
        wait_until(lambda: "microphone granted" in reports(site), what="the request allowed")
        app.wait_for(lambda: not self.allow_button(window), 40, "the bar gone")

        # Kept: the page loaded again asks once more and is answered without the bar.
        self.display.xdotool("key", "F5")
        wait_until(lambda: reports(site).count("loaded default") == 2, what="the page again")
        self.display.xdotool("key", "m")
        app.wait_log(r"permission allowed as before: " + re.escape(question) + "$")
        wait_until(lambda: reports(site).count("microphone granted") == 2, what="the kept answer")
        self.assertEqual(self.home.log().count("permission asked: "), 2)

        # Another origin is asked itself, and its answer is its own.
        self.display.xdotool("key", "o")
        wait_until(lambda: "loaded default" in reports(other), what="the other origin's page")
        self.display.xdotool("key", "m")
        self.asked(app, "127.0.0.1:%d wants to use your microphone" % other.port)
        self.answer(app, window, "alt+b")
        wait_until(lambda: "microphone NotAllowedError" in reports(other), what="the other origin blocked")

    def test_requests_wait_their_turn_and_go_with_their_document_and_the_window(self):
        site = self.permissions_site()
        app, window = self.open_page(site, extra_env={"VANTREL_SIMULATED_CAMERA": "1"})
        notifications = "127.0.0.1:%d wants to show notifications" % site.port
        microphone = "127.0.0.1:%d wants to use your microphone" % site.port
        # Two requests: one bar, the second waits behind the first.
        self.display.xdotool("key", "n")
        self.asked(app, notifications)
        self.display.xdotool("key", "m")
        self.asked(app, microphone)
        self.answer(app, window, "alt+b")
        wait_until(lambda: "notifications denied denied" in reports(site), what="the first blocked")
        self.assertNotIn("microphone NotAllowedError", reports(site))
        app.wait_for(lambda: self.allow_button(window), 40, "the second request's bar")

        # The page loaded again: what the document before left waiting is refused.
        self.display.xdotool("key", "F5")
        app.wait_log(r"permission requests of the document before refused: 1$")
        wait_until(lambda: len([r for r in reports(site) if r.startswith("loaded ")]) == 2, what="the page again")
        app.wait_for(lambda: not self.allow_button(window), 40, "the bar gone")

        # A page asking in a loop: one bar, and its answer settles them all.
        asked_before = self.home.log().count("permission asked: ")
        self.display.xdotool("key", "l")
        self.asked(app, microphone, 2)
        self.answer(app, window, "alt+a")
        wait_until(lambda: any(r.startswith("loop ") for r in reports(site)), what="the loop's outcome")
        self.assertIn("loop granted 100", reports(site))
        self.assertEqual(self.home.log().count("permission asked: ") - asked_before, 1)

        # The page loaded again forgets nothing of the session.
        self.display.xdotool("key", "F5")
        wait_until(lambda: len([r for r in reports(site) if r.startswith("loaded ")]) == 3, what="the page again")

        # The window closed while a request waits: the app ends as usual.
        self.display.xdotool("key", "g")
        self.asked(app, "127.0.0.1:%d wants to know your location" % site.port)
        self.display.close_window(app)
        self.assertEqual(app.wait_exit(), 0, app.error_output())

    def test_a_granted_notification_reaches_the_desktop_notification_service(self):
        service = NotificationService(self)
        site = self.permissions_site()
        app, window = self.open_page(site, extra_env={"DBUS_SESSION_BUS_ADDRESS": service.address})
        self.display.xdotool("key", "n")
        self.asked(app, "127.0.0.1:%d wants to show notifications" % site.port)
        self.answer(app, window, "alt+a")
        wait_until(lambda: "notifications granted granted" in reports(site), what="the request allowed")
        self.display.xdotool("key", "s")
        wait_until(lambda: service.notified(), what="a notification on the service")
        # Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
        call = service.notified()[0]
        self.assertEqual(call[3:5], ["Build finished", "All tests passed"])
        wait_until(lambda: "notification shown" in reports(site), what="the page told it was shown")


if __name__ == "__main__":
    unittest.main()
