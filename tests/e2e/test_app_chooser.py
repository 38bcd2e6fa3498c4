"""The app's own device chooser, for a page that sets none: the dialog over the
window against the simulated gimbals, driven by keys, and under automation the
prompt a test script answers instead."""
import json
import os
import select
import socket
import time
import unittest

from harness import AppTestCase, BluetoothPageLines, wait_until

GIMBAL = "5c6e0001-7a3b-4d2e-9f10-8b6c1d2e3f40"
TITLE = "Pair a Bluetooth device"
CANCELLED = "request rejected NotFoundError: User cancelled the requestDevice() chooser."


class Dialog(BluetoothPageLines, AppTestCase):
    window_manager = True

    def setUp(self):
        super().setUp()
        site = self.site({"/": self.fixture("app_chooser.html")})
        self.app = self.start(site.url, extra_env={"VANTREL_SIMULATED_BLUETOOTH": "1"})
        self.app.window()
        self.wait_bt(r"^asking$")

    def dialog(self):
        return wait_until(lambda: self.display.windows(name=TITLE), what="the chooser dialog")[0]

    def keys(self, dialog, *keys):
        self.display.xdotool("windowactivate", "--sync", str(dialog))
        for key in keys:
            self.display.xdotool("key", key)

    def test_pair_gives_the_device_chosen_from_the_list(self):
        dialog = self.dialog()
        # The three gimbals advertise every 100 ms, in order: once the third is
        # listed the keys start on the first row, and the one below is Gimbal B.
        wait_until(lambda: "Bluetooth chooser: 3 devices" in self.home.log(), what="three gimbals listed: " + self.home.log()[-3000:])
        self.keys(dialog, "Down", "Return")
        line = self.wait_bt(r"^request ")
        self.assertEqual(line, "request ok id=C0:FF:EE:00:00:02 name=Gimbal B")
        wait_until(lambda: not self.display.windows(name=TITLE), what="the dialog gone")

    def test_cancel_rejects_as_a_browser_does(self):
        dialog = self.dialog()
        self.keys(dialog, "Escape")
        self.assertEqual(self.wait_bt(r"^request "), CANCELLED)
        wait_until(lambda: not self.display.windows(name=TITLE), what="the dialog gone")


class Prompt(BluetoothPageLines, AppTestCase):
    def setUp(self):
        super().setUp()
        self.socket_path = os.path.join(self.home.root, "bt.sock")
        site = self.site({"/": self.fixture("app_chooser.html")})
        self.app = self.start(site.url, extra_env={"VANTREL_BLUETOOTH_AUTOMATION": self.socket_path})
        wait_until(lambda: os.path.exists(self.socket_path), what="the automation socket")
        self.connection = socket.socket(socket.AF_UNIX)
        self.connection.connect(self.socket_path)
        self.addCleanup(self.connection.close)
        self.received = b""
        self.events = []  # events read while waiting for an answer, in order
        self.last_id = 0

    def message(self, timeout=60):
        """The next message from the app, or None after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.received:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.connection], [], [], left)[0]:
                return None
            chunk = self.connection.recv(65536)
            self.assertTrue(chunk, "the app closed the socket")
            self.received += chunk
        line, self.received = self.received.split(b"\n", 1)
        return json.loads(line)

    def send(self, method, **params):
        self.last_id += 1
        self.connection.sendall(json.dumps({"id": self.last_id, "method": method, "params": params}).encode() + b"\n")
        while True:
            message = self.message()
            self.assertIsNotNone(message, "no answer to " + method)
            if message["type"] == "event":
                self.events.append(message)
            elif message.get("id") == self.last_id:
                return message

    def prompt_with(self, count, timeout=60):
        """The first prompt update that lists `count` devices, or None."""
        deadline = time.monotonic() + timeout
        while True:
            message = self.events.pop(0) if self.events else self.message(max(0, deadline - time.monotonic()))
            if message is None:
                return None
            if message.get("method") == "bluetooth.requestDevicePromptUpdated" and \
                    len(message["params"]["devices"]) == count:
                return message["params"]

    def advertise(self, address, name):
        self.assertEqual(self.send("bluetooth.simulateAdvertisement", scanEntry={
            "deviceAddress": address, "rssi": -50, "scanRecord": {"name": name, "uuids": [GIMBAL]}})["type"], "success")

    def advertised_until_listed(self, devices):
        """Advertises the devices again, as a device keeps doing, until a prompt
        update lists them all."""
        for _ in range(30):
            for address, name in devices:
                self.advertise(address, name)
            listed = self.prompt_with(len(devices), timeout=2)
            if listed:
                return listed
        self.fail("no prompt update listed %s" % (devices,))

    def test_the_script_answers_the_prompt(self):
        self.send("bluetooth.simulateAdapter", state="powered-on")
        opened = self.prompt_with(0)
        self.assertIsNotNone(opened, "no prompt")
        listed = self.advertised_until_listed([("C0:FF:EE:00:00:07", "Gimbal 7"), ("C0:FF:EE:00:00:08", "Gimbal 8")])
        self.assertEqual(listed["prompt"], opened["prompt"])
        self.assertEqual(listed["devices"], [{"id": "C0:FF:EE:00:00:07", "name": "Gimbal 7"},
                                             {"id": "C0:FF:EE:00:00:08", "name": "Gimbal 8"}])
        self.assertEqual(self.send("bluetooth.handleRequestDevicePrompt", prompt="other", accept=False)["error"],
                         "no such prompt")
        answer = self.send("bluetooth.handleRequestDevicePrompt", prompt=opened["prompt"], accept=True,
                           device="C0:FF:EE:00:00:08")
        self.assertEqual(answer["type"], "success", answer)
        self.assertEqual(self.wait_bt(r"^request "), "request ok id=C0:FF:EE:00:00:08 name=Gimbal 8")
        self.assertEqual(self.display.windows(name=TITLE), [])  # no dialog under automation

    def test_a_cancelled_prompt_rejects(self):
        self.send("bluetooth.simulateAdapter", state="powered-on")
        opened = self.prompt_with(0)
        self.assertEqual(self.send("bluetooth.handleRequestDevicePrompt", prompt=opened["prompt"],
                                   accept=False)["type"], "success")
        self.assertEqual(self.wait_bt(r"^request "), CANCELLED)


if __name__ == "__main__":
    unittest.main()
