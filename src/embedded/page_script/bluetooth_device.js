// ---------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------

let deviceState; // BluetoothDevice -> { id, name, allowed, gatt, unwatch, watchers, watch }
let isDevice; // whether a value is a BluetoothDevice

class BluetoothDevice extends EventTarget {
  #s;

  constructor(token, id, name) {
    illegalConstructor(token);
    super();
    this.#s = {
      id,
      name,
      allowed: new Set(), // empty: every service is allowed
      gatt: null,
      unwatch: null,
      watchers: 0,
      watch: null, // token of the current watch, see watchAdvertisements()
    };
    this.#s.gatt = new BluetoothRemoteGATTServer(INTERNAL, this);
  }

  static {
    deviceState = (d) => d.#s;
    isDevice = (o) => #s in Object(o);
  }

  get id() { return this.#s.id; }
  get name() { return this.#s.name || null; }
  get gatt() { return this.#s.gatt; }
  get watchingAdvertisements() { return !!this.#s.unwatch; }

  async watchAdvertisements(options = undefined) {
    const s = this.#s;
    const signal = options ? options.signal : undefined;
    if (signal && signal.aborted) {
      throw domError('The Bluetooth operation was cancelled.', 'AbortError');
    }
    s.watchers++;
    if (!s.unwatch) {
      s.watch = {};
      s.unwatch = scan((m) => {
        if (m.id === s.id) dispatchAlong([this, bluetooth], BluetoothAdvertisingEvent, 'advertisementreceived', advertisingInit(this, m));
      });
    }
    if (signal) {
      // An abort counts off only against the watch this call joined: after
      // unwatchAdvertisements() or forget() a late abort must not end a
      // newer watch.
      const watch = s.watch;
      signal.addEventListener('abort', () => {
        if (s.watch !== watch) return;
        s.watchers--;
        if (s.watchers <= 0) stopWatch(s);
      }, { once: true });
    }
  }

  unwatchAdvertisements() {
    stopWatch(this.#s);
  }

  async forget() {
    const s = this.#s;
    stopWatch(s);
    s.gatt.disconnect();
    if (devices.get(s.id) === this) devices.delete(s.id);
    // The grant goes too: getDevices() no longer returns the device.
    post({ t: 'forget', id: s.id });
  }
}

function stopWatch(s) {
  s.watchers = 0;
  const stop = s.unwatch;
  s.unwatch = null;
  s.watch = null;
  if (stop) stop();
}

// A device takes the first non-empty name it is offered and keeps it.
function offerName(device, name) {
  const s = deviceState(device);
  if (!s.name && name) s.name = name;
}

// The one device object per id.
function deviceFor(id, name) {
  const key = text(id);
  const offered = name == null ? '' : text(name);
  let device = devices.get(key);
  if (!device) {
    device = new BluetoothDevice(INTERNAL, key, offered);
    devices.set(key, device);
  } else {
    offerName(device, offered);
  }
  return device;
}

defineEventHandlers(BluetoothDevice, isDevice, ['advertisementreceived', 'gattserverdisconnected',
  'characteristicvaluechanged', 'serviceadded', 'servicechanged', 'serviceremoved']);
defineInterface(BluetoothDevice, 'BluetoothDevice', secureContext);
