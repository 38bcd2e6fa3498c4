"""NDI video in the real application against the simulated NDI runtime: a page
finds the sources, opens one, asks for frames and draws them; a reload resets
the worker; without a runtime the page gets the sentence that says so; no frame
reaches the page while the window is minimised."""
import os
import re
import tempfile
import time
import unittest

from harness import AppTestCase, page_lines, wait_until

SIM_DIR = os.environ.get("VANTREL_NDI_SIM_DIR", "")


class NdiCase(AppTestCase):
    """A test page against the simulated runtime, configured by the test."""

    def setUp(self):
        super().setUp()
        if not SIM_DIR or not os.path.exists(os.path.join(SIM_DIR, "libndi.so.6")):
            self.skipTest("VANTREL_NDI_SIM_DIR does not hold the simulated runtime")
        self.config = os.path.join(self.home.root, "ndi-sim.conf")
        self.record = os.path.join(self.home.root, "ndi-record.txt")

    def configure(self, text):
        with open(self.config + ".new", "w", encoding="utf-8") as f:
            f.write("record=%s\n%s" % (self.record, text))
        os.replace(self.config + ".new", self.config)

    def recorded(self, prefix):
        try:
            with open(self.record, encoding="utf-8") as f:
                return [line.rstrip("\n") for line in f if line.startswith(prefix)]
        except FileNotFoundError:
            return []

    def ndi_lines(self):
        return [line[4:] for line in page_lines(self.home.log()) if line.startswith("ndi ")]

    def wait_ndi(self, pattern, count=1, timeout=40):
        regex = re.compile(pattern)
        return wait_until(lambda: (lambda found: found if len(found) >= count else None)(
            [line for line in self.ndi_lines() if regex.search(line)]), timeout, what="page line ndi " + pattern)

    def start_with(self, env, query=""):
        site = self.site({"/": self.fixture("ndi.html")})
        return self.start(site.url + query, extra_env=env)


class Ndi(NdiCase):
    def test_sources_and_frames(self):
        self.configure("[zeta]\n[Cam]\nwidth=1280\nheight=720\nfps=30\nptz=1\nmeta=<hello/>\n")
        app = self.start_with({"NDI_RUNTIME_DIR_V6": SIM_DIR, "VANTREL_NDI_SIM": self.config})
        self.wait_ndi(r"^status true 6\.0\.0 \(simulated\)$")
        self.wait_ndi(r'^sources \["Cam","zeta"\]$')
        app.wait_log(r"NDI from %s/libndi\.so\.6 \(6\.0\.0 \(simulated\)\)" % re.escape(os.path.normpath(SIM_DIR)))
        self.wait_ndi(r"^ptz 41 true$")
        self.wait_ndi(r"^meta 41 <hello/>$")
        # A source that shows up while the finder runs is listed.
        self.configure("[zeta]\n[Cam]\nwidth=1280\nheight=720\nfps=30\nptz=1\nmeta=<hello/>\n[alpha]\n")
        self.wait_ndi(r'^sources \["alpha","Cam","zeta"\]$')
        self.assertEqual(self.recorded("recv_create"),
                         ["recv_create name=Cam url=null color=0 bandwidth=100 fields=0 recv_name=Vantrel"])

        # Three frames of 320x180 (the 16:9 source fitted into the page's box),
        # decoded and drawn by the web engine.
        self.wait_ndi(r"^done$", timeout=60)
        frames = [line for line in self.ndi_lines() if line.startswith("frame ")]
        self.assertEqual(len(frames), 3, frames)
        for line in frames:
            m = re.match(r"^frame 41 320x180 strips=\d+ height=180 ts=number top=(\S+) bottom=(\S+)$", line)
            self.assertTrue(m, line)
            top = [[int(v) for v in p.split(",")] for p in m.group(1).split(";")]
            bottom = [[int(v) for v in p.split(",")] for p in m.group(2).split(";")]
            # Bars: each channel near 16 or 235 (within JPEG chroma error; a sample may sit
            # on an edge).
            bar_like = [p for p in top if all(v < 90 or v > 160 for v in p)]
            self.assertGreaterEqual(len(bar_like), 3, line)
            self.assertTrue(any(p != top[0] for p in top), line)
            # The ramp: grey.
            for p in bottom:
                self.assertLess(max(p) - min(p), 24, line)

    def test_reload_resets_the_worker(self):
        self.configure("[Cam]\nptz=0\nmeta=<hello/>\n")
        self.start_with({"NDI_RUNTIME_DIR_V6": SIM_DIR, "VANTREL_NDI_SIM": self.config}, "?frames=0")
        self.wait_ndi(r"^ptz 41 false$")
        self.wait_ndi(r"^meta 41 <hello/>$")
        # The page reloads itself and says "hello": the finder and the receiver end.
        self.wait_ndi(r"^second load$")
        wait_until(lambda: self.recorded("recv_destroy") and self.recorded("find_destroy"), 10,
                   what="finder and receiver ended")
        self.assertEqual(len(self.recorded("recv_create")), 1)
        for line in self.recorded("recv_destroy"):
            self.assertIn(" threads=1 same_thread=1 video_out=0 bad_free=0", line)
        # The log names the source opened and closed.
        wait_until(lambda: "NDI: closed Cam\n" in self.home.log(), 10, what="the close in the log")
        self.assertEqual(re.findall(r"^\S+ \S+ (NDI: (?:opened|closed) .*)$", self.home.log(), re.M),
                         ["NDI: opened Cam", "NDI: closed Cam"])

    def test_a_navigation_in_the_middle_of_a_stream_reaches_no_message_to_the_next_document(self):
        # The page streams frames as fast as they come and reloads with a frame asked
        # for; the next document asks for nothing, so it must hear nothing.
        self.configure("[Cam]\nwidth=640\nheight=360\nfps=60\nptz=1\nmeta=<hello/>\n")
        self.start_with({"NDI_RUNTIME_DIR_V6": SIM_DIR, "VANTREL_NDI_SIM": self.config}, "?stream=1&reloadAfter=30")
        self.wait_ndi(r"^second load$", timeout=60)
        wait_until(lambda: self.recorded("recv_destroy") and self.recorded("find_destroy"), 10,
                   what="finder and receiver ended")
        time.sleep(1)  # anything still on its way to the page arrives meanwhile
        self.assertEqual([line for line in self.ndi_lines() if line.startswith("second load got")], [])

    def test_texts_reach_the_page_unchanged(self):
        # Quotes, a backslash, a line break and a tab, line and paragraph separators,
        # a script's end tag and a character beyond the BMP, in a metadata text: the
        # page gets it as the source sent it.
        text = "</script>'\"\\\n\t\u2028\u2029 \u2019 \U0001F600 ');alert(1)//"
        written = text.replace("\\", "\\\\").replace("\n", "\\n")  # the runtime's escapes
        self.configure("[Cam]\nptz=0\nmeta=%s\n" % written)
        self.start_with({"NDI_RUNTIME_DIR_V6": SIM_DIR, "VANTREL_NDI_SIM": self.config}, "?frames=0")
        codes = " ".join("%x" % ord(c) for c in text)
        self.wait_ndi("^meta codes %s$" % re.escape(codes))

    def test_without_a_runtime(self):
        empty = tempfile.mkdtemp(dir=self.home.root)
        app = self.start_with({"NDI_RUNTIME_DIR_V6": empty, "VANTREL_NDI_SIM": self.config})
        self.wait_ndi("^status false NDI isn\u2019t installed on this computer\\.$")
        app.wait_log("NDI: NDI isn\u2019t installed on this computer\\.")
        self.assertEqual([line for line in self.ndi_lines() if line.startswith("sources")], [])


class NdiWhileHidden(NdiCase):
    window_manager = True

    def counts(self):
        """(frames received, visibility) of each "count" line of the page so far."""
        return [(int(m.group(1)), m.group(2)) for m in
                (re.match(r"^count (\d+) (\w+)$", line) for line in self.ndi_lines()) if m]

    def test_no_frames_while_hidden_and_one_once_shown(self):
        """Minimised, or covered whole by another window: no frame; shown again: one."""
        self.configure("[Cam]\nwidth=320\nheight=180\nfps=30\n")
        app = self.start_with({"NDI_RUNTIME_DIR_V6": SIM_DIR, "VANTREL_NDI_SIM": self.config}, "?stream=1")
        window = app.window()

        def minimised():
            self.display.xdotool("windowminimize", "--sync", str(window))
            wait_until(lambda: self.display.hidden(window), what="the window minimised")
            yield
            self.display.xdotool("windowactivate", "--sync", str(window))
            wait_until(lambda: not self.display.hidden(window), what="the window shown")

        def covered():
            with self.display.covered():
                yield

        for name, hide in (("minimised", minimised), ("covered", covered)):
            with self.subTest(name):
                wait_until(lambda: (lambda c: c and c[-1][0] >= 10)(self.counts()), what="frames streaming")
                steps = hide()
                next(steps)
                seen = len(self.counts())
                # The page's timer runs on while the window is hidden: twelve more
                # reports, 3 s. A frame already on its way when the window went (a
                # loaded machine may deliver it late) may arrive in the first second;
                # none after that.
                hidden = wait_until(lambda: (lambda c: c[seen:] if len(c) >= seen + 12 else None)(self.counts()),
                                    what="the page's timer while hidden")
                received = [n for n, _ in hidden[4:]]
                self.assertEqual(len(set(received)), 1, hidden)
                next(steps, None)
                wait_until(lambda: self.counts()[-1][0] > received[-1], what="a frame once shown")
        for line in self.recorded("recv_destroy"):
            self.assertIn(" video_out=0 bad_free=0", line)

if __name__ == "__main__":
    unittest.main()
