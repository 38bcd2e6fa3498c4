// ---------------------------------------------------------------------
// navigator.bluetooth, its events and permission result
// ---------------------------------------------------------------------

// An event that carries one value (availabilitychanged).
class ValueEvent extends Event {
  #value;

  constructor(type, init = undefined) {
    requireArguments('constructor', 'ValueEvent', arguments.length, 1);
    if (init !== undefined && init !== null && typeof init !== 'object') {
      throw new TypeError("Failed to construct 'ValueEvent': The provided value is not of type 'ValueEventInit'.");
    }
    super(type, init ?? {});
    const value = init == null ? undefined : init.value;
    this.#value = value === undefined ? null : value;
  }

  get value() { return this.#value; }
}
defineInterface(ValueEvent, 'ValueEvent', secureContext, 1);

// The answer of a permission query for Bluetooth. The page cannot query
// Bluetooth permissions here, so none is ever made.
let isBluetooth; // whether a value is the Bluetooth object
const PermissionStatusBase = typeof window.PermissionStatus === 'function' ? window.PermissionStatus : EventTarget;

class BluetoothPermissionResult extends PermissionStatusBase {
  #devices = Object.freeze([]);

  constructor(token) {
    illegalConstructor(token);
    super();
  }

  get devices() { return this.#devices; }
  set devices(value) {
    void this.#devices;
    const list = Array.from(value, (d) => {
      if (!isDevice(d)) throw new TypeError("Failed to set the 'devices' property on 'BluetoothPermissionResult': an element is not a BluetoothDevice.");
      return d;
    });
    this.#devices = Object.freeze(list);
  }
}
defineInterface(BluetoothPermissionResult, 'BluetoothPermissionResult', true);

class Bluetooth extends EventTarget {
  #referringDevice = null;

  constructor(token) {
    illegalConstructor(token);
    super();
  }

  static {
    isBluetooth = (o) => #referringDevice in Object(o);
  }

  get referringDevice() { return this.#referringDevice; }

  async getAvailability() {
    void this.#referringDevice;
    return btState !== 'unsupported';
  }

  // The devices this document holds.
  async getDevices() {
    void this.#referringDevice;
    return Array.from(devices.values());
  }

  async requestDevice(options = undefined) {
    void this.#referringDevice;
    if (options == null) options = {};
    const acceptAll = !!options.acceptAllDevices;
    const hasFilters = options.filters != null;
    if (acceptAll === hasFilters) {
      throw new TypeError("Either 'filters' should be present or 'acceptAllDevices' should be true, but not both.");
    }
    const filters = [];
    for (const f of hasFilters ? options.filters : []) {
      const filter = f || {};
      filters.push({
        name: filter.name,
        namePrefix: filter.namePrefix,
        services: Array.from(filter.services || [], serviceUUID),
      });
    }
    const request = { acceptAllDevices: acceptAll, filters };
    const allowed = Array.from(options.optionalServices || [], serviceUUID);
    for (const f of filters) allowed.push(...f.services);

    const chooser = vuvozaVez.chooser;
    if (typeof chooser !== 'function') throw domError('No device chooser.', 'NotFoundError');
    const chosen = await vuvozaVez.chooser(request);
    if (chosen == null || chosen.id == null || chosen.id === '') {
      throw domError('User cancelled the requestDevice() chooser.', 'NotFoundError');
    }
    const device = deviceFor(chosen.id, chosen.name);
    for (const u of allowed) deviceState(device).allowed.add(u);
    return device;
  }
}

defineEventHandlers(Bluetooth, isBluetooth, ['availabilitychanged', 'advertisementreceived', 'gattserverdisconnected',
  'characteristicvaluechanged', 'serviceadded', 'servicechanged', 'serviceremoved']);
defineInterface(Bluetooth, 'Bluetooth', secureContext);

// The one Bluetooth object, read through an accessor on Navigator.prototype.
const bluetooth = new Bluetooth(INTERNAL);
if (secureContext) {
  const accessor = {
    get bluetooth() {
      if (this !== navigator) throw new TypeError('Illegal invocation');
      return bluetooth;
    },
  };
  Object.defineProperty(Navigator.prototype, 'bluetooth', {
    get: Object.getOwnPropertyDescriptor(accessor, 'bluetooth').get, enumerable: true, configurable: true,
  });
}
