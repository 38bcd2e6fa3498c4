// requestDevice() and the site's chooser, device objects, the scan registry
// and advertisement watches.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { NOT_CONNECTED, answer, clearPosted, lastRequest, openPage, outcome, posted, receive, useBrowser, waitPosted } from './harness.mjs';

const env = useBrowser();
const BASE = '-0000-1000-8000-00805f9b34fb';
const ID = 'C0:FF:EE:00:00:01';
const EITHER = "Either 'filters' should be present or 'acceptAllDevices' should be true, but not both.";

// A chooser that records its requests and answers with window.__pick.
const CHOOSER = `
  window.__requests = [];
  window.__pick = { id: '${ID}', name: 'Gimbal' };
  document.addEventListener('DOMContentLoaded', () => {
    window.vuvozaVez.chooser = (request) => {
      window.__requests.push(JSON.stringify(request));
      return typeof window.__pick === 'function' ? window.__pick(request) : Promise.resolve(window.__pick);
    };
  });
`;

async function requestDevice(page, options) {
  return page.evaluate(async (options) => {
    // Byte buffers cross from the test as texts "u8:1,2,3".
    const revive = (v) => (typeof v === 'string' && v.startsWith('u8:')
      ? new Uint8Array(v.slice(3) ? v.slice(3).split(',').map(Number) : [])
      : v && typeof v === 'object' ? (Array.isArray(v) ? v.map(revive) : Object.fromEntries(Object.entries(v).map(([k, x]) => [k, revive(x)])))
        : v);
    options = revive(options);
    try {
      const d = await navigator.bluetooth.requestDevice(...options);
      return { ok: true, id: d.id, name: d.name, same: d === window.vuvozaVez.device(d.id) };
    } catch (e) {
      return { ok: false, type: e.constructor.name, name: e.name, message: e.message };
    }
  }, options === undefined ? [] : [options]);
}

test('requestDevice() rejects bad arguments before asking the chooser', async (t) => {
  const page = await openPage(t, env, { before: CHOOSER });
  const cases = [
    [undefined, EITHER],
    [{}, EITHER],
    [{ acceptAllDevices: false }, EITHER],
    [{ acceptAllDevices: true, filters: [] }, EITHER],
    [{ acceptAllDevices: true, filters: [{ name: 'x' }] }, EITHER],
    // An assigned name counts only for its kind: heart_rate_measurement is a characteristic.
    [{ filters: [{ services: ['heart_rate_measurement'] }] }, "Invalid Bluetooth UUID: 'heart_rate_measurement'."],
    [{ filters: [{ name: 'ok' }, { services: [0x180d, 'nope'] }] }, "Invalid Bluetooth UUID: 'nope'."],
    [{ acceptAllDevices: true, optionalServices: ['battery_level'] }, "Invalid Bluetooth UUID: 'battery_level'."],
    [{ filters: [] }, "'filters', if present, must contain at least one filter."],
    [{ filters: [{}] }, 'A filter must restrict the devices in some way.'],
    [{ filters: [{ name: 'ok' }, null] }, 'A filter must restrict the devices in some way.'],
    [{ filters: [7] }, 'A filter must be an object.'],
    [{ filters: 'abc' }, "'filters' must be a sequence."],
    [{ filters: [{ services: [] }] }, "'services', if present, must contain at least one service."],
    [{ filters: [{ namePrefix: '' }] }, "'namePrefix', if present, must not be empty."],
    [{ filters: [{ name: 'é'.repeat(125) }] }, "'name' is longer than a device name can be (248 bytes)."],
    [{ filters: [{ namePrefix: 'x'.repeat(249) }] }, "'namePrefix' is longer than a device name can be (248 bytes)."],
    [{ filters: [{ manufacturerData: [] }] }, "'manufacturerData', if present, must not be empty."],
    [{ filters: [{ manufacturerData: [{ dataPrefix: [1] }] }] }, "A manufacturer data filter needs a 'companyIdentifier'."],
    [{ filters: [{ manufacturerData: [{ companyIdentifier: 1, dataPrefix: [1] }] }] },
      "'dataPrefix' must be an ArrayBuffer or a view of one."],
    [{ filters: [{ manufacturerData: [{ companyIdentifier: 1, dataPrefix: 'u8:1,2', mask: 'u8:255' }] }] },
      "'mask' must have the same length as 'dataPrefix'."],
    [{ filters: [{ manufacturerData: [{ companyIdentifier: 1, mask: 'u8:255' }] }] },
      "'mask' must have the same length as 'dataPrefix'."],
    [{ filters: [{ manufacturerData: [{ companyIdentifier: 0x4c }, { companyIdentifier: 0x1004c }] }] },
      "'manufacturerData' names company identifier 76 twice."],
    [{ filters: [{ serviceData: [] }] }, "'serviceData', if present, must not be empty."],
    [{ filters: [{ serviceData: [{ dataPrefix: 'u8:1' }] }] }, "A service data filter needs a 'service'."],
    [{ filters: [{ serviceData: [{ service: 'battery_level' }] }] }, "Invalid Bluetooth UUID: 'battery_level'."],
    [{ filters: [{ serviceData: [{ service: 'battery_service' }, { service: 0x180f }] }] },
      "'serviceData' names service 0000180f" + BASE + ' twice.'],
    [{ filters: [{ serviceData: [{ service: 0xfff0, dataPrefix: 'u8:', mask: 'u8:1' }] }] },
      "'mask' must have the same length as 'dataPrefix'."],
    [{ exclusionFilters: [{ name: 'x' }] }, "'exclusionFilters' can only be given together with 'filters'."],
    [{ acceptAllDevices: true, exclusionFilters: [{ name: 'x' }] }, "'exclusionFilters' can only be given together with 'filters'."],
    [{ acceptAllDevices: true, filters: [{ name: 'x' }], exclusionFilters: [{ name: 'y' }] }, EITHER],
    [{ filters: [{ name: 'x' }], exclusionFilters: [] }, "'exclusionFilters', if present, must contain at least one filter."],
    [{ filters: [{ name: 'x' }], exclusionFilters: [{ namePrefix: '' }] }, "'namePrefix', if present, must not be empty."],
    [{ acceptAllDevices: true, optionalManufacturerData: 5 }, "'optionalManufacturerData' must be a sequence."],
  ];
  for (const [options, message] of cases) {
    assert.deepEqual(await requestDevice(page, options), { ok: false, type: 'TypeError', name: 'TypeError', message },
      JSON.stringify(options));
  }
  assert.deepEqual(await page.evaluate(() => window.__requests), []);
  assert.deepEqual(await posted(page), [{ t: 'hello' }]);
});

test('requestDevice() rejects NotFoundError when the site\'s chooser picks nothing', async (t) => {
  const page = await openPage(t, env, { before: CHOOSER });
  const cancelled = { ok: false, type: 'DOMException', name: 'NotFoundError', message: 'User cancelled the requestDevice() chooser.' };
  await page.evaluate(() => {
    window.vuvozaVez.chooser = (request) => window.__pick(request);
  });
  for (const pick of ['null', 'undefined', '({})', '({ name: "Gimbal" })', '({ id: "" })', 'Promise.resolve(null)']) {
    await page.evaluate((p) => { window.__pick = () => eval(p); }, pick);
    assert.deepEqual(await requestDevice(page, { acceptAllDevices: true }), cancelled, pick);
  }
});

test('requestDevice() without a site chooser asks the app, with the matching devices as they are found', async (t) => {
  const page = await openPage(t, env, { before: CHOOSER });
  const cancelled = { ok: false, type: 'DOMException', name: 'NotFoundError', message: 'User cancelled the requestDevice() chooser.' };
  const heartRate = '0000180d' + BASE;
  for (const [chooser, answer, expected] of [
    ['null', ID, { ok: true, id: ID, name: 'Gimbal', same: true }],
    ['({})', null, cancelled],
    ['"chooser"', 'C0:FF:EE:00:00:09', cancelled], // a device the prompt never listed
  ]) {
    await page.evaluate((c) => { window.vuvozaVez.chooser = eval(c); }, chooser);
    await clearPosted(page);
    const result = requestDevice(page, { filters: [{ services: [heartRate] }] });
    const opened = await waitPosted(page, (m) => m.t === 'prompt');
    assert.deepEqual(opened.devices, [], chooser);
    assert.equal(opened.origin, env.origin, chooser);
    await waitPosted(page, (m) => m.t === 'scan' && m.on === true);
    await receive(page,
      { t: 'adv', id: 'C0:FF:EE:00:00:02', name: 'Other', rssi: -40, uuids: [] },
      { t: 'adv', id: ID, name: 'Gimbal', rssi: -50, uuids: [heartRate] },
      { t: 'adv', id: ID, name: 'Gimbal', rssi: -51, uuids: [heartRate] });
    const listed = await waitPosted(page, (m) => m.t === 'prompt' && m.devices.length > 0);
    assert.deepEqual(listed, { t: 'prompt', prompt: opened.prompt, origin: env.origin,
      devices: [{ id: ID, name: 'Gimbal', rssi: -50 }] }, chooser);
    // An answer to another prompt (an earlier document's) settles nothing.
    await receive(page, { t: 'prompt', prompt: opened.prompt + 'x', id: ID });
    await receive(page, { t: 'prompt', prompt: opened.prompt, id: answer });
    assert.deepEqual(await result, expected, chooser);
    assert.equal((await posted(page)).filter((m) => m.t === 'prompt').length, 2, chooser); // a 1 dB change is not sent
    await waitPosted(page, (m) => m.t === 'scan' && m.on === false);
  }
});

test('a chooser that fails makes requestDevice() fail with the same error', async (t) => {
  const page = await openPage(t, env, { before: CHOOSER });
  const got = await page.evaluate(async () => {
    const results = [];
    const error = new DOMException('Chooser broke', 'NotAllowedError');
    for (const pick of [() => Promise.reject(error), () => { throw error; }]) {
      window.__pick = pick;
      try {
        await navigator.bluetooth.requestDevice({ filters: [{ namePrefix: 'G' }] });
        results.push('resolved');
      } catch (e) {
        results.push(e === error);
      }
    }
    return results;
  });
  assert.deepEqual(got, [true, true]);
});

test('the chooser gets the normalised request and its choice becomes the device', async (t) => {
  const page = await openPage(t, env, { before: CHOOSER });
  const cases = [
    [{ acceptAllDevices: true, optionalServices: [0xfff0] }, { acceptAllDevices: true, filters: [] }],
    [{ filters: [{ manufacturerData: [{ companyIdentifier: 0x1004c, dataPrefix: 'u8:2,21', mask: 'u8:255,240' }] }],
      exclusionFilters: [{ serviceData: [{ service: 'battery_service' }] }], optionalManufacturerData: [76, -1, '7'] }, {
      acceptAllDevices: false,
      filters: [{ services: [], manufacturerData: [{ companyIdentifier: 0x4c, dataPrefix: { 0: 2, 1: 21 }, mask: { 0: 255, 1: 240 } }] }],
      exclusionFilters: [{ services: [], serviceData: [{ service: '0000180f' + BASE, dataPrefix: {}, mask: {} }] }],
      optionalManufacturerData: [76, 65535, 7],
    }],
    [{ filters: [{ name: 'Gimbal', services: ['0xFFF0', 0x180a] }, { namePrefix: 'Gim' }] }, {
      acceptAllDevices: false,
      filters: [{ name: 'Gimbal', services: ['0000fff0' + BASE, '0000180a' + BASE] }, { namePrefix: 'Gim', services: [] }],
    }],
  ];
  for (const [options, request] of cases) {
    await page.evaluate(() => { window.__requests.length = 0; });
    assert.deepEqual(await requestDevice(page, options), { ok: true, id: ID, name: 'Gimbal', same: true });
    const requests = await page.evaluate(() => window.__requests.map((r) => JSON.parse(r)));
    assert.deepEqual(requests, [request], JSON.stringify(options));
  }
  // An empty filters list matches nothing in the chooser.
  const matched = await page.evaluate(() => window.vuvozaVez.matches({ name: 'Gimbal', uuids: [] }, { acceptAllDevices: false, filters: [] }));
  assert.equal(matched, false);
  // Choosing posts the grant, with the services the device may use, and
  // nothing else: connecting is the page's next step.
  assert.deepEqual(await posted(page), [
    { t: 'hello' },
    { t: 'grant', id: ID, name: 'Gimbal', services: ['0000fff0' + BASE] },
    { t: 'grant', id: ID, name: 'Gimbal', services: [] },
    { t: 'grant', id: ID, name: 'Gimbal', services: ['0000fff0' + BASE, '0000180a' + BASE] },
  ]);
});

test('getDevices() gives the devices the app answers, one object per id, with their allowed services', async (t) => {
  const page = await openPage(t, env, { before: CHOOSER });
  await requestDevice(page, { filters: [{ services: [0xfff0] }] });
  await clearPosted(page);
  await page.evaluate(() => {
    window.__track('devices', navigator.bluetooth.getDevices().then((list) => {
      window.__list = list;
    }));
  });
  assert.deepEqual(await lastRequest(page, 'devices'), { t: 'devices', req: 1 });
  // Entries the page cannot use are skipped.
  await answer(page, 'devices', { devices: [
    { id: ID, name: 'Gimbal', services: ['0000fff0' + BASE] },
    { id: 'C0:FF:EE:00:00:02', name: 'Gimbal B', services: ['0000180f' + BASE, 7] },
    { id: '' }, null, 'C0:FF:EE:00:00:03', { name: 'no id' },
    { id: 'C0:FF:EE:00:00:02', name: 'again' },
  ] });
  assert.deepEqual(await outcome(page, 'devices'), { ok: true });
  const got = await page.evaluate(async () => {
    const [a, b] = window.__list;
    const allowed = async (d, svc) => d.gatt.getPrimaryService(svc).then(() => 'allowed', (e) => e.name);
    return {
      ids: window.__list.map((d) => [d.id, d.name]),
      sameAsRequested: a === window.vuvozaVez.device(a.id),
      sameAsAnother: b === window.vuvozaVez.device('C0:FF:EE:00:00:02'),
      // Not connected: an allowed service fails on the link, another one on its grant.
      battery: await allowed(b, 0x180f),
      heartRate: await allowed(b, 0x180d),
    };
  });
  assert.deepEqual(got, {
    ids: [[ID, 'Gimbal'], ['C0:FF:EE:00:00:02', 'Gimbal B']],
    sameAsRequested: true,
    sameAsAnother: true,
    battery: 'NetworkError',
    heartRate: 'SecurityError',
  });

  // A failed answer rejects with its error; an answer without a list is none.
  await page.evaluate(() => window.__track('failed', navigator.bluetooth.getDevices()));
  const request = await lastRequest(page, 'devices');
  await receive(page, { t: 'res', req: request.req, ok: false, error: 'broken', errorName: 'UnknownError' });
  assert.deepEqual(await outcome(page, 'failed'), { ok: false, type: 'DOMException', name: 'UnknownError', message: 'broken' });
  assert.deepEqual(await page.evaluate(async () => {
    const p = navigator.bluetooth.getDevices();
    const req = JSON.parse(window.__posted[window.__posted.length - 1]).req;
    window.__dizodi.receive({ t: 'res', req, ok: true, devices: 'nope' });
    return (await p).length;
  }), 0);
});

test('allowed services: the restriction is checked before the connection', async (t) => {
  const page = await openPage(t, env, { before: CHOOSER });
  const security = {
    ok: false, name: 'SecurityError',
    message: "Origin is not allowed to access the service. Tip: Add the service UUID to 'optionalServices' in requestDevice() options.",
  };
  const notConnected = { ok: false, name: 'NetworkError', message: NOT_CONNECTED };
  const probe = (id, service) => page.evaluate(async ([id, service]) => {
    try {
      await window.vuvozaVez.device(id).gatt.getPrimaryService(service);
      return { ok: true };
    } catch (e) {
      return { ok: false, name: e.name, message: e.message };
    }
  }, [id, service]);

  // Filters and optionalServices both allow; nothing else is allowed.
  await page.evaluate(() => { window.__pick = { id: 'AA:00:00:00:00:01' }; });
  await requestDevice(page, { filters: [{ services: [0xfff0] }], optionalServices: ['180A'] });
  assert.deepEqual(await probe('AA:00:00:00:00:01', 'fff1'), security);
  assert.deepEqual(await probe('AA:00:00:00:00:01', 0xfff0), notConnected);
  assert.deepEqual(await probe('AA:00:00:00:00:01', '0000180a' + BASE), notConnected);
  // A later unrestricted request does not lift an earlier restriction.
  await requestDevice(page, { acceptAllDevices: true });
  assert.deepEqual(await probe('AA:00:00:00:00:01', 'fff1'), security);

  // acceptAllDevices without optionalServices allows every service.
  await page.evaluate(() => { window.__pick = { id: 'AA:00:00:00:00:02' }; });
  await requestDevice(page, { acceptAllDevices: true });
  assert.deepEqual(await probe('AA:00:00:00:00:02', 'fff1'), notConnected);

  // vuvozaVez.device() without services leaves every service allowed; with
  // services it restricts.
  await page.evaluate(() => window.vuvozaVez.device('AA:00:00:00:00:03'));
  assert.deepEqual(await probe('AA:00:00:00:00:03', 'fff1'), notConnected);
  await page.evaluate(() => window.vuvozaVez.device('AA:00:00:00:00:04', '', [0xfff0]));
  assert.deepEqual(await probe('AA:00:00:00:00:04', 'fff1'), security);
});

test('one device object per id; the first non-empty name sticks', async (t) => {
  const page = await openPage(t, env);
  const got = await page.evaluate(() => {
    const v = window.vuvozaVez;
    const a = v.device('AA:00:00:00:00:01');
    const steps = [a.name];
    steps.push(v.device('AA:00:00:00:00:01', '') === a, a.name);
    steps.push(v.device('AA:00:00:00:00:01', 'First') === a, a.name);
    steps.push(v.device('AA:00:00:00:00:01', 'Second') === a, a.name);
    let error = null;
    try { v.device('AA:00:00:00:00:02', 'x', ['fff0', 'not-a-uuid']); } catch (e) { error = [e.constructor.name, e.message]; }
    return { steps, error, id: a.id, gatt: a.gatt.device === a, connected: a.gatt.connected };
  });
  assert.deepEqual(got, {
    steps: [null, true, null, true, 'First', true, 'First'],
    error: ['TypeError', "Invalid Bluetooth UUID: 'not-a-uuid'."],
    id: 'AA:00:00:00:00:01', gatt: true, connected: false,
  });
  // An advertisement names an unnamed device and never renames a named one.
  await page.evaluate(() => { window.vuvozaVez.device('AA:00:00:00:00:03'); });
  await receive(page,
    { t: 'adv', id: 'AA:00:00:00:00:03', name: '', rssi: -40, uuids: [] },
    { t: 'adv', id: 'AA:00:00:00:00:03', name: 'Adv', rssi: -40, uuids: [] },
    { t: 'adv', id: 'AA:00:00:00:00:01', name: 'Adv', rssi: -40, uuids: [] },
    { t: 'adv', id: 'AA:00:00:00:00:03', name: 'Later', rssi: -40, uuids: [] });
  assert.deepEqual(await page.evaluate(() => [
    window.vuvozaVez.device('AA:00:00:00:00:03').name, window.vuvozaVez.device('AA:00:00:00:00:01').name]),
  ['Adv', 'First']);
});

test('the scan registry posts "scan" on the first callback and off after the last', async (t) => {
  const page = await openPage(t, env);
  const scans = async () => (await posted(page)).filter((m) => m.t === 'scan').map((m) => m.on);
  await page.evaluate(() => {
    window.__got = [];
    window.f1 = (m) => window.__got.push(['f1', m]);
    window.f2 = (m) => window.__got.push(['f2', m.id]);
    window.stop1 = window.vuvozaVez.scan(window.f1);
    window.stop2 = window.vuvozaVez.scan(window.f2);
  });
  assert.deepEqual(await scans(), [true]);
  const adv = { t: 'adv', id: 'AA:00:00:00:00:01', name: 'G', rssi: -61, uuids: ['0000fff0' + BASE] };
  await receive(page, adv);
  assert.deepEqual(await page.evaluate(() => window.__got), [['f1', adv], ['f2', adv.id]]);
  await page.evaluate(() => { window.stop1(); window.stop1(); });
  assert.deepEqual(await scans(), [true]);
  await page.evaluate(() => { window.stop2(); window.stop2(); });
  assert.deepEqual(await scans(), [true, false]);
  await page.evaluate(() => { window.vuvozaVez.scan(window.f1); });
  assert.deepEqual(await scans(), [true, false, true]);
});

test('each advertisement reaches a snapshot of the scanners; a failing one stops none', async (t) => {
  const page = await openPage(t, env);
  await page.evaluate(() => {
    window.__got = [];
    const v = window.vuvozaVez;
    v.scan(() => { window.__got.push('a'); v.scan(() => window.__got.push('late')); });
    v.scan(() => { window.__got.push('b'); throw new Error('scanner failed'); });
    v.scan(() => window.__got.push('c'));
  });
  await receive(page, { t: 'adv', id: 'AA:00:00:00:00:01', name: '', rssi: -70, uuids: [] });
  assert.deepEqual(await page.evaluate(() => window.__got), ['a', 'b', 'c']);
  const log = await waitPosted(page, (m) => m.t === 'log');
  assert.match(log.text, /^JS error: (Uncaught )?Error: scanner failed \(/);
});

test('advertisementreceived carries the advertisement for the watched device only', async (t) => {
  const page = await openPage(t, env);
  await page.evaluate(async (id) => {
    window.__events = [];
    const d = window.vuvozaVez.device(id);
    d.addEventListener('advertisementreceived', (e) => {
      'use strict';
      let readOnly = false;
      try { e.rssi = 1; } catch (err) { readOnly = err instanceof TypeError; }
      window.__events.push({
        from: 'listener', type: e.constructor.name, device: e.device === d, name: e.name, rssi: e.rssi,
        txPower: e.txPower, appearance: e.appearance, uuids: e.uuids,
        manufacturerData: e.manufacturerData instanceof BluetoothManufacturerDataMap && e.manufacturerData.size,
        serviceData: e.serviceData instanceof BluetoothServiceDataMap && e.serviceData.size, readOnly,
      });
    });
    d.onadvertisementreceived = (e) => window.__events.push({ from: 'property', rssi: e.rssi });
    await d.watchAdvertisements();
  }, ID);
  await receive(page,
    { t: 'adv', id: ID, name: 'Gimbal', rssi: -48, uuids: ['0000fff0' + BASE] },
    { t: 'adv', id: 'AA:00:00:00:00:09', name: 'Other', rssi: -48, uuids: [] },
    { t: 'adv', id: ID, name: '' });
  const common = { from: 'listener', type: 'BluetoothAdvertisingEvent', device: true, txPower: null, appearance: null, manufacturerData: 0, serviceData: 0, readOnly: true };
  assert.deepEqual(await page.evaluate(() => window.__events), [
    { ...common, name: 'Gimbal', rssi: -48, uuids: ['0000fff0' + BASE] },
    { from: 'property', rssi: -48 },
    { ...common, name: null, rssi: null, uuids: [] },
    { from: 'property', rssi: null },
  ]);
});

test('watchAdvertisements() counts watchers; only signal aborts count off', async (t) => {
  // Each step runs against window.dev; after each the trace records
  // watchingAdvertisements and the "scan" posts so far.
  const scenarios = [
    ['two signals: the last abort ends the watch',
      [['watch', 's1'], ['watch', 's2'], ['abort', 's1'], ['abort', 's2']],
      [[true, 'on'], [true, 'on'], [true, 'on'], [false, 'on off']]],
    ['a call without a signal holds the watch',
      [['watch'], ['watch', 's1'], ['abort', 's1']],
      [[true, 'on'], [true, 'on'], [true, 'on']]],
    ['an abort after the watch ended is ignored',
      [['watch', 's1'], ['watch', 's2'], ['unwatch'], ['watch'], ['abort', 's1'], ['abort', 's2']],
      [[true, 'on'], [true, 'on'], [false, 'on off'], [true, 'on off on'], [true, 'on off on'], [true, 'on off on']]],
    ['unwatch ends the watch whatever the count',
      [['watch'], ['watch'], ['unwatch'], ['unwatch']],
      [[true, 'on'], [true, 'on'], [false, 'on off'], [false, 'on off']]],
    ['forget ends the watch',
      [['watch', 's1'], ['forget']],
      [[true, 'on'], [false, 'on off']]],
    ['a page scanner keeps scanning after the watch ends',
      [['scan'], ['watch', 's1'], ['abort', 's1'], ['stopScan']],
      [[false, 'on'], [true, 'on'], [false, 'on'], [false, 'on off']]],
  ];
  for (const [label, steps, want] of scenarios) {
    const page = await openPage(t, env);
    const trace = await page.evaluate(async ([id, steps]) => {
      const d = window.vuvozaVez.device(id);
      const signals = {};
      const out = [];
      let stopScan = null;
      for (const [op, name] of steps) {
        if (op === 'watch') {
          const options = name ? { signal: (signals[name] = new AbortController()).signal } : undefined;
          await d.watchAdvertisements(options);
        } else if (op === 'abort') signals[name].abort();
        else if (op === 'unwatch') d.unwatchAdvertisements();
        else if (op === 'forget') await d.forget();
        else if (op === 'scan') stopScan = window.vuvozaVez.scan(() => {});
        else if (op === 'stopScan') stopScan();
        const scans = window.__posted.map((p) => JSON.parse(p)).filter((m) => m.t === 'scan').map((m) => (m.on ? 'on' : 'off'));
        out.push([d.watchingAdvertisements, scans.join(' ')]);
      }
      return out;
    }, [ID, steps]);
    assert.deepEqual(trace, want, label);
  }
});

test('watchAdvertisements() with an aborted signal rejects and watches nothing', async (t) => {
  const page = await openPage(t, env);
  const got = await page.evaluate(async (id) => {
    const d = window.vuvozaVez.device(id);
    const c = new AbortController();
    c.abort();
    try {
      await d.watchAdvertisements({ signal: c.signal });
      return 'resolved';
    } catch (e) {
      return [e.constructor.name, e.name, e.message, d.watchingAdvertisements];
    }
  }, ID);
  assert.deepEqual(got, ['DOMException', 'AbortError', 'The Bluetooth operation was cancelled.', false]);
  assert.deepEqual(await posted(page), [{ t: 'hello' }]);
});

test('forget() disconnects and drops the device object', async (t) => {
  const page = await openPage(t, env);
  await clearPosted(page);
  const got = await page.evaluate(async (id) => {
    const d = window.vuvozaVez.device(id, 'Gimbal');
    const result = await d.forget();
    return { result: result === undefined, same: window.vuvozaVez.device(id) === d };
  }, ID);
  assert.deepEqual(got, { result: true, same: false });
  assert.deepEqual(await posted(page), [{ t: 'disconnect', id: ID }, { t: 'forget', id: ID }]);
});
