// ---------------------------------------------------------------------
// Advertisements: the event and its data maps
// ---------------------------------------------------------------------

// The read-only maps of an advertisement's manufacturer data (by company
// identifier) and service data (by service UUID). Keys are converted as the
// interface's key type converts them.
function defineDataMap(name, toKey) {
  const cls = class {
    #map;

    constructor(token, entries) {
      illegalConstructor(token);
      this.#map = new Map(entries);
    }

    get size() { return this.#map.size; }
    entries() { return this.#map.entries(); }
    keys() { return this.#map.keys(); }
    values() { return this.#map.values(); }
    get(key) {
      requireArguments('get', name, arguments.length, 1);
      return this.#map.get(toKey(key));
    }
    has(key) {
      requireArguments('has', name, arguments.length, 1);
      return this.#map.has(toKey(key));
    }
    forEach(callback, thisArg = undefined) {
      if (typeof callback !== 'function') {
        throw new TypeError("Failed to execute 'forEach' on '" + name + "': The callback provided as parameter 1 is not a function.");
      }
      for (const [key, value] of this.#map) callback.call(thisArg, value, key, this);
    }
  };
  Object.defineProperty(cls, 'name', { value: name });
  defineInterface(cls, name, secureContext);
  Object.defineProperty(cls.prototype, Symbol.iterator, {
    value: cls.prototype.entries, writable: true, enumerable: false, configurable: true,
  });
  return cls;
}

const BluetoothManufacturerDataMap = defineDataMap('BluetoothManufacturerDataMap', (key) => Number(key) & 0xffff);
const BluetoothServiceDataMap = defineDataMap('BluetoothServiceDataMap', (key) => String(key));

// An optional integer member of the event's dictionary: null when absent,
// else truncated and wrapped into [min, max] as the conversion to a byte or
// an unsigned short does; NaN and infinities count as 0.
function integerOrNull(value, min, max) {
  if (value === undefined) return null;
  const n = Math.trunc(Number(value));
  if (!Number.isFinite(n)) return 0;
  const range = max - min + 1;
  return ((((n - min) % range) + range) % range) + min;
}

class BluetoothAdvertisingEvent extends Event {
  #s;

  constructor(type, init) {
    requireArguments('constructor', 'BluetoothAdvertisingEvent', arguments.length, 2);
    if (init === null || typeof init !== 'object') {
      throw new TypeError("Failed to construct 'BluetoothAdvertisingEvent': The provided value is not of type 'BluetoothAdvertisingEventInit'.");
    }
    if (!isDevice(init.device)) {
      throw new TypeError("Failed to construct 'BluetoothAdvertisingEvent': required member device is undefined or not a BluetoothDevice.");
    }
    const map = (value, cls) => {
      if (value === undefined) return new cls(INTERNAL, []);
      if (!(value instanceof cls)) {
        throw new TypeError("Failed to construct 'BluetoothAdvertisingEvent': the data map is not of type '" + cls.name + "'.");
      }
      return value;
    };
    const uuids = Object.freeze(Array.from(init.uuids === undefined ? [] : init.uuids, (u) => resolveUUIDName(u, 'service')));
    const fields = {
      device: init.device,
      uuids,
      name: init.name === undefined ? null : String(init.name),
      appearance: integerOrNull(init.appearance, 0, 0xffff),
      txPower: integerOrNull(init.txPower, -128, 127),
      rssi: integerOrNull(init.rssi, -128, 127),
      manufacturerData: map(init.manufacturerData, BluetoothManufacturerDataMap),
      serviceData: map(init.serviceData, BluetoothServiceDataMap),
    };
    super(type, init);
    this.#s = fields;
  }

  get device() { return this.#s.device; }
  get uuids() { return this.#s.uuids; }
  get name() { return this.#s.name; }
  get appearance() { return this.#s.appearance; }
  get txPower() { return this.#s.txPower; }
  get rssi() { return this.#s.rssi; }
  get manufacturerData() { return this.#s.manufacturerData; }
  get serviceData() { return this.#s.serviceData; }
}
defineInterface(BluetoothAdvertisingEvent, 'BluetoothAdvertisingEvent', secureContext, 2);

// The event's dictionary for one "adv" Message about device. Manufacturer data comes as
// { company identifier: hex }, service data as { UUID: hex }; entries that
// are not of that form are left out.
function advertisingInit(device, m) {
  const manufacturer = [];
  const service = [];
  if (m.manufacturerData && typeof m.manufacturerData === 'object') {
    for (const [key, hex] of Object.entries(m.manufacturerData)) {
      const company = Number(key);
      if (Number.isInteger(company) && company >= 0 && company <= 0xffff && typeof hex === 'string') {
        manufacturer.push([company, new DataView(fromHex(hex).buffer)]);
      }
    }
  }
  if (m.serviceData && typeof m.serviceData === 'object') {
    for (const [key, hex] of Object.entries(m.serviceData)) {
      if (FULL.test(key) && typeof hex === 'string') service.push([key, new DataView(fromHex(hex).buffer)]);
    }
  }
  return {
    bubbles: true,
    device,
    uuids: Array.isArray(m.uuids) ? m.uuids.filter((u) => typeof u === 'string' && FULL.test(u)) : [],
    name: typeof m.name === 'string' && m.name ? m.name : undefined,
    rssi: typeof m.rssi === 'number' && m.rssi >= -128 && m.rssi <= 127 ? m.rssi : undefined,
    manufacturerData: new BluetoothManufacturerDataMap(INTERNAL, manufacturer),
    serviceData: new BluetoothServiceDataMap(INTERNAL, service),
  };
}
