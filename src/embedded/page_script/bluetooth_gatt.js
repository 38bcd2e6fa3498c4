// ---------------------------------------------------------------------
// Web Bluetooth objects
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

function charAddress(characteristic) {
  const service = characteristic._service;
  return { id: service._server._device._id, svc: service._uuid, chr: characteristic._uuid };
}

// How long a read waits for its answer, in milliseconds.
const READ_TIMEOUT_MS = 10000;

// The bytes of a value the page writes, copied: an ArrayBuffer or a view of one.
function bytesOf(value) {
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

// The value a "read" or "readDescriptor" answer carries.
function valueOf(m) {
  return new DataView(fromHex(m.data).buffer);
}

// The app names the UUIDs the blocklist excludes entirely with its services;
// a lookup by one of them is refused whether the device has it or not.
function refuseBlocked(server, u) {
  if (u !== undefined && server._blocked.has(u)) {
    throw domError('The UUID ' + u + ' is blocklisted.', 'SecurityError');
  }
}

// Runs a list query once per object and connection: query() is kept while
// it is pending or has succeeded, forgotten when it fails.
function cachedQuery(owner, field, query) {
  if (!owner[field]) {
    const pending = query();
    owner[field] = pending;
    pending.catch(() => { if (owner[field] === pending) owner[field] = null; });
  }
  return owner[field];
}

class BluetoothRemoteGATTDescriptor {
  constructor(characteristic, id) {
    this._characteristic = characteristic;
    this._uuid = id;
    this._value = null;
  }

  get characteristic() { return this._characteristic; }
  get uuid() { return this._uuid; }
  get value() { return this._value; }

  _address() {
    return { ...charAddress(this._characteristic), dsc: this._uuid };
  }

  async readValue() {
    if (!this._characteristic._service._server._connected) throw notConnected();
    const m = await call('readDescriptor', this._address(), READ_TIMEOUT_MS);
    this._value = valueOf(m);
    return this._value;
  }

  async writeValue(value) {
    const bytes = bytesOf(value);
    if (bytes.length > 512) throw domError('Value can’t exceed 512 bytes.', 'InvalidModificationError');
    if (!this._characteristic._service._server._connected) throw notConnected();
    await call('writeDescriptor', { ...this._address(), data: toHex(bytes) }, WRITE_TIMEOUT_MS);
    this._value = new DataView(bytes.buffer);
  }
}

class BluetoothRemoteGATTCharacteristic extends EventTarget {
  constructor(service, id, props, chars) {
    super();
    const p = props && typeof props === 'object' ? props : {};
    const flag = (k) => p[k] === true;
    this._service = service;
    this._uuid = id;
    this._value = null;
    this._properties = Object.freeze({
      broadcast: flag('broadcast'),
      read: flag('read'),
      writeWithoutResponse: flag('writeWithoutResponse'),
      write: flag('write'),
      notify: flag('notify'),
      indicate: flag('indicate'),
      authenticatedSignedWrites: flag('authenticatedSignedWrites'),
      reliableWrite: false,
      writableAuxiliaries: false,
    });
    this._descriptors = null;
    this.oncharacteristicvaluechanged = null;
    // "value" messages are routed through this map.
    chars.set(charKey(service._uuid, id), this);
  }

  get uuid() { return this._uuid; }
  get service() { return this._service; }
  get properties() { return this._properties; }
  get value() { return this._value; }

  writeValueWithResponse(value) { return this._write(value, true); }
  writeValueWithoutResponse(value) { return this._write(value, false); }

  // Without response only for a characteristic that has
  // write-without-response and not write.
  writeValue(value) {
    const p = this._properties;
    return this._write(value, p.write || !p.writeWithoutResponse);
  }

  async _write(value, response) {
    const bytes = bytesOf(value);
    if (bytes.length > 512) throw domError('Value can’t exceed 512 bytes.', 'InvalidModificationError');
    if (!this._service._server._connected) throw notConnected();
    await call('write', { ...charAddress(this), data: toHex(bytes), response }, WRITE_TIMEOUT_MS);
    this._value = new DataView(bytes.buffer);
  }

  async startNotifications() {
    const p = this._properties;
    if (!p.notify && !p.indicate) throw domError('GATT operation not permitted.', 'NotSupportedError');
    if (!this._service._server._connected) throw notConnected();
    await call('notify', { ...charAddress(this), on: true }, NOTIFY_TIMEOUT_MS);
    return this;
  }

  async stopNotifications() {
    if (this._service._server._connected) {
      await call('notify', { ...charAddress(this), on: false }, NOTIFY_TIMEOUT_MS);
    }
    return this;
  }

  async readValue() {
    if (!this._properties.read) throw domError('GATT operation not permitted.', 'NotSupportedError');
    if (!this._service._server._connected) throw notConnected();
    const m = await call('read', charAddress(this), READ_TIMEOUT_MS);
    this._value = valueOf(m);
    fire(this, new Event('characteristicvaluechanged', { bubbles: true }), 'oncharacteristicvaluechanged');
    return this._value;
  }

  async getDescriptors(descriptor) {
    const u = descriptor === undefined ? undefined : uuidOrName(descriptor, 'descriptor');
    const server = this._service._server;
    refuseBlocked(server, u);
    if (!server._connected) throw notConnected();
    const list = await cachedQuery(this, '_descriptors', () =>
      call('descriptors', charAddress(this), SERVICES_TIMEOUT_MS).then((m) => {
        const found = [];
        for (const d of Array.isArray(m.descriptors) ? m.descriptors : []) {
          if (d && typeof d.uuid === 'string') found.push(new BluetoothRemoteGATTDescriptor(this, d.uuid));
        }
        return found;
      }));
    const found = u === undefined ? list.slice() : list.filter((d) => d._uuid === u);
    if (!found.length) {
      throw domError(u === undefined
        ? 'No Descriptors found in Characteristic.'
        : 'No Descriptors matching UUID ' + u + ' found in Characteristic.', 'NotFoundError');
    }
    return found;
  }

  async getDescriptor(descriptor) {
    if (descriptor === undefined) throw new TypeError('A descriptor UUID is required.');
    return (await this.getDescriptors(descriptor))[0];
  }
}

class BluetoothRemoteGATTService extends EventTarget {
  constructor(server, id, chars, charMap) {
    super();
    this._server = server;
    this._uuid = id;
    this._charMap = charMap; // of the connection this service was found on
    this._included = null;
    this._chars = [];
    for (const c of Array.isArray(chars) ? chars : []) {
      if (c && typeof c.uuid === 'string') {
        this._chars.push(new BluetoothRemoteGATTCharacteristic(this, c.uuid, c.props, charMap));
      }
    }
  }

  get uuid() { return this._uuid; }
  get device() { return this._server._device; }
  get isPrimary() { return true; }

  async getIncludedServices(service) {
    const u = service === undefined ? undefined : serviceUUID(service);
    const server = this._server;
    const device = server._device;
    refuseBlocked(server, u);
    if (!server._connected) throw notConnected();
    const charMap = this._charMap;
    const list = await cachedQuery(this, '_included', () =>
      call('included', { id: device._id, svc: this._uuid }, SERVICES_TIMEOUT_MS).then((m) => {
        const found = [];
        for (const s of Array.isArray(m.services) ? m.services : []) {
          if (!s || typeof s.uuid !== 'string') continue;
          if (device._allowed.size && !device._allowed.has(s.uuid)) continue;
          found.push(new BluetoothRemoteGATTService(server, s.uuid, s.chars, charMap));
        }
        return found;
      }));
    const found = u === undefined ? list.slice() : list.filter((s) => s._uuid === u);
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

  async getCharacteristics(characteristic) {
    const u = characteristic === undefined ? undefined : characteristicUUID(characteristic);
    refuseBlocked(this._server, u);
    if (!this._server._connected) throw notConnected();
    const found = u === undefined ? this._chars.slice() : this._chars.filter((c) => c._uuid === u);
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
}

class BluetoothRemoteGATTServer {
  constructor(device) {
    this._device = device;
    this._connected = false;
    this._connecting = null;
    this._services = null;
    this._chars = new Map(); // charKey(service UUID, characteristic UUID) -> characteristic
    this._blocked = new Set(); // UUIDs the blocklist excludes, from the services answer
  }

  get device() { return this._device; }
  get connected() { return this._connected; }

  connect() {
    if (this._connected) return Promise.resolve(this);
    if (this._connecting) return this._connecting;
    const id = this._device._id;
    // Closes whatever this attempt left open at the app, unless a newer
    // connect() owns the link by now: the disconnect() that abandoned this
    // attempt was posted before the newer request, and another "disconnect"
    // would cancel that one.
    const close = () => {
      if (this._connected || (this._connecting && this._connecting !== pending)) return;
      post({ t: 'disconnect', id });
    };
    const pending = call('connect', { id }, CONNECT_TIMEOUT_MS).then((m) => {
      if (this._connecting !== pending) {
        // disconnect() was called meanwhile: close what the app opened.
        close();
        throw domError('Connection cancelled.', 'AbortError');
      }
      this._connecting = null;
      if (!this._device._name && typeof m.name === 'string' && m.name) this._device._name = m.name;
      this._connected = true;
      this._services = null;
      this._chars = new Map();
      return this;
    }, (e) => {
      if (this._connecting === pending) this._connecting = null;
      // Leave no half-open link behind on the application's side.
      close();
      throw e;
    });
    this._connecting = pending;
    return pending;
  }

  disconnect() {
    this._connecting = null;
    post({ t: 'disconnect', id: this._device._id });
    this._lost();
  }

  // The link is gone (disconnect() or a "disconnected" message).
  _lost() {
    if (!this._connected) return;
    this._connected = false;
    this._services = null;
    this._chars = new Map();
    fire(this._device, new Event('gattserverdisconnected', { bubbles: true }), 'ongattserverdisconnected');
  }

  async getPrimaryServices(service) {
    const device = this._device;
    const u = service === undefined ? undefined : serviceUUID(service);
    if (u !== undefined && device._allowed.size && !device._allowed.has(u)) {
      throw domError("Origin is not allowed to access the service. Tip: Add the service UUID to 'optionalServices' in requestDevice() options.", 'SecurityError');
    }
    if (!this._connected) throw notConnected();
    if (!this._services) {
      // Characteristics register in the map of the connection this query
      // belongs to, so a reconnect never routes values to older objects.
      const charMap = this._chars;
      const query = call('services', { id: device._id }, SERVICES_TIMEOUT_MS).then((m) => {
        if (Array.isArray(m.blocked)) this._blocked = new Set(m.blocked.filter((u) => typeof u === 'string'));
        const list = [];
        for (const s of Array.isArray(m.services) ? m.services : []) {
          if (!s || typeof s.uuid !== 'string') continue;
          if (device._allowed.size && !device._allowed.has(s.uuid)) continue;
          list.push(new BluetoothRemoteGATTService(this, s.uuid, s.chars, charMap));
        }
        return list;
      });
      this._services = query;
      query.catch(() => { if (this._services === query) this._services = null; });
    }
    const list = await this._services;
    refuseBlocked(this, u);
    const found = u === undefined ? list.slice() : list.filter((s) => s._uuid === u);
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
