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
    let bytes;
    if (ArrayBuffer.isView(value)) {
      bytes = new Uint8Array(value.buffer.slice(value.byteOffset, value.byteOffset + value.byteLength));
    } else {
      // ArrayBuffer's own slice refuses anything that is not one (a
      // borrowed toStringTag included), also for buffers of other frames.
      let copy = null;
      try { copy = sliceArrayBuffer.call(value, 0); } catch (e) { /* not an ArrayBuffer */ }
      if (!copy) throw new TypeError('The value must be an ArrayBuffer or a typed array.');
      bytes = new Uint8Array(copy);
    }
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
    throw domError('Reading values isn’t available in the app.', 'NotSupportedError');
  }

  async getDescriptor() {
    throw domError('Descriptors aren’t available in the app.', 'NotSupportedError');
  }

  async getDescriptors() {
    throw domError('Descriptors aren’t available in the app.', 'NotSupportedError');
  }
}

class BluetoothRemoteGATTService extends EventTarget {
  constructor(server, id, chars, charMap) {
    super();
    this._server = server;
    this._uuid = id;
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

  async getCharacteristics(characteristic) {
    const u = characteristic === undefined ? undefined : characteristicUUID(characteristic);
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
