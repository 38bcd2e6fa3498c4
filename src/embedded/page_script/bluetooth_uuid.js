// ---------------------------------------------------------------------
// BluetoothUUID and assigned names
// ---------------------------------------------------------------------

// The UUID of a 32-bit alias (an unsigned long).
function canonicalUUID(alias) {
  return alias.toString(16).padStart(8, '0') + BASE;
}

// BluetoothUUID's own resolution: a number counts as an unsigned long (taken
// modulo 2^32, as the interface's argument conversion does); anything else is
// turned into text and must be a lower-case 128-bit UUID or an assigned name
// of this kind, exactly as written.
const KIND_LABEL = { service: 'Service', characteristic: 'Characteristic', descriptor: 'Descriptor' };
const KIND_LIST = { service: 'services', characteristic: 'characteristics', descriptor: 'descriptors' };
const KIND_EXAMPLE = {
  service: 'alert_notification',
  characteristic: 'aerobic_heart_rate_lower_limit',
  descriptor: 'gatt.characteristic_presentation_format',
};

function resolveUUIDName(name, kind) {
  if (typeof name === 'number') return canonicalUUID(name >>> 0);
  if (typeof name === 'symbol') throw new TypeError('Cannot convert a Symbol value to a string');
  const s = String(name);
  if (FULL.test(s)) return s;
  const alias = assignedNames[kind].get(s);
  if (alias !== undefined) return canonicalUUID(alias);
  throw new TypeError('Invalid ' + KIND_LABEL[kind] + " name: '" + s + "'. It must be a valid UUID alias " +
    "(e.g. 0x1234), UUID (lowercase hex characters e.g. '00001234-0000-1000-8000-00805f9b34fb'), or " +
    'recognized standard name from https://www.bluetooth.com/specifications/gatt/' + KIND_LIST[kind] +
    " e.g. '" + KIND_EXAMPLE[kind] + "'.");
}

// Where the page passes a service or characteristic today: whatever uuid()
// takes, with its answer and its error, and besides that an assigned name of
// the kind.
function uuidOrName(u, kind) {
  try {
    return uuid(u);
  } catch (e) {
    const alias = typeof u === 'string' ? assignedNames[kind].get(u) : undefined;
    if (alias === undefined) throw e;
    return canonicalUUID(alias);
  }
}

function serviceUUID(u) {
  return uuidOrName(u, 'service');
}

function characteristicUUID(u) {
  return uuidOrName(u, 'characteristic');
}

// An interface object with static operations only: it cannot be constructed.
function BluetoothUUID() {
  throw new TypeError('Illegal constructor');
}
Object.defineProperty(BluetoothUUID, 'prototype', { writable: false });
Object.defineProperty(BluetoothUUID.prototype, Symbol.toStringTag, { value: 'BluetoothUUID', configurable: true });
for (const [key, value] of Object.entries({
  getService(name) {
    requireArguments('getService', 'BluetoothUUID', arguments.length, 1);
    return resolveUUIDName(name, 'service');
  },
  getCharacteristic(name) {
    requireArguments('getCharacteristic', 'BluetoothUUID', arguments.length, 1);
    return resolveUUIDName(name, 'characteristic');
  },
  getDescriptor(name) {
    requireArguments('getDescriptor', 'BluetoothUUID', arguments.length, 1);
    return resolveUUIDName(name, 'descriptor');
  },
  canonicalUUID(alias) {
    requireArguments('canonicalUUID', 'BluetoothUUID', arguments.length, 1);
    // The argument must already be in range: no wrapping, no infinities.
    const n = Number(alias);
    if (!Number.isFinite(n) || Math.trunc(n) < 0 || Math.trunc(n) > 0xffffffff) {
      throw new TypeError("Failed to execute 'canonicalUUID' on 'BluetoothUUID': Value is outside the 'unsigned long' value range.");
    }
    return canonicalUUID(Math.trunc(n));
  },
})) {
  Object.defineProperty(BluetoothUUID, key, { value, writable: true, enumerable: true, configurable: true });
}
Object.defineProperty(window, 'BluetoothUUID', { value: BluetoothUUID, writable: true, enumerable: false, configurable: true });
