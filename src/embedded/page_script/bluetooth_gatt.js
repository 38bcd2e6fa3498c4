// ---------------------------------------------------------------------
// GATT: server, services, characteristics, their properties, descriptors
// ---------------------------------------------------------------------

const NOT_CONNECTED = 'GATT Server is disconnected. Cannot perform GATT operations. (Re)connect first with `device.gatt.connect`.';

function notConnected() {
  return domError(NOT_CONNECTED, 'NetworkError');
}

// Characteristics are told apart by their service and their own UUID: the
// key of a connection's characteristic map, and the fields that name one in
// "write" and "notify" requests and in "value" Messages.
function charKey(svc, chr) {
  return svc + '|' + chr;
}

// Each object keeps its state in one private record; these functions, set
// as the classes are defined, are how the rest of the script reaches it.
let serverState; // BluetoothRemoteGATTServer -> { device, connected, connecting, services, chars, blocked }
let serviceState; // BluetoothRemoteGATTService -> { server, uuid, chars, charMap, included }
let characteristicState; // BluetoothRemoteGATTCharacteristic -> { service, uuid, value, properties, descriptors }
let descriptorState; // BluetoothRemoteGATTDescriptor -> { characteristic, uuid, value }
let isService; // whether a value is a BluetoothRemoteGATTService
let isCharacteristic; // whether a value is a BluetoothRemoteGATTCharacteristic

function charAddress(characteristic) {
  const c = characteristicState(characteristic);
  const s = serviceState(c.service);
  return { id: deviceState(serverState(s.server).device).id, svc: s.uuid, chr: c.uuid };
}

function connectedServer(service) {
  return serverState(serviceState(service).server).connected;
}

// How long a read waits for its answer, in milliseconds.
const READ_TIMEOUT_MS = 10000;

// The value a "read" or "readDescriptor" answer carries.
function valueOf(m) {
  return new DataView(fromHex(m.data).buffer);
}

// The app names the UUIDs the blocklist excludes entirely with its services;
// a lookup by one of them is refused whether the device has it or not.
function refuseBlocked(server, u) {
  if (u !== undefined && serverState(server).blocked.has(u)) {
    throw domError('The UUID ' + u + ' is blocklisted.', 'SecurityError');
  }
}

// Runs a list query once per object and connection: query() is kept in
// record[field] while it is pending or has succeeded, forgotten when it fails.
function cachedQuery(record, field, query) {
  if (!record[field]) {
    const pending = query();
    record[field] = pending;
    pending.catch(() => { if (record[field] === pending) record[field] = null; });
  }
  return record[field];
}

const PROPERTY_NAMES = ['broadcast', 'read', 'writeWithoutResponse', 'write', 'notify', 'indicate',
  'authenticatedSignedWrites', 'reliableWrite', 'writableAuxiliaries'];

class BluetoothCharacteristicProperties {
  #flags;

  constructor(token, props) {
    illegalConstructor(token);
    const p = props && typeof props === 'object' ? props : {};
    // Reliable writes and writable auxiliaries are never reported.
    this.#flags = {};
    for (const k of PROPERTY_NAMES.slice(0, 7)) this.#flags[k] = p[k] === true;
    this.#flags.reliableWrite = false;
    this.#flags.writableAuxiliaries = false;
  }

  get broadcast() { return this.#flags.broadcast; }
  get read() { return this.#flags.read; }
  get writeWithoutResponse() { return this.#flags.writeWithoutResponse; }
  get write() { return this.#flags.write; }
  get notify() { return this.#flags.notify; }
  get indicate() { return this.#flags.indicate; }
  get authenticatedSignedWrites() { return this.#flags.authenticatedSignedWrites; }
  get reliableWrite() { return this.#flags.reliableWrite; }
  get writableAuxiliaries() { return this.#flags.writableAuxiliaries; }
}

// The bytes of a BufferSource, copied; a TypeError for anything else.
function bufferSourceBytes(value) {
  if (ArrayBuffer.isView(value)) {
    return new Uint8Array(value.buffer.slice(value.byteOffset, value.byteOffset + value.byteLength));
  }
  // ArrayBuffer's own slice refuses anything that is not one (a borrowed
  // toStringTag included), also for buffers of other frames.
  let copy = null;
  try { copy = sliceArrayBuffer.call(value, 0); } catch (e) { /* not an ArrayBuffer */ }
  if (!copy) throw new TypeError('The value must be an ArrayBuffer or a typed array.');
  return new Uint8Array(copy);
}

class BluetoothRemoteGATTCharacteristic extends EventTarget {
  #s;

  constructor(token, service, id, props, chars) {
    illegalConstructor(token);
    super();
    this.#s = {
      service, uuid: id, value: null, properties: new BluetoothCharacteristicProperties(INTERNAL, props), descriptors: null,
    };
    // "value" messages are routed through this map.
    chars.set(charKey(serviceState(service).uuid, id), this);
  }

  static {
    characteristicState = (c) => c.#s;
    isCharacteristic = (o) => #s in Object(o);
  }

  get uuid() { return this.#s.uuid; }
  get service() { return this.#s.service; }
  get properties() { return this.#s.properties; }
  get value() { return this.#s.value; }

  async writeValueWithResponse(value) { return this.#write(value, true); }
  async writeValueWithoutResponse(value) { return this.#write(value, false); }

  // Without response only for a characteristic that has
  // write-without-response and not write.
  async writeValue(value) {
    const p = this.#s.properties;
    return this.#write(value, p.write || !p.writeWithoutResponse);
  }

  async #write(value, response) {
    const bytes = bufferSourceBytes(value);
    if (bytes.length > 512) throw domError('Value can’t exceed 512 bytes.', 'InvalidModificationError');
    if (!connectedServer(this.#s.service)) throw notConnected();
    await call('write', { ...charAddress(this), data: toHex(bytes), response }, WRITE_TIMEOUT_MS);
    this.#s.value = new DataView(bytes.buffer);
  }

  async startNotifications() {
    const p = this.#s.properties;
    if (!p.notify && !p.indicate) throw domError('GATT operation not permitted.', 'NotSupportedError');
    if (!connectedServer(this.#s.service)) throw notConnected();
    await call('notify', { ...charAddress(this), on: true }, NOTIFY_TIMEOUT_MS);
    return this;
  }

  async stopNotifications() {
    if (connectedServer(this.#s.service)) {
      await call('notify', { ...charAddress(this), on: false }, NOTIFY_TIMEOUT_MS);
    }
    return this;
  }

  async readValue() {
    const s = this.#s;
    if (!s.properties.read) throw domError('GATT operation not permitted.', 'NotSupportedError');
    if (!connectedServer(s.service)) throw notConnected();
    const m = await call('read', charAddress(this), READ_TIMEOUT_MS);
    s.value = valueOf(m);
    const device = serverState(serviceState(s.service).server).device;
    dispatchAlong([this, s.service, device, bluetooth], Event, 'characteristicvaluechanged', { bubbles: true });
    return s.value;
  }

  async getDescriptors(descriptor = undefined) {
    const s = this.#s;
    const u = descriptor === undefined ? undefined : uuidOrName(descriptor, 'descriptor');
    const server = serviceState(s.service).server;
    refuseBlocked(server, u);
    if (!connectedServer(s.service)) throw notConnected();
    const list = await cachedQuery(s, 'descriptors', () =>
      call('descriptors', charAddress(this), SERVICES_TIMEOUT_MS).then((m) => {
        const found = [];
        for (const d of Array.isArray(m.descriptors) ? m.descriptors : []) {
          if (d && typeof d.uuid === 'string') found.push(new BluetoothRemoteGATTDescriptor(INTERNAL, this, d.uuid));
        }
        return found;
      }));
    const found = u === undefined ? list.slice() : list.filter((d) => descriptorState(d).uuid === u);
    if (!found.length) {
      throw domError(u === undefined
        ? 'No Descriptors found in Characteristic.'
        : 'No Descriptors matching UUID ' + u + ' found in Characteristic.', 'NotFoundError');
    }
    return found;
  }

  async getDescriptor(descriptor) {
    void this.#s;
    requireArguments('getDescriptor', 'BluetoothRemoteGATTCharacteristic', arguments.length, 1);
    if (descriptor === undefined) throw new TypeError('A descriptor UUID is required.');
    return (await this.getDescriptors(descriptor))[0];
  }
}

// A characteristic's descriptor, as the app lists them.
class BluetoothRemoteGATTDescriptor {
  #s;

  constructor(token, characteristic, id) {
    illegalConstructor(token);
    this.#s = { characteristic, uuid: id, value: null };
  }

  static {
    descriptorState = (d) => d.#s;
  }

  get characteristic() { return this.#s.characteristic; }
  get uuid() { return this.#s.uuid; }
  get value() { return this.#s.value; }

  #address() {
    return { ...charAddress(this.#s.characteristic), dsc: this.#s.uuid };
  }

  #connected() {
    return connectedServer(characteristicState(this.#s.characteristic).service);
  }

  async readValue() {
    const s = this.#s;
    if (!this.#connected()) throw notConnected();
    const m = await call('readDescriptor', this.#address(), READ_TIMEOUT_MS);
    s.value = valueOf(m);
    return s.value;
  }

  async writeValue(value) {
    const s = this.#s;
    requireArguments('writeValue', 'BluetoothRemoteGATTDescriptor', arguments.length, 1);
    const bytes = bufferSourceBytes(value);
    if (bytes.length > 512) throw domError('Value can’t exceed 512 bytes.', 'InvalidModificationError');
    if (!this.#connected()) throw notConnected();
    await call('writeDescriptor', { ...this.#address(), data: toHex(bytes) }, WRITE_TIMEOUT_MS);
    s.value = new DataView(bytes.buffer);
  }
}

class BluetoothRemoteGATTService extends EventTarget {
  #s;

  constructor(token, server, id, chars, charMap) {
    illegalConstructor(token);
    super();
    this.#s = { server, uuid: id, chars: [], charMap, included: null };
    for (const c of Array.isArray(chars) ? chars : []) {
      if (c && typeof c.uuid === 'string') {
        this.#s.chars.push(new BluetoothRemoteGATTCharacteristic(INTERNAL, this, c.uuid, c.props, charMap));
      }
    }
  }

  static {
    serviceState = (s) => s.#s;
    isService = (o) => #s in Object(o);
  }

  get uuid() { return this.#s.uuid; }
  get device() { return serverState(this.#s.server).device; }
  get isPrimary() { void this.#s; return true; }

  async getCharacteristics(characteristic = undefined) {
    const u = characteristic === undefined ? undefined : characteristicUUID(characteristic);
    refuseBlocked(this.#s.server, u);
    if (!connectedServer(this)) throw notConnected();
    const found = u === undefined ? this.#s.chars.slice()
      : this.#s.chars.filter((c) => characteristicState(c).uuid === u);
    if (!found.length) {
      throw domError(u === undefined
        ? 'No Characteristics found in service.'
        : 'No Characteristics matching UUID ' + u + ' found in Service.', 'NotFoundError');
    }
    return found;
  }

  async getCharacteristic(characteristic) {
    if (characteristic === undefined) throw new TypeError('A characteristic UUID is required.');
    return (await this.getCharacteristics(characteristic))[0];
  }

  // Included services the origin may use, asked once per connection.
  async getIncludedServices(service = undefined) {
    const s = this.#s;
    const u = service === undefined ? undefined : serviceUUID(service);
    const server = s.server;
    const device = deviceState(serverState(server).device);
    refuseBlocked(server, u);
    if (!connectedServer(this)) throw notConnected();
    const list = await cachedQuery(s, 'included', () =>
      call('included', { id: device.id, svc: s.uuid }, SERVICES_TIMEOUT_MS).then((m) => {
        const found = [];
        for (const x of Array.isArray(m.services) ? m.services : []) {
          if (!x || typeof x.uuid !== 'string') continue;
          if (device.allowed.size && !device.allowed.has(x.uuid)) continue;
          found.push(new BluetoothRemoteGATTService(INTERNAL, server, x.uuid, x.chars, s.charMap));
        }
        return found;
      }));
    const found = u === undefined ? list.slice() : list.filter((x) => serviceState(x).uuid === u);
    if (!found.length) {
      throw domError(u === undefined
        ? 'No Services found in service.'
        : 'No Services matching UUID ' + u + ' found in Service.', 'NotFoundError');
    }
    return found;
  }

  async getIncludedService(service) {
    if (service === undefined) throw new TypeError('A service UUID is required.');
    return (await this.getIncludedServices(service))[0];
  }
}

class BluetoothRemoteGATTServer {
  #s;

  constructor(token, device) {
    illegalConstructor(token);
    // chars: charKey(service UUID, characteristic UUID) -> characteristic
    // blocked: the UUIDs the blocklist excludes, from the services answer
    this.#s = { device, connected: false, connecting: null, services: null, chars: new Map(), blocked: new Set() };
  }

  static {
    serverState = (s) => s.#s;
  }

  get device() { return this.#s.device; }
  get connected() { return this.#s.connected; }

  // Not async: while a connect is pending every call returns its promise.
  connect() {
    let s;
    try { s = this.#s; } catch (e) { return Promise.reject(e); }
    if (s.connected) return Promise.resolve(this);
    if (s.connecting) return s.connecting;
    const device = deviceState(s.device);
    const id = device.id;
    // Closes whatever this attempt left open at the app, unless a newer
    // connect() owns the link by now: the disconnect() that abandoned this
    // attempt was posted before the newer request, and another "disconnect"
    // would cancel that one.
    const close = () => {
      if (s.connected || (s.connecting && s.connecting !== pending)) return;
      post({ t: 'disconnect', id });
    };
    const pending = call('connect', { id }, CONNECT_TIMEOUT_MS).then((m) => {
      if (s.connecting !== pending) {
        // disconnect() was called meanwhile: close what the app opened.
        close();
        throw domError('Connection cancelled.', 'AbortError');
      }
      s.connecting = null;
      if (!device.name && typeof m.name === 'string' && m.name) device.name = m.name;
      s.connected = true;
      s.services = null;
      s.chars = new Map();
      return this;
    }, (e) => {
      if (s.connecting === pending) s.connecting = null;
      // Leave no half-open link behind on the application's side.
      close();
      throw e;
    });
    s.connecting = pending;
    return pending;
  }

  disconnect() {
    const s = this.#s;
    s.connecting = null;
    post({ t: 'disconnect', id: deviceState(s.device).id });
    gattLost(this);
  }

  async getPrimaryServices(service = undefined) {
    const s = this.#s;
    const device = deviceState(s.device);
    const u = service === undefined ? undefined : serviceUUID(service);
    if (u !== undefined && device.allowed.size && !device.allowed.has(u)) {
      throw domError("Origin is not allowed to access the service. Tip: Add the service UUID to 'optionalServices' in requestDevice() options.", 'SecurityError');
    }
    if (!s.connected) throw notConnected();
    if (!s.services) {
      // Characteristics register in the map of the connection this query
      // belongs to, so a reconnect never routes values to older objects.
      const charMap = s.chars;
      const query = call('services', { id: device.id }, SERVICES_TIMEOUT_MS).then((m) => {
        if (Array.isArray(m.blocked)) s.blocked = new Set(m.blocked.filter((x) => typeof x === 'string'));
        const list = [];
        for (const found of Array.isArray(m.services) ? m.services : []) {
          if (!found || typeof found.uuid !== 'string') continue;
          if (device.allowed.size && !device.allowed.has(found.uuid)) continue;
          list.push(new BluetoothRemoteGATTService(INTERNAL, this, found.uuid, found.chars, charMap));
        }
        return list;
      });
      s.services = query;
      query.catch(() => { if (s.services === query) s.services = null; });
    }
    const list = await s.services;
    refuseBlocked(this, u);
    const found = u === undefined ? list.slice() : list.filter((x) => serviceState(x).uuid === u);
    if (!found.length) {
      throw domError(u === undefined
        ? 'No Services found in device.'
        : 'No Services matching UUID ' + u + ' found in Device.', 'NotFoundError');
    }
    return found;
  }

  async getPrimaryService(service) {
    if (service === undefined) throw new TypeError('A service UUID is required.');
    return (await this.getPrimaryServices(service))[0];
  }
}

// The link is gone (disconnect() or a "disconnected" message).
function gattLost(server) {
  const s = serverState(server);
  if (!s.connected) return;
  s.connected = false;
  s.services = null;
  s.chars = new Map();
  const device = s.device;
  dispatchAlong([device, bluetooth], Event, 'gattserverdisconnected', { bubbles: true });
}

// A "value" Message for a characteristic of the current connection: the new
// value, then the event along characteristic, service, device, Bluetooth.
function characteristicChanged(server, svc, chr, bytes) {
  const characteristic = serverState(server).chars.get(charKey(svc, chr));
  if (!characteristic) return;
  const c = characteristicState(characteristic);
  c.value = new DataView(bytes.buffer);
  const device = serverState(server).device;
  dispatchAlong([characteristic, c.service, device, bluetooth], Event, 'characteristicvaluechanged', { bubbles: true });
}

defineEventHandlers(BluetoothRemoteGATTService, isService,
  ['characteristicvaluechanged', 'serviceadded', 'servicechanged', 'serviceremoved']);
defineEventHandlers(BluetoothRemoteGATTCharacteristic, isCharacteristic,
  ['characteristicvaluechanged']);
for (const [cls, name] of [
  [BluetoothRemoteGATTServer, 'BluetoothRemoteGATTServer'],
  [BluetoothRemoteGATTService, 'BluetoothRemoteGATTService'],
  [BluetoothRemoteGATTCharacteristic, 'BluetoothRemoteGATTCharacteristic'],
  [BluetoothCharacteristicProperties, 'BluetoothCharacteristicProperties'],
  [BluetoothRemoteGATTDescriptor, 'BluetoothRemoteGATTDescriptor'],
]) {
  defineInterface(cls, name, secureContext);
}
