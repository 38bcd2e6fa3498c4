"""The scriptable radio in the real app: a page's Bluetooth driven by the example
script of docs/automation.md through the automation socket, a second client
hearing the same events, and the socket's file."""
import json
import os
import re
import socket
import stat
import subprocess
import sys
import unittest

from harness import AppTestCase, BluetoothPageLines, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
DOC = os.path.join(HERE, "..", "..", "docs", "automation.md")
ADDRESS = "C0:FF:EE:00:00:42"


def doc_example():
    """The Python example of the page, as it stands there."""
    with open(DOC, encoding="utf-8") as f:
        blocks = re.findall(r"^```python\n(.*?)^```", f.read(), re.S | re.M)
    assert len(blocks) == 1, "docs/automation.md should hold one Python example"
    return blocks[0]


class Listener:
    """A client that only listens: the events every client gets."""

    def __init__(self, path):
        self.connection = socket.socket(socket.AF_UNIX)
        self.connection.settimeout(60)
        self.connection.connect(path)
        self.lines = self.connection.makefile("r", encoding="utf-8")

    def ask(self, line):
        self.connection.sendall(line.encode() + b"\n")
        return json.loads(self.lines.readline())

    def event(self):
        return json.loads(self.lines.readline())

    def close(self):
        self.lines.close()
        self.connection.close()


class Automation(BluetoothPageLines, AppTestCase):
    def setUp(self):
        super().setUp()
        self.socket_path = os.path.join(self.home.root, "bt.sock")
        site = self.site({"/": self.fixture("automation.html")})
        self.app = self.start(site.url, extra_env={"VANTREL_BLUETOOTH_AUTOMATION": self.socket_path,
                                                   "VANTREL_SIMULATED_BLUETOOTH": "1"})
        wait_until(lambda: os.path.exists(self.socket_path), what="the automation socket")

    def test_the_documented_example_drives_the_page(self):
        mode = os.lstat(self.socket_path).st_mode
        self.assertTrue(stat.S_ISSOCK(mode))
        self.assertEqual(stat.S_IMODE(mode), 0o600)

        listener = Listener(self.socket_path)
        self.addCleanup(listener.close)
        # Bad input is answered and changes nothing for the script that follows.
        refused = listener.ask("not json")
        self.assertEqual((refused["type"], refused["id"], refused["error"]), ("error", None, "invalid argument"))
        self.assertEqual(listener.ask('{"id": 5, "method": "bluetooth.fly", "params": {}}')["error"],
                         "unknown command")

        script = subprocess.run([sys.executable, "-c", doc_example(), self.socket_path],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(script.returncode, 0, script.stderr)
        self.assertIn("the page wrote [1, 2]", script.stdout)

        self.wait_bt(r"^step disconnected connected=false$")
        lines = self.bt_lines()
        self.assertIn("step request ok id=%s name=Gimbal" % ADDRESS, lines)
        self.assertTrue(any(line.startswith("step first connect rejected NetworkError") for line in lines), lines)
        self.assertIn("step connect ok connected=true", lines)
        self.assertIn("step notify ok", lines)
        self.assertIn("step write rejected NetworkError: bluetooth: write failed", lines)
        self.assertIn("value 2a", lines)
        self.assertLess(lines.index("value 2a"), lines.index("step disconnected connected=false"))

        # The listener heard the page's operations as the script did, in order.
        heard = []
        while len(heard) < 6:
            event = listener.event()
            self.assertEqual(event["type"], "event")
            self.assertEqual(event["params"]["context"], "page")
            heard.append((event["method"], event["params"].get("type")))
        self.assertEqual(heard, [("bluetooth.requestDevicePromptUpdated", None),
                                 ("bluetooth.requestDevicePromptUpdated", None),
                                 ("bluetooth.gattConnectionAttempted", None),
                                 ("bluetooth.gattConnectionAttempted", None),
                                 ("bluetooth.characteristicEventGenerated", "subscribe-to-notifications"),
                                 ("bluetooth.characteristicEventGenerated", "write-with-response")])

        self.app.stop()
        self.assertFalse(os.path.lexists(self.socket_path))

    def test_a_path_taken_by_a_file_stops_the_start(self):
        # Once the page runs: a stop while the engine still starts its helper
        # processes ends them too, which the engine does not survive.
        self.app.wait_log(r"page: bt state ")
        self.app.stop()
        self.assertFalse(os.path.lexists(self.socket_path))
        with open(self.socket_path, "w") as f:
            f.write("mine")
        site = self.site({"/": self.fixture("automation.html")})
        app = self.start(site.url, extra_env={"VANTREL_BLUETOOTH_AUTOMATION": self.socket_path})
        self.assertEqual(app.wait_exit(), 1)
        self.assertIn("something else exists at " + self.socket_path, app.error_output())
        with open(self.socket_path) as f:
            self.assertEqual(f.read(), "mine")


if __name__ == "__main__":
    unittest.main()
