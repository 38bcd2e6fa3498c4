#!/usr/bin/python3
"""A filter-less discovery on one controller, kept on while it runs (again after the adapter
is powered on again or bluetoothd restarted), for as long as the process lives.

Why: the emulated radio reports every advertisement with RSSI 127 ("not available"), and the
kernel drops such reports while any discovery filter sets an RSSI threshold (RSSI or Pathloss).
The application's scan sets one (RSSI -127, to hear every device as often as it advertises),
so beside the emulator it would hear nothing. bluetoothd merges the sessions of all its
clients; with this filter-less session beside the application's, the kernel passes the
reports and the application's scan sees the device. Real radios report a real RSSI; the
application's filter is not changed for the emulator."""
import argparse
import time

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

T0 = time.monotonic()


def log(*a):
    print('%8.3f' % (time.monotonic() - T0), *a, flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--adapter', default='hci0')
    args = ap.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    path = '/org/bluez/' + args.adapter

    def start():
        # A new proxy each time: a proxy is bound to the bluetoothd that owned the name at its making
        adapter = dbus.Interface(bus.get_object('org.bluez', path, introspect=False), 'org.bluez.Adapter1')
        try:
            adapter.StartDiscovery(timeout=15)
            log('started')
            return True
        except dbus.DBusException as e:
            log('StartDiscovery:', e.get_dbus_name())
            return False

    def on_props(iface, changed, invalidated, path=None):
        if iface == 'org.bluez.Adapter1' and changed.get('Powered'):
            start()
    bus.add_signal_receiver(on_props, 'PropertiesChanged', 'org.freedesktop.DBus.Properties', 'org.bluez',
                            path=path, path_keyword='path')

    # bluetoothd restarted: its adapter may come up powered without a change to signal, so
    # try every half second for 30 s
    def on_owner(name, old, new):
        if not new:
            return
        tries = [60]

        def again():
            tries[0] -= 1
            return not start() and tries[0] > 0
        GLib.timeout_add(500, again)
    bus.add_signal_receiver(on_owner, 'NameOwnerChanged', 'org.freedesktop.DBus', 'org.freedesktop.DBus',
                            arg0='org.bluez')
    dbus.Interface(bus.get_object('org.bluez', path), 'org.bluez.Adapter1').StartDiscovery(timeout=15)
    print('DISCOVERING', flush=True)
    GLib.MainLoop().run()


if __name__ == '__main__':
    main()
