// The 'advertisementreceived' event: a plain event with read-only fields.
function advertisementEvent(device, m) {
  const event = new Event('advertisementreceived');
  const fields = {
    device,
    name: typeof m.name === 'string' && m.name ? m.name : null,
    rssi: typeof m.rssi === 'number' ? m.rssi : null,
    txPower: null,
    appearance: null,
    uuids: Array.isArray(m.uuids) ? m.uuids.slice() : [],
    manufacturerData: new Map(),
    serviceData: new Map(),
  };
  for (const key of Object.keys(fields)) defineReadOnly(event, key, fields[key], true);
  return event;
}

class BluetoothDevice extends EventTarget {
  constructor(id, name) {
    super();
    this._id = id;
    this._name = name;
    this._allowed = new Set(); // empty: every service is allowed
    this._gatt = new BluetoothRemoteGATTServer(this);
    this._unwatch = null;
    this._watchers = 0;
    this._watch = null; // token of the current watch, see watchAdvertisements()
    this.ongattserverdisconnected = null;
    this.onadvertisementreceived = null;
  }

  get id() { return this._id; }
  get name() { return this._name || null; }
  get gatt() { return this._gatt; }
  get watchingAdvertisements() { return !!this._unwatch; }

  watchAdvertisements(options) {
    const signal = options ? options.signal : undefined;
    if (signal && signal.aborted) {
      return Promise.reject(domError('The Bluetooth operation was cancelled.', 'AbortError'));
    }
    this._watchers++;
    if (!this._unwatch) {
      this._watch = {};
      this._unwatch = scan((m) => {
        if (m.id === this._id) fire(this, advertisementEvent(this, m), 'onadvertisementreceived');
      });
    }
    if (signal) {
      // An abort counts off only against the watch this call joined: after
      // unwatchAdvertisements() or forget() a late abort must not end a
      // newer watch.
      const watch = this._watch;
      signal.addEventListener('abort', () => {
        if (this._watch !== watch) return;
        this._watchers--;
        if (this._watchers <= 0) this._stopWatch();
      }, { once: true });
    }
    return Promise.resolve();
  }

  unwatchAdvertisements() {
    this._stopWatch();
  }

  _stopWatch() {
    this._watchers = 0;
    const stop = this._unwatch;
    this._unwatch = null;
    this._watch = null;
    if (stop) stop();
  }

  async forget() {
    this._stopWatch();
    this._gatt.disconnect();
    if (devices.get(this._id) === this) devices.delete(this._id);
    // The grant goes too: getDevices() no longer returns the device.
    post({ t: 'forget', id: this._id });
  }
}

// The one device object per id. A device takes the first non-empty name it
// is offered and keeps it.
function deviceFor(id, name) {
  const key = text(id);
  const offered = name == null ? '' : text(name);
  let device = devices.get(key);
  if (!device) {
    device = new BluetoothDevice(key, offered);
    devices.set(key, device);
  } else if (!device._name && offered) {
    device._name = offered;
  }
  return device;
}
