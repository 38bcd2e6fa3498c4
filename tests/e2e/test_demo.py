"""The bundled demo site in the real application: used from the keyboard as a
person without a mouse does (xdotool keys under a window manager), the gimbal
chooser of its Bluetooth page against the simulated gimbals; its update page
updating to the demo's offered build (vantrel_offered, version 1.9)."""
import hashlib
import json
import os
import shutil
import signal
import stat
import tempfile
import unittest

from harness import BINARY, AppTestCase, page_lines, wait_until
from test_update import after_update_process

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo")

# Added to the served page: reports what has the focus and the state of the link
# as "demo …" lines of the application's log.
OBSERVER = """<script>
  const testSays = (text) => window.chrome.webview.postMessage(JSON.stringify({ t: 'log', text: 'demo ' + text }));
  document.addEventListener('focusin', (e) => {
    const t = e.target;
    testSays('focus ' + (t.getAttribute('role') === 'option' ? 'option ' + t.firstChild.textContent : t.id || t.tagName));
  });
  new MutationObserver(() => testSays('device ' + document.getElementById('device').textContent))
    .observe(document.getElementById('device'), { childList: true, characterData: true, subtree: true });
  window.addEventListener('load', () => testSays('ready'));
</script>
"""


def demo_file(name):
    with open(os.path.join(DEMO, name), encoding="utf-8") as f:
        return f.read()


class DemoKeyboard(AppTestCase):
    window_manager = True

    def demo_lines(self):
        return [line[5:] for line in page_lines(self.home.log()) if line.startswith("demo ")]

    def key(self, name):
        self.display.xdotool("key", "--clearmodifiers", name)

    def test_a_gimbal_chosen_and_connected_from_the_keyboard(self):
        page = demo_file("bluetooth.html").replace("</body>", OBSERVER + "</body>")
        site = self.site({"/bluetooth.html": page, "/common.js": demo_file("common.js"),
                          "/bluetooth.js": demo_file("bluetooth.js"), "/style.css": demo_file("style.css")})
        app = self.start(site.url + "bluetooth.html", extra_env={"VANTREL_SIMULATED_BLUETOOTH": "1"})
        window = app.window()
        app.wait_log(r"page: demo ready")
        self.display.xdotool("windowactivate", "--sync", str(window))
        # Tab to "Find gimbal", Enter opens the chooser; the first gimbal heard takes
        # the focus; the arrow key moves to the next, Enter connects to it.
        def focus_lines():
            return [line for line in self.demo_lines() if line.startswith("focus ")]
        for _ in range(12):
            if focus_lines()[-1:] == ["focus find"]:
                break
            seen = len(focus_lines())
            self.key("Tab")
            wait_until(lambda: len(focus_lines()) > seen, what="the focus moved")
        self.assertEqual(focus_lines()[-1:], ["focus find"])
        self.key("Return")
        first = wait_until(lambda: next((line for line in self.demo_lines() if line.startswith("focus option ")), None),
                           what="a gimbal in the chooser with the focus (%s)" % self.demo_lines())
        self.key("Down")
        second = wait_until(lambda: next((line for line in self.demo_lines()
                                          if line.startswith("focus option ") and line != first), None),
                            what="the focus on the next gimbal")
        name = second[len("focus option "):]
        self.key("Return")
        wait_until(lambda: "device Connected to %s." % name in self.demo_lines(),
                   what="connected to %s (%s)" % (name, self.demo_lines()[-3:]))


# Added to the served update page: reports the version on offer and the notice.
UPDATE_OBSERVER = """<script>
  const testSays = (text) => window.chrome.webview.postMessage(JSON.stringify({ t: 'log', text: 'demo ' + text }));
  new MutationObserver(() => testSays('offer ' + document.getElementById('offer').textContent))
    .observe(document.getElementById('offer'), { childList: true, subtree: true });
  window.addEventListener('load', () => {
    const notice = document.getElementById('updated');
    testSays('version ' + window.vuvozaVez.version + ' notice ' + (notice ? notice.textContent : 'none'));
  });
</script>
"""


class DemoUpdate(AppTestCase):
    def test_the_update_page_offers_1_9_and_the_new_version_says_so(self):
        offered = os.path.join(os.path.dirname(BINARY), "vantrel_offered")
        if not os.path.exists(offered):
            self.skipTest("no vantrel_offered beside the binary (cmake --build build --target vantrel_offered)")
        with open(offered, "rb") as f:
            new_bytes = f.read()
        folder = tempfile.mkdtemp(prefix="vantrel-e2e-demo-")
        self.addCleanup(shutil.rmtree, folder, True)
        executable = os.path.join(folder, "vantrel")
        shutil.copyfile(BINARY, executable)
        os.chmod(executable, stat.S_IRWXU)
        manifest = json.dumps({"linux": {"Version": "1.9", "File": "vantrel-1.9",
                                         "Sha256": hashlib.sha256(new_bytes).hexdigest(), "Size": len(new_bytes)}})
        # The page URL is the update page, which starts the update once loaded;
        # the restarted version opens it again, finds nothing newer and shows
        # its notice.
        site = self.site({"/update.html": demo_file("update.html").replace("</body>", UPDATE_OBSERVER + "</body>"),
                          "/common.js": demo_file("common.js"), "/style.css": demo_file("style.css"),
                          "/downloads/app.json": manifest, "/downloads/vantrel-1.9": new_bytes})
        old = self.start(site.url + "update.html#shot-downloading", binary=executable)
        self.assertEqual(old.wait_exit(60), 0)
        new_pid = wait_until(lambda: after_update_process(old.pid), what="the restarted process")
        self.addCleanup(self.stop_process, new_pid)
        # The new process's log (it starts empty): its page, and what it says.
        wait_until(lambda: "version 1.9 notice Updated to 1.9" in self.demo_lines(),
                   what="the notice of the new version")
        wait_until(lambda: "offer The site offers version 1.9." in self.demo_lines(),
                   what="the version on offer")

    demo_lines = DemoKeyboard.demo_lines

    def stop_process(self, pid):
        try:
            os.killpg(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass


if __name__ == "__main__":
    unittest.main()
