"""navigator.bluetooth in the real web view, through the Bluetooth bridge, against
the simulated radio that the test steers through its control FIFO."""
import errno
import os
import re
import signal
import unittest

from harness import AppTestCase, BluetoothPageLines, wait_until

GIMBAL_B = "C0:FF:EE:00:00:02"
NOT_CONNECTED = ("GATT Server is disconnected. Cannot perform GATT operations. "
                 "(Re)connect first with `device.gatt.connect`.")


class Bluetooth(BluetoothPageLines, AppTestCase):
    def setUp(self):
        super().setUp()
        self.control = os.path.join(self.home.root, "bt-control")
        os.mkfifo(self.control, 0o600)
        site = self.site({"/": self.fixture("bluetooth.html")})
        self.app = self.start(site.url, extra_env={"VANTREL_SIMULATED_BLUETOOTH": "1",
                                                   "VANTREL_SIMULATED_BLUETOOTH_CONTROL": self.control})

    def steer(self, line):
        """One control line to the simulated radio."""
        try:
            fd = os.open(self.control, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno == errno.ENXIO:
                self.fail("the simulated radio does not read its control FIFO")
            raise
        try:
            os.write(fd, (line + "\n").encode())
        finally:
            os.close(fd)

    def run_to_ready(self):
        """requestDevice through the page's chooser up to notifications and both writes."""
        self.wait_bt(r"^step ready$")
        lines = self.bt_lines()
        # The chooser skipped Gimbal A (advertised first, filtered out) and picked
        # Gimbal B while the scan had already shown the radio on.
        self.assertIn("chooser picked id=%s name=Gimbal B state=on" % GIMBAL_B, lines)
        self.assertIn("step request ok id=%s name=Gimbal B" % GIMBAL_B, lines)
        self.assertIn("step connect ok name=Gimbal B connected=true", lines)
        self.assertIn("step service ok uuid=5c6e0001-7a3b-4d2e-9f10-8b6c1d2e3f40", lines)
        self.assertIn("step characteristics ok command=write quick=writeWithoutResponse notify=notify", lines)
        self.assertIn("step write ok value=0102ab", lines)
        self.assertIn("step wrong write rejected NetworkError: bluetooth: write without response not supported",
                      lines)
        # A read gives the last command and fires the event; the status's user
        # description reads and is rewritten; the client configuration (01 00 while
        # notifying) is refused to the page by the blocklist.
        self.assertIn("step read ok value=7f00 same=true fired=1", lines)
        self.assertIn("step descriptor ok read=Last command written=Pan", lines)
        self.assertIn("step configuration ok value=0100 write rejected SecurityError", lines)
        self.assertLess(lines.index("state on"), lines.index("step request ok id=%s name=Gimbal B" % GIMBAL_B))
        # The gimbal echoes both writes as notifications, in order, and nothing for
        # the refused one.
        wait_until(lambda: "value 7f00" in self.bt_lines(), what="the second echo")
        self.assertEqual(self.bt_starting("value "), ["value 0102ab", "value 7f00"])

    def test_gatt_chain_then_link_loss_then_radio_off_and_on(self):
        self.run_to_ready()

        # Out of range: the page hears of the loss once, and its old objects are dead.
        self.steer("out-of-range " + GIMBAL_B)
        self.wait_bt(r"^step watching$")
        lines = self.bt_lines()
        self.assertEqual(lines.count("step disconnected n=1 connected=false"), 1)
        self.assertIn("step write after loss rejected NetworkError: " + NOT_CONNECTED, lines)

        # Back in range: the page connects again and the echo reaches only the
        # characteristic of the new connection.
        self.steer("in-range " + GIMBAL_B)
        self.wait_bt(r"^step reconnect ok connected=true$")
        wait_until(lambda: self.bt_starting("new value "), what="the echo on the new connection")
        self.assertEqual(self.bt_starting("new value "), ["new value 0c"])
        self.assertEqual(self.bt_starting("value "), ["value 0102ab", "value 7f00"])

        # The radio goes off while the page scans: the link drops and the state
        # turns "off"; back on, the scan resumes and the state is "on" again.
        self.steer("radio off")
        self.wait_bt(r"^step disconnected n=2 connected=false$")
        self.wait_bt(r"^state off$")
        self.app.wait_log(r"Bluetooth scan: .*\(error code 1\)$")
        self.steer("radio on")
        wait_until(lambda: self.bt_lines()[self.bt_lines().index("state off"):].count("state on") == 1,
                   what="btState on again")
        self.assertEqual(self.bt_starting("state "), ["state unknown", "state on", "state off", "state on"])
        self.assertEqual(self.bt_starting("step disconnected "),
                         ["step disconnected n=1 connected=false", "step disconnected n=2 connected=false"])

        # The termination request closes the window; the application ends normally.
        os.kill(self.app.pid, signal.SIGTERM)
        self.assertEqual(self.app.wait_exit(), 0)

        # The log tells the link's story by the device's id alone.
        links = re.findall(r"^\S+ \S+ (Bluetooth: (?:connected|lost|reconnected|disconnected) .*)$",
                           self.home.log(), re.M)
        self.assertEqual(links[:4], ["Bluetooth: connected to " + GIMBAL_B, "Bluetooth: lost the link to " + GIMBAL_B,
                                     "Bluetooth: reconnected to " + GIMBAL_B,
                                     "Bluetooth: lost the link to " + GIMBAL_B], self.home.log())

    def test_window_close_with_a_live_link_exits_0(self):
        # Shutdown with a connected, subscribed gimbal: the bridge closes the link
        # and the process ends with status 0.
        self.run_to_ready()
        self.display.close_window(self.app)
        self.assertEqual(self.app.wait_exit(), 0)



class GrantedDevices(BluetoothPageLines, AppTestCase):
    """getDevices() and forget() across restarts: the grants live in the data folder."""

    def run_step(self, site, step, expect):
        # The lines read are this run's only: the previous run's log is gone.
        if os.path.exists(self.home.log_file):
            os.remove(self.home.log_file)
        app = self.start(site.url.rstrip("/") + step, extra_env={"VANTREL_SIMULATED_BLUETOOTH": "1"})
        self.wait_bt(expect)
        lines = self.bt_lines()
        app.stop()
        return lines

    def test_granted_device_survives_a_restart_until_forgotten(self):
        page = self.fixture("granted.html")
        site = self.site({"/request": page, "/check": page, "/forget": page})
        gimbal_b = "%s/Gimbal B" % GIMBAL_B

        lines = self.run_step(site, "/request", r"^devices ")
        self.assertEqual(lines, ["requested " + gimbal_b, "devices " + gimbal_b])

        # The next start knows the device, its name and the service it may use,
        # and connects it by its id alone.
        lines = self.run_step(site, "/check", r"^other service ")
        self.assertEqual(lines, ["devices " + gimbal_b,
                                 "connected true service 5c6e0001-7a3b-4d2e-9f10-8b6c1d2e3f40",
                                 "other service SecurityError"])

        lines = self.run_step(site, "/forget", r"^devices ")
        self.assertEqual(lines, ["forgot " + gimbal_b, "devices "])
        # After a restart nothing is granted any more.
        lines = self.run_step(site, "/forget", r"^devices ")
        self.assertEqual(lines, ["forgot ", "devices "])


if __name__ == "__main__":
    unittest.main()
