"""The bundled demo site in the real application: used from the keyboard as a
person without a mouse does (xdotool keys under a window manager), the gimbal
chooser of its Bluetooth page against the simulated gimbals and against a gimbal
scripted through the automation socket; its update page updating to the demo's
offered build (vantrel_offered, version 1.9)."""
import hashlib
import json
import os
import shutil
import signal
import socket
import stat
import tempfile
import unittest

from harness import BINARY, AppTestCase, page_lines, wait_until
from test_update import after_update_process

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo")

# Added to the served page: reports what has the focus, the state of the link,
# the chooser's list, the pan shown and each new entry of the page's event log
# as "demo …" lines of the application's log.
OBSERVER = """<script>
  const testSays = (text) => window.chrome.webview.postMessage(JSON.stringify({ t: 'log', text: 'demo ' + text }));
  document.addEventListener('focusin', (e) => {
    const t = e.target;
    testSays('focus ' + (t.getAttribute('role') === 'option' ? 'option ' + t.firstChild.textContent
                                                              : t.id || t.getAttribute('aria-label') || t.tagName));
  });
  const watch = (id, say) => new MutationObserver(say)
    .observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
  watch('device', () => testSays('device ' + document.getElementById('device').textContent));
  watch('pan', () => testSays('pan ' + document.getElementById('pan').textContent));
  watch('choices', () => testSays('choices ' + Array.from(document.getElementById('choices').children,
                                                          (o) => o.firstChild.textContent).join(', ')));
  watch('log', (changes) => {
    for (const change of changes)
      for (const item of change.addedNodes)
        if (item.nodeName === 'LI') testSays('log ' + item.firstChild.textContent + ' ' + item.lastChild.textContent);
  });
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


GIMBAL = "5c6e0001-7a3b-4d2e-9f10-8b6c1d2e3f40"
ADDRESS = "C0:FF:EE:00:00:42"


def gimbal_characteristic(number):
    """The address, service and UUID of the gimbal's characteristic 5c6e<number>."""
    return {"address": ADDRESS, "serviceUuid": GIMBAL, "characteristicUuid": GIMBAL.replace("0001", number, 1)}


class ScriptedRadio:
    """A client of the automation socket: commands answered, events kept until
    a wait asks for them."""

    def __init__(self, path):
        self.connection = socket.socket(socket.AF_UNIX)
        self.connection.settimeout(60)
        self.connection.connect(path)
        self.lines = self.connection.makefile("r", encoding="utf-8")
        self.last_id = 0
        self.events = []

    def close(self):
        self.lines.close()
        self.connection.close()

    def receive(self):
        line = self.lines.readline()
        if not line:
            raise AssertionError("the automation socket closed")
        return json.loads(line)

    def send(self, method, **params):
        self.last_id += 1
        self.connection.sendall(json.dumps({"id": self.last_id, "method": method, "params": params}).encode() + b"\n")
        while True:
            message = self.receive()
            if message["type"] == "event":
                self.events.append(message)
            elif message["id"] == self.last_id:
                if message["type"] != "success":
                    raise AssertionError("%s: %s" % (method, message))
                return message["result"]

    def wait_for(self, method, **match):
        """The params of the first event `method` whose params hold `match`."""
        while True:
            for event in self.events:
                if event["method"] == method and match.items() <= event["params"].items():
                    self.events.remove(event)
                    return event["params"]
            try:
                self.events.append(self.receive())
            except TimeoutError:
                raise AssertionError("no event %s %s came" % (method, match)) from None


class DemoScripted(AppTestCase):
    """The demo's Bluetooth page, its own chooser used from the keyboard, against
    a gimbal a test script describes and answers through the automation socket."""
    window_manager = True
    demo_lines = DemoKeyboard.demo_lines
    key = DemoKeyboard.key

    def since(self, mark, prefix):
        """The demo lines starting with prefix, after the first `mark` lines."""
        return [line[len(prefix):] for line in self.demo_lines()[mark:] if line.startswith(prefix)]

    def tab_to(self, target):
        """Tabs until `target` (an element's id or label) takes the focus. At least
        one Tab: a button that was disabled may have lost the focus silently. After
        the page's last element the focus leaves the page, with no line to wait for:
        a Tab that moved nothing the page reports is followed by another."""
        mark = len(self.demo_lines())
        for _ in range(40):
            seen = len(self.since(mark, "focus "))
            self.key("Tab")
            try:
                wait_until(lambda: len(self.since(mark, "focus ")) > seen, timeout=5, what="the focus moved")
            except AssertionError:
                continue
            if self.since(mark, "focus ")[-1] == target:
                return
        self.fail("the focus never reached %s (%s)" % (target, self.since(mark, "focus ")))

    def wait_line(self, mark, line):
        """Waits for the demo line `line` after the first `mark` lines."""
        try:
            wait_until(lambda: line in self.demo_lines()[mark:], what=repr(line))
        except AssertionError as e:
            raise AssertionError("%s; the page said %s" % (e, self.demo_lines()[mark:])) from None

    def test_the_gimbal_chosen_connected_refused_and_answered_through_the_socket(self):
        socket_path = os.path.join(self.home.root, "bt.sock")
        page = demo_file("bluetooth.html").replace("</body>", OBSERVER + "</body>")
        site = self.site({"/bluetooth.html": page, "/common.js": demo_file("common.js"),
                          "/bluetooth.js": demo_file("bluetooth.js"), "/style.css": demo_file("style.css")})
        app = self.start(site.url + "bluetooth.html", extra_env={"VANTREL_BLUETOOTH_AUTOMATION": socket_path})
        window = app.window()
        app.wait_log(r"page: demo ready")
        wait_until(lambda: os.path.exists(socket_path), what="the automation socket")
        radio = ScriptedRadio(socket_path)
        self.addCleanup(radio.close)

        # The gimbal as the demo expects it; its first advertisement (no scan runs
        # yet) makes it a device the script can give services.
        radio.send("bluetooth.simulateAdapter", state="powered-on")

        def advertise():
            radio.send("bluetooth.simulateAdvertisement", scanEntry={
                "deviceAddress": ADDRESS, "rssi": -48, "scanRecord": {"name": "Gimbal", "uuids": [GIMBAL]}})
        advertise()
        radio.send("bluetooth.simulateService", address=ADDRESS, uuid=GIMBAL, type="add")
        for number, properties in (("0002", {"write": True}), ("0003", {"writeWithoutResponse": True}),
                                   ("0004", {"notify": True}), ("0005", {"indicate": True}),
                                   ("0006", {"read": True})):
            radio.send("bluetooth.simulateCharacteristic", **gimbal_characteristic(number),
                       characteristicProperties=properties, type="add")
        self.display.xdotool("windowactivate", "--sync", str(window))

        def choose_and_connect():
            """Opens the chooser from the keyboard ("Find gimbal"); the gimbal,
            advertised until the demo's chooser lists it, chosen with Enter; its
            connect attempt."""
            self.tab_to("find")
            mark = len(self.demo_lines())
            self.key("Return")

            # The gimbal listed and given the focus (its name is written just after).
            def listed():
                advertise()
                return "Gimbal" in self.since(mark, "choices ") and self.since(mark, "focus option ")
            wait_until(listed, interval=0.5, what="the gimbal in the demo's chooser")
            self.key("Return")
            radio.wait_for("bluetooth.gattConnectionAttempted", address=ADDRESS)
            return mark

        # Refused: the page says so and lets the gimbal go.
        mark = choose_and_connect()
        radio.send("bluetooth.simulateGattConnectionResponse", address=ADDRESS, code=0x3E)
        self.wait_line(mark, "device No gimbal connected.")
        self.assertEqual(self.since(mark, "device "), ["Connecting to Gimbal\u2026", "No gimbal connected."])
        self.assertEqual(self.since(mark, "log error "),
                         ["error connecting to device: the connection failed (code 0x3e)"])

        # Accepted: both subscriptions answered, then the status read.
        mark = choose_and_connect()
        radio.send("bluetooth.simulateGattConnectionResponse", address=ADDRESS, code=0)
        for number in ("0004", "0005"):
            radio.wait_for("bluetooth.characteristicEventGenerated", type="subscribe-to-notifications",
                           **gimbal_characteristic(number))
            radio.send("bluetooth.simulateCharacteristicResponse", type="subscribe-to-notifications", code=0,
                       **gimbal_characteristic(number))
        self.wait_line(mark, "device Connected to Gimbal.")
        radio.wait_for("bluetooth.characteristicEventGenerated", type="read", **gimbal_characteristic("0006"))
        radio.send("bluetooth.simulateCharacteristicResponse", type="read", code=0, data=[0x03, 0xF6],
                   **gimbal_characteristic("0006"))
        self.wait_line(mark, "log status last command 03f6")

        # A pan from the keyboard, refused by the gimbal: logged as an error.
        self.tab_to("Pan right")
        mark = len(self.demo_lines())
        self.key("Return")
        written = radio.wait_for("bluetooth.characteristicEventGenerated", type="write-with-response",
                                 **gimbal_characteristic("0002"))
        self.assertEqual(written["data"], [0x02, 0x0A])
        radio.send("bluetooth.simulateCharacteristicResponse", type="write", code=0x80,
                   **gimbal_characteristic("0002"))
        wait_until(lambda: self.since(mark, "log error "), what="the refused write logged")
        self.assertEqual(self.since(mark, "log error "), ["bluetooth: write failed"])
        self.assertEqual(self.since(mark, "log written"), [])

        # The gimbal reports a pan of 30°: logged and shown in the telemetry.
        mark = len(self.demo_lines())
        radio.send("vantrel:bluetooth.simulateNotification", data=[0x02, 0x1E], **gimbal_characteristic("0004"))
        self.wait_line(mark, "pan 30\u00b0")
        self.assertIn("log notified 021e", self.demo_lines()[mark:])

        # The gimbal drops the link: shown as lost, and the page tries to reconnect.
        mark = len(self.demo_lines())
        radio.send("bluetooth.simulateGattDisconnection", address=ADDRESS)
        self.wait_line(mark, "log link lost Gimbal")
        self.wait_line(mark, "device Link to Gimbal lost \u00b7 reconnecting (attempt 1)\u2026")
        radio.wait_for("bluetooth.gattConnectionAttempted", address=ADDRESS)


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
