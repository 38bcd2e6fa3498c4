// BluetoothUUID and the Bluetooth SIG's assigned names: the interface's four
// operations, and names taken where the page passes a service or a
// characteristic, giving the same UUID as the number.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DEVICE, answer, clearPosted, lastRequest, openPage, useBrowser } from './harness.mjs';

const env = useBrowser();
const BASE = '-0000-1000-8000-00805f9b34fb';
const id = (hex) => hex.padStart(8, '0') + BASE;

// The TypeError for a value that is no UUID, no alias and no name of the kind.
function invalid(kind, value) {
  const list = { Service: 'services', Characteristic: 'characteristics', Descriptor: 'descriptors' }[kind];
  const example = { Service: 'alert_notification', Characteristic: 'aerobic_heart_rate_lower_limit',
    Descriptor: 'gatt.characteristic_presentation_format' }[kind];
  return typeError(`Invalid ${kind} name: '${value}'. It must be a valid UUID alias (e.g. 0x1234), UUID (lowercase hex ` +
    `characters e.g. '00001234-0000-1000-8000-00805f9b34fb'), or recognized standard name from ` +
    `https://www.bluetooth.com/specifications/gatt/${list} e.g. '${example}'.`);
}
const typeError = (message) => 'TypeError: ' + message;
const range = typeError("Failed to execute 'canonicalUUID' on 'BluetoothUUID': Value is outside the 'unsigned long' value range.");
const missing = (op) => typeError(`Failed to execute '${op}' on 'BluetoothUUID': 1 argument required, but only 0 present.`);

test('BluetoothUUID resolves numbers, UUIDs and assigned names, and throws TypeError for the rest', async (t) => {
  const page = await openPage(t, env);
  // [operation, argument as source text, UUID or error text]
  const cases = [
    ['getService', "'heart_rate'", id('180d')],
    ['getService', "'battery_service'", id('180f')],
    ['getService', "'generic_access'", id('1800')],
    ['getService', "'device_information'", id('180a')],
    ['getService', "'cycling_power'", id('1818')],
    ['getService', '0x180d', id('180d')],
    ['getService', "'00001801-0000-1000-8000-00805f9b34fb'", id('1801')],
    ['getService', "'c48e6067-5295-48d3-8d5c-0ae6b7f5a6a4'", 'c48e6067-5295-48d3-8d5c-0ae6b7f5a6a4'],
    ['getService', '-1', id('ffffffff')], // a number is converted as an unsigned long: modulo 2^32
    ['getService', '4294967296', id('0')],
    ['getService', '1.9', id('1')],
    ['getService', "'unknown-service'", invalid('Service', 'unknown-service')],
    ['getService', "'180d'", invalid('Service', '180d')], // aliases only as numbers
    ['getService', "'0x180d'", invalid('Service', '0x180d')],
    ['getService', "'HEART_RATE'", invalid('Service', 'HEART_RATE')], // names are exact
    ['getService', "' heart_rate'", invalid('Service', ' heart_rate')],
    ['getService', "'0000180D-0000-1000-8000-00805F9B34FB'", invalid('Service', '0000180D-0000-1000-8000-00805F9B34FB')],
    ['getService', "'battery_level'", invalid('Service', 'battery_level')], // a characteristic's name
    ['getService', "'__proto__'", invalid('Service', '__proto__')],
    ['getService', 'null', invalid('Service', 'null')],
    ['getService', 'undefined', invalid('Service', 'undefined')],
    ['getService', '', missing('getService')],
    ['getCharacteristic', "'battery_level'", id('2a19')],
    ['getCharacteristic', "'heart_rate_measurement'", id('2a37')],
    ['getCharacteristic', "'ieee_11073-20601_regulatory_certification_data_list'", id('2a2a')],
    ['getCharacteristic', "'magnetic_flux_density_2D'", id('2aa0')],
    ['getCharacteristic', "'current_time'", id('2a2b')], // also a service's name, with another number
    ['getCharacteristic', '0x2a19', id('2a19')],
    ['getCharacteristic', "'heart_rate'", invalid('Characteristic', 'heart_rate')],
    ['getCharacteristic', '', missing('getCharacteristic')],
    ['getDescriptor', "'gatt.client_characteristic_configuration'", id('2902')],
    ['getDescriptor', "'gatt.characteristic_user_description'", id('2901')],
    ['getDescriptor', '0x2902', id('2902')],
    ['getDescriptor', "'client_characteristic_configuration'", invalid('Descriptor', 'client_characteristic_configuration')],
    ['canonicalUUID', '0x180d', id('180d')],
    ['canonicalUUID', '0', id('0')],
    ['canonicalUUID', '0xffffffff', id('ffffffff')],
    ['canonicalUUID', "'0x2a19'", id('2a19')],
    ['canonicalUUID', '1.9', id('1')],
    ['canonicalUUID', '-1', range],
    ['canonicalUUID', '4294967296', range],
    ['canonicalUUID', 'NaN', range],
    ['canonicalUUID', 'Infinity', range],
    ['canonicalUUID', '', missing('canonicalUUID')],
  ];
  const got = await page.evaluate((cs) => cs.map(([op, arg]) => {
    try {
      return new Function(`return BluetoothUUID.${op}(${arg});`)();
    } catch (e) {
      return e.constructor.name + ': ' + e.message;
    }
  }), cases);
  cases.forEach(([op, arg, want], i) => assert.equal(got[i], want, `${op}(${arg})`));
});

test('BluetoothUUID is an interface object that cannot be constructed', async (t) => {
  const page = await openPage(t, env);
  const got = await page.evaluate(() => {
    const error = (f) => { try { f(); return 'no error'; } catch (e) { return e.constructor.name + ': ' + e.message; } };
    const own = Object.getOwnPropertyDescriptor(window, 'BluetoothUUID');
    return {
      construct: error(() => new BluetoothUUID()),
      call: error(() => BluetoothUUID()),
      onWindow: [own.enumerable, own.writable, own.configurable],
      tag: Object.prototype.toString.call(BluetoothUUID.prototype),
      lengths: ['getService', 'getCharacteristic', 'getDescriptor', 'canonicalUUID'].map((k) => BluetoothUUID[k].length),
      methodIsNoConstructor: error(() => new BluetoothUUID.getService('heart_rate')),
    };
  });
  assert.deepEqual(got, {
    construct: 'TypeError: Illegal constructor',
    call: 'TypeError: Illegal constructor',
    onWindow: [false, true, true],
    tag: '[object BluetoothUUID]',
    lengths: [1, 1, 1, 1],
    methodIsNoConstructor: 'TypeError: BluetoothUUID.getService is not a constructor',
  });
});

// A chooser that records each request and picks DEVICE.
const CHOOSER = `document.addEventListener('DOMContentLoaded', () => {
  window.__requests = [];
  window.vuvozaVez.chooser = (request) => { window.__requests.push(request); return { id: '${DEVICE}', name: 'Gimbal' }; };
});`;
const props = { broadcast: false, read: true, writeWithoutResponse: false, write: false, notify: true, indicate: false,
  authenticatedSignedWrites: false };
const SERVICES = [
  { uuid: id('180d'), chars: [{ uuid: id('2a37'), props }] },
  { uuid: id('180f'), chars: [{ uuid: id('2a19'), props }] },
  { uuid: id('1800'), chars: [] },
];

// requestDevice() with these options, then connect, the services answered,
// and the lookups: what the chooser was asked, and the UUIDs each found.
async function requestAndLook(t, options, service, characteristic) {
  const page = await openPage(t, env, { before: CHOOSER });
  await clearPosted(page);
  await page.evaluate((options) => {
    window.__track('r', navigator.bluetooth.requestDevice(options).then((d) => {
      window.dev = d;
      return d.gatt.connect();
    }));
  }, options);
  await answer(page, 'connect', { name: 'Gimbal' });
  await page.evaluate(() => window.__track('all', window.dev.gatt.getPrimaryServices()));
  await answer(page, 'services', { services: SERVICES });
  assert.equal(await lastRequest(page, 'services').then((m) => m.id), DEVICE);
  return page.evaluate(async ([service, characteristic]) => {
    const all = await window.dev.gatt.getPrimaryServices();
    const svc = await window.dev.gatt.getPrimaryService(service);
    const listed = await window.dev.gatt.getPrimaryServices(service);
    const chr = await svc.getCharacteristic(characteristic);
    const chrs = await svc.getCharacteristics(characteristic);
    return { request: window.__requests, allowed: all.map((s) => s.uuid), service: svc.uuid,
      listed: listed.map((s) => s.uuid), characteristic: chr.uuid, characteristics: chrs.map((c) => c.uuid) };
  }, [service, characteristic]);
}

test('names in filters, optionalServices, getPrimaryService(s) and getCharacteristic(s) act as their numbers', async (t) => {
  const byNumber = await requestAndLook(t, { filters: [{ name: 'Gimbal', services: [0x180d] }], optionalServices: [0x180f] },
    0x180f, 0x2a19);
  const byName = await requestAndLook(t,
    { filters: [{ name: 'Gimbal', services: ['heart_rate'] }], optionalServices: ['battery_service'] },
    'battery_service', 'battery_level');
  assert.deepEqual(byName, byNumber);
  assert.deepEqual(byNumber, {
    request: [{ acceptAllDevices: false, filters: [{ name: 'Gimbal', namePrefix: undefined, services: [id('180d')] }] }],
    allowed: [id('180d'), id('180f')], // generic_access was not asked for
    service: id('180f'), listed: [id('180f')], characteristic: id('2a19'), characteristics: [id('2a19')],
  });
});

test('a name of another kind, or no name at all, keeps the UUID TypeError', async (t) => {
  const page = await openPage(t, env, { before: CHOOSER });
  const bad = (v) => "Invalid Bluetooth UUID: '" + v + "'.";
  const cases = [
    ['requestDevice filter', "navigator.bluetooth.requestDevice({ filters: [{ services: ['battery_level'] }] })", bad('battery_level')],
    ['optionalServices', "navigator.bluetooth.requestDevice({ acceptAllDevices: true, optionalServices: ['Heart_Rate'] })", bad('Heart_Rate')],
    ['getPrimaryService', "window.vuvozaVez.device('" + DEVICE + "').gatt.getPrimaryService('battery_level')", bad('battery_level')],
    ['getPrimaryServices', "window.vuvozaVez.device('" + DEVICE + "').gatt.getPrimaryServices('gatt.client_characteristic_configuration')",
      bad('gatt.client_characteristic_configuration')],
    ['matches', "Promise.resolve().then(() => window.vuvozaVez.matches({ uuids: [] }, { filters: [{ services: ['heart_rate_measurement'] }] }))",
      bad('heart_rate_measurement')],
  ];
  for (const [label, src] of cases) await page.evaluate(([k, s]) => window.__track(k, new Function('return ' + s)()), [label, src]);
  for (const [label, , message] of cases) {
    assert.deepEqual(await page.evaluate((k) => {
      const r = window.__results[k];
      return [r.type, r.message];
    }, label), ['TypeError', message], label);
  }
  // The page's own normaliser does not know the kind, so it takes no names.
  assert.equal(await page.evaluate(() => { try { return window.vuvozaVez.uuid('heart_rate'); } catch (e) { return e.message; } }),
    bad('heart_rate'));
  // matches() takes service names as requestDevice() does.
  assert.equal(await page.evaluate(() => window.vuvozaVez.matches({ uuids: ['0000180f' + '-0000-1000-8000-00805f9b34fb'] },
    { filters: [{ services: ['battery_service'] }] })), true);
});
