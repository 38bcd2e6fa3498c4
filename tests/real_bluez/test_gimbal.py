"""The machinery and the gimbal, seen by a plain central on hci0 through the real bluetoothd:
the advertisement, connect, services, both writes with their types, notify and indicate,
and each control (refuse a write, drop the link, out of range and back, a new name).
Runs under vm.sh --gimbal."""
import os
import time
import unittest

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

BLUEZ, PROPS, OM = 'org.bluez', 'org.freedesktop.DBus.Properties', 'org.freedesktop.DBus.ObjectManager'
DEV_IF, CHR_IF = 'org.bluez.Device1', 'org.bluez.GattCharacteristic1'
SERVICE = '5c6e0001-7a3b-4d2e-9f10-8b6c1d2e3f40'
COMMAND = '5c6e0002-7a3b-4d2e-9f10-8b6c1d2e3f40'
QUICK = '5c6e0003-7a3b-4d2e-9f10-8b6c1d2e3f40'
NOTIFY = '5c6e0004-7a3b-4d2e-9f10-8b6c1d2e3f40'
INDICATE = '5c6e0005-7a3b-4d2e-9f10-8b6c1d2e3f40'
STATUS = '5c6e0006-7a3b-4d2e-9f10-8b6c1d2e3f40'
DESC_IF = 'org.bluez.GattDescriptor1'
USER_DESCRIPTION = '00002901-0000-1000-8000-00805f9b34fb'


def pump_until(condition, timeout, what):
    """Runs the main loop until condition() is truthy; fails after timeout seconds."""
    ctx = GLib.MainContext.default()
    deadline = time.monotonic() + timeout
    while True:
        while ctx.pending():
            ctx.iteration(False)
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError('timed out waiting for ' + what)
        time.sleep(0.02)


class Gimbal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        cls.bus = dbus.SystemBus()
        cls.values = []
        cls.bus.add_signal_receiver(cls.on_props, 'PropertiesChanged', PROPS, BLUEZ, path_keyword='path')

    @classmethod
    def on_props(cls, iface, changed, invalidated, path=None):
        if iface == CHR_IF and 'Value' in changed:
            cls.values.append((path, bytes(changed['Value']).hex()))

    def setUp(self):
        self.adapter_path = '/org/bluez/hci0'
        self.adapter = dbus.Interface(self.bus.get_object(BLUEZ, self.adapter_path), 'org.bluez.Adapter1')
        self.adapter.StartDiscovery(timeout=15)
        self.addCleanup(self.stop_discovery)

    def stop_discovery(self):
        try:
            self.adapter.StopDiscovery(timeout=15)
        except dbus.DBusException:
            pass

    def objects(self):
        om = dbus.Interface(self.bus.get_object(BLUEZ, '/'), OM)
        return om.GetManagedObjects(timeout=10)

    def control(self, line):
        with open(os.environ['REAL_BLUEZ_GIMBAL_CONTROL'], 'w') as f:
            f.write(line + '\n')
        pump_until(lambda: 'DONE ' + line in self.gimbal_log(), 20, 'the gimbal to do ' + line)

    def gimbal_log(self):
        with open(os.environ['REAL_BLUEZ_GIMBAL_LOG']) as f:
            return f.read()

    def find(self, name, timeout=30):
        """The device path of the advertiser named `name` with the gimbal service."""
        def found():
            for path, ifaces in self.objects().items():
                dev = ifaces.get(DEV_IF)
                if dev and path.startswith(self.adapter_path + '/') and str(dev.get('Name', '')) == name \
                        and SERVICE in [str(u) for u in dev.get('UUIDs', [])]:
                    return str(path), dev
            return None
        return pump_until(found, timeout, 'an advertiser named ' + name)

    def prop(self, path, name):
        return dbus.Interface(self.bus.get_object(BLUEZ, path), PROPS).Get(DEV_IF, name, timeout=10)

    def connect(self, path):
        dbus.Interface(self.bus.get_object(BLUEZ, path), DEV_IF).Connect(timeout=30)
        pump_until(lambda: self.prop(path, 'ServicesResolved'), 30, 'ServicesResolved')

    def characteristics(self, path):
        """The gimbal service's characteristics: UUID -> path (bluetoothd serves GAP and GATT too)."""
        objects = self.objects()
        service = [str(p) for p, i in objects.items() if str(p).startswith(path + '/')
                   and str(i.get('org.bluez.GattService1', {}).get('UUID', '')) == SERVICE]
        self.assertEqual(len(service), 1)
        return {str(i[CHR_IF]['UUID']): str(p) for p, i in objects.items()
                if CHR_IF in i and str(i[CHR_IF]['Service']) == service[0]}

    def test_advertisement_gatt_and_controls(self):
        path, dev = self.find('Gimbal B')
        self.assertEqual(bytes(dev['ManufacturerData'][0xFFFF]), b'\x47\x01')
        self.connect(path)
        chars = self.characteristics(path)
        self.assertEqual(sorted(chars), [COMMAND, QUICK, NOTIFY, INDICATE, STATUS])
        flags = {u: [str(f) for f in self.objects()[p][CHR_IF]['Flags']] for u, p in chars.items()}
        self.assertEqual(flags, {COMMAND: ['write'], QUICK: ['write-without-response'],
                                 NOTIFY: ['notify'], INDICATE: ['indicate'], STATUS: ['read']})
        chr_ = {u: dbus.Interface(self.bus.get_object(BLUEZ, p), CHR_IF) for u, p in chars.items()}
        chr_[NOTIFY].StartNotify(timeout=10)
        chr_[INDICATE].StartNotify(timeout=10)
        pump_until(lambda: self.gimbal_log().count('SUBSCRIBED') >= 2, 10, 'both subscriptions')

        # Both writes reach the gimbal with their ATT types and come back on notify and indicate
        chr_[COMMAND].WriteValue(dbus.Array([1, 2, 0xab], signature='y'), {'type': 'request'}, timeout=10)
        chr_[QUICK].WriteValue(dbus.Array([0x7f, 0], signature='y'), {'type': 'command'}, timeout=10)
        pump_until(lambda: 'WRITE %s 7f00 command' % QUICK in self.gimbal_log(), 10, 'the write command')
        self.assertIn('WRITE %s 0102ab request' % COMMAND, self.gimbal_log())
        for want in ((chars[NOTIFY], '0102ab'), (chars[INDICATE], '0102ab'), (chars[NOTIFY], '7f00'),
                     (chars[INDICATE], '7f00')):
            pump_until(lambda: want in self.values, 10, 'the echo %s' % (want,))

        # The status reads the last command; its user description reads and is rewritten (what it
        # said before depends on what ran earlier against this gimbal)
        self.assertEqual(bytes(chr_[STATUS].ReadValue({}, timeout=10)), b'\x7f\x00')
        descs = [str(p) for p, i in self.objects().items()
                 if DESC_IF in i and str(i[DESC_IF]['Characteristic']) == chars[STATUS]]
        self.assertEqual(len(descs), 1)
        desc = dbus.Interface(self.bus.get_object(BLUEZ, descs[0]), DESC_IF)
        desc.ReadValue({}, timeout=10)
        desc.WriteValue(dbus.Array(b'Tilt', signature='y'), {}, timeout=10)
        self.assertEqual(bytes(desc.ReadValue({}, timeout=10)), b'Tilt')
        self.assertIn('DESCRIPTOR-WRITE %s 54696c74' % USER_DESCRIPTION, self.gimbal_log())

        # A refused write reaches the central as an error
        self.control('refuse-writes')
        with self.assertRaises(dbus.DBusException):
            chr_[COMMAND].WriteValue(dbus.Array([5], signature='y'), {'type': 'request'}, timeout=10)
        self.control('accept-writes')
        chr_[COMMAND].WriteValue(dbus.Array([6], signature='y'), {'type': 'request'}, timeout=10)

        # The peripheral drops the link
        self.control('drop')
        pump_until(lambda: not self.prop(path, 'Connected'), 20, 'the dropped link')

        # Out of range: not connectable; back in range: found and connected again
        self.control('out-of-range')
        with self.assertRaises(dbus.DBusException):
            dbus.Interface(self.bus.get_object(BLUEZ, path), DEV_IF).Connect(timeout=15)
        self.control('in-range')
        self.connect(path)
        dbus.Interface(self.bus.get_object(BLUEZ, path), DEV_IF).Disconnect(timeout=15)

        # A new name is advertised (a forgotten device is heard afresh)
        self.control('name Gimbal C')
        self.adapter.RemoveDevice(dbus.ObjectPath(path), timeout=15)
        self.stop_discovery()
        self.adapter.StartDiscovery(timeout=15)
        self.find('Gimbal C')


if __name__ == '__main__':
    unittest.main()
