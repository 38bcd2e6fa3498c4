"""How the web engine draws: without a GPU (Xvfb has none) the application turns
compositing off, and its web process draws the NDI demo page's video without
Mesa's software OpenGL renderer; VANTREL_RENDERING=gpu keeps WebKitGTK's default
(compositing through that renderer here); WebKit's own switch still turns
compositing off. Seen in the engine itself: the web process's threads."""
import glob
import os
import re
import unittest

from harness import AppTestCase, Home, descendants, page_lines, wait_until

SIM_DIR = os.environ.get("VANTREL_NDI_SIM_DIR", "")
DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo")
# Threads that exist only while the engine composites: its compositor, and the
# rasterizer threads of Mesa's software renderer, started with a GL context.
COMPOSITOR = re.compile(r"Compositor$")
SOFTWARE_GL = re.compile(r"^llvmpipe-\d+$")
# The demo page as a site serves it, plus a line to the log with the frames it drew in each second.
FPS_REPORT = """<script>setInterval(() => window.chrome.webview.postMessage(JSON.stringify(
  { t: 'log', text: 'drawn ' + document.getElementById('fps').textContent })), 1000);</script>"""


def demo_file(name):
    with open(os.path.join(DEMO, name), encoding="utf-8") as f:
        return f.read()


def thread_names(pid):
    names = []
    for task in glob.glob("/proc/%d/task/*/comm" % pid):
        try:
            with open(task) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


class Rendering(AppTestCase):
    def setUp(self):
        super().setUp()
        if not SIM_DIR or not os.path.exists(os.path.join(SIM_DIR, "libndi.so.6")):
            self.skipTest("VANTREL_NDI_SIM_DIR does not hold the simulated runtime")
        config = os.path.join(self.home.root, "ndi-sim.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write("[HD]\nwidth=1920\nheight=1080\nfps=30\n")
        self.ndi_env = {"NDI_RUNTIME_DIR_V6": SIM_DIR, "VANTREL_NDI_SIM": config}
        # A machine with a render node is made one without a usable GPU.
        self.no_gpu_env = {"LIBGL_ALWAYS_SOFTWARE": "1"} if glob.glob("/dev/dri/renderD*") else {}

    def web_process_threads(self, app):
        pids = [pid for pid, name in descendants(app.pid) if name.startswith("WebKitWebProces")]
        self.assertEqual(len(pids), 1, descendants(app.pid))
        return thread_names(pids[0])

    def show_video(self, env):
        """Starts the app (in a home of its own) on the NDI demo page; returns it
        and its home once the page has drawn frames in two seconds."""
        home = Home()
        self.addCleanup(home.remove)
        site = self.site({"/": demo_file("ndi.html").replace("</body>", FPS_REPORT + "</body>"),
                          "/common.js": demo_file("common.js"), "/ndi.js": demo_file("ndi.js"),
                          "/style.css": demo_file("style.css")})
        app = self.start(site.url, home=home, extra_env={**self.ndi_env, **env})
        wait_until(lambda: "ndi page shown" in page_lines(home.log()), 60, what="the first frame drawn")
        wait_until(lambda: len([line for line in page_lines(home.log())
                                if re.match(r"^drawn [1-9]\d* frames/s$", line)]) >= 2, 30,
                   what="frames drawn in two seconds")
        return app, home

    def test_modes(self):
        cases = [
            ("chosen for a machine without a GPU", self.no_gpu_env,
             r"on the processor, compositing off \((no GPU render node|LIBGL_ALWAYS_SOFTWARE is set)\)", False),
            ("forced to the engine's default", {"VANTREL_RENDERING": "gpu"},
             r"on the GPU, WebKitGTK's default \(VANTREL_RENDERING=gpu\)", True),
            ("WebKit's own switch over a forced default",
             {"VANTREL_RENDERING": "gpu", "WEBKIT_DISABLE_COMPOSITING_MODE": "1"},
             r"on the processor, compositing off \(WEBKIT_DISABLE_COMPOSITING_MODE is set\)", False),
            ("forced onto the processor", {"VANTREL_RENDERING": "cpu"},
             r"on the processor, compositing off \(VANTREL_RENDERING=cpu\)", False),
        ]
        for name, env, line, composited in cases:
            with self.subTest(name):
                app, home = self.show_video(env)
                try:
                    logged = re.findall(r"^\S+ \S+ rendering: (.*)$", home.log(), re.M)
                    self.assertEqual(len(logged), 1, logged)
                    self.assertRegex(logged[0], "^" + line + "$")
                    threads = self.web_process_threads(app)
                    compositor = [t for t in threads if COMPOSITOR.search(t)]
                    software_gl = [t for t in threads if SOFTWARE_GL.match(t)]
                    if composited:
                        self.assertTrue(compositor, threads)
                        if not glob.glob("/dev/dri/renderD*"):
                            self.assertTrue(software_gl, threads)
                    else:
                        self.assertEqual(compositor + software_gl, [], threads)
                finally:
                    app.stop()


if __name__ == "__main__":
    unittest.main()
