"""The bundled demo site in the real application, used from the keyboard as a
person without a mouse does (xdotool keys under a window manager): the gimbal
chooser of its Bluetooth page against the simulated gimbals."""
import os
import re
import unittest

from harness import AppTestCase, page_lines, wait_until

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


if __name__ == "__main__":
    unittest.main()
