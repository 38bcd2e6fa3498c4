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

  // The devices this origin was given through requestDevice() and has not
  // forgotten, with the services they were allowed.
  async getDevices() {
    void this.#referringDevice;
    const m = await call('devices', {}, DEVICES_TIMEOUT_MS);
    const out = [];
    for (const d of Array.isArray(m.devices) ? m.devices : []) {
      if (d === null || typeof d !== 'object' || typeof d.id !== 'string' || d.id === '') continue;
      const device = deviceFor(d.id, typeof d.name === 'string' ? d.name : '');
      for (const u of Array.isArray(d.services) ? d.services : []) {
        if (typeof u === 'string') deviceState(device).allowed.add(u);
      }
      if (!out.includes(device)) out.push(device);
    }
    return out;
  }

  async requestDevice(options = undefined) {
    void this.#referringDevice;
    const { request, optionalServices } = canonicalRequest(options);
    const allowed = optionalServices.slice();
    for (const f of request.filters) allowed.push(...f.services);

    // The site's chooser when it has one, else the app's.
    const chosen = typeof vuvozaVez.chooser === 'function' ? await vuvozaVez.chooser(request) : await appChooser(request);
    if (chosen == null || chosen.id == null || chosen.id === '') {
      throw domError('User cancelled the requestDevice() chooser.', 'NotFoundError');
    }
    const device = deviceFor(chosen.id, chosen.name);
    for (const u of allowed) deviceState(device).allowed.add(u);
    // The app keeps the grant for getDevices(), also after a restart.
    post({ t: 'grant', id: device.id, name: device.name || '', services: allowed });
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
