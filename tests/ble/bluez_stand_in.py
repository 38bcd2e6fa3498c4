'''BlueZ stand-in for the Bluetooth LE tests.

Builds on dbusmock's bluez5 template and adds what an LE central needs, behaving
as bluetoothd 5.66 does where the backend depends on it:

- adapters that refuse discovery when powered off, one discovery per client;
- advertisements (Advertise, SetInRange) heard only while discovering: a device
  unknown so far appears with InterfacesAdded; for a known one only what changed
  is signalled: Name when it differs, UUIDs when new ones are added, RSSI when it
  moved by 8 dBm or more, or on every report when the discovery filter has an
  RSSI or Pathloss entry (an RSSI entry also drops weaker reports);
- the end of a discovery invalidates the RSSI of the devices it found;
- devices only heard (not connected, not paired) are forgotten a while after
  they were last heard (30 s, SetTimers shortens it);
- Device1.Connect on a connected device succeeds at once; on a device out of
  range (SetConnectMode "away", a peripheral told "out-of-range") it waits
  until the device is back, unless a Disconnect calls it off (its Connect then
  fails); Device1.Disconnect arms a
  timer (2 s) after which the link drops, and only then replies;
- Adapter1.ConnectDevice is refused as bluetoothd refuses experimental methods
  when run without -E;
- LE devices whose Connect resolves their services (their UUIDs then join the
  device's UUIDs), optionally without signalling Connected (SetConnectMode
  "quiet", as bluetoothd when the ATT channel comes up first), GATT services and
  characteristics with ReadValue, WriteValue (recorded), StartNotify and
  StopNotify, descriptors with ReadValue and WriteValue (a client
  characteristic configuration refuses writes: bluetoothd leaves it to
  StartNotify and StopNotify), a service's Includes (SetGattIncludes), and reads the peer refuses
  (SetReadValue) failing as bluetoothd reports an ATT "read not permitted";
- a StartDiscovery can be held unanswered for a while (HoldNextStart);
- peripherals on the radio (AddPeripheral: see below), and an adapter powered
  as bluetoothd powers it, set through BlueZ (Properties.Set of Adapter1's
  Powered) or switched below it (SetPowered);
- an adapter removed as bluetoothd removes one whose controller is gone
  (RemoveLeAdapter): its devices first, then the adapter's interfaces.

Tests drive it through org.bluez.Mock on "/" and through
org.freedesktop.DBus.Mock (UpdateProperties) on each object.
'''

import time

import dbus
import dbus.service
from gi.repository import GLib

from dbusmock import OBJECT_MANAGER_IFACE, mockobject
from dbusmock.templates import bluez5
# The bluez5 names below are picked up as this template's D-Bus methods.
from dbusmock.templates.bluez5 import (  # noqa: F401
    BUS_NAME, MAIN_OBJ, SYSTEM_BUS, IS_OBJECT_MANAGER, BLUEZ_MOCK_IFACE,
    ADAPTER_IFACE, DEVICE_IFACE, load, RegisterAgent, RequestDefaultAgent,
    UnregisterAgent, RemoveAdapter)

SERVICE_IFACE = 'org.bluez.GattService1'
CHARACTERISTIC_IFACE = 'org.bluez.GattCharacteristic1'
DESCRIPTOR_IFACE = 'org.bluez.GattDescriptor1'
CCC_UUID = '00002902-0000-1000-8000-00805f9b34fb'
USER_DESCRIPTION_UUID = '00002901-0000-1000-8000-00805f9b34fb'

# bluetoothd's timers, in seconds: DISCONNECT_TIMER and TemporaryTimeout.
TIMERS = {'disconnect': 2.0, 'temporary': 30.0}
# RSSI changes smaller than this are not signalled without a proximity filter.
RSSI_THRESHOLD = 8


def _emit_changed(obj, iface, props):
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', [iface, props, []])


def _set(obj, iface, **props):
    for name, value in props.items():
        obj.props[iface][name] = value
    _emit_changed(obj, iface, {k: v for k, v in props.items()})


def _emit_added(path):
    manager = mockobject.objects['/']
    manager.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                       [dbus.ObjectPath(path), mockobject.objects[path].props])


# ---- adapter ----

def _check_ready(adapter):
    error = getattr(adapter, 'start_error', None)
    if error:
        raise dbus.exceptions.DBusException(error[1], name=error[0])
    if not adapter.props[ADAPTER_IFACE]['Powered']:
        raise dbus.exceptions.DBusException('Resource Not Ready', name='org.bluez.Error.NotReady')


def SetDiscoveryFilter(adapter, discovery_filter):
    _check_ready(adapter)
    if 'RSSI' in discovery_filter and 'Pathloss' in discovery_filter:
        raise dbus.exceptions.DBusException('Invalid arguments in method call',
                                            name='org.bluez.Error.InvalidArguments')
    adapter.discovery_filter = discovery_filter


def StartDiscovery(adapter):
    adapter.starts += 1
    if adapter.hold_next_start:
        # bluetoothd 5.66 once left a StartDiscovery unanswered when another
        # client's start overlapped it: the caller's wait ends first.
        time.sleep(adapter.hold_next_start)
        adapter.hold_next_start = 0
    _check_ready(adapter)
    if adapter.props[ADAPTER_IFACE]['Discovering']:
        raise dbus.exceptions.DBusException('Operation already in progress', name='org.bluez.Error.InProgress')
    _set(adapter, ADAPTER_IFACE, Discovering=dbus.Boolean(True, variant_level=1))


def _forget_found(adapter):
    '''The devices found by the last discovery lose their signal strength, as
    bluetoothd clears RSSI when discovery ends.'''
    for path in list(adapter.found):
        device = mockobject.objects.get(path)
        if device is not None and 'RSSI' in device.props[DEVICE_IFACE]:
            del device.props[DEVICE_IFACE]['RSSI']
            device.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as',
                              [DEVICE_IFACE, dbus.Dictionary({}, signature='sv'), ['RSSI']])
    adapter.found = set()


def StopDiscovery(adapter):
    if not adapter.props[ADAPTER_IFACE]['Discovering']:
        raise dbus.exceptions.DBusException('No discovery started', name='org.bluez.Error.Failed')
    _set(adapter, ADAPTER_IFACE, Discovering=dbus.Boolean(False, variant_level=1))
    _forget_found(adapter)


def ConnectDevice(_adapter, _properties):
    # An experimental method: without -E bluetoothd does not export it.
    raise dbus.exceptions.DBusException(
        'Method "ConnectDevice" with signature "a{sv}" on interface "org.bluez.Adapter1" doesn\'t exist\n',
        name='org.freedesktop.DBus.Error.UnknownMethod')


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='s', out_signature='s')
def AddLeAdapter(self, device_name):
    '''An adapter (e.g. "hci0") whose discovery needs power; returns its path.'''
    path = bluez5.AddAdapter(self, device_name, 'vantrel-test')
    adapter = mockobject.objects[path]
    adapter.discovery_filter = None
    adapter.start_error = None
    adapter.found = set()
    adapter.starts = 0
    adapter.hold_next_start = 0
    adapter.AddMethods(ADAPTER_IFACE, [
        ('SetDiscoveryFilter', 'a{sv}', '', SetDiscoveryFilter),
        ('StartDiscovery', '', '', StartDiscovery),
        ('StopDiscovery', '', '', StopDiscovery),
        ('ConnectDevice', 'a{sv}', 'o', ConnectDevice),
    ])
    return path


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='dd', out_signature='')
def SetTimers(_self, disconnect, temporary):
    '''Shortens bluetoothd's disconnect timer and its time to forget devices.'''
    TIMERS['disconnect'] = disconnect
    TIMERS['temporary'] = temporary


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='oss', out_signature='')
def SetStartError(_self, adapter_path, name, message):
    '''Makes discovery fail with the given D-Bus error ("" name: no error).'''
    mockobject.objects[adapter_path].start_error = (name, message) if name else None


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='od', out_signature='')
def HoldNextStart(_self, adapter_path, seconds):
    '''Answers the next StartDiscovery only after the given time.'''
    mockobject.objects[adapter_path].hold_next_start = seconds


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='o', out_signature='u')
def CountStarts(_self, adapter_path):
    return mockobject.objects[adapter_path].starts


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='o', out_signature='a{sv}')
def GetDiscoveryFilter(_self, adapter_path):
    return mockobject.objects[adapter_path].discovery_filter or dbus.Dictionary({}, signature='sv')


# ---- devices ----

@dbus.service.method(DEVICE_IFACE, in_signature='', out_signature='', async_callbacks=('reply', 'error'))
def Connect(device, reply, error):
    mode = device.connect_mode
    if mode == 'fail':
        error(dbus.exceptions.DBusException('Software caused connection abort', name='org.bluez.Error.Failed'))
        return
    peripheral = _peripheral_of(device)
    away = mode == 'away' or (peripheral is not None and not peripheral['in_range']
                              and not device.props[DEVICE_IFACE]['Connected'])
    if away:
        # Out of range: bluetoothd waits for the device to advertise (SetConnectMode
        # back to another mode, a peripheral in range again) unless a Disconnect
        # calls the attempt off first.
        device.pending_connects.append((reply, error))
        return
    _connect(device)
    reply()


def _connect(device):
    mode = device.connect_mode
    if mode == 'slow':
        time.sleep(1.0)
    _keep(device)
    # An LE link that is up, also one going down after a Disconnect, is
    # reported connected at once.
    if device.props[DEVICE_IFACE]['Connected']:
        return
    peripheral = _peripheral_of(device)
    if peripheral is not None:
        _connect_peripheral(device, peripheral)
        return
    if mode == 'quiet':
        # bluetoothd marks the device connected without a signal when the ATT
        # channel comes up first, and resolves the services after its answer.
        device.props[DEVICE_IFACE]['Connected'] = dbus.Boolean(True, variant_level=1)

        def resolved():
            if device.props[DEVICE_IFACE]['Connected']:
                _resolved(device)
            return False
        GLib.timeout_add(200, resolved)
        return
    _set(device, DEVICE_IFACE, Connected=dbus.Boolean(True, variant_level=1))
    if mode != 'unresolved':
        _resolved(device)


def _resolved(device):
    '''Services resolved: like bluetoothd, the device's UUIDs gain every service
    the connection found (they stay after it).'''
    props = device.props[DEVICE_IFACE]
    uuids = [str(u) for u in props.get('UUIDs', [])]
    prefix = device.__dbus_object_path__ + '/'
    for path, obj in list(mockobject.objects.items()):
        if path.startswith(prefix) and SERVICE_IFACE in obj.props:
            uuid = str(obj.props[SERVICE_IFACE]['UUID']).lower()
            if uuid not in uuids:
                uuids.append(uuid)
    changed = {'ServicesResolved': dbus.Boolean(True, variant_level=1)}
    if len(uuids) != len(props.get('UUIDs', [])):
        changed['UUIDs'] = dbus.Array(sorted(uuids), signature='s', variant_level=1)
    _set(device, DEVICE_IFACE, **changed)


def _link_down(device, emit_now=False):
    '''The link is gone: pending Disconnect calls are answered, then the
    properties are signalled (bluetoothd emits property changes when idle;
    emit_now: before what the caller signals next).'''
    if device.disconnect_timer:
        GLib.source_remove(device.disconnect_timer)
        device.disconnect_timer = 0
    device.props[DEVICE_IFACE]['ServicesResolved'] = dbus.Boolean(False, variant_level=1)
    device.props[DEVICE_IFACE]['Connected'] = dbus.Boolean(False, variant_level=1)
    waiting, device.disconnect_replies = device.disconnect_replies, []
    for reply in waiting:
        reply()

    def emit():
        # Two signals, as bluetoothd sends them, each with the value at the time it
        # goes out (bluetoothd reads a changed property when it emits the change):
        # a Connect handled meanwhile shows as connected, never as a stale false.
        if mockobject.objects.get(device.path) is not device:
            return False
        props = device.props[DEVICE_IFACE]
        _emit_changed(device, DEVICE_IFACE, {'ServicesResolved': props['ServicesResolved']})
        _emit_changed(device, DEVICE_IFACE, {'Connected': props['Connected']})
        return False
    if emit_now:
        emit()
    else:
        GLib.idle_add(emit)


@dbus.service.method(DEVICE_IFACE, in_signature='', out_signature='', async_callbacks=('reply', 'error'))
def Disconnect(device, reply, error):  # pylint: disable=unused-argument
    device.log('Disconnect')
    device.disconnects += 1
    # A pending connection attempt is called off (as bluetoothd's device_request_disconnect)
    waiting, device.pending_connects = device.pending_connects, []
    for _, failed in waiting:
        failed(dbus.exceptions.DBusException('br-connection-canceled', name='org.bluez.Error.Failed'))
    if not device.props[DEVICE_IFACE]['Connected']:
        reply()
        return
    device.disconnect_replies.append(reply)
    if device.disconnect_timer:
        return

    def fire():
        device.disconnect_timer = 0
        _link_down(device)
        return False
    device.disconnect_timer = GLib.timeout_add(int(TIMERS['disconnect'] * 1000), fire)


def _forget_later(device):
    '''(Re)starts the time after which a device only heard is forgotten.'''
    if device.forget_timer:
        GLib.source_remove(device.forget_timer)
        device.forget_timer = 0
    if not device.temporary:
        return

    def forget():
        device.forget_timer = 0
        if device.temporary and not device.props[DEVICE_IFACE]['Connected']:
            _remove(device.path)
        return False
    device.forget_timer = GLib.timeout_add(int(TIMERS['temporary'] * 1000), forget)


def _keep(device):
    device.temporary = False
    _forget_later(device)


def _remove(path):
    manager = mockobject.objects['/']
    for child in [p for p in mockobject.objects if p.startswith(path + '/')]:
        manager.RemoveObject(child)
    device = mockobject.objects[path]
    if device.forget_timer:
        GLib.source_remove(device.forget_timer)
    if device.disconnect_timer:
        GLib.source_remove(device.disconnect_timer)
    manager.RemoveObject(path)
    manager.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas', [dbus.ObjectPath(path), [DEVICE_IFACE]])


def _device_path(adapter_path, address):
    return adapter_path + '/dev_' + address.replace(':', '_').upper()


def _new_device(adapter_path, address, name, uuids, rssi, temporary):
    path = _device_path(adapter_path, address)
    props = {
        'Address': dbus.String(address, variant_level=1),
        'AddressType': dbus.String('random', variant_level=1),
        'Alias': dbus.String(name or address.replace(':', '-'), variant_level=1),
        'Adapter': dbus.ObjectPath(adapter_path, variant_level=1),
        'Paired': dbus.Boolean(False, variant_level=1),
        'Trusted': dbus.Boolean(False, variant_level=1),
        'Blocked': dbus.Boolean(False, variant_level=1),
        'Connected': dbus.Boolean(False, variant_level=1),
        'ServicesResolved': dbus.Boolean(False, variant_level=1),
        'UUIDs': dbus.Array(uuids, signature='s', variant_level=1),
    }
    if rssi is not None:
        props['RSSI'] = dbus.Int16(rssi, variant_level=1)
    if name:
        props['Name'] = dbus.String(name, variant_level=1)
    mockobject.objects['/'].AddObject(path, DEVICE_IFACE, props, [])
    device = mockobject.objects[path]
    device.methods[DEVICE_IFACE]['Connect'] = ('', '', '', Connect)
    device.methods[DEVICE_IFACE]['Disconnect'] = ('', '', '', Disconnect)
    device.connect_mode = 'ok'
    device.pending_connects = []
    device.disconnects = 0
    device.disconnect_replies = []
    device.disconnect_timer = 0
    device.forget_timer = 0
    device.temporary = temporary
    _forget_later(device)
    _emit_added(path)
    return path


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='ossasn', out_signature='o')
def AddLeDevice(_self, adapter_path, address, name, uuids, rssi):
    '''A device BlueZ knows for good (e.g. paired), heard with the given name
    ("" for none), UUIDs and RSSI.'''
    return _new_device(adapter_path, address, name, uuids, rssi, temporary=False)


def _advertise(adapter_path, address, name, uuids, rssi):
    '''One advertising report, as bluetoothd's update of a found device
    handles it; False when it is not passed on.'''
    adapter = mockobject.objects.get(adapter_path)
    if adapter is None or not adapter.props[ADAPTER_IFACE]['Discovering']:
        return False
    flt = adapter.discovery_filter or {}
    if 'RSSI' in flt and rssi < int(flt['RSSI']):
        return False
    path = _device_path(adapter_path, address)
    adapter.found.add(path)
    device = mockobject.objects.get(path)
    if device is None:
        _new_device(adapter_path, address, name, uuids, rssi, temporary=True)
        return True
    props = device.props[DEVICE_IFACE]
    changed = {}
    threshold = 0 if ('RSSI' in flt or 'Pathloss' in flt) else RSSI_THRESHOLD
    old = int(props['RSSI']) if 'RSSI' in props else 0
    if old == 0 or abs(old - rssi) >= threshold:
        changed['RSSI'] = dbus.Int16(rssi, variant_level=1)
    if name and str(props.get('Name', '')) != name:
        changed['Name'] = dbus.String(name, variant_level=1)
        changed['Alias'] = dbus.String(name, variant_level=1)
    known = [str(u) for u in props['UUIDs']]
    added = [u for u in uuids if u not in known]
    if added:
        changed['UUIDs'] = dbus.Array(known + added, signature='s', variant_level=1)
    if changed:
        _set(device, DEVICE_IFACE, **changed)
    _forget_later(device)
    return True


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='ossasn', out_signature='b')
def Advertise(_self, adapter_path, address, name, uuids, rssi):
    '''One advertisement of a device in range; False when not heard.'''
    return _advertise(adapter_path, address, name, uuids, rssi)


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='ossasnu', out_signature='')
def SetInRange(_self, adapter_path, address, name, uuids, rssi, period_ms):
    '''A device that advertises every period while in range (for good).'''
    def tick():
        if adapter_path in mockobject.objects:
            _advertise(adapter_path, address, name, [str(u) for u in uuids], int(rssi))
        return True
    GLib.timeout_add(period_ms, tick)


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='os', out_signature='')
def SetConnectMode(_self, device_path, mode):
    '''"ok", "unresolved" (services never resolve), "slow" (Connect takes a
    second), "quiet" (Connected never signalled, services resolved 0.2 s after
    the answer), "fail" or "away" (out of range: Connect waits until the mode
    changes, which completes the attempts still pending).'''
    device = mockobject.objects[device_path]
    device.connect_mode = mode
    if mode != 'away':
        waiting, device.pending_connects = device.pending_connects, []
        for done, _ in waiting:
            _connect(device)
            done()


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='o', out_signature='')
def DropLink(_self, device_path):
    '''The device goes away while connected.'''
    _link_down(mockobject.objects[device_path])


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='o', out_signature='u')
def CountDisconnects(_self, device_path):
    return mockobject.objects[device_path].disconnects


# ---- GATT ----

@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='oqsb', out_signature='o')
def AddGattService(_self, device_path, handle, uuid, primary):
    path = f'{device_path}/service{handle:04x}'
    mockobject.objects['/'].AddObject(path, SERVICE_IFACE, {
        'UUID': dbus.String(uuid, variant_level=1),
        'Device': dbus.ObjectPath(device_path, variant_level=1),
        'Primary': dbus.Boolean(primary, variant_level=1),
        'Includes': dbus.Array([], signature='o', variant_level=1),
    }, [])
    _emit_added(path)
    return path


def WriteValue(chr_, value, options):
    if getattr(chr_, 'peripheral', None) is not None:
        _peripheral_write(chr_, value, options)
        return
    if chr_.write_error:
        raise dbus.exceptions.DBusException('Operation failed', name='org.bluez.Error.Failed')
    chr_.writes.append((bytes(value), str(options.get('type', ''))))


def _read_value(obj, iface):
    if getattr(obj, 'read_error', False):
        raise dbus.exceptions.DBusException('Read not permitted', name='org.bluez.Error.NotPermitted')
    return dbus.Array(obj.props[iface]['Value'], signature='y')


def ReadValue(chr_, _options):
    return _read_value(chr_, CHARACTERISTIC_IFACE)


def DescriptorReadValue(desc, _options):
    return _read_value(desc, DESCRIPTOR_IFACE)


def DescriptorWriteValue(desc, value, _options):
    # bluetoothd keeps the configuration to StartNotify and StopNotify.
    if str(desc.props[DESCRIPTOR_IFACE]['UUID']).lower() == CCC_UUID:
        raise dbus.exceptions.DBusException('Write not permitted', name='org.bluez.Error.NotPermitted')
    desc.writes.append((bytes(value), ''))
    _set(desc, DESCRIPTOR_IFACE, Value=dbus.Array(value, signature='y', variant_level=1))


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='oqsay', out_signature='o')
def AddGattDescriptor(_self, chr_path, handle, uuid, value):
    path = f'{chr_path}/desc{handle:04x}'
    mockobject.objects['/'].AddObject(path, DESCRIPTOR_IFACE, {
        'UUID': dbus.String(uuid, variant_level=1),
        'Characteristic': dbus.ObjectPath(chr_path, variant_level=1),
        'Value': dbus.Array(value, signature='y', variant_level=1),
    }, [
        ('ReadValue', 'a{sv}', 'ay', DescriptorReadValue),
        ('WriteValue', 'aya{sv}', '', DescriptorWriteValue),
    ])
    desc = mockobject.objects[path]
    desc.writes = []
    desc.read_error = False
    _emit_added(path)
    return path


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='oao', out_signature='')
def SetGattIncludes(_self, service_path, included):
    _set(mockobject.objects[service_path], SERVICE_IFACE,
         Includes=dbus.Array(included, signature='o', variant_level=1))


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='oayb', out_signature='')
def SetReadValue(_self, path, value, refused):
    '''A characteristic's or descriptor's value, and whether the peer refuses reads.'''
    obj = mockobject.objects[path]
    iface = CHARACTERISTIC_IFACE if CHARACTERISTIC_IFACE in obj.props else DESCRIPTOR_IFACE
    obj.props[iface]['Value'] = dbus.Array(value, signature='y', variant_level=1)
    obj.read_error = bool(refused)


def StartNotify(chr_):
    device = mockobject.objects.get(chr_.path.rsplit('/', 2)[0])
    if device is not None and getattr(device, 'disconnect_timer', 0):
        # bluetoothd refuses a subscription on a link it is taking down
        raise dbus.exceptions.DBusException('Not Connected', name='org.bluez.Error.NotConnected')
    if chr_.notify_error:
        raise dbus.exceptions.DBusException('Not permitted', name='org.bluez.Error.NotPermitted')
    _set(chr_, CHARACTERISTIC_IFACE, Notifying=dbus.Boolean(True, variant_level=1))


def StopNotify(chr_):
    _set(chr_, CHARACTERISTIC_IFACE, Notifying=dbus.Boolean(False, variant_level=1))


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='oqsas', out_signature='o')
def AddGattCharacteristic(_self, service_path, handle, uuid, flags):
    path = _add_characteristic(service_path, handle, uuid, flags)
    _emit_added(path)
    return path


def _add_characteristic(service_path, handle, uuid, flags):
    """A GATT characteristic object under service_path, as bluetoothd exports it; its path."""
    path = f'{service_path}/char{handle:04x}'
    mockobject.objects['/'].AddObject(path, CHARACTERISTIC_IFACE, {
        'UUID': dbus.String(uuid, variant_level=1),
        'Service': dbus.ObjectPath(service_path, variant_level=1),
        'Value': dbus.Array([], signature='y', variant_level=1),
        'Notifying': dbus.Boolean(False, variant_level=1),
        'Flags': dbus.Array(flags, signature='s', variant_level=1),
    }, [
        ('ReadValue', 'a{sv}', 'ay', ReadValue),
        ('WriteValue', 'aya{sv}', '', WriteValue),
        ('StartNotify', '', '', StartNotify),
        ('StopNotify', '', '', StopNotify),
    ])
    chr_ = mockobject.objects[path]
    chr_.writes = []
    chr_.write_error = False
    chr_.notify_error = False
    chr_.read_error = False
    return path


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='obb', out_signature='')
def SetGattErrors(_self, chr_path, write_error, notify_error):
    chr_ = mockobject.objects[chr_path]
    chr_.write_error = bool(write_error)
    chr_.notify_error = bool(notify_error)


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='o', out_signature='a(ays)')
def GetWrites(_self, chr_path):
    '''Every value written so far with its write type ("request", "command").'''
    writes = mockobject.objects[chr_path].writes
    return dbus.Array([dbus.Struct((dbus.ByteArray(v), t), signature='ays') for v, t in writes],
                      signature='(ays)')


# ---- a peer on the radio ----
# A peripheral as the demo gimbal is one: it advertises while in range, serves a
# GATT layout that bluetoothd discovers at the first connection and keeps after
# it (its default cache), answers writes (echoed on its notify and indicate
# characteristics) and takes the control lines of the real peripheral's
# harness. What it sees is logged as that harness logs it.

PERIPHERALS = {}


def _peripheral_of(device):
    return PERIPHERALS.get(str(device.props[DEVICE_IFACE]['Address']).upper())


def _plog(p, *words):
    p['log'].append(' '.join(str(w) for w in words))


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='ossasnu', out_signature='')
def AddPeripheral(_self, adapter_path, address, name, uuids, rssi, period_ms):
    '''A peripheral that advertises its name and UUIDs every period while in
    range and the adapter discovers.'''
    p = {'adapter': adapter_path, 'address': address.upper(), 'name': name, 'gap_name': name,
         'uuids': [str(u) for u in uuids],
         'rssi': int(rssi), 'in_range': True, 'refusing': False, 'gatt': None, 'log': []}
    PERIPHERALS[p['address']] = p

    def tick():
        adapter = mockobject.objects.get(adapter_path)
        if adapter is None:
            return False
        if p['in_range'] and adapter.props[ADAPTER_IFACE]['Powered']:
            _advertise(adapter_path, p['address'], p['name'], p['uuids'], p['rssi'])
        return True
    GLib.timeout_add(period_ms, tick)


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='ssa(sas)', out_signature='')
def SetPeripheralGatt(_self, address, service_uuid, characteristics):
    '''The peripheral's one primary service and its characteristics (UUID, flags).'''
    PERIPHERALS[address.upper()]['gatt'] = (str(service_uuid),
                                            [(str(u), [str(f) for f in flags]) for u, flags in characteristics])


# What bluetoothd serves on every peripheral besides its application's
# services, as a central finds it: the GATT service (Service Changed, Client
# and Server Supported Features, Database Hash) and Device Information (PnP
# ID). GAP (0x1800) is not exported, only listed in the device's UUIDs.
GAP_UUID = '00001800-0000-1000-8000-00805f9b34fb'
SERVER_SERVICES = [
    (0x0008, '00001801-0000-1000-8000-00805f9b34fb', [
        (0x0009, '00002a05-0000-1000-8000-00805f9b34fb', ['indicate']),
        (0x000c, '00002b29-0000-1000-8000-00805f9b34fb', ['read', 'write']),
        (0x000e, '00002b2a-0000-1000-8000-00805f9b34fb', ['read']),
        (0x0010, '00002b3a-0000-1000-8000-00805f9b34fb', ['read'])]),
    (0x0012, '0000180a-0000-1000-8000-00805f9b34fb', [
        (0x0013, '00002a50-0000-1000-8000-00805f9b34fb', ['read'])]),
]


def _layout(p):
    """The peripheral's services with the handles bluetoothd gives them: each
    characteristic takes a declaration and a value, a notify or indicate one
    its configuration descriptor, and the gimbal's readable one (its status)
    a user description, as the real gimbal serves it."""
    services = [(h, u, [(ch, cu, flags, _server_descriptors(flags)) for ch, cu, flags in chars])
                for h, u, chars in SERVER_SERVICES]
    if p['gatt']:
        service_uuid, chars = p['gatt']
        handle = 0x0015
        entries = []
        for uuid, flags in chars:
            descs = _server_descriptors(flags) + ([USER_DESCRIPTION_UUID] if 'read' in flags else [])
            entries.append((handle + 1, uuid, flags, descs))
            handle += 2 + len(descs)
        services.append((0x0015, service_uuid, entries))
    return services


def _server_descriptors(flags):
    return [CCC_UUID] if ('notify' in flags or 'indicate' in flags) else []


def _export_gatt(device, p):
    '''The peripheral's GATT objects under the device, unless bluetoothd has
    them already; the paths of those added (not yet announced).'''
    manager = mockobject.objects['/']
    added = []
    for service_handle, service_uuid, chars in _layout(p):
        path = f'{device.__dbus_object_path__}/service{service_handle:04x}'
        if path in mockobject.objects:
            continue
        manager.AddObject(path, SERVICE_IFACE, {
            'UUID': dbus.String(service_uuid, variant_level=1),
            'Device': dbus.ObjectPath(device.__dbus_object_path__, variant_level=1),
            'Primary': dbus.Boolean(True, variant_level=1),
            'Includes': dbus.Array([], signature='o', variant_level=1),
        }, [])
        added.append(path)
        for handle, uuid, flags, descs in chars:
            cpath = _add_characteristic(path, handle, uuid, flags)
            mockobject.objects[cpath].peripheral = p
            added.append(cpath)
            for i, desc_uuid in enumerate(descs):
                dpath = f'{cpath}/desc{handle + 1 + i + 1:04x}'
                value = list(b'Last command') if desc_uuid == USER_DESCRIPTION_UUID else []
                manager.AddObject(dpath, DESCRIPTOR_IFACE, {
                    'UUID': dbus.String(desc_uuid, variant_level=1),
                    'Characteristic': dbus.ObjectPath(cpath, variant_level=1),
                    'Value': dbus.Array(value, signature='y', variant_level=1),
                }, [
                    ('ReadValue', 'a{sv}', 'ay', DescriptorReadValue),
                    ('WriteValue', 'aya{sv}', '', DescriptorWriteValue),
                ])
                desc = mockobject.objects[dpath]
                desc.writes = []
                desc.read_error = False
                added.append(dpath)
    return added


def _connect_peripheral(device, p):
    '''bluetoothd's LE connection to a peripheral: connected without a signal
    (the ATT channel came up first), the services resolved (UUIDs and
    ServicesResolved in one signal), and the InterfacesAdded of the GATT
    objects it found after that (listed by GetManagedObjects already; bluetoothd
    sends them in either order, this one is the harder for a client); the
    device's name becomes the GAP device name the peripheral serves.'''
    # Over the real daemon the ATT channel comes up first: connected without a signal.
    device.props[DEVICE_IFACE]['Connected'] = dbus.Boolean(True, variant_level=1)
    _plog(p, 'CONNECTED')
    added = _export_gatt(device, p)
    uuids = device.props[DEVICE_IFACE]['UUIDs']
    if GAP_UUID not in [str(u) for u in uuids]:
        # listed with the services found, in the same signal
        device.props[DEVICE_IFACE]['UUIDs'] = dbus.Array([str(u) for u in uuids] + [GAP_UUID], signature='s',
                                                         variant_level=1)
    _resolved(device)
    for path in added:
        _emit_added(path)
    if str(device.props[DEVICE_IFACE].get('Name', '')) != p['gap_name']:
        _set(device, DEVICE_IFACE, Name=dbus.String(p['gap_name'], variant_level=1),
             Alias=dbus.String(p['gap_name'], variant_level=1))


def _peripheral_write(chr_, value, options):
    p = chr_.peripheral
    uuid = str(chr_.props[CHARACTERISTIC_IFACE]['UUID'])
    data = bytes(value).hex()
    if p['refusing']:
        _plog(p, 'REFUSED', uuid, data)
        # The peer's error reaches the central as an ATT error code.
        raise dbus.exceptions.DBusException('Operation failed with ATT error: 0x80', name='org.bluez.Error.Failed')
    kind = str(options.get('type', 'request'))
    _plog(p, 'WRITE', uuid, data, kind)
    chr_.writes.append((bytes(value), kind))
    service = str(chr_.props[CHARACTERISTIC_IFACE]['Service'])
    for path, obj in list(mockobject.objects.items()):
        if not path.startswith(service + '/') or CHARACTERISTIC_IFACE not in obj.props:
            continue
        props = obj.props[CHARACTERISTIC_IFACE]
        flags = [str(f) for f in props['Flags']]
        if 'read' in flags:
            # The status reads the last command; bluetoothd learns it at the next read.
            props['Value'] = dbus.Array(bytes(value), signature='y', variant_level=1)
        if props['Notifying'] and ('notify' in flags or 'indicate' in flags):
            _set(obj, CHARACTERISTIC_IFACE, Value=dbus.Array(bytes(value), signature='y', variant_level=1))


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='ss', out_signature='')
def PeripheralControl(_self, address, line):
    '''drop, out-of-range, in-range, name NAME (advertised and GAP), gap-name NAME,
    refuse-writes, accept-writes.'''
    p = PERIPHERALS[address.upper()]
    what, _, arg = line.partition(' ')
    device = mockobject.objects.get(_device_path(p['adapter'], p['address']))
    if what in ('drop', 'out-of-range'):
        if device is not None and device.props[DEVICE_IFACE]['Connected']:
            _link_down(device)
        if what == 'out-of-range':
            p['in_range'] = False
    elif what == 'in-range':
        p['in_range'] = True
        if device is not None:
            waiting, device.pending_connects = device.pending_connects, []
            for done, _ in waiting:
                _connect(device)
                done()
    elif what == 'name' and arg:
        p['name'] = p['gap_name'] = arg
    elif what == 'gap-name' and arg:
        p['gap_name'] = arg
    elif what in ('refuse-writes', 'accept-writes'):
        p['refusing'] = what == 'refuse-writes'
    else:
        raise dbus.exceptions.DBusException('unknown control ' + line, name='org.bluez.Mock.Error')
    _plog(p, 'DONE', line)


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='s', out_signature='s')
def PeripheralLog(_self, address):
    return '\n'.join(PERIPHERALS[address.upper()]['log'])


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='ob', out_signature='')
def SetPowered(_self, adapter_path, on):
    '''The controller switched below bluetoothd (rfkill, hciconfig): bluetoothd
    signals it as one powered through it.'''
    _power(mockobject.objects[adapter_path], on)


# dbusmock's own Set, before this template replaces it for every object.
_PLAIN_SET = mockobject.DBusMockObject.Set


@dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ssv', out_signature='')
def Set(self, interface_name, property_name, value):
    '''Properties.Set: an LE adapter's Powered is powered as bluetoothd does;
    everything else is stored and signalled.'''
    if interface_name == ADAPTER_IFACE and property_name == 'Powered' and hasattr(self, 'found'):
        _power(self, bool(value))
        return
    _PLAIN_SET(self, interface_name, property_name, value)


def _power(adapter, on):
    '''Powers the adapter as bluetoothd does. Powering off: every link ends
    (Connected and ServicesResolved false), the devices found lose their RSSI,
    and only then Powered and Discovering turn false, in one signal.'''
    adapter_path = adapter.path
    if on:
        if not adapter.props[ADAPTER_IFACE]['Powered']:
            _set(adapter, ADAPTER_IFACE, Powered=dbus.Boolean(True, variant_level=1))
        return
    if not adapter.props[ADAPTER_IFACE]['Powered']:
        return
    for path, obj in list(mockobject.objects.items()):
        if path.startswith(adapter_path + '/') and DEVICE_IFACE in obj.props and obj.props[DEVICE_IFACE]['Connected']:
            _link_down(obj, emit_now=True)
    _forget_found(adapter)
    changed = {'Powered': dbus.Boolean(False, variant_level=1)}
    if adapter.props[ADAPTER_IFACE]['Discovering']:
        changed['Discovering'] = dbus.Boolean(False, variant_level=1)
    _set(adapter, ADAPTER_IFACE, **changed)


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='o', out_signature='')
def RemoveLeAdapter(_self, adapter_path):
    '''The adapter's controller is gone (unplugged): as bluetoothd removes the
    adapter, each of its devices goes first, a link ending with it, and then
    the adapter with all its interfaces.'''
    for path, obj in list(mockobject.objects.items()):
        if path.startswith(adapter_path + '/') and DEVICE_IFACE in obj.props:
            if obj.props[DEVICE_IFACE]['Connected']:
                _link_down(obj, emit_now=True)
            _remove(path)
    manager = mockobject.objects['/']
    interfaces = list(mockobject.objects[adapter_path].props.keys())
    manager.RemoveObject(adapter_path)
    manager.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas',
                       [dbus.ObjectPath(adapter_path), dbus.Array(interfaces, signature='s')])
