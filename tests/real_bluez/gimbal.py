#!/usr/bin/python3
"""The demo's gimbal as a real LE peripheral, served by bluetoothd on one controller (hci1):
an advertisement (its name, the gimbal service's UUID, manufacturer data) and a GATT server
with the gimbal's characteristics:
  command        write                   echoed on notify and indicate
  quick command  write without response  echoed on notify and indicate
  notify         notify
  indicate       indicate
  status         read                    the last command written, nothing at first; its
                                         user description (read, write) is "Last command"
                                         until written
Control lines on the FIFO given with --control:
  drop              the peripheral ends every link it has (the central sees the link lost)
  out-of-range      stops advertising and ends every link; nothing can find or reach it
  in-range          advertises again
  name NAME         advertises NAME from now on (and uses it as its GAP device name)
  gap-name NAME     only its GAP device name (what a central reads once connected)
  refuse-writes     answers every write with an error
  accept-writes     takes writes again
What it sees goes to standard output, one event a line after the time since start:
READY, WRITE <uuid> <hex> <request|command>, READ <uuid>, DESCRIPTOR-WRITE <uuid> <hex>, REFUSED <uuid> <hex>, SUBSCRIBED <uuid>,
UNSUBSCRIBED <uuid>, CONNECTED <addr>, DISCONNECTED <addr>, DONE <control line>.
When bluetoothd restarts, the gimbal serves through the new one: BLUETOOTHD <owner>, then READY."""
import argparse
import os
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BLUEZ = 'org.bluez'
PROPS = 'org.freedesktop.DBus.Properties'
OM = 'org.freedesktop.DBus.ObjectManager'
CHR_IF = 'org.bluez.GattCharacteristic1'
DESC_IF = 'org.bluez.GattDescriptor1'
SERVICE = '5c6e0001-7a3b-4d2e-9f10-8b6c1d2e3f40'
COMMAND = '5c6e0002-7a3b-4d2e-9f10-8b6c1d2e3f40'
QUICK = '5c6e0003-7a3b-4d2e-9f10-8b6c1d2e3f40'
NOTIFY = '5c6e0004-7a3b-4d2e-9f10-8b6c1d2e3f40'
INDICATE = '5c6e0005-7a3b-4d2e-9f10-8b6c1d2e3f40'
STATUS = '5c6e0006-7a3b-4d2e-9f10-8b6c1d2e3f40'
USER_DESCRIPTION = '00002901-0000-1000-8000-00805f9b34fb'
MANUFACTURER = 0xFFFF            # the company identifier reserved for tests
T0 = time.monotonic()


def log(*a):
    print('%8.3f' % (time.monotonic() - T0), *a, flush=True)


class Failed(dbus.DBusException):
    _dbus_error_name = 'org.bluez.Error.Failed'


class NotPermitted(dbus.DBusException):
    _dbus_error_name = 'org.bluez.Error.NotPermitted'


class Advertisement(dbus.service.Object):
    def __init__(self, bus, path, name):
        self.path, self.name = path, name
        super().__init__(bus, path)

    @dbus.service.method(PROPS, in_signature='s', out_signature='a{sv}')
    def GetAll(self, iface):
        # Discoverable: the "LE General Discoverable" flag, which real gimbals set; bluetoothd
        # passes advertisers without it only to clients that set a discovery filter.
        return {'Type': 'peripheral',
                'Discoverable': dbus.Boolean(True),
                'LocalName': dbus.String(self.name),
                'ServiceUUIDs': dbus.Array([SERVICE], signature='s'),
                'ManufacturerData': dbus.Dictionary({dbus.UInt16(MANUFACTURER): dbus.Array([0x47, 0x01], signature='y')},
                                                    signature='qv')}

    @dbus.service.method('org.bluez.LEAdvertisement1')
    def Release(self):
        log('ADVERTISEMENT-RELEASED')


class Application(dbus.service.Object):
    def __init__(self, bus):
        self.path = '/gimbal'
        self.objects = []
        super().__init__(bus, self.path)

    @dbus.service.method(OM, out_signature='a{oa{sa{sv}}}')
    def GetManagedObjects(self):
        return {o.path: o.props() for o in self.objects}


class Service(dbus.service.Object):
    def __init__(self, bus, path):
        self.path = path
        super().__init__(bus, path)

    def props(self):
        return {'org.bluez.GattService1': {'UUID': SERVICE, 'Primary': True}}


class Characteristic(dbus.service.Object):
    def __init__(self, gimbal, path, uuid, flags):
        self.gimbal, self.path, self.uuid, self.flags = gimbal, path, uuid, flags
        self.subscribed = False
        super().__init__(gimbal.bus, path)

    def props(self):
        return {CHR_IF: {'UUID': self.uuid, 'Service': dbus.ObjectPath(self.gimbal.service.path),
                         'Flags': dbus.Array(self.flags, signature='s')}}

    @dbus.service.method(PROPS, in_signature='s', out_signature='a{sv}')
    def GetAll(self, iface):
        return self.props()[CHR_IF]

    @dbus.service.signal(PROPS, signature='sa{sv}as')
    def PropertiesChanged(self, iface, changed, invalidated):
        pass

    @dbus.service.method(CHR_IF, in_signature='aya{sv}', message_keyword='message')
    def WriteValue(self, value, options, message=None):
        data = bytes(value).hex()
        if self.uuid not in (COMMAND, QUICK):
            raise NotPermitted('not writable')
        if self.gimbal.refusing:
            log('REFUSED', self.uuid, data)
            raise Failed('the gimbal refuses writes')
        # bluetoothd forwards a Write Command without waiting for an answer (the call says
        # so) and a Write Request with it; newer versions also name the type in options
        kind = str(options.get('type', 'command' if message.get_no_reply() else 'request'))
        log('WRITE', self.uuid, data, kind)
        self.gimbal.echo(value)

    @dbus.service.method(CHR_IF, in_signature='a{sv}', out_signature='ay')
    def ReadValue(self, options):
        if self.uuid != STATUS:
            raise NotPermitted('not readable')
        log('READ', self.uuid)
        return dbus.Array(self.gimbal.last_command, signature='y')

    @dbus.service.method(CHR_IF)
    def StartNotify(self):
        if self.uuid not in (NOTIFY, INDICATE):
            raise NotPermitted('no notifications')
        self.subscribed = True
        log('SUBSCRIBED', self.uuid)

    @dbus.service.method(CHR_IF)
    def StopNotify(self):
        self.subscribed = False
        log('UNSUBSCRIBED', self.uuid)

    def send(self, value):
        if self.subscribed:
            self.PropertiesChanged(CHR_IF, {'Value': dbus.Array(value, signature='y')}, [])


class Descriptor(dbus.service.Object):
    """The status characteristic's user description, which a central may rewrite."""
    def __init__(self, chr_, path):
        self.chr, self.path = chr_, path
        self.value = list(b'Last command')
        super().__init__(chr_.gimbal.bus, path)

    def props(self):
        return {DESC_IF: {'UUID': USER_DESCRIPTION, 'Characteristic': dbus.ObjectPath(self.chr.path),
                          'Flags': dbus.Array(['read', 'write'], signature='s')}}

    @dbus.service.method(PROPS, in_signature='s', out_signature='a{sv}')
    def GetAll(self, iface):
        return self.props()[DESC_IF]

    @dbus.service.method(DESC_IF, in_signature='a{sv}', out_signature='ay')
    def ReadValue(self, options):
        log('READ', USER_DESCRIPTION)
        return dbus.Array(self.value, signature='y')

    @dbus.service.method(DESC_IF, in_signature='aya{sv}')
    def WriteValue(self, value, options):
        if len(value) > 512:
            raise Failed('too long')
        self.value = list(bytes(value))
        log('DESCRIPTOR-WRITE', USER_DESCRIPTION, bytes(value).hex())


class Gimbal:
    def __init__(self, bus, adapter, name, gap_name):
        self.bus, self.adapter, self.name = bus, adapter, name
        self.apath = '/org/bluez/' + adapter
        self.refusing = False
        self.advertising = False
        self.busy = False           # switching the advertisement off and on (rearm)
        self.deferred = []          # control lines that came meanwhile
        self.app = Application(bus)
        self.service = Service(bus, self.app.path + '/service0')
        self.chars = [Characteristic(self, self.service.path + '/char%d' % i, uuid, flags)
                      for i, (uuid, flags) in enumerate([(COMMAND, ['write']), (QUICK, ['write-without-response']),
                                                         (NOTIFY, ['notify']), (INDICATE, ['indicate']),
                                                         (STATUS, ['read'])])]
        self.last_command = []
        self.description = Descriptor(self.chars[-1], self.chars[-1].path + '/desc0')
        self.app.objects = [self.service, *self.chars, self.description]
        self.adv = Advertisement(bus, '/gimbal/advertisement0', name)
        self.gap_name = gap_name or name

    def register(self, then):
        """Serves the application and the advertisement through the bluetoothd that owns its
        name now (again after it restarted), then calls then(error or None)."""
        # Proxies are bound to the owner at their making: a new bluetoothd needs new ones
        obj = self.bus.get_object(BLUEZ, self.apath)
        self.adapter_props = dbus.Interface(obj, PROPS)
        self.adv_manager = dbus.Interface(obj, 'org.bluez.LEAdvertisingManager1')
        self.gatt_manager = dbus.Interface(obj, 'org.bluez.GattManager1')
        self.advertising = False
        # The GAP device name a central reads once connected (bluetoothd then renames the device)
        self.adapter_props.Set('org.bluez.Adapter1', 'Alias', dbus.String(self.gap_name))
        waiting = {'application', 'advertisement'}

        def registered(what):
            def cb(error=None):
                if not waiting:
                    return   # an error ended it already
                # Served already (an earlier try registered it with this bluetoothd)
                if error is not None and error.get_dbus_name() != 'org.bluez.Error.AlreadyExists':
                    log('FAILED', what, error.get_dbus_name(), error.get_dbus_message())
                    waiting.clear()
                    then(error)
                    return
                waiting.discard(what)
                if not waiting:
                    then(None)
            return cb
        self.gatt_manager.RegisterApplication(self.app.path, {}, reply_handler=registered('application'),
                                              error_handler=registered('application'), timeout=20)
        self.advertise(True, registered('advertisement'))

    def echo(self, value):
        self.last_command = list(bytes(value))
        for c in self.chars:
            if c.uuid in (NOTIFY, INDICATE):
                c.send(value)

    def advertise(self, on, then):
        """Registers or unregisters the advertisement, then calls then(error or None). Without
        blocking: bluetoothd reads the advertisement's properties from us while it registers."""
        def done(*_):
            self.advertising = on
            then(None)

        def failed(e):
            then(e)
        if on == self.advertising:
            then(None)
        elif on:
            self.adv_manager.RegisterAdvertisement(self.adv.path, {}, reply_handler=done, error_handler=failed,
                                                   timeout=20)
        else:
            self.adv_manager.UnregisterAdvertisement(self.adv.path, reply_handler=done, error_handler=failed,
                                                     timeout=20)

    def rearm(self):
        """The emulated controller hands an advertisement to a scanner only when advertising or
        scanning is switched on, never again after, where a real radio repeats it at every
        advertising event. A central that starts connecting after that moment, while a
        discovery keeps its scan on, would not hear the gimbal before the next discovery round
        (10 s, longer than a connect's time). Switching the advertisement off and on now and
        then, while no central is connected, delivers it again as a real radio would."""
        if self.busy or not self.advertising or any(True for _ in self.links()):
            return True
        self.busy = True
        log('REARM')

        def finished(error=None):
            if error is not None:
                log('REARM-FAILED', error.get_dbus_name())
            else:
                log('REARMED')
            self.busy = False
            while self.deferred and not self.busy:
                self.control(self.deferred.pop(0))
        self.advertise(False, lambda e: self.advertise(True, finished) if e is None else finished(e))
        return True

    def links(self):
        # None while bluetoothd is away (restarting)
        try:
            objects = dbus.Interface(self.bus.get_object(BLUEZ, '/'), OM).GetManagedObjects(timeout=10)
        except dbus.DBusException:
            return
        for path, ifaces in objects.items():
            dev = ifaces.get('org.bluez.Device1')
            if dev and path.startswith(self.apath + '/') and dev.get('Connected'):
                yield path

    def drop(self):
        for path in list(self.links()):
            try:
                dbus.Interface(self.bus.get_object(BLUEZ, path), 'org.bluez.Device1').Disconnect(timeout=10)
            except dbus.DBusException as e:
                log('DROP-FAILED', path, e.get_dbus_name())

    def control(self, line):
        words = line.split(None, 1)
        if not words:
            return
        if self.busy:
            self.deferred.append(line)
            return

        def done(error=None):
            if error is not None:
                log('CONTROL-FAILED', line, error.get_dbus_name())
            else:
                log('DONE', line)
        what, arg = words[0], (words[1] if len(words) > 1 else '')
        if what == 'drop':
            self.drop()
            done()
        elif what == 'out-of-range':
            self.advertise(False, lambda e: (self.drop(), done(e)))
        elif what == 'in-range':
            self.advertise(True, done)
        elif what == 'name' and arg:
            self.name = self.adv.name = self.gap_name = arg
            self.adapter_props.Set('org.bluez.Adapter1', 'Alias', dbus.String(arg))
            # bluetoothd reads an advertisement's data when it is registered
            if self.advertising:
                self.advertise(False, lambda e: self.advertise(True, done) if e is None else done(e))
            else:
                done()
        elif what == 'gap-name' and arg:
            self.gap_name = arg
            self.adapter_props.Set('org.bluez.Adapter1', 'Alias', dbus.String(arg))
            done()
        elif what == 'refuse-writes':
            self.refusing = True
            done()
        elif what == 'accept-writes':
            self.refusing = False
            done()
        else:
            log('UNKNOWN', line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--adapter', default='hci1')
    ap.add_argument('--name', default='Gimbal B')
    ap.add_argument('--gap-name', default='', help='GAP device name (default: the advertised name)')
    ap.add_argument('--control', help='FIFO of control lines')
    ap.add_argument('--rearm', type=float, default=2.0,
                    help='seconds between switching the advertisement off and on (see Gimbal.rearm); 0: never')
    args = ap.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    gimbal = Gimbal(bus, args.adapter, args.name, args.gap_name)
    loop = GLib.MainLoop()

    def on_props(iface, changed, invalidated, path=None):
        if iface == 'org.bluez.Device1' and path.startswith(gimbal.apath + '/') and 'Connected' in changed:
            log('CONNECTED' if changed['Connected'] else 'DISCONNECTED', path.rsplit('/', 1)[1][4:].replace('_', ':'))
    bus.add_signal_receiver(on_props, 'PropertiesChanged', PROPS, BLUEZ, path_keyword='path')

    def first(error):
        if error is not None:
            os._exit(1)
        log('READY')
    gimbal.register(first)

    # bluetoothd restarted: serve through the new one once its adapter is up (tried again
    # every half second for 30 s), then READY again.
    def again(tries):
        def done(error):
            if error is None:
                log('READY')
            elif tries > 0:
                GLib.timeout_add(500, lambda: again(tries - 1) and False)
            else:
                log('FAILED', 'serving through the new bluetoothd')
        try:
            gimbal.register(done)
        except dbus.DBusException as e:
            log('RETRY', e.get_dbus_name())
            done(e)
        return False

    def on_owner(name, old, new):
        if name == BLUEZ and new:
            log('BLUETOOTHD', new)
            again(60)
    bus.add_signal_receiver(on_owner, 'NameOwnerChanged', 'org.freedesktop.DBus', 'org.freedesktop.DBus',
                            arg0=BLUEZ)
    if args.rearm > 0:
        GLib.timeout_add(int(args.rearm * 1000), gimbal.rearm)

    if args.control:
        # Opened read-write so that it never sees an end of file between writers
        fd = os.open(args.control, os.O_RDWR | os.O_NONBLOCK)
        pending = bytearray()

        def readable(_fd, _cond):
            try:
                pending.extend(os.read(fd, 4096))
            except BlockingIOError:
                return True
            while b'\n' in pending:
                line, _, rest = bytes(pending).partition(b'\n')
                pending[:] = rest
                try:
                    gimbal.control(line.decode(errors='replace').strip())
                except dbus.DBusException as e:
                    log('CONTROL-FAILED', line.decode(errors='replace'), e.get_dbus_name())
            return True
        GLib.io_add_watch(fd, GLib.IO_IN, readable)
    loop.run()


if __name__ == '__main__':
    main()
