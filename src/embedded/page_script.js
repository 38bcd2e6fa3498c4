// Vantrel page script.
//
// Added by the application to every document of the page URL's origin before
// the document's own scripts run. In the top-level document it gives the page a Web Bluetooth
// surface (navigator.bluetooth), the application object (window.vuvozaVez),
// the receiving end of the application's messages (window.__dizodi) and the
// few changes that make the website behave like an application window.
//
// The application replaces the placeholder in the INFO line below with a JSON
// object such as {"platform":"linux","version":"1.8"} before injecting the
// text; nothing else in this file depends on how it is loaded.
(function () {
  'use strict';

  // Frames and a second injection do nothing at all: no globals, no messages.
  if (window.vuvozaVez !== undefined || window.top !== window) return;

  const INFO = __ROZODI_ZUVA__;
  const platform = String(INFO && INFO.platform);
  const version = String(INFO && INFO.version);

  // ---------------------------------------------------------------------
  // Posting to the application
  // ---------------------------------------------------------------------

  // The relay that provides window.chrome.webview.postMessage may install
  // itself after this script has started, so texts posted before it exists
  // wait here, in order, until it announces itself or a later post finds it.
  const relayQueue = [];

  function relay() {
    const webview = window.chrome && window.chrome.webview;
    return webview && typeof webview.postMessage === 'function' ? webview : null;
  }

  // Hands every queued text to the relay, oldest first. Returns false while
  // there is no relay yet.
  function flushRelayQueue() {
    const webview = relay();
    if (!webview) return false;
    while (relayQueue.length) {
      const text = relayQueue.shift();
      try { webview.postMessage(text); } catch (e) { /* lost; the caller's time-out covers it */ }
    }
    return true;
  }

  function postViaRelay(text) {
    relayQueue.push(text);
    flushRelayQueue();
  }

  // The posting function, chosen once from the platform. Each looks its
  // target up at post time; a missing target throws and post() swallows it.
  let native;
  if (platform === 'mac') {
    native = (text) => window.webkit.messageHandlers.gimbal.postMessage(text);
  } else if (platform === 'windows' || platform === 'linux') {
    native = postViaRelay;
    window.addEventListener('vantrel-relay-ready', flushRelayQueue);
  } else {
    // A page-global hook for running the script outside the application.
    native = (text) => __dezudaRuviZoruro(text); // eslint-disable-line no-undef
  }

  // Sends one Message as JSON text. Never throws.
  function post(m) {
    try { native(JSON.stringify(m)); } catch (e) { /* swallowed: requests end by their time-out */ }
  }

  // ---------------------------------------------------------------------
  // Root-element classes
  // ---------------------------------------------------------------------

  // The site hides its browser-only parts under these classes. The script may
  // run before the parser has created the root element; then an observer
  // waits for it.
  function mark() {
    const classes = ['in-app', 'in-app-' + platform];
    const root = document.documentElement;
    if (root) {
      root.classList.add(...classes);
      return;
    }
    const observer = new MutationObserver(() => {
      const el = document.documentElement;
      if (!el) return;
      el.classList.add(...classes);
      observer.disconnect();
    });
    observer.observe(document, { childList: true });
  }
  mark();

  // ---------------------------------------------------------------------
  // Small helpers
  // ---------------------------------------------------------------------

  // Throws e from a fresh task, so it is reported as an uncaught error
  // without interrupting the code that caught it.
  function rethrow(e) {
    setTimeout(() => { throw e; }, 0);
  }

  // Dispatches to the listeners first, then calls the "on" + type property
  // when it holds a function. Callers name that property themselves: building
  // it from event.type for each of thousands of Messages costs more than the
  // dispatch.
  function fire(target, event, handlerName) {
    target.dispatchEvent(event);
    const handler = target[handlerName];
    if (typeof handler === 'function') {
      try { handler.call(target, event); } catch (e) { rethrow(e); }
    }
  }

  function domError(message, name) {
    return new DOMException(message, name);
  }

  // String() that never throws (objects without a usable toString).
  function text(value) {
    try { return String(value); } catch (e) { return Object.prototype.toString.call(value); }
  }

  function defineReadOnly(target, key, value, enumerable) {
    Object.defineProperty(target, key, { value, writable: false, enumerable, configurable: false });
  }

  // ---------------------------------------------------------------------
  // UUIDs and hex data
  // ---------------------------------------------------------------------

  const BASE = '-0000-1000-8000-00805f9b34fb';
  const SHORT16 = /^(?:0x)?([0-9a-f]{4})$/;
  const SHORT32 = /^(?:0x)?([0-9a-f]{8})$/;
  const FULL = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

  // Normalises a service or characteristic UUID to its 36-character text.
  // Numbers are 32-bit aliases; texts may be 16- or 32-bit aliases (with or
  // without "0x") or full UUIDs. Registered names are not accepted.
  function uuid(u) {
    if (typeof u === 'number' && Number.isInteger(u) && u >= 0 && u <= 0xffffffff) {
      return u.toString(16).padStart(8, '0') + BASE;
    }
    const s = text(u).trim().toLowerCase();
    let match = SHORT16.exec(s);
    if (match) return '0000' + match[1] + BASE;
    match = SHORT32.exec(s);
    if (match) return match[1] + BASE;
    if (FULL.test(s)) return s;
    throw new TypeError("Invalid Bluetooth UUID: '" + text(u) + "'.");
  }

  const sliceArrayBuffer = ArrayBuffer.prototype.slice;

  function toHex(bytes) {
    let out = '';
    for (const b of bytes) out += (b < 16 ? '0' : '') + b.toString(16);
    return out;
  }

  // A last odd character is ignored; anything but a text counts as empty.
  function fromHex(hex) {
    const s = typeof hex === 'string' ? hex : '';
    const bytes = new Uint8Array(Math.floor(s.length / 2));
    for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(s.substr(2 * i, 2), 16);
    return bytes;
  }

  // ---------------------------------------------------------------------
  // State of this document
  // ---------------------------------------------------------------------

  // How long a request waits for its answer, in milliseconds.
  const WRITE_TIMEOUT_MS = 10000;
  const NOTIFY_TIMEOUT_MS = 10000;
  const CONNECT_TIMEOUT_MS = 25000;
  const SERVICES_TIMEOUT_MS = 30000;

  let btState = 'unknown'; // the application's Bluetooth state, from "state"
  const devices = new Map(); // device id -> BluetoothDevice, one object per id
  let nextReq = 1; // request numbers start at 1 in every document
  const waiting = new Map(); // request number -> { resolve, reject, timer }
  const scanners = new Set(); // advertisement callbacks; the app scans while any is registered

  // ---------------------------------------------------------------------
  // Requests and answers
  // ---------------------------------------------------------------------

  // Sends request t with the fields of args and waits for its "res". The
  // promise resolves with the whole answer or rejects with its error; without
  // an answer within ms milliseconds it rejects on its own.
  function call(t, args, ms) {
    return new Promise((resolve, reject) => {
      const req = nextReq++;
      const timer = setTimeout(() => {
        waiting.delete(req);
        reject(domError('Bluetooth: the app didn’t answer (' + t + ').', 'NetworkError'));
      }, ms);
      waiting.set(req, { resolve, reject, timer });
      post(Object.assign({ t, req }, args));
    });
  }

  // Settles the request a "res" answers. Unknown numbers (including answers
  // that come after the time-out) are ignored.
  function answer(m) {
    const entry = waiting.get(m.req);
    if (!entry) return;
    waiting.delete(m.req);
    clearTimeout(entry.timer);
    if (m.ok === true) {
      entry.resolve(m);
    } else {
      const message = typeof m.error === 'string' && m.error ? m.error : 'Bluetooth operation failed.';
      const name = typeof m.errorName === 'string' && m.errorName ? m.errorName : 'NetworkError';
      entry.reject(domError(message, name));
    }
  }

  // ---------------------------------------------------------------------
  // Scanning
  // ---------------------------------------------------------------------

  // Registers fn for every advertisement. The application scans while at
  // least one callback is registered. Returns a stop function that works once.
  function scan(fn) {
    scanners.add(fn);
    if (scanners.size === 1) post({ t: 'scan', on: true });
    let stopped = false;
    return function stop() {
      if (stopped) return;
      stopped = true;
      if (scanners.delete(fn) && scanners.size === 0) post({ t: 'scan', on: false });
    };
  }

  function advertised(m) {
    const device = devices.get(m.id);
    if (device && !device._name && typeof m.name === 'string' && m.name) device._name = m.name;
    for (const fn of Array.from(scanners)) {
      try { fn(m); } catch (e) { rethrow(e); }
    }
  }

  // Filter matching as requestDevice() does it, offered to the site's chooser.
  function matches(adv, options) {
    if (!options || options.acceptAllDevices) return true;
    const filters = Array.isArray(options.filters) ? options.filters : [];
    // Normalise every service first so a bad UUID always throws.
    const wanted = filters.map((f) => Array.from((f && f.services) || [], uuid));
    const name = adv && adv.name != null ? text(adv.name) : '';
    const uuids = (adv && Array.isArray(adv.uuids) ? adv.uuids : []).map(text);
    return filters.some((f, i) => {
      f = f || {};
      if (f.name !== undefined && f.name !== name) return false;
      if (f.namePrefix !== undefined && !(name && name.startsWith(text(f.namePrefix)))) return false;
      return wanted[i].every((u) => uuids.includes(u));
    });
  }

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
      const u = characteristic === undefined ? undefined : uuid(characteristic);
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
      const u = service === undefined ? undefined : uuid(service);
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

  class Bluetooth extends EventTarget {
    async getAvailability() {
      return btState !== 'unsupported';
    }

    async requestDevice(options) {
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
          services: Array.from(filter.services || [], uuid),
        });
      }
      const request = { acceptAllDevices: acceptAll, filters };
      const allowed = Array.from(options.optionalServices || [], uuid);
      for (const f of filters) allowed.push(...f.services);

      const chooser = vuvozaVez.chooser;
      if (typeof chooser !== 'function') throw domError('No device chooser.', 'NotFoundError');
      const chosen = await vuvozaVez.chooser(request);
      if (chosen == null || chosen.id == null || chosen.id === '') {
        throw domError('User cancelled the requestDevice() chooser.', 'NotFoundError');
      }
      const device = deviceFor(chosen.id, chosen.name);
      for (const u of allowed) device._allowed.add(u);
      return device;
    }
  }

  const bluetooth = new Bluetooth();
  bluetooth.onavailabilitychanged = null;
  Object.defineProperty(navigator, 'bluetooth', {
    value: bluetooth, writable: false, enumerable: false, configurable: true,
  });

  // ---------------------------------------------------------------------
  // The application object
  // ---------------------------------------------------------------------

  function openExternal(url) {
    // Throws the platform's TypeError for an address that does not parse.
    post({ t: 'open', url: new URL(url, location.href).href });
  }

  const vuvozaVez = new EventTarget();
  defineReadOnly(vuvozaVez, 'platform', platform, true);
  defineReadOnly(vuvozaVez, 'version', version, true);
  Object.defineProperty(vuvozaVez, 'btState', { get: () => btState, enumerable: true, configurable: false });
  Object.defineProperty(vuvozaVez, 'chooser', { value: null, writable: true, enumerable: true, configurable: false });
  defineReadOnly(vuvozaVez, 'device', function device(id, name, services) {
    const extra = Array.from(services || [], uuid);
    const d = deviceFor(id, name);
    for (const u of extra) d._allowed.add(u);
    return d;
  }, true);
  defineReadOnly(vuvozaVez, 'scan', scan, true);
  defineReadOnly(vuvozaVez, 'matches', matches, true);
  defineReadOnly(vuvozaVez, 'uuid', uuid, true);
  defineReadOnly(vuvozaVez, 'openExternal', openExternal, true);
  defineReadOnly(vuvozaVez, 'ndi', function ndi(m) {
    post(Object.assign({}, m, { t: 'ndi' }));
  }, true);
  defineReadOnly(vuvozaVez, 'update', function update() {
    post({ t: 'update' });
  }, true);
  defineReadOnly(window, 'vuvozaVez', vuvozaVez, false);

  // ---------------------------------------------------------------------
  // Messages from the application
  // ---------------------------------------------------------------------

  function onValue(m) {
    const device = devices.get(m.id);
    if (!device) return;
    const characteristic = device._gatt._chars.get(charKey(m.svc, m.chr));
    if (!characteristic) return;
    characteristic._value = new DataView(fromHex(m.data).buffer);
    fire(characteristic, new Event('characteristicvaluechanged', { bubbles: true }), 'oncharacteristicvaluechanged');
  }

  // Until the "state" that answers this document's "hello" has come, what
  // arrives about requests, scans, devices, NDI video and the update was meant
  // for the page before (request numbers start again at 1 in every document; a
  // batch queued as the navigation committed can run in this document) and is
  // ignored.
  let helloAnswered = false;
  const beforeHello = new Set(['res', 'adv', 'value', 'disconnected', 'ndi', 'update']);

  function dispatch(m) {
    if (!helloAnswered && beforeHello.has(m.t)) return;
    switch (m.t) {
      case 'res':
        answer(m);
        break;
      case 'adv':
        advertised(m);
        break;
      case 'value':
        onValue(m);
        break;
      case 'disconnected': {
        const device = devices.get(m.id);
        if (device) device._gatt._lost();
        break;
      }
      case 'ndi':
        fire(vuvozaVez, new MessageEvent('ndi', { data: m }), 'onndi');
        break;
      case 'update':
        fire(vuvozaVez, new MessageEvent('update', { data: m }), 'onupdate');
        break;
      case 'touch':
        fire(vuvozaVez, new Event('touch'), 'ontouch');
        break;
      case 'state':
        helloAnswered = true;
        if (typeof m.state === 'string' && m.state !== btState) {
          const wasAvailable = btState !== 'unsupported';
          btState = m.state;
          fire(vuvozaVez, new Event('btstate'), 'onbtstate');
          // An adapter removed or added: what getAvailability() answers changed.
          const available = btState !== 'unsupported';
          if (available !== wasAvailable) {
            const event = new Event('availabilitychanged');
            Object.defineProperty(event, 'value', { value: available, enumerable: true });
            fire(bluetooth, event, 'onavailabilitychanged');
          }
        }
        break;
      default:
        break;
    }
  }

  // One call per Message, several per batch: it must never throw, or the
  // rest of the batch would be lost.
  function receive(m) {
    if (m === null || typeof m !== 'object') return;
    try { dispatch(m); } catch (e) { rethrow(e); }
  }

  // A batch of Messages, in order.
  function receiveBatch(batch) {
    if (Array.isArray(batch)) for (const m of batch) receive(m);
  }

  Object.defineProperty(window, '__dizodi', {
    value: Object.freeze({ receive, receiveBatch }), writable: false, enumerable: false, configurable: false,
  });

  // ---------------------------------------------------------------------
  // Application-window behaviour
  // ---------------------------------------------------------------------

  // Links to another origin, or with target "_blank", open in the default
  // browser; same-origin links navigate inside the window.
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented) return;
    const target = e.target;
    const link = target && typeof target.closest === 'function' ? target.closest('a[href]') : null;
    if (!link || link.hasAttribute('download')) return;
    let url;
    try { url = new URL(link.getAttribute('href'), location.href); } catch (err) { return; }
    if (url.protocol === 'blob:' || url.protocol === 'data:' || url.protocol === 'javascript:') return;
    const blank = (link.getAttribute('target') || '').toLowerCase() === '_blank';
    if (url.origin !== location.origin || blank) {
      e.preventDefault();
      openExternal(url.href);
    }
  }, true);

  // New windows also go to the default browser.
  window.open = function open(url) {
    if (url) {
      try { openExternal(url); } catch (e) { /* an address that does not parse opens nothing */ }
    }
    return null;
  };

  // No browser context menu, except where text is edited or selected.
  document.addEventListener('contextmenu', (e) => {
    const target = e.target;
    const editable = target && typeof target.closest === 'function' &&
      target.closest('input, textarea, [contenteditable=""], [contenteditable="true" i]');
    if (editable) return;
    const selection = window.getSelection();
    if (selection && selection.toString() !== '') return;
    e.preventDefault();
  }, true);

  // A file dropped on the window must not replace the page.
  function onDrag(e) {
    const types = e.dataTransfer && e.dataTransfer.types;
    if (types && Array.from(types).includes('Files')) e.preventDefault();
  }
  window.addEventListener('dragover', onDrag);
  window.addEventListener('drop', onDrag);

  window.addEventListener('error', (e) => {
    post({ t: 'log', text: 'JS error: ' + e.message + ' (' + e.filename + ':' + e.lineno + ')' });
  });

  window.addEventListener('unhandledrejection', (e) => {
    const reason = e.reason;
    const message = reason != null && reason.message ? reason.message : reason;
    post({ t: 'log', text: 'Unhandled promise rejection: ' + text(message) });
  });

  // Last: the application resets its side for this page and answers "state".
  post({ t: 'hello' });
})();
