// GATT: connecting, requests and their time-outs, services, characteristics,
// writes, notifications and values, with the test playing the application.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  CHR_CONTROL, CHR_STATUS, DEVICE, NOT_CONNECTED, SERVICES, SVC, SVC2,
  answer, clearPosted, connectDevice, lastRequest, openPage, outcome, posted, receive, useBrowser,
} from './harness.mjs';

const env = useBrowser();
const notConnected = { ok: false, type: 'DOMException', name: 'NetworkError', message: NOT_CONNECTED };

// Runs src (a function body using window.dev etc.) and tracks its promise.
async function track(page, key, src) {
  await page.evaluate(([key, src]) => window.__track(key, new Function(src)()), [key, src]);
}

async function kinds(page) {
  return (await posted(page)).map((m) => m.t);
}

test('connect() sends one request, shares it while pending and resolves to the server', async (t) => {
  const page = await openPage(t, env);
  await clearPosted(page);
  const shared = await page.evaluate((id) => {
    window.dev = window.vuvozaVez.device(id);
    const a = window.dev.gatt.connect();
    const b = window.dev.gatt.connect();
    window.__track('a', a);
    return a === b;
  }, DEVICE);
  assert.equal(shared, true);
  assert.deepEqual(await posted(page), [{ t: 'connect', req: 1, id: DEVICE }]);
  await receive(page, { t: 'res', req: 1, ok: true, name: 'Gimbal' });
  assert.deepEqual(await outcome(page, 'a'), { ok: true });
  assert.deepEqual(await page.evaluate(() => [
    window.__results.a.value === window.dev.gatt, window.dev.gatt.connected, window.dev.name]),
  [true, true, 'Gimbal']);
  // Connected: resolves at once, nothing posted.
  await track(page, 'again', 'return window.dev.gatt.connect();');
  assert.deepEqual(await outcome(page, 'again'), { ok: true });
  assert.deepEqual(await kinds(page), ['connect']);
});

test('a failed connect rejects with the answer\'s error and closes the half-open link', async (t) => {
  const cases = [
    [{ error: 'The gimbal isn’t in range or is off.' }, 'NetworkError', 'The gimbal isn’t in range or is off.'],
    [{}, 'NetworkError', 'Bluetooth operation failed.'],
    [{ error: 'Nope.', errorName: 'NotSupportedError' }, 'NotSupportedError', 'Nope.'],
    [{ ok: 'true', error: 'Not really.' }, 'NetworkError', 'Not really.'],
  ];
  for (const [fields, name, message] of cases) {
    const page = await openPage(t, env);
    await clearPosted(page);
    await track(page, 'c', 'window.dev = window.vuvozaVez.device("' + DEVICE + '"); return window.dev.gatt.connect();');
    await receive(page, { t: 'res', req: 1, ok: false, ...fields });
    assert.deepEqual(await outcome(page, 'c'), { ok: false, type: 'DOMException', name, message }, JSON.stringify(fields));
    assert.deepEqual(await posted(page), [{ t: 'connect', req: 1, id: DEVICE }, { t: 'disconnect', id: DEVICE }]);
    // Back to disconnected: the next connect() is a new request.
    await track(page, 'c2', 'return window.dev.gatt.connect();');
    assert.deepEqual(await lastRequest(page, 'connect'), { t: 'connect', req: 2, id: DEVICE });
  }
});

test('disconnect() during a connect abandons it', async (t) => {
  await t.test('the app had connected: AbortError and a second "disconnect"', async (t) => {
    const page = await openPage(t, env);
    await clearPosted(page);
    await track(page, 'c', `window.dev = window.vuvozaVez.device("${DEVICE}");
      window.dev.addEventListener('gattserverdisconnected', () => { window.__fired = true; });
      const p = window.dev.gatt.connect(); window.dev.gatt.disconnect(); return p;`);
    await receive(page, { t: 'res', req: 1, ok: true, name: 'Gimbal' });
    assert.deepEqual(await outcome(page, 'c'),
      { ok: false, type: 'DOMException', name: 'AbortError', message: 'Connection cancelled.' });
    assert.deepEqual(await posted(page), [
      { t: 'connect', req: 1, id: DEVICE }, { t: 'disconnect', id: DEVICE }, { t: 'disconnect', id: DEVICE }]);
    assert.deepEqual(await page.evaluate(() => [window.dev.gatt.connected, window.__fired === true, window.dev.name]),
      [false, false, null]);
  });

  await t.test('the app cancelled the attempt: NetworkError', async (t) => {
    const page = await openPage(t, env);
    await track(page, 'c', `window.dev = window.vuvozaVez.device("${DEVICE}");
      const p = window.dev.gatt.connect(); window.dev.gatt.disconnect(); return p;`);
    await receive(page, { t: 'res', req: 1, ok: false, error: 'Connection cancelled.' });
    assert.deepEqual(await outcome(page, 'c'),
      { ok: false, type: 'DOMException', name: 'NetworkError', message: 'Connection cancelled.' });
  });
});

test('an abandoned connect settling late leaves a newer connect() alone', async (t) => {
  // disconnect() then connect() again at once: the first attempt's outcome
  // comes while the second is pending, and must not post a "disconnect" that
  // would cancel the second at the app.
  const cases = [
    ['the app cancelled it', (page) => receive(page, { t: 'res', req: 1, ok: false, error: 'Connection cancelled.' }),
      { name: 'NetworkError', message: 'Connection cancelled.' }],
    ['the app had connected', (page) => receive(page, { t: 'res', req: 1, ok: true, name: 'Gimbal' }),
      { name: 'AbortError', message: 'Connection cancelled.' }],
    ['no answer', (page) => page.clock.runFor(24000), { name: 'NetworkError', message: 'Bluetooth: the app didn’t answer (connect).' }],
  ];
  for (const [label, settleFirst, error] of cases) {
    const page = await openPage(t, env, { clock: true });
    await clearPosted(page);
    await track(page, 'first', `window.dev = window.vuvozaVez.device("${DEVICE}");
      const p = window.dev.gatt.connect(); window.dev.gatt.disconnect(); return p;`);
    // The second connect's timer starts later, so it is still pending below.
    await page.clock.runFor(1000);
    await track(page, 'second', 'return window.dev.gatt.connect();');
    await settleFirst(page);
    assert.deepEqual(await outcome(page, 'first'), { ok: false, type: 'DOMException', ...error }, label);
    assert.deepEqual(await posted(page), [{ t: 'connect', req: 1, id: DEVICE }, { t: 'disconnect', id: DEVICE },
      { t: 'connect', req: 2, id: DEVICE }], label);
    await receive(page, { t: 'res', req: 2, ok: true, name: 'Gimbal' });
    assert.deepEqual(await outcome(page, 'second'), { ok: true }, label);
    assert.equal(await page.evaluate(() => window.dev.gatt.connected), true, label);
  }
});

test('requests time out on their own; a late answer is ignored', async (t) => {
  const cases = [
    ['connect', 25000, 'window.dev = window.vuvozaVez.device("' + DEVICE + '"); return window.dev.gatt.connect();', false],
    ['services', 30000, 'return window.dev.gatt.getPrimaryServices();', true],
    ['write', 10000, 'return window.control.writeValue(new Uint8Array([1]));', true],
    ['notify', 10000, 'return window.report.startNotifications();', true],
  ];
  for (const [kind, ms, src, connected] of cases) {
    const page = await openPage(t, env, { clock: true });
    if (connected) {
      await connectDevice(page, { services: SERVICES });
      // The services of connectDevice() are cached: drop them for this case.
      if (kind === 'services') await receive(page, { t: 'disconnected', id: DEVICE });
      if (kind === 'services') await connectDevice(page);
    }
    await track(page, 'r', src);
    const request = await lastRequest(page, kind);
    await page.clock.runFor(ms - 1);
    assert.equal(await outcome(page, 'r'), 'pending', `${kind} before ${ms} ms`);
    await page.clock.runFor(1);
    assert.deepEqual(await outcome(page, 'r'), {
      ok: false, type: 'DOMException', name: 'NetworkError', message: `Bluetooth: the app didn’t answer (${kind}).`,
    }, kind);
    await receive(page, { t: 'res', req: request.req, ok: true, name: 'Late', services: SERVICES });
    assert.deepEqual(await outcome(page, 'r'), { ok: false, type: 'DOMException', name: 'NetworkError',
      message: `Bluetooth: the app didn’t answer (${kind}).` });
    if (kind === 'connect') {
      assert.deepEqual(await page.evaluate(() => [window.dev.gatt.connected, window.dev.name]), [false, null]);
      assert.deepEqual((await posted(page)).slice(-1), [{ t: 'disconnect', id: DEVICE }]);
    }
    assert.deepEqual(page.errors, []);
  }
});

test('an answer settles its own request, in any order; unknown numbers are ignored', async (t) => {
  const page = await openPage(t, env);
  await connectDevice(page, { services: SERVICES });
  await track(page, 'w1', 'return window.control.writeValue(new Uint8Array([1]));');
  await track(page, 'w2', 'return window.control.writeValue(new Uint8Array([2]));');
  const [w1, w2] = (await posted(page)).filter((m) => m.t === 'write');
  await receive(page, { t: 'res', req: 999, ok: false }, { t: 'res', req: w2.req, ok: false, error: 'Bad data.' });
  assert.equal(await outcome(page, 'w1'), 'pending');
  assert.deepEqual(await outcome(page, 'w2'), { ok: false, type: 'DOMException', name: 'NetworkError', message: 'Bad data.' });
  await receive(page, { t: 'res', req: w1.req, ok: true }, { t: 'res', req: w1.req, ok: false });
  assert.deepEqual(await outcome(page, 'w1'), { ok: true });
  assert.deepEqual([w1.data, w2.data], ['01', '02']);
});

test('losing the link fires gattserverdisconnected only when connected', async (t) => {
  const page = await openPage(t, env);
  await page.evaluate((id) => {
    window.__events = [];
    const d = window.vuvozaVez.device(id);
    d.addEventListener('gattserverdisconnected', (e) => window.__events.push(['listener', e.constructor.name, e.bubbles, e.target === d]));
    d.ongattserverdisconnected = function (e) { window.__events.push(['property', this === d, e.type]); };
    window.vuvozaVez.device('AA:00:00:00:00:09');
  }, DEVICE);
  const events = () => page.evaluate(() => window.__events.splice(0));

  // Not connected: a "disconnected" message and disconnect() fire nothing.
  await receive(page, { t: 'disconnected', id: DEVICE }, { t: 'disconnected', id: 'AA:00:00:00:00:09' },
    { t: 'disconnected', id: 'FF:FF:FF:FF:FF:FF' });
  await clearPosted(page);
  await page.evaluate((id) => { window.dev = window.vuvozaVez.device(id); }, DEVICE);
  await page.evaluate(() => window.dev.gatt.disconnect());
  assert.deepEqual(await events(), []);
  assert.deepEqual(await posted(page), [{ t: 'disconnect', id: DEVICE }]); // posted even when not connected

  const fired = [['listener', 'Event', true, true], ['property', true, 'gattserverdisconnected']];
  await connectDevice(page);
  await receive(page, { t: 'disconnected', id: DEVICE }, { t: 'disconnected', id: DEVICE });
  assert.deepEqual(await events(), fired);
  assert.equal(await page.evaluate(() => window.dev.gatt.connected), false);

  await connectDevice(page);
  await clearPosted(page);
  await page.evaluate(() => window.dev.gatt.disconnect());
  assert.deepEqual(await events(), fired);
  assert.deepEqual(await posted(page), [{ t: 'disconnect', id: DEVICE }]);
});

test('getPrimaryServices() checks, queries once per connection and filters', async (t) => {
  const page = await openPage(t, env);
  const run = async (src) => { await track(page, 'q', src); return outcome(page, 'q'); };
  await page.evaluate((id) => { window.dev = window.vuvozaVez.device(id, '', [0xfff0, 0x180f]); }, DEVICE);

  // Order of checks while disconnected: UUID, allowed, connection.
  assert.deepEqual(await run('return window.dev.gatt.getPrimaryServices("heart_rate_measurement");'),
    { ok: false, type: 'TypeError', name: 'TypeError', message: "Invalid Bluetooth UUID: 'heart_rate_measurement'." });
  assert.deepEqual(await run('return window.dev.gatt.getPrimaryService(0x180a);'), {
    ok: false, type: 'DOMException', name: 'SecurityError',
    message: "Origin is not allowed to access the service. Tip: Add the service UUID to 'optionalServices' in requestDevice() options.",
  });
  assert.deepEqual(await run('return window.dev.gatt.getPrimaryServices(0xfff0);'), notConnected);
  assert.deepEqual(await run('return window.dev.gatt.getPrimaryService();'),
    { ok: false, type: 'TypeError', name: 'TypeError', message: 'A service UUID is required.' });
  assert.deepEqual(await kinds(page), ['hello']);

  await connectDevice(page);
  await page.evaluate((id) => { window.dev = window.vuvozaVez.device(id); }, DEVICE);
  await track(page, 'all', 'return window.dev.gatt.getPrimaryServices();');
  // A failed query is not cached.
  await receive(page, { t: 'res', req: (await lastRequest(page, 'services')).req, ok: false, error: 'GATT Server is disconnected.' });
  assert.deepEqual(await outcome(page, 'all'),
    { ok: false, type: 'DOMException', name: 'NetworkError', message: 'GATT Server is disconnected.' });
  await track(page, 'all', 'return window.dev.gatt.getPrimaryServices();');
  const request = await answer(page, 'services', { services: SERVICES });
  assert.deepEqual(request, { t: 'services', req: request.req, id: DEVICE });
  // Only the allowed service is left.
  assert.deepEqual(await page.evaluate(() => window.__results.all.value.map((s) => [s.uuid, s.isPrimary, s.device === window.dev])),
    [[SVC, true, true]]);
  const again = await page.evaluate(async () => {
    const [a] = await window.dev.gatt.getPrimaryServices();
    return a === window.__results.all.value[0] && a === await window.dev.gatt.getPrimaryService('FFF0');
  });
  assert.equal(again, true);
  assert.deepEqual((await kinds(page)).filter((k) => k === 'services').length, 2);
  assert.deepEqual(await run('return window.dev.gatt.getPrimaryService("180f");'), {
    ok: false, type: 'DOMException', name: 'NotFoundError',
    message: 'No Services matching UUID 0000180f-0000-1000-8000-00805f9b34fb found in Device.',
  });

  // A new connection queries again; an empty answer is NotFoundError.
  await receive(page, { t: 'disconnected', id: DEVICE });
  await connectDevice(page);
  await track(page, 'q', 'return window.dev.gatt.getPrimaryServices();');
  await answer(page, 'services', { services: [] });
  assert.deepEqual(await outcome(page, 'q'),
    { ok: false, type: 'DOMException', name: 'NotFoundError', message: 'No Services found in device.' });
});

test('services give their characteristics from the answer, without messages', async (t) => {
  const page = await openPage(t, env);
  await connectDevice(page, { services: SERVICES });
  await clearPosted(page);
  const got = await page.evaluate(async ([svc2]) => {
    const all = await window.svc.getCharacteristics();
    all.pop();
    const again = await window.svc.getCharacteristics();
    const c = window.control;
    // The properties are the interface's attributes, read through its prototype.
    const flags = (p) => Object.keys(Object.getPrototypeOf(p)).map((k) => [k, p[k]]);
    return {
      count: [all.length, again.length],
      control: [c.uuid, c.service === window.svc, c.value, c.properties instanceof BluetoothCharacteristicProperties,
        flags(c.properties)],
      status: flags(window.report.properties).filter(([, v]) => v).map(([k]) => k),
      byAlias: (await window.svc.getCharacteristic(0xfff2)) === window.report,
      empty: await window.dev.gatt.getPrimaryService(svc2).then((s) => s.getCharacteristics()).catch((e) => [e.name, e.message]),
      missing: await window.svc.getCharacteristic('2a00').catch((e) => [e.name, e.message]),
      required: await window.svc.getCharacteristic().catch((e) => [e.constructor.name, e.message]),
      badUuid: await window.svc.getCharacteristics('nope').catch((e) => [e.constructor.name, e.message]),
    };
  }, [SVC2]);
  assert.deepEqual(got, {
    count: [1, 2],
    control: [CHR_CONTROL, true, null, true, [['broadcast', false], ['read', false], ['writeWithoutResponse', true],
      ['write', true], ['notify', false], ['indicate', false], ['authenticatedSignedWrites', false],
      ['reliableWrite', false], ['writableAuxiliaries', false]]],
    status: ['read', 'notify'],
    byAlias: true,
    empty: ['NotFoundError', 'No Characteristics found in service.'],
    missing: ['NotFoundError', 'No Characteristics matching UUID 00002a00-0000-1000-8000-00805f9b34fb found in Service.'],
    required: ['TypeError', 'A characteristic UUID is required.'],
    badUuid: ['TypeError', "Invalid Bluetooth UUID: 'nope'."],
  });
  assert.deepEqual(await posted(page), []);
  await page.evaluate(() => window.dev.gatt.disconnect());
  await track(page, 'q', 'return window.svc.getCharacteristics();');
  assert.deepEqual(await outcome(page, 'q'), notConnected);
});

test('writes: value checks, the 512-byte limit, then the connection', async (t) => {
  const page = await openPage(t, env);
  await connectDevice(page, { services: SERVICES });
  const cases = [
    ['new Uint8Array(512).fill(0xab)', { data: 'ab'.repeat(512) }],
    ['new Uint8Array(513)', { name: 'InvalidModificationError', message: 'Value can’t exceed 512 bytes.' }],
    ['new ArrayBuffer(513)', { name: 'InvalidModificationError', message: 'Value can’t exceed 512 bytes.' }],
    ['new Uint8Array([0, 1, 0x7f, 0x80, 0xff]).buffer', { data: '00017f80ff' }],
    ['new DataView(new Uint8Array([9, 1, 2, 3, 9]).buffer, 1, 3)', { data: '010203' }],
    ['new Uint8Array(new Uint8Array([9, 0xaa, 0xbb, 9]).buffer, 1, 2)', { data: 'aabb' }],
    ['new Uint16Array([0x0102])', { data: '0201' }],
    ['new Uint8Array(0)', { data: '' }],
    ['"0102"', { type: 'TypeError', message: 'The value must be an ArrayBuffer or a typed array.' }],
    ['[1, 2]', { type: 'TypeError', message: 'The value must be an ArrayBuffer or a typed array.' }],
    ['null', { type: 'TypeError', message: 'The value must be an ArrayBuffer or a typed array.' }],
    // Objects that only claim to be an ArrayBuffer.
    ['({ [Symbol.toStringTag]: "ArrayBuffer", slice: () => new ArrayBuffer(2) })',
      { type: 'TypeError', message: 'The value must be an ArrayBuffer or a typed array.' }],
    ['Object.create(ArrayBuffer.prototype)', { type: 'TypeError', message: 'The value must be an ArrayBuffer or a typed array.' }],
  ];
  for (const [value, want] of cases) {
    await clearPosted(page);
    await track(page, 'w', `return window.control.writeValueWithResponse(${value});`);
    const sent = await posted(page);
    if (want.data !== undefined) {
      assert.deepEqual(sent, [{ t: 'write', req: sent[0].req, id: DEVICE, svc: SVC, chr: CHR_CONTROL, data: want.data, response: true }], value);
      await answer(page, 'write');
      assert.deepEqual(await outcome(page, 'w'), { ok: true }, value);
    } else {
      assert.deepEqual(sent, [], value);
      const got = await outcome(page, 'w');
      if (want.type) assert.deepEqual(got, { ok: false, type: 'TypeError', name: 'TypeError', message: want.message }, value);
      else assert.deepEqual(got, { ok: false, type: 'DOMException', name: want.name, message: want.message }, value);
    }
  }

  // The size check comes before the connection check.
  await page.evaluate(() => window.dev.gatt.disconnect());
  await clearPosted(page);
  await track(page, 'w', 'return window.control.writeValue(new Uint8Array(513));');
  assert.equal((await outcome(page, 'w')).name, 'InvalidModificationError');
  await track(page, 'w', 'return window.control.writeValue(new Uint8Array(512));');
  assert.deepEqual(await outcome(page, 'w'), notConnected);
  assert.deepEqual(await posted(page), []);
});

test('writes: response flag by method and properties; value after success only', async (t) => {
  const page = await openPage(t, env);
  const props = (on) => Object.fromEntries(['write', 'writeWithoutResponse'].map((k) => [k, on.includes(k)]));
  const services = [{ uuid: SVC, chars: [
    { uuid: '0000aa01-0000-1000-8000-00805f9b34fb', props: props(['write']) },
    { uuid: '0000aa02-0000-1000-8000-00805f9b34fb', props: props(['writeWithoutResponse']) },
    { uuid: '0000aa03-0000-1000-8000-00805f9b34fb', props: props(['write', 'writeWithoutResponse']) },
    { uuid: '0000aa04-0000-1000-8000-00805f9b34fb', props: {} },
  ] }];
  await connectDevice(page, { services });
  const cases = [
    ['aa01', 'writeValue', true],
    ['aa02', 'writeValue', false],
    ['aa03', 'writeValue', true],
    ['aa04', 'writeValue', true], // neither property: with response
    ['aa01', 'writeValueWithoutResponse', false], // properties are not consulted
    ['aa02', 'writeValueWithResponse', true],
    ['aa04', 'writeValueWithoutResponse', false],
  ];
  for (const [chr, method, response] of cases) {
    await track(page, 'w', `return window.svc.getCharacteristic('${chr}').then((c) => c.${method}(new Uint8Array([1])));`);
    // getCharacteristic resolves after a few microtasks; the post follows.
    const sent = await page.waitForFunction(() => window.__posted.length > 0 && JSON.parse(window.__posted.at(-1)).t === 'write')
      .then(() => lastRequest(page, 'write'));
    assert.equal(sent.response, response, `${method} on ${chr}`);
    assert.equal(sent.chr, `0000${chr}-0000-1000-8000-00805f9b34fb`);
    await answer(page, 'write');
    await clearPosted(page);
  }

  // value: a DataView over a private copy, set only by a successful write.
  await page.evaluate(async () => {
    window.control = await window.svc.getCharacteristic('aa01');
    window.__src = new Uint8Array([1, 2, 3]);
    window.__track('ok', window.control.writeValue(window.__src));
  });
  await answer(page, 'write');
  await page.evaluate(() => {
    window.__src[0] = 99;
    window.__track('bad', window.control.writeValue(new Uint8Array([7])));
  });
  await receive(page, { t: 'res', req: (await lastRequest(page, 'write')).req, ok: false, error: 'Bad data.' });
  assert.deepEqual(await outcome(page, 'bad'), { ok: false, type: 'DOMException', name: 'NetworkError', message: 'Bad data.' });
  assert.deepEqual(await page.evaluate(() => {
    const v = window.control.value;
    return [v.constructor.name, Array.from(new Uint8Array(v.buffer, v.byteOffset, v.byteLength))];
  }), ['DataView', [1, 2, 3]]);
});

test('notifications: start and stop, and what is refused', async (t) => {
  const page = await openPage(t, env);
  const services = [{ uuid: SVC, chars: [
    { uuid: CHR_STATUS, props: { notify: true } },
    { uuid: '0000aa05-0000-1000-8000-00805f9b34fb', props: { indicate: true } },
    { uuid: CHR_CONTROL, props: { write: true, read: true } },
  ] }];
  await connectDevice(page, { services });
  await clearPosted(page);

  await track(page, 'n', 'return window.control.startNotifications();');
  assert.deepEqual(await outcome(page, 'n'),
    { ok: false, type: 'DOMException', name: 'NotSupportedError', message: 'GATT operation not permitted.' });
  assert.deepEqual(await posted(page), []);

  for (const [chr, on, method] of [[CHR_STATUS, true, 'startNotifications'], ['0000aa05-0000-1000-8000-00805f9b34fb', true, 'startNotifications'],
    [CHR_STATUS, false, 'stopNotifications']]) {
    await track(page, 'n', `return window.svc.getCharacteristic('${chr}').then((c) => { window.__c = c; return c.${method}(); });`);
    await page.waitForFunction(() => window.__posted.length > 0);
    const request = await lastRequest(page, 'notify');
    assert.deepEqual(request, { t: 'notify', req: request.req, id: DEVICE, svc: SVC, chr, on }, `${method} ${chr}`);
    await answer(page, 'notify');
    assert.deepEqual(await outcome(page, 'n'), { ok: true });
    assert.equal(await page.evaluate(() => window.__results.n.value === window.__c), true);
    await clearPosted(page);
  }

  // Disconnected: start is refused, stop resolves at once without a message.
  await page.evaluate(() => window.dev.gatt.disconnect());
  await clearPosted(page);
  await track(page, 'n', 'return window.report.startNotifications();');
  assert.deepEqual(await outcome(page, 'n'), notConnected);
  await track(page, 'n', 'return window.report.stopNotifications();');
  assert.deepEqual(await outcome(page, 'n'), { ok: true });
  assert.equal(await page.evaluate(() => window.__results.n.value === window.report), true);
  assert.deepEqual(await posted(page), []);
});

test('"value" messages reach only the registered characteristic, and bubble from it to its service, device and navigator.bluetooth', async (t) => {
  const page = await openPage(t, env);
  await connectDevice(page, { services: SERVICES });
  await page.evaluate(() => {
    window.__events = [];
    const c = window.report;
    const bytes = () => Array.from(new Uint8Array(c.value.buffer, c.value.byteOffset, c.value.byteLength));
    c.addEventListener('characteristicvaluechanged', (e) => window.__events.push(['listener', e.bubbles, e.target === c, bytes()]));
    c.oncharacteristicvaluechanged = function () { window.__events.push(['property', this === c]); };
    for (const [name, target] of [['service', window.svc], ['device', window.dev], ['bluetooth', navigator.bluetooth], ['control', window.control]]) {
      target.addEventListener('characteristicvaluechanged', () => window.__events.push([name]));
    }
  });
  const events = () => page.evaluate(() => window.__events.splice(0));
  const value = (fields) => ({ t: 'value', id: DEVICE, svc: SVC, chr: CHR_STATUS, ...fields });

  const tree = [['service'], ['device'], ['bluetooth']];
  await receive(page, value({ data: '0aff10' }));
  assert.deepEqual(await events(), [['listener', true, true, [0x0a, 0xff, 0x10]], ['property', true], ...tree]);
  const cases = [
    [{ data: 'ABC' }, [0xab]], // odd length: the last character is ignored
    [{ data: '' }, []],
    [{ data: undefined }, []],
  ];
  for (const [fields, bytes] of cases) {
    await receive(page, value(fields));
    assert.deepEqual(await events(), [['listener', true, true, bytes], ['property', true], ...tree], JSON.stringify(fields));
  }
  // Dropped: unknown device, unknown key, a key in another form.
  await receive(page, value({ id: 'AA:00:00:00:00:09', data: '01' }), value({ chr: CHR_CONTROL.replace('fff1', 'fff9'), data: '01' }),
    value({ svc: 'fff0', data: '01' }), value({ svc: SVC2, data: '01' }));
  assert.deepEqual(await events(), []);
});

test('after a reconnect, values reach only the objects of a new service query', async (t) => {
  const page = await openPage(t, env);
  await connectDevice(page, { services: SERVICES });
  await page.evaluate(() => {
    window.__old = window.report;
    window.__events = [];
    window.__old.addEventListener('characteristicvaluechanged', () => window.__events.push('old'));
  });
  await receive(page, { t: 'disconnected', id: DEVICE });
  await connectDevice(page, { services: SERVICES });
  await page.evaluate(() => {
    window.report.addEventListener('characteristicvaluechanged', () => window.__events.push('new'));
  });
  assert.equal(await page.evaluate(() => window.report !== window.__old), true);
  await receive(page, { t: 'value', id: DEVICE, svc: SVC, chr: CHR_STATUS, data: '01' });
  assert.deepEqual(await page.evaluate(() => window.__events), ['new']);
  // The old object still writes.
  await clearPosted(page);
  await page.evaluate(() => { window.__old.service.getCharacteristic(0xfff1).then((c) => c.writeValue(new Uint8Array([5]))); });
  await page.waitForFunction(() => window.__posted.length > 0);
  assert.equal((await lastRequest(page, 'write')).data, '05');
});

test('a services answer that comes after a reconnect does not route values to its objects', async (t) => {
  const page = await openPage(t, env);
  await connectDevice(page);
  await track(page, 'q', 'return window.dev.gatt.getPrimaryServices();');
  const stale = await lastRequest(page, 'services');
  await receive(page, { t: 'disconnected', id: DEVICE });
  await connectDevice(page);
  await receive(page, { t: 'res', req: stale.req, ok: true, services: SERVICES });
  await page.evaluate(() => {
    window.__events = [];
    const c = window.__results.q.value[0].getCharacteristic(0xfff2);
    return c.then((c) => c.addEventListener('characteristicvaluechanged', () => window.__events.push('stale')));
  });
  await receive(page, { t: 'value', id: DEVICE, svc: SVC, chr: CHR_STATUS, data: '01' });
  assert.deepEqual(await page.evaluate(() => window.__events), []);
});

test('until "hello" is answered, answers and device news meant for the page before are ignored', async (t) => {
  // Request numbers start again at 1 in every document: a "res" for the old
  // page's request 1 must not settle this page's request 1.
  const page = await openPage(t, env, { answerHello: false });
  await page.evaluate((id) => {
    window.dev = window.vuvozaVez.device(id);
    window.__got = [];
    window.vuvozaVez.scan((m) => window.__got.push(m.id));
    window.__track('c', window.dev.gatt.connect());
  }, DEVICE);
  assert.equal((await lastRequest(page, 'connect')).req, 1);
  await receive(page, { t: 'res', req: 1, ok: false, error: 'Old page.' }, { t: 'adv', id: 'old', rssi: -50 },
    { t: 'disconnected', id: DEVICE });
  assert.deepEqual(await outcome(page, 'c'), 'pending');
  assert.deepEqual(await page.evaluate(() => window.__got), []);

  await receive(page, { t: 'state', state: 'on' }, { t: 'adv', id: 'new', rssi: -50 },
    { t: 'res', req: 1, ok: true, name: 'Gimbal' });
  assert.deepEqual(await outcome(page, 'c'), { ok: true });
  assert.deepEqual(await page.evaluate(() => [window.__got, window.dev.gatt.connected]), [['new'], true]);
});
