// Reads, descriptors, included services and the blocklist's refusals, with
// the test playing the application.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  CHR_CONTROL, CHR_STATUS, DEVICE, NOT_CONNECTED, SERVICES, SVC,
  answer, clearPosted, connectDevice, lastRequest, openPage, outcome, posted, receive, useBrowser,
} from './harness.mjs';

const env = useBrowser();
const notConnected = { ok: false, type: 'DOMException', name: 'NetworkError', message: NOT_CONNECTED };
const CCCD = '00002902-0000-1000-8000-00805f9b34fb';
const USER_DESC = '00002901-0000-1000-8000-00805f9b34fb';
const HID = '00001812-0000-1000-8000-00805f9b34fb';
const SERIAL = '00002a25-0000-1000-8000-00805f9b34fb';
const INCLUDED = '0000fff8-0000-1000-8000-00805f9b34fb';
const BLOCKED = [HID, SERIAL];

async function track(page, key, src) {
  await page.evaluate(([key, src]) => window.__track(key, new Function(src)()), [key, src]);
}

// Connects with the services answer naming the blocklisted UUIDs.
async function connected(page) {
  await page.evaluate((id) => {
    window.dev = window.vuvozaVez.device(id, 'Gimbal');
    window.__track('connect', window.dev.gatt.connect());
  }, DEVICE);
  await answer(page, 'connect', { name: 'Gimbal' });
  await track(page, 'services', 'return window.dev.gatt.getPrimaryServices();');
  await answer(page, 'services', { services: SERVICES, blocked: BLOCKED });
  await page.evaluate(async ([c, s]) => {
    window.svc = (await window.__results.services.value)[0];
    window.control = await window.svc.getCharacteristic(c);
    window.report = await window.svc.getCharacteristic(s);
  }, [CHR_CONTROL, CHR_STATUS]);
  await clearPosted(page);
}

test('readValue() asks the app, sets value, fires characteristicvaluechanged and resolves the DataView', async (t) => {
  const page = await openPage(t, env);
  await connected(page);
  await page.evaluate(() => {
    window.__events = [];
    window.report.addEventListener('characteristicvaluechanged', (e) => window.__events.push(['listener', e.target === window.report]));
    window.report.oncharacteristicvaluechanged = (e) => window.__events.push(['handler', e.target.value.byteLength]);
  });
  await track(page, 'r', 'return window.report.readValue();');
  assert.deepEqual(await posted(page), [{ t: 'read', req: 3, id: DEVICE, svc: SVC, chr: CHR_STATUS }]);
  assert.equal(await outcome(page, 'r'), 'pending');
  await receive(page, { t: 'res', req: 3, ok: true, data: '01fe' });
  assert.deepEqual(await outcome(page, 'r'), { ok: true });
  assert.deepEqual(await page.evaluate(() => {
    const v = window.__results.r.value;
    return [v instanceof DataView, v === window.report.value, [...new Uint8Array(v.buffer)], window.__events];
  }), [true, true, [1, 0xfe], [['listener', true], ['handler', 2]]]);

  // An empty or missing value reads as zero bytes; failures keep the value.
  for (const [fields, result, bytes] of [
    [{ ok: true, data: '' }, { ok: true }, []],
    [{ ok: true }, { ok: true }, []],
    [{ ok: false, error: 'bluetooth: read failed' },
      { ok: false, type: 'DOMException', name: 'NetworkError', message: 'bluetooth: read failed' }, []],
    [{ ok: false, error: 'bluetooth: ' + CHR_STATUS + ' is blocklisted for reads', errorName: 'SecurityError' },
      { ok: false, type: 'DOMException', name: 'SecurityError', message: 'bluetooth: ' + CHR_STATUS + ' is blocklisted for reads' }, []],
  ]) {
    await track(page, 'r', 'return window.report.readValue();');
    await receive(page, { t: 'res', req: (await lastRequest(page, 'read')).req, ...fields });
    assert.deepEqual(await outcome(page, 'r'), result, JSON.stringify(fields));
    assert.deepEqual(await page.evaluate(() => [...new Uint8Array(window.report.value.buffer)]), bytes);
  }

  assert.equal(await page.evaluate(() => window.__events.length), 6, 'an event per successful read only');

  // Not readable, or not connected: refused without a message.
  await clearPosted(page);
  await track(page, 'r', 'return window.control.readValue();');
  assert.deepEqual(await outcome(page, 'r'),
    { ok: false, type: 'DOMException', name: 'NotSupportedError', message: 'GATT operation not permitted.' });
  await page.evaluate(() => window.dev.gatt.disconnect());
  await clearPosted(page);
  await track(page, 'r', 'return window.report.readValue();');
  assert.deepEqual(await outcome(page, 'r'), notConnected);
  assert.deepEqual(await posted(page), []);
});

test('getDescriptors() queries once, takes UUIDs, numbers and names, and refuses blocklisted ones', async (t) => {
  const page = await openPage(t, env);
  await connected(page);
  await track(page, 'd', 'return window.report.getDescriptors();');
  assert.deepEqual(await posted(page), [{ t: 'descriptors', req: 3, id: DEVICE, svc: SVC, chr: CHR_STATUS }]);
  await receive(page, { t: 'res', req: 3, ok: true, descriptors: [{ uuid: CCCD }, { uuid: USER_DESC }, 7, { uuid: 1 }] });
  assert.deepEqual(await page.evaluate(async () => (await window.__results.d.value).map((d) =>
    [d.uuid, d.characteristic === window.report, d.value])), [[CCCD, true, null], [USER_DESC, true, null]]);

  const cases = [
    ["'gatt.client_characteristic_configuration'", { uuid: CCCD }],
    ['0x2901', { uuid: USER_DESC }],
    ["'2901'", { uuid: USER_DESC }],
    [`'${USER_DESC}'`, { uuid: USER_DESC }],
    ["'gatt.characteristic_presentation_format'",
      { name: 'NotFoundError', message: 'No Descriptors matching UUID 00002904-0000-1000-8000-00805f9b34fb found in Characteristic.' }],
    [`'${SERIAL}'`, { name: 'SecurityError', message: 'The UUID ' + SERIAL + ' is blocklisted.' }],
    ["'no_such_descriptor'", { type: 'TypeError' }],
    ['', { type: 'TypeError', message: "Failed to execute 'getDescriptor' on 'BluetoothRemoteGATTCharacteristic': 1 argument required, but only 0 present." }],
  ];
  for (const [arg, expected] of cases) {
    const got = await page.evaluate(async (arg) => {
      try {
        const d = await new Function('return window.report.getDescriptor(' + arg + ');')();
        return { uuid: d.uuid, same: d === (await window.report.getDescriptors(d.uuid))[0] };
      } catch (e) {
        return { type: e.constructor.name, name: e.name, message: e.message };
      }
    }, arg);
    if (expected.uuid) {
      assert.deepEqual(got, { uuid: expected.uuid, same: true }, arg);
    } else {
      for (const [k, v] of Object.entries(expected)) assert.equal(got[k], v, `${arg} ${k}`);
    }
  }
  assert.deepEqual((await posted(page)).map((m) => m.t), ['descriptors'], 'one query for the characteristic');

  // A failed query is asked again; a characteristic without descriptors has none to give.
  await clearPosted(page);
  await track(page, 'd', 'return window.control.getDescriptors();');
  await receive(page, { t: 'res', req: 4, ok: false, error: 'bluetooth: descriptors not found' });
  assert.deepEqual(await outcome(page, 'd'),
    { ok: false, type: 'DOMException', name: 'NetworkError', message: 'bluetooth: descriptors not found' });
  await track(page, 'd', 'return window.control.getDescriptors();');
  await answer(page, 'descriptors', { descriptors: [] });
  assert.deepEqual(await outcome(page, 'd'),
    { ok: false, type: 'DOMException', name: 'NotFoundError', message: 'No Descriptors found in Characteristic.' });
  assert.deepEqual((await posted(page)).map((m) => m.req), [4, 5]);
});

test('a descriptor reads and writes through the app', async (t) => {
  const page = await openPage(t, env);
  await connected(page);
  await track(page, 'd', 'return window.report.getDescriptor(0x2901).then((d) => { window.desc = d; return d; });');
  await answer(page, 'descriptors', { descriptors: [{ uuid: USER_DESC }] });
  assert.deepEqual(await outcome(page, 'd'), { ok: true });
  await clearPosted(page);

  await track(page, 'r', 'return window.desc.readValue();');
  assert.deepEqual(await posted(page), [{ t: 'readDescriptor', req: 4, id: DEVICE, svc: SVC, chr: CHR_STATUS, dsc: USER_DESC }]);
  await receive(page, { t: 'res', req: 4, ok: true, data: '50616e' });
  assert.deepEqual(await page.evaluate(async () => {
    const v = await window.__results.r.value;
    return [v === window.desc.value, new TextDecoder().decode(v)];
  }), [true, 'Pan']);

  await clearPosted(page);
  await track(page, 'w', 'return window.desc.writeValue(new TextEncoder().encode("Tilt"));');
  assert.deepEqual(await posted(page),
    [{ t: 'writeDescriptor', req: 5, id: DEVICE, svc: SVC, chr: CHR_STATUS, dsc: USER_DESC, data: '54696c74' }]);
  await receive(page, { t: 'res', req: 5, ok: true });
  assert.deepEqual(await outcome(page, 'w'), { ok: true });
  assert.equal(await page.evaluate(() => new TextDecoder().decode(window.desc.value)), 'Tilt');

  // Refusals the page makes itself, then the app's.
  await clearPosted(page);
  for (const [src, expected] of [
    ['window.desc.writeValue("text")', { type: 'TypeError', name: 'TypeError' }],
    ['window.desc.writeValue(new Uint8Array(513))', { type: 'DOMException', name: 'InvalidModificationError' }],
  ]) {
    await track(page, 'w', 'return ' + src + ';');
    const got = await outcome(page, 'w');
    assert.equal(got.ok, false, src);
    assert.equal(got.name, expected.name, src);
  }
  assert.deepEqual(await posted(page), []);
  await track(page, 'w', 'return window.desc.writeValue(new Uint8Array([1]));');
  await receive(page, { t: 'res', req: 6, ok: false, error: 'bluetooth: ' + USER_DESC + ' is blocklisted for writes', errorName: 'SecurityError' });
  assert.deepEqual(await outcome(page, 'w'), { ok: false, type: 'DOMException', name: 'SecurityError',
    message: 'bluetooth: ' + USER_DESC + ' is blocklisted for writes' });
  assert.equal(await page.evaluate(() => new TextDecoder().decode(window.desc.value)), 'Tilt', 'kept after a failure');

  await page.evaluate(() => window.dev.gatt.disconnect());
  await clearPosted(page);
  for (const src of ['window.desc.readValue()', 'window.desc.writeValue(new Uint8Array(1))']) {
    await track(page, 'x', 'return ' + src + ';');
    assert.deepEqual(await outcome(page, 'x'), notConnected, src);
  }
  assert.deepEqual(await posted(page), []);
});

test('getIncludedService(s) give services with their characteristics, allowed ones only', async (t) => {
  const page = await openPage(t, env);
  await connected(page);
  await track(page, 'i', 'return window.svc.getIncludedServices();');
  assert.deepEqual(await posted(page), [{ t: 'included', req: 3, id: DEVICE, svc: SVC }]);
  await receive(page, { t: 'res', req: 3, ok: true, services: [
    { uuid: INCLUDED, chars: [{ uuid: '0000fff7-0000-1000-8000-00805f9b34fb', props: { read: true } }] }, { chars: [] }] });
  assert.deepEqual(await page.evaluate(async () => {
    const list = await window.__results.i.value;
    const c = await list[0].getCharacteristic(0xfff7);
    const again = await window.svc.getIncludedService('0000fff8-0000-1000-8000-00805f9b34fb');
    return [list.length, list[0].uuid, list[0].device === window.dev, c.properties.read, again === list[0]];
  }), [1, INCLUDED, true, true, true]);

  for (const [arg, name, message] of [
    ['0x180a', 'NotFoundError', 'No Services matching UUID 0000180a-0000-1000-8000-00805f9b34fb found in Service.'],
    [`'${HID}'`, 'SecurityError', 'The UUID ' + HID + ' is blocklisted.'],
  ]) {
    await track(page, 'x', 'return window.svc.getIncludedService(' + arg + ');');
    assert.deepEqual(await outcome(page, 'x'), { ok: false, type: 'DOMException', name, message }, arg);
  }
  assert.deepEqual((await posted(page)).map((m) => m.t), ['included']);

  // Values of an included service's characteristic reach it.
  await receive(page, { t: 'value', id: DEVICE, svc: INCLUDED, chr: '0000fff7-0000-1000-8000-00805f9b34fb', data: '2a' });
  assert.equal(await page.evaluate(async () =>
    (await window.svc.getIncludedService(0xfff8)).getCharacteristic(0xfff7).then((c) => c.value.getUint8(0))), 0x2a);
});

test('lookups by a blocklisted UUID are refused with SecurityError, found or not', async (t) => {
  const page = await openPage(t, env);
  await connected(page);
  for (const [src, uuid] of [
    ["window.dev.gatt.getPrimaryService('human_interface_device')", HID],
    [`window.dev.gatt.getPrimaryServices('${HID}')`, HID],
    ["window.svc.getCharacteristic('serial_number_string')", SERIAL],
    ['window.svc.getCharacteristics(0x2a25)', SERIAL],
  ]) {
    await track(page, 'x', 'return ' + src + ';');
    assert.deepEqual(await outcome(page, 'x'),
      { ok: false, type: 'DOMException', name: 'SecurityError', message: 'The UUID ' + uuid + ' is blocklisted.' }, src);
  }
  assert.deepEqual(await posted(page), []);
});
