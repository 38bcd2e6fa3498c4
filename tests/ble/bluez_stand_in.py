'''BlueZ stand-in for the Bluetooth LE tests.

Builds on dbusmock's bluez5 template and adds what an LE central needs: adapters
that refuse discovery when powered off, LE devices whose Connect resolves their
services, GATT services and characteristics with WriteValue (recorded),
StartNotify and StopNotify. Tests drive it through org.bluez.Mock on "/" and
through org.freedesktop.DBus.Mock (UpdateProperties) on each object.
'''

import time

import dbus

from dbusmock import OBJECT_MANAGER_IFACE, mockobject
from dbusmock.templates import bluez5
# The bluez5 names below are picked up as this template's D-Bus methods.
from dbusmock.templates.bluez5 import (  # noqa: F401
    BUS_NAME, MAIN_OBJ, SYSTEM_BUS, IS_OBJECT_MANAGER, BLUEZ_MOCK_IFACE,
    ADAPTER_IFACE, DEVICE_IFACE, load, RegisterAgent, RequestDefaultAgent,
    UnregisterAgent, RemoveAdapter)

SERVICE_IFACE = 'org.bluez.GattService1'
CHARACTERISTIC_IFACE = 'org.bluez.GattCharacteristic1'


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
    adapter.discovery_filter = discovery_filter


def StartDiscovery(adapter):
    _check_ready(adapter)
    _set(adapter, ADAPTER_IFACE, Discovering=dbus.Boolean(True, variant_level=1))


def StopDiscovery(adapter):
    if not adapter.props[ADAPTER_IFACE]['Discovering']:
        raise dbus.exceptions.DBusException('No discovery started', name='org.bluez.Error.Failed')
    _set(adapter, ADAPTER_IFACE, Discovering=dbus.Boolean(False, variant_level=1))


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='s', out_signature='s')
def AddLeAdapter(self, device_name):
    '''An adapter (e.g. "hci0") whose discovery needs power; returns its path.'''
    path = bluez5.AddAdapter(self, device_name, 'vantrel-test')
    adapter = mockobject.objects[path]
    adapter.discovery_filter = None
    adapter.start_error = None
    adapter.AddMethods(ADAPTER_IFACE, [
        ('SetDiscoveryFilter', 'a{sv}', '', SetDiscoveryFilter),
        ('StartDiscovery', '', '', StartDiscovery),
        ('StopDiscovery', '', '', StopDiscovery),
    ])
    return path


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='oss', out_signature='')
def SetStartError(_self, adapter_path, name, message):
    '''Makes discovery fail with the given D-Bus error ("" name: no error).'''
    mockobject.objects[adapter_path].start_error = (name, message) if name else None


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='o', out_signature='a{sv}')
def GetDiscoveryFilter(_self, adapter_path):
    return mockobject.objects[adapter_path].discovery_filter or dbus.Dictionary({}, signature='sv')


# ---- devices ----

def Connect(device):
    mode = device.connect_mode
    if mode == 'fail':
        raise dbus.exceptions.DBusException('Software caused connection abort', name='org.bluez.Error.Failed')
    if mode == 'slow':
        time.sleep(1.0)
    if device.props[DEVICE_IFACE]['Connected']:
        raise dbus.exceptions.DBusException('Already Connected', name='org.bluez.Error.AlreadyConnected')
    _set(device, DEVICE_IFACE, Connected=dbus.Boolean(True, variant_level=1))
    if mode != 'unresolved':
        _set(device, DEVICE_IFACE, ServicesResolved=dbus.Boolean(True, variant_level=1))


def Disconnect(device):
    device.disconnects += 1
    if not device.props[DEVICE_IFACE]['Connected']:
        raise dbus.exceptions.DBusException('Not Connected', name='org.bluez.Error.NotConnected')
    _set(device, DEVICE_IFACE, ServicesResolved=dbus.Boolean(False, variant_level=1),
         Connected=dbus.Boolean(False, variant_level=1))


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='ossasn', out_signature='o')
def AddLeDevice(_self, adapter_path, address, name, uuids, rssi):
    '''An LE device heard with the given name ("" for none), UUIDs and RSSI.'''
    path = adapter_path + '/dev_' + address.replace(':', '_').upper()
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
        'RSSI': dbus.Int16(rssi, variant_level=1),
    }
    if name:
        props['Name'] = dbus.String(name, variant_level=1)
    mockobject.objects['/'].AddObject(path, DEVICE_IFACE, props, [
        ('Connect', '', '', Connect),
        ('Disconnect', '', '', Disconnect),
    ])
    device = mockobject.objects[path]
    device.connect_mode = 'ok'
    device.disconnects = 0
    _emit_added(path)
    return path


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='os', out_signature='')
def SetConnectMode(_self, device_path, mode):
    '''"ok", "unresolved" (services never resolve), "slow" (Connect takes a
    second) or "fail".'''
    mockobject.objects[device_path].connect_mode = mode


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='o', out_signature='')
def DropLink(_self, device_path):
    '''The device goes away while connected.'''
    device = mockobject.objects[device_path]
    _set(device, DEVICE_IFACE, ServicesResolved=dbus.Boolean(False, variant_level=1),
         Connected=dbus.Boolean(False, variant_level=1))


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
    if chr_.write_error:
        raise dbus.exceptions.DBusException('Operation failed', name='org.bluez.Error.Failed')
    chr_.writes.append((bytes(value), str(options.get('type', ''))))


def StartNotify(chr_):
    if chr_.notify_error:
        raise dbus.exceptions.DBusException('Not permitted', name='org.bluez.Error.NotPermitted')
    _set(chr_, CHARACTERISTIC_IFACE, Notifying=dbus.Boolean(True, variant_level=1))


def StopNotify(chr_):
    _set(chr_, CHARACTERISTIC_IFACE, Notifying=dbus.Boolean(False, variant_level=1))


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='oqsas', out_signature='o')
def AddGattCharacteristic(_self, service_path, handle, uuid, flags):
    path = f'{service_path}/char{handle:04x}'
    mockobject.objects['/'].AddObject(path, CHARACTERISTIC_IFACE, {
        'UUID': dbus.String(uuid, variant_level=1),
        'Service': dbus.ObjectPath(service_path, variant_level=1),
        'Value': dbus.Array([], signature='y', variant_level=1),
        'Notifying': dbus.Boolean(False, variant_level=1),
        'Flags': dbus.Array(flags, signature='s', variant_level=1),
    }, [
        ('ReadValue', 'a{sv}', 'ay', 'ret = self.props["%s"]["Value"]' % CHARACTERISTIC_IFACE),
        ('WriteValue', 'aya{sv}', '', WriteValue),
        ('StartNotify', '', '', StartNotify),
        ('StopNotify', '', '', StopNotify),
    ])
    chr_ = mockobject.objects[path]
    chr_.writes = []
    chr_.write_error = False
    chr_.notify_error = False
    _emit_added(path)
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
