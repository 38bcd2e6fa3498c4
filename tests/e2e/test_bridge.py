"""The page and the application talking through the real web view and bridge."""
import os
import stat
import unittest

from harness import AppTestCase, page_lines, wait_until


class Bridge(AppTestCase):
    def test_hello_is_answered_through_the_page_bridge(self):
        # Both ways through the real bridge: the page script's "hello" goes out,
        # the Bluetooth bridge (on a simulated computer without Bluetooth) answers
        # "state" "unsupported", which send and flush deliver to window.__dizodi.receive.
        site = self.site({"/": self.fixture("state.html")})
        app = self.start(site.url, extra_env={"VANTREL_SIMULATED_BLUETOOTH": "no-adapter"})
        app.wait_log(r"page: btstate unsupported$")

    def test_page_messages_are_bounded(self):
        # A text over the limit is refused with one line and the page goes on; a
        # long log text becomes one line cut to the log's bound.
        page = """<!doctype html><meta charset="utf-8"><script>
  window.addEventListener('load', () => {
    const post = (m) => window.chrome.webview.postMessage(JSON.stringify(m));
    post({ t: 'log', text: 'x'.repeat(5 * 1024 * 1024) });
    post({ t: 'log', text: 'y'.repeat(100000) });
    post({ t: 'log', text: 'after' });
  });
</script>"""
        site = self.site({"/": page})
        app = self.start(site.url)
        app.wait_log(r"page: after$")
        lines = page_lines(self.home.log())
        self.assertEqual(len(lines), 3, lines)
        self.assertEqual(lines[0], "a message of more than 4 MiB was refused")
        self.assertTrue(lines[1].startswith("y" * 4000), lines[1][:100])
        self.assertTrue(lines[1].endswith("\u2026 [cut; 100006 bytes in all]"), lines[1][-100:])
        self.assertLessEqual(len(("page: " + lines[1]).encode()), 4096)
        self.assertEqual(lines[2], "after")

    def test_documents_not_on_the_page_site_are_not_heard(self):
        # The page on 127.0.0.1, a frame and then a whole document from "localhost"
        # on another port: another origin that also tries to name the page's address.
        pages = {"/": self.fixture("foreign_top.html"), "/back.html": self.fixture("back.html")}
        other_pages = {"/frame.html": self.fixture("frame.html"), "/foreign.html": self.fixture("foreign.html")}
        site = self.site(pages)
        other = self.site(other_pages)
        app = self.start(site.url + "?other=" + "http://localhost:%d/" % other.port)
        app.wait_log(r"page: back$")
        lines = page_lines(self.home.log())
        self.assertIn("frame-done", lines)
        self.assertEqual([line for line in lines if "forged" in line], [])
        self.assertIn(("GET", "/frame.html"), other.seen())
        self.assertIn(("GET", "/foreign.html?back=" + "http%3A%2F%2F127.0.0.1%3A" + str(site.port) + "%2Fback.html"),
                      other.seen())

    def test_open_goes_to_the_default_handler_for_web_addresses_only(self):
        # A desktop handler that records what it is asked to open, the default
        # for web addresses and also for what must never be opened.
        opened = os.path.join(self.home.root, "opened.txt")
        recorder = os.path.join(self.home.root, "recorder.sh")
        with open(recorder, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> %s\n' % opened)
        os.chmod(recorder, stat.S_IRWXU)
        applications = os.path.join(self.home.data, "applications")
        os.makedirs(applications)
        kinds = ["x-scheme-handler/https", "x-scheme-handler/http", "x-scheme-handler/javascript",
                 "x-scheme-handler/file", "text/plain", "application/octet-stream"]
        with open(os.path.join(applications, "recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
                    "Exec=%s %%u\nMimeType=%s;\n" % (recorder, ";".join(kinds)))
        with open(os.path.join(self.home.config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" + "".join("%s=recorder.desktop\n" % k for k in kinds))

        site = self.site({"/": self.fixture("open.html")})
        self.start(site.url)

        def recorded():
            try:
                with open(opened) as f:
                    return f.read().splitlines()
            except FileNotFoundError:
                return []
        # Each address starts a handler process of its own, so they may finish in
        # either order.
        wait_until(lambda: len(recorded()) >= 2, what="two addresses opened")
        self.assertEqual(sorted(recorded()), ["https://example.com/first?q=a%20b", "https://example.com/last"])


if __name__ == "__main__":
    unittest.main()
