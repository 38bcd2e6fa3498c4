"""The whole application against the real bluetoothd: the real binary under Xvfb, run as an
ordinary user (nobody, no groups), drives the gimbal served on the other emulated controller
through the page's chooser: connect, services, both writes, notifications, the radio switched
off and on, a close that leaves BlueZ disconnected, the link lost out of range and
regained, and a reload while connected. Runs under vm.sh --gimbal --discover (see discover.py for why a filter-less
discovery runs beside the application's scan)."""
import os
import re
import shutil
import signal
import sys
import unittest

import dbus

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import AppTestCase, BluetoothPageLines, wait_until  # noqa: E402

NOBODY = 65534
SERVICE = "5c6e0001-7a3b-4d2e-9f10-8b6c1d2e3f40"
COMMAND = "5c6e0002-7a3b-4d2e-9f10-8b6c1d2e3f40"
QUICK = "5c6e0003-7a3b-4d2e-9f10-8b6c1d2e3f40"
NOTIFY = "5c6e0004-7a3b-4d2e-9f10-8b6c1d2e3f40"
NOT_CONNECTED = ("GATT Server is disconnected. Cannot perform GATT operations. "
                 "(Re)connect first with `device.gatt.connect`.")


class RealBluetooth(BluetoothPageLines, AppTestCase):
    bt_timeout = 60

    def setUp(self):
        if "REAL_BLUEZ_GIMBAL_CONTROL" not in os.environ:
            self.skipTest("runs under tests/real_bluez/vm.sh --gimbal")
        super().setUp()
        # The application's home belongs to the user it runs as
        for root, dirs, files in os.walk(self.home.root):
            for name in [root, *[os.path.join(root, n) for n in dirs + files]]:
                os.chown(name, NOBODY, NOBODY)
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "pages", "bluetooth.html"),
                  encoding="utf-8") as f:
            site = self.site({"/": f.read()})
        self.bus = dbus.SystemBus()
        # An earlier test's app closed with its link up: BlueZ takes it down some 2 s later,
        # and a Connect meanwhile would answer at once on that dying link. A user who
        # starts the app again waits longer than that; so does each test.
        wait_until(lambda: not self.connected_devices(), timeout=20, what="the earlier links to go down")
        env = {"VANTREL_SIMULATED_BLUETOOTH": ""}
        # The reload test's page reloads itself once ready
        url = site.url + ("?reload" if "reload" in self._testMethodName else "")
        self.app = self.start(url, extra_env=env,
                              wrapper=(shutil.which("setpriv"), "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                                       "--clear-groups", "--"))

    def bt_lines(self):
        """The current page's lines: those after a reload once there was one."""
        lines = self.all_bt_lines()
        return lines[lines.index("load 2") + 1:] if "load 2" in lines else lines

    def waited(self, condition, timeout=60, what=""):
        """wait_until, with the page's own lines in the failure message."""
        try:
            return wait_until(condition, timeout, what=what)
        except AssertionError as e:
            raise AssertionError("%s\nthe page's lines:\n  %s" % (e, "\n  ".join(self.all_bt_lines()))) from None

    def steer(self, line):
        with open(os.environ["REAL_BLUEZ_GIMBAL_CONTROL"], "w") as f:
            f.write(line + "\n")
        wait_until(lambda: "DONE " + line in self.gimbal_log(), 30, what="the gimbal to do " + line)

    def gimbal_log(self):
        with open(os.environ["REAL_BLUEZ_GIMBAL_LOG"]) as f:
            return f.read()

    def set_powered(self, on):
        props = dbus.Interface(self.bus.get_object("org.bluez", "/org/bluez/hci0"), "org.freedesktop.DBus.Properties")
        props.Set("org.bluez.Adapter1", "Powered", dbus.Boolean(on), timeout=20)

    def connected_devices(self):
        manager = dbus.Interface(self.bus.get_object("org.bluez", "/"), "org.freedesktop.DBus.ObjectManager")
        return [path for path, ifaces in manager.GetManagedObjects(timeout=10).items()
                if path.startswith("/org/bluez/hci0/") and ifaces.get("org.bluez.Device1", {}).get("Connected")]

    def device_connected(self, device_id):
        path = "/org/bluez/hci0/dev_" + device_id.replace(":", "_")
        props = dbus.Interface(self.bus.get_object("org.bluez", path), "org.freedesktop.DBus.Properties")
        return bool(props.Get("org.bluez.Device1", "Connected", timeout=10))

    def run_to_ready(self):
        """requestDevice through the page's chooser up to notifications and both writes; the device id."""
        self.wait_bt(r"^step ready$", timeout=120)
        lines = self.bt_lines()
        picked = next(line for line in lines if line.startswith("chooser picked "))
        device_id = re.match(r"chooser picked id=(\S+) name=Gimbal B state=on$", picked).group(1)
        self.assertIn("step request ok id=%s name=Gimbal B" % device_id, lines)
        # BlueZ renames the device to its GAP name once connected; the page keeps the first name
        self.assertIn("step connect ok name=Gimbal B connected=true", lines)
        self.assertIn("step service ok uuid=" + SERVICE, lines)
        self.assertIn("step characteristics ok command=write quick=writeWithoutResponse notify=notify", lines)
        self.assertIn("step write ok value=0102ab", lines)
        self.assertIn("step wrong write rejected NetworkError: bluetooth: write without response not supported",
                      lines)
        # Both writes reach the gimbal as their ATT types, and come back as notifications in order
        self.waited(lambda: "value 7f00" in self.bt_lines(), what="the second echo")
        self.assertEqual(self.bt_starting("value "), ["value 0102ab", "value 7f00"])
        log = self.gimbal_log()
        self.assertIn("WRITE %s 0102ab request" % COMMAND, log)
        self.assertIn("WRITE %s 7f00 command" % QUICK, log)
        return device_id

    def test_gatt_chain_then_close(self):
        device_id = self.run_to_ready()
        # Closed with a live, subscribed link: status 0, and the link goes down (BlueZ keeps
        # it about 2 s after the Disconnect)
        os.kill(self.app.pid, signal.SIGTERM)
        self.assertEqual(self.app.wait_exit(), 0)
        wait_until(lambda: not self.device_connected(device_id), timeout=15, what="BlueZ to drop the link")

    def test_page_reloaded_while_connected(self):
        start = len(self.gimbal_log())   # the gimbal runs for the whole suite
        # The first page gets as far as notifications, then reloads itself with its link up
        self.waited(lambda: "load 2" in self.all_bt_lines(), timeout=150, what="the page to reload")
        first = self.all_bt_lines()[:self.all_bt_lines().index("load 2")]
        self.assertIn("step ready", first)
        # The new page starts afresh (the state not yet known, then "on"), and finds,
        # connects and subscribes again through the chooser; run_to_ready checks that its
        # notifications are its own writes' echoes only, none for the old page's subscription.
        device_id = self.run_to_ready()
        lines = self.bt_lines()
        self.assertIn(lines[0], ("state unknown", "state on"))
        self.assertIn("state on", lines[:lines.index(next(x for x in lines if x.startswith("chooser picked ")))])
        # BlueZ took the old page's link down before the new page's link came up
        log = self.gimbal_log()[start:]
        writes = [i for i in range(len(log)) if log.startswith("WRITE %s 0102ab request" % COMMAND, i)]
        self.assertEqual(len(writes), 2, log)
        self.assertIn("DISCONNECTED", log[writes[0]:writes[1]])
        self.assertIn(" SUBSCRIBED %s" % NOTIFY, log[log.index("DISCONNECTED", writes[0]):writes[1]])
        os.kill(self.app.pid, signal.SIGTERM)
        self.assertEqual(self.app.wait_exit(), 0)
        wait_until(lambda: not self.device_connected(device_id), timeout=15, what="BlueZ to drop the link")

    def test_radio_off_and_on(self):
        self.run_to_ready()
        # The radio off: the page hears of the lost link once and the state turns "off"; on again:
        # "on", and the page, scanning since the loss, finds the gimbal and connects again
        self.set_powered(False)
        self.wait_bt(r"^step disconnected n=1 connected=false$")
        self.wait_bt(r"^state off$")
        self.assertIn("step write after loss rejected NetworkError: " + NOT_CONNECTED, self.bt_lines())
        self.set_powered(True)
        self.waited(lambda: self.bt_lines()[self.bt_lines().index("state off"):].count("state on") == 1,
                   timeout=60, what="btState on again")
        self.wait_bt(r"^step reconnect ok connected=true$", timeout=90)
        os.kill(self.app.pid, signal.SIGTERM)
        self.assertEqual(self.app.wait_exit(), 0)

    # bluetoothd logs "Device ... is already connected" and "No matching connection for device"
    # around these reconnects: both are harmless (the ATT channel came up before the kernel's
    # connection event; a local disconnect is reported twice), not a stale state.
    def test_link_lost_out_of_range_and_regained(self):
        self.run_to_ready()
        self.steer("out-of-range")
        self.wait_bt(r"^step watching$")
        lines = self.bt_lines()
        self.assertEqual(lines.count("step disconnected n=1 connected=false"), 1)
        self.assertIn("step write after loss rejected NetworkError: " + NOT_CONNECTED, lines)
        self.steer("in-range")
        self.wait_bt(r"^step reconnect ok connected=true$", timeout=150)
        self.waited(lambda: self.bt_starting("new value "), what="the echo on the new connection")
        self.assertEqual(self.bt_starting("new value "), ["new value 0c"])

if __name__ == "__main__":
    unittest.main()
