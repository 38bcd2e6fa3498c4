// The Web Bluetooth interfaces on window as a page sees them: interface
// objects, prototype chains, members and their lengths, constructors, the
// objects the script hands out being instances with no reachable state, the
// event handler attributes, and events bubbling along the Bluetooth tree.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DEVICE, SERVICES, connectDevice, openPage, receive, useBrowser } from './harness.mjs';

const env = useBrowser();
const BASE = '-0000-1000-8000-00805f9b34fb';

// Members of each interface's prototype: a number is an operation and its
// length, 'r' a read-only attribute, 'rw' an attribute with a setter.
const handlers = (...types) => Object.fromEntries(types.map((type) => ['on' + type, 'rw']));
const CHARACTERISTIC_EVENTS = handlers('characteristicvaluechanged');
const DEVICE_EVENTS = handlers('advertisementreceived', 'gattserverdisconnected');
const SERVICE_EVENTS = handlers('serviceadded', 'servicechanged', 'serviceremoved');
const DATA_MAP = { size: 'r', entries: 0, keys: 0, values: 0, forEach: 1, get: 1, has: 1 };

// [name, parent interface or null, constructor length or null where the page
//  cannot construct it, members]
const INTERFACES = [
  ['Bluetooth', 'EventTarget', null, {
    getAvailability: 0, referringDevice: 'r', getDevices: 0, requestDevice: 0, onavailabilitychanged: 'rw',
    ...DEVICE_EVENTS, ...CHARACTERISTIC_EVENTS, ...SERVICE_EVENTS,
  }],
  ['BluetoothPermissionResult', 'PermissionStatus', null, { devices: 'rw' }],
  ['ValueEvent', 'Event', 1, { value: 'r' }],
  ['BluetoothDevice', 'EventTarget', null, {
    id: 'r', name: 'r', gatt: 'r', forget: 0, watchAdvertisements: 0, watchingAdvertisements: 'r',
    // Kept besides the standard's members: the site stops its watch with it.
    unwatchAdvertisements: 0,
    ...DEVICE_EVENTS, ...CHARACTERISTIC_EVENTS, ...SERVICE_EVENTS,
  }],
  ['BluetoothManufacturerDataMap', null, null, DATA_MAP],
  ['BluetoothServiceDataMap', null, null, DATA_MAP],
  ['BluetoothAdvertisingEvent', 'Event', 2, {
    device: 'r', uuids: 'r', name: 'r', appearance: 'r', txPower: 'r', rssi: 'r', manufacturerData: 'r', serviceData: 'r',
  }],
  ['BluetoothRemoteGATTServer', null, null, {
    device: 'r', connected: 'r', connect: 0, disconnect: 0, getPrimaryService: 1, getPrimaryServices: 0,
  }],
  ['BluetoothRemoteGATTService', 'EventTarget', null, {
    device: 'r', uuid: 'r', isPrimary: 'r', getCharacteristic: 1, getCharacteristics: 0,
    getIncludedService: 1, getIncludedServices: 0, ...CHARACTERISTIC_EVENTS, ...SERVICE_EVENTS,
  }],
  ['BluetoothRemoteGATTCharacteristic', 'EventTarget', null, {
    service: 'r', uuid: 'r', properties: 'r', value: 'r', getDescriptor: 1, getDescriptors: 0, readValue: 0,
    writeValue: 1, writeValueWithResponse: 1, writeValueWithoutResponse: 1, startNotifications: 0,
    stopNotifications: 0, ...CHARACTERISTIC_EVENTS,
  }],
  ['BluetoothCharacteristicProperties', null, null, Object.fromEntries(['broadcast', 'read', 'writeWithoutResponse',
    'write', 'notify', 'indicate', 'authenticatedSignedWrites', 'reliableWrite', 'writableAuxiliaries'].map((k) => [k, 'r']))],
  ['BluetoothRemoteGATTDescriptor', null, null, { characteristic: 'r', uuid: 'r', value: 'r', readValue: 0, writeValue: 1 }],
];

// What a page finds of one interface, in the terms of the table.
function inspect([name, parent]) {
  const own = Object.getOwnPropertyDescriptor(window, name);
  const I = window[name];
  if (!own || typeof I !== 'function') return { missing: true };
  const proto = I.prototype;
  const members = {};
  const problems = [];
  for (const key of Object.getOwnPropertyNames(proto)) {
    if (key === 'constructor') continue;
    const d = Object.getOwnPropertyDescriptor(proto, key);
    if (!d.enumerable || !d.configurable) problems.push(key + ' not enumerable and configurable');
    if (typeof d.value === 'function') {
      members[key] = d.value.length;
      if (d.value.name !== key) problems.push(key + ' named ' + d.value.name);
    } else if (d.get) {
      members[key] = d.set ? 'rw' : 'r';
      if (d.get.name !== 'get ' + key || d.get.length !== 0) problems.push(key + ' getter');
      if (d.set && (d.set.name !== 'set ' + key || d.set.length !== 1)) problems.push(key + ' setter');
      // An attribute read from anything but an instance throws.
      try { d.get.call(Object.create(proto)); problems.push(key + ' read from a non-instance'); } catch (e) {
        if (!(e instanceof TypeError)) problems.push(key + ' threw ' + e);
      }
    } else {
      problems.push(key + ' is a data property');
    }
  }
  const construct = (f) => {
    try { f(); return 'constructed'; } catch (e) { return e.constructor.name + ': ' + e.message; }
  };
  const tag = Object.getOwnPropertyDescriptor(proto, Symbol.toStringTag);
  return {
    own: [own.writable, own.enumerable, own.configurable],
    parent: [Object.getPrototypeOf(I) === (parent ? window[parent] : Function.prototype),
      Object.getPrototypeOf(proto) === (parent ? window[parent].prototype : Object.prototype)],
    name: I.name,
    length: I.length,
    tag: tag && [tag.value, tag.writable, tag.enumerable, tag.configurable],
    constructorLink: proto.constructor === I,
    called: construct(() => I()).split(':')[0],
    constructed: construct(() => new I()),
    members,
    problems,
  };
}

test('every interface is on window with its prototype chain, members and lengths', async (t) => {
  const page = await openPage(t, env);
  for (const entry of INTERFACES) {
    const [name, , length, members] = entry;
    const seen = await page.evaluate(`(${inspect})(${JSON.stringify(entry)})`);
    assert.deepEqual(seen, {
      own: [true, false, true],
      parent: [true, true],
      name,
      length: length ?? 0,
      tag: [name, false, false, true],
      constructorLink: true,
      called: 'TypeError',
      constructed: length === null ? 'TypeError: Illegal constructor' : seen.constructed,
      members,
      problems: [],
    }, name);
    if (length !== null) assert.match(seen.constructed, /^TypeError: .*argument/, name);
  }
  const maps = await page.evaluate(() => [BluetoothManufacturerDataMap, BluetoothServiceDataMap].map((M) => {
    const d = Object.getOwnPropertyDescriptor(M.prototype, Symbol.iterator);
    return [d.value === M.prototype.entries, d.writable, d.enumerable, d.configurable];
  }));
  assert.deepEqual(maps, [[true, true, false, true], [true, true, false, true]]);
});

test('navigator.bluetooth is one Bluetooth object from an accessor on Navigator.prototype', async (t) => {
  const page = await openPage(t, env);
  const seen = await page.evaluate(() => {
    const d = Object.getOwnPropertyDescriptor(Navigator.prototype, 'bluetooth');
    let foreign;
    try { d.get.call(Navigator.prototype); foreign = 'read'; } catch (e) { foreign = e.constructor.name; }
    return {
      accessor: [typeof d.get, d.set, d.enumerable, d.configurable, d.get.name],
      same: navigator.bluetooth === navigator.bluetooth && navigator.bluetooth === d.get.call(navigator),
      instance: navigator.bluetooth instanceof Bluetooth,
      tag: Object.prototype.toString.call(navigator.bluetooth),
      foreign,
      referringDevice: navigator.bluetooth.referringDevice,
    };
  });
  assert.deepEqual(seen, {
    accessor: ['function', undefined, true, true, 'get bluetooth'], same: true, instance: true,
    tag: '[object Bluetooth]', foreign: 'TypeError', referringDevice: null,
  });
});

test('the objects handed to the page are instances and keep their state out of reach', async (t) => {
  const page = await openPage(t, env);
  await connectDevice(page, { services: SERVICES });
  const seen = await page.evaluate(async () => {
    let event;
    window.dev.addEventListener('advertisementreceived', (e) => { event = e; });
    await window.dev.watchAdvertisements();
    window.__dizodi.receive({ t: 'adv', id: window.dev.id, name: 'Gimbal', rssi: -40, uuids: [] });
    const objects = {
      Bluetooth: navigator.bluetooth,
      BluetoothDevice: window.dev,
      BluetoothRemoteGATTServer: window.dev.gatt,
      BluetoothRemoteGATTService: window.svc,
      BluetoothRemoteGATTCharacteristic: window.report,
      BluetoothCharacteristicProperties: window.report.properties,
      BluetoothAdvertisingEvent: event,
      BluetoothManufacturerDataMap: event.manufacturerData,
      BluetoothServiceDataMap: event.serviceData,
    };
    return Object.entries(objects).map(([name, o]) => [name, o instanceof window[name],
      Object.prototype.toString.call(o), Reflect.ownKeys(o).map(String)]);
  });
  for (const [name, instance, tag, keys] of seen) {
    assert.deepEqual([instance, tag, keys], [true, `[object ${name}]`, name.endsWith('Event') ? ['isTrusted'] : []], name);
  }
  // An operation called on something else rejects (or throws) a TypeError.
  const foreign = await page.evaluate(async () => {
    const calls = {
      connect: () => BluetoothRemoteGATTServer.prototype.connect.call(Object.create(BluetoothRemoteGATTServer.prototype)),
      getPrimaryServices: () => BluetoothRemoteGATTServer.prototype.getPrimaryServices.call({}),
      writeValue: () => BluetoothRemoteGATTCharacteristic.prototype.writeValue.call(window.dev, new Uint8Array(1)),
      readValue: () => BluetoothRemoteGATTCharacteristic.prototype.readValue.call(window.svc),
      forget: () => BluetoothDevice.prototype.forget.call(navigator.bluetooth),
      requestDevice: () => Bluetooth.prototype.requestDevice.call(window.dev, { acceptAllDevices: true }),
      disconnect: () => BluetoothRemoteGATTServer.prototype.disconnect.call(window.dev),
      mapGet: () => BluetoothServiceDataMap.prototype.get.call(new Map(), 'x'),
    };
    const out = {};
    for (const [k, f] of Object.entries(calls)) {
      try { await f(); out[k] = 'ran'; } catch (e) { out[k] = e.constructor.name; }
    }
    return out;
  });
  assert.deepEqual(Object.values(foreign), Object.values(foreign).map(() => 'TypeError'), JSON.stringify(foreign));
});

test('ValueEvent and BluetoothAdvertisingEvent construct as their dictionaries say', async (t) => {
  const page = await openPage(t, env);
  const run = (src) => page.evaluate(`(() => {
    const d = window.vuvozaVez.device('${DEVICE}');
    try {
      const e = ${src};
      return { type: e.type, bubbles: e.bubbles, fields: Object.fromEntries(Object.keys(Object.getPrototypeOf(e))
        .map((k) => [k, e[k] === d ? 'device' : e[k] && e[k].size !== undefined ? 'map:' + e[k].size : e[k]])) };
    } catch (e) { return e.constructor.name; }
  })()`);
  const cases = [
    ["new ValueEvent('x')", { type: 'x', bubbles: false, fields: { value: null } }],
    ["new ValueEvent('x', { value: 5, bubbles: true })", { type: 'x', bubbles: true, fields: { value: 5 } }],
    ["new ValueEvent('x', { value: undefined })", { type: 'x', bubbles: false, fields: { value: null } }],
    ["new ValueEvent('x', null)", { type: 'x', bubbles: false, fields: { value: null } }],
    ['new ValueEvent()', 'TypeError'],
    ["new ValueEvent('x', 5)", 'TypeError'],
    ["new BluetoothAdvertisingEvent('adv', { device: d })", { type: 'adv', bubbles: false, fields: {
      device: 'device', uuids: [], name: null, appearance: null, txPower: null, rssi: null,
      manufacturerData: 'map:0', serviceData: 'map:0' } }],
    ["new BluetoothAdvertisingEvent('adv', { device: d, uuids: ['heart_rate', 0x180f], name: 'N', appearance: 65537, txPower: 200, rssi: -40, bubbles: true })",
      { type: 'adv', bubbles: true, fields: {
        device: 'device', uuids: ['0000180d' + BASE, '0000180f' + BASE], name: 'N', appearance: 1, txPower: -56, rssi: -40,
        manufacturerData: 'map:0', serviceData: 'map:0' } }],
    ["new BluetoothAdvertisingEvent('adv')", 'TypeError'],
    ["new BluetoothAdvertisingEvent('adv', {})", 'TypeError'],
    ["new BluetoothAdvertisingEvent('adv', { device: {} })", 'TypeError'],
    ["new BluetoothAdvertisingEvent('adv', { device: d, uuids: ['nope'] })", 'TypeError'],
    ["new BluetoothAdvertisingEvent('adv', { device: d, manufacturerData: new Map() })", 'TypeError'],
  ];
  for (const [src, expected] of cases) assert.deepEqual(await run(src), expected, src);
  // The maps of one event may be handed to another.
  assert.equal(await page.evaluate((id) => {
    const d = window.vuvozaVez.device(id);
    const a = new BluetoothAdvertisingEvent('adv', { device: d });
    return new BluetoothAdvertisingEvent('adv', { device: d, serviceData: a.serviceData }).serviceData === a.serviceData;
  }, DEVICE), true);
});

test('advertisement data reaches the event as read-only maps; malformed entries are left out', async (t) => {
  const page = await openPage(t, env);
  await page.evaluate(async (id) => {
    window.__maps = [];
    const d = window.vuvozaVez.device(id);
    d.onadvertisementreceived = (e) => {
      const dump = (m) => Array.from(m, ([k, v]) => [k, Array.from(new Uint8Array(v.buffer, v.byteOffset, v.byteLength))]);
      window.__maps.push({
        manufacturer: dump(e.manufacturerData), service: dump(e.serviceData),
        lookups: [e.manufacturerData.has(0x10001), e.manufacturerData.get('76') !== undefined, e.serviceData.has('x')],
        forEach: (() => { const keys = []; e.manufacturerData.forEach((v, k, m) => keys.push(k, m === e.manufacturerData)); return keys; })(),
      });
    };
    await d.watchAdvertisements();
  }, DEVICE);
  await receive(page, {
    t: 'adv', id: DEVICE, rssi: -40, uuids: [],
    manufacturerData: { 76: '0102', 70000: '01', x: '01', 1: 5 },
    serviceData: { ['0000180f' + BASE]: 'ff', '180f': '01', ['0000180d' + BASE]: null },
  }, { t: 'adv', id: DEVICE, manufacturerData: 'junk', serviceData: [1] });
  assert.deepEqual(await page.evaluate(() => window.__maps), [
    { manufacturer: [[76, [1, 2]]], service: [['0000180f' + BASE, [0xff]]], lookups: [false, true, false], forEach: [76, true] },
    { manufacturer: [], service: [], lookups: [false, false, false], forEach: [] },
  ]);
});

test('event handler attributes: one listener each, replaced in place, removed by null', async (t) => {
  const page = await openPage(t, env);
  await connectDevice(page, { services: SERVICES });
  const targets = {
    bluetooth: ['availabilitychanged', 'advertisementreceived', 'gattserverdisconnected', 'characteristicvaluechanged',
      'serviceadded', 'servicechanged', 'serviceremoved'],
    device: ['advertisementreceived', 'gattserverdisconnected', 'characteristicvaluechanged', 'serviceadded',
      'servicechanged', 'serviceremoved'],
    service: ['characteristicvaluechanged', 'serviceadded', 'servicechanged', 'serviceremoved'],
    characteristic: ['characteristicvaluechanged'],
  };
  for (const [which, types] of Object.entries(targets)) {
    for (const type of types) {
      const seen = await page.evaluate(([which, type]) => {
        const target = { bluetooth: navigator.bluetooth, device: window.dev, service: window.svc, characteristic: window.report }[which];
        const name = 'on' + type;
        const calls = [];
        const fire = () => target.dispatchEvent(new Event(type));
        const first = function (e) { calls.push(['first', this === target, e.type]); };
        const before = target[name];
        target.addEventListener(type, () => calls.push(['listener']));
        target[name] = first;
        const read = target[name] === first;
        fire();
        target[name] = () => calls.push(['second']); // same place: still after the listener
        target[name] = target[name];
        fire();
        target[name] = null;
        fire();
        target[name] = 'not a function';
        const afterText = target[name];
        target[name] = () => false; // a false answer cancels a cancelable event
        const cancelled = !target.dispatchEvent(new Event(type, { cancelable: true }));
        target[name] = undefined;
        return { before, read, calls, afterText, cancelled, last: target[name] };
      }, [which, type]);
      assert.deepEqual(seen, {
        before: null, read: true,
        calls: [['listener'], ['first', true, type], ['listener'], ['second'], ['listener'], ['listener']],
        afterText: null, cancelled: true, last: null,
      }, `${which}.on${type}`);
    }
  }
});

test('events bubble along characteristic, service, device and navigator.bluetooth; stopping ends the path', async (t) => {
  const page = await openPage(t, env);
  await connectDevice(page, { services: SERVICES });
  await page.evaluate(() => {
    window.__seen = [];
    window.__stopAt = {};
    const nodes = { characteristic: window.report, service: window.svc, device: window.dev, bluetooth: navigator.bluetooth };
    for (const [name, node] of Object.entries(nodes)) {
      for (const type of ['characteristicvaluechanged', 'gattserverdisconnected', 'advertisementreceived']) {
        node.addEventListener(type, (e) => {
          const target = Object.keys(nodes).find((k) => nodes[k] === e.target);
          window.__seen.push([type, name, target, e.currentTarget === node, e.eventPhase, e.composedPath().length]);
          const stop = window.__stopAt[type];
          if (stop && stop[0] === name) e[stop[1]]();
        });
        node.addEventListener(type, () => window.__seen.push([type, name, 'second']));
      }
    }
  });
  const seen = () => page.evaluate(() => window.__seen.splice(0));
  const stopAt = (type, where) => page.evaluate(([type, where]) => { window.__stopAt[type] = where; }, [type, where]);
  const value = { t: 'value', id: DEVICE, svc: SERVICES[0].uuid, chr: SERVICES[0].chars[1].uuid, data: '01' };
  // Each listener sees the target, itself as currentTarget, the phase (2 at
  // the target, 3 above) and the whole path.
  const chain = (type, target, names, pathLength) => names.flatMap((name, i) => [
    [type, name, target, true, i === 0 ? 2 : 3, pathLength], [type, name, 'second']]);
  const C = 'characteristicvaluechanged';
  const cases = [
    [null, ['characteristic', 'service', 'device', 'bluetooth']],
    [['service', 'stopPropagation'], ['characteristic', 'service']],
    [['characteristic', 'stopImmediatePropagation'], []],
    [['device', 'stopPropagation'], ['characteristic', 'service', 'device']],
  ];
  for (const [stop, names] of cases) {
    await stopAt(C, stop);
    await receive(page, value);
    const expected = chain(C, 'characteristic', names.length ? names : ['characteristic'], 4);
    // stopImmediatePropagation at the target also keeps its second listener from running.
    if (!names.length) expected.pop();
    assert.deepEqual(await seen(), expected, JSON.stringify(stop));
  }
  // After its dispatch an event keeps its target, with no phase and no path.
  await page.evaluate(() => {
    window.report.addEventListener('characteristicvaluechanged', (e) => { window.__kept = e; }, { once: true });
  });
  await stopAt(C, null);
  await receive(page, value);
  await seen();
  assert.deepEqual(await page.evaluate(() => [window.__kept.target === window.report, window.__kept.eventPhase,
    window.__kept.composedPath().length, window.__kept.cancelBubble]), [true, 0, 0, false]);
  // An advertisement for a watched device, then the link lost: device, then navigator.bluetooth.
  await page.evaluate(() => window.dev.watchAdvertisements());
  await receive(page, { t: 'adv', id: DEVICE, rssi: -40, uuids: [] }, { t: 'disconnected', id: DEVICE });
  assert.deepEqual(await seen(), [
    ...chain('advertisementreceived', 'device', ['device', 'bluetooth'], 2),
    ...chain('gattserverdisconnected', 'device', ['device', 'bluetooth'], 2),
  ]);
});

test('availabilitychanged is a ValueEvent with the new availability', async (t) => {
  const page = await openPage(t, env);
  await page.evaluate(() => {
    window.__seen = [];
    navigator.bluetooth.onavailabilitychanged = (e) => window.__seen.push([e.constructor.name, e.value, e.bubbles]);
  });
  for (const state of ['on', 'unsupported', 'unsupported', 'off']) await receive(page, { t: 'state', state });
  assert.deepEqual(await page.evaluate(() => window.__seen), [['ValueEvent', false, false], ['ValueEvent', true, false]]);
});

test('outside a secure context the interfaces and navigator.bluetooth are absent, the application object is not', async (t) => {
  const page = await openPage(t, env, { origin: 'http://vantrel.invalid' });
  const seen = await page.evaluate(() => ({
    secure: window.isSecureContext,
    bluetooth: 'bluetooth' in navigator,
    interfaces: ['Bluetooth', 'BluetoothDevice', 'ValueEvent', 'BluetoothRemoteGATTServer'].filter((n) => n in window),
    always: ['BluetoothUUID', 'BluetoothPermissionResult'].filter((n) => n in window),
    app: typeof window.vuvozaVez.device,
  }));
  assert.deepEqual(seen, { secure: false, bluetooth: false, interfaces: [], always: ['BluetoothUUID', 'BluetoothPermissionResult'], app: 'function' });
});
