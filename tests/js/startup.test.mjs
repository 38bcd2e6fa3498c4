// The page script's start: posting paths, the relay queue, the guard against
// frames and second injections, the root classes, the globals it defines and
// the Messages it receives outside Bluetooth.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DEFAULT_HTML, clearPosted, installRelay, openPage, pageScript, posted, receive, serve, useBrowser, waitPosted,
} from './harness.mjs';

const env = useBrowser();

// Every posting target at once, each recording into its own list.
const ALL_TARGETS = `
  window.__via = { relay: [], mac: [], other: [] };
  window.chrome = window.chrome || {};
  window.chrome.webview = { postMessage(t) { window.__via.relay.push(t); } };
  window.webkit = { messageHandlers: { gimbal: { postMessage(t) { window.__via.mac.push(t); } } } };
  window.__dezudaRuviZoruro = (t) => { window.__via.other.push(t); };
`;

test('the platform selects the posting target; "hello" goes out once', async (t) => {
  const cases = [
    ['linux', 'relay'],
    ['windows', 'relay'],
    ['mac', 'mac'],
    ['browser', 'other'],
    ['', 'other'],
  ];
  for (const [platform, target] of cases) {
    const page = await openPage(t, env, { platform, hook: 'none', before: ALL_TARGETS });
    const via = await page.evaluate(() => window.__via);
    const want = { relay: [], mac: [], other: [] };
    want[target] = ['{"t":"hello"}'];
    assert.deepEqual(via, want, `platform ${JSON.stringify(platform)}`);
    const classes = await page.evaluate(() => Array.from(document.documentElement.classList));
    assert.deepEqual(classes, ['in-app', 'in-app-' + platform], `classes for ${JSON.stringify(platform)}`);
  }
});

test('a missing or failing posting target never makes the page script throw', async (t) => {
  for (const [platform, before] of [
    ['mac', ''],
    ['browser', ''],
    ['linux', 'window.chrome = { webview: { postMessage() { throw new Error("relay down"); } } };'],
  ]) {
    const page = await openPage(t, env, { platform, hook: 'none', before });
    const result = await page.evaluate(() => {
      window.vuvozaVez.update();
      window.vuvozaVez.ndi({ op: 'find' });
      return typeof window.__dizodi.receive;
    });
    assert.equal(result, 'function', platform);
    assert.deepEqual(page.errors, [], platform);
  }
});

test('on linux, posts wait for the relay and go out in order once it is ready', async (t) => {
  await t.test('flushed by the relay-ready event', async (t) => {
    const page = await openPage(t, env, { platform: 'linux', hook: 'none' });
    await page.evaluate(() => {
      window.vuvozaVez.update();
      window.vuvozaVez.ndi({ op: 'find', on: true });
    });
    assert.deepEqual(await posted(page), []);
    // An early announcement without a relay loses nothing.
    await page.evaluate(() => window.dispatchEvent(new Event('vantrel-relay-ready')));
    assert.deepEqual(await posted(page), []);
    await installRelay(page, true);
    assert.deepEqual(await posted(page), [{ t: 'hello' }, { t: 'update' }, { t: 'ndi', op: 'find', on: true }]);
    await page.evaluate(() => window.vuvozaVez.update());
    assert.deepEqual((await posted(page)).length, 4);
  });

  await t.test('flushed by a later post once the relay exists', async (t) => {
    const page = await openPage(t, env, { platform: 'windows', hook: 'none' });
    await page.evaluate(() => window.vuvozaVez.update());
    await installRelay(page, false);
    assert.deepEqual(await posted(page), []);
    await page.evaluate(() => window.vuvozaVez.openExternal('https://example.com/'));
    assert.deepEqual(await posted(page),
      [{ t: 'hello' }, { t: 'update' }, { t: 'open', url: 'https://example.com/' }]);
  });

  await t.test('a request made before the relay still gets its answer', async (t) => {
    const page = await openPage(t, env, { platform: 'linux', hook: 'none' });
    await page.evaluate(() => window.__track('c', window.vuvozaVez.device('AA:BB:CC:DD:EE:FF').gatt.connect()));
    await installRelay(page, true);
    const request = (await posted(page)).find((m) => m.t === 'connect');
    assert.deepEqual(request, { t: 'connect', req: 1, id: 'AA:BB:CC:DD:EE:FF' });
    await receive(page, { t: 'res', req: 1, ok: true, name: '' });
    assert.equal(await page.evaluate(() => window.__results.c.ok), true);
  });
});

test('in frames the page script defines nothing and posts nothing', async (t) => {
  const framePath = serve(env, '<!doctype html><html><body><p>frame</p></body></html>');
  const html = `<!doctype html><html><body>
    <iframe id="same" src="${framePath}"></iframe>
    <iframe id="other" src="${env.otherOrigin}${framePath}"></iframe></body></html>`;
  const page = await openPage(t, env, { html });
  await page.waitForFunction(() => document.querySelectorAll('iframe').length === 2);
  const frames = page.frames().filter((f) => f !== page.mainFrame());
  assert.equal(frames.length, 2);
  for (const frame of frames) {
    await frame.waitForLoadState('load');
    const seen = await frame.evaluate(() => ({
      vuvozaVez: typeof window.vuvozaVez,
      dizodi: typeof window.__dizodi,
      ownBluetooth: Object.getOwnPropertyDescriptor(navigator, 'bluetooth') !== undefined,
      classes: document.documentElement.className,
      posted: window.__posted.length,
    }));
    assert.deepEqual(seen, { vuvozaVez: 'undefined', dizodi: 'undefined', ownBluetooth: false, classes: '', posted: 0 },
      frame.url());
  }
  assert.deepEqual(await posted(page), [{ t: 'hello' }]);
});

test('a second injection, or a page that already has vuvozaVez, does nothing', async (t) => {
  await t.test('second injection', async (t) => {
    const page = await openPage(t, env);
    const before = await page.evaluate(() => window.vuvozaVez);
    await page.evaluate(pageScript({ platform: 'other', version: '9' }));
    const after = await page.evaluate(() => ({
      platform: window.vuvozaVez.platform,
      classes: document.documentElement.className,
    }));
    assert.deepEqual(after, { platform: 'test', classes: 'in-app in-app-test' });
    assert.ok(before);
    assert.deepEqual(await posted(page), [{ t: 'hello' }]);
    assert.deepEqual(page.errors, []);
  });

  await t.test('existing vuvozaVez', async (t) => {
    const page = await openPage(t, env, { before: 'window.vuvozaVez = { mine: true };' });
    const seen = await page.evaluate(() => ({
      mine: window.vuvozaVez.mine,
      dizodi: typeof window.__dizodi,
      classes: document.documentElement.className,
    }));
    assert.deepEqual(seen, { mine: true, dizodi: 'undefined', classes: '' });
    assert.deepEqual(await posted(page), []);
  });
});

test('the root element gets both classes, also when it does not exist yet', async (t) => {
  await t.test('injected before the root element exists', async (t) => {
    const html = `<!doctype html><html class="site"><head>
      <script>window.__classAtFirstScript = document.documentElement.className;</script>
      </head><body></body></html>`;
    const page = await openPage(t, env, { html });
    const seen = await page.evaluate(() => ({
      rootAtStart: window.__rootAtStart,
      atFirstScript: window.__classAtFirstScript.split(' ').sort(),
      now: Array.from(document.documentElement.classList).sort(),
    }));
    // The engine runs the injected script before the parser made <html>.
    assert.equal(seen.rootAtStart, false);
    assert.deepEqual(seen.atFirstScript, ['in-app', 'in-app-test', 'site']);
    assert.deepEqual(seen.now, ['in-app', 'in-app-test', 'site']);
  });

  await t.test('run on a document whose root element exists', async (t) => {
    const page = await openPage(t, env, {
      platform: 'linux', inject: false, html: '<!doctype html><html class="site"><body></body></html>',
    });
    await page.evaluate(pageScript({ platform: 'linux', version: '1.8' }));
    assert.deepEqual(await page.evaluate(() => Array.from(document.documentElement.classList)),
      ['site', 'in-app', 'in-app-linux']);
    assert.deepEqual(await posted(page), [{ t: 'hello' }]);
  });
});

test('globals have the documented property descriptors', async (t) => {
  const page = await openPage(t, env);
  const d = await page.evaluate(() => {
    const describe = (o, k) => {
      const p = Object.getOwnPropertyDescriptor(o, k);
      if (!p) return null;
      return {
        kind: 'value' in p ? typeof p.value : 'accessor',
        writable: p.writable,
        enumerable: p.enumerable,
        configurable: p.configurable,
        setter: p.set !== undefined,
      };
    };
    const v = window.vuvozaVez;
    return {
      vuvozaVez: describe(window, 'vuvozaVez'),
      dizodi: describe(window, '__dizodi'),
      dizodiFrozen: Object.isFrozen(window.__dizodi),
      dizodiKeys: Object.keys(window.__dizodi),
      bluetooth: [describe(navigator, 'bluetooth'), describe(Navigator.prototype, 'bluetooth')],
      isEventTarget: v instanceof EventTarget,
      members: Object.fromEntries(Object.getOwnPropertyNames(v).map((k) => [k, describe(v, k)])),
      values: { platform: v.platform, version: v.version, btState: v.btState, chooser: v.chooser },
      enumerable: Object.keys(v).sort(),
      windowKeys: Object.keys(window).filter((k) => k === 'vuvozaVez' || k === '__dizodi'),
    };
  });
  const ro = (kind, enumerable) => ({ kind, writable: false, enumerable, configurable: false, setter: false });
  assert.deepEqual(d.vuvozaVez, ro('object', false));
  assert.deepEqual(d.dizodi, ro('object', false));
  assert.equal(d.dizodiFrozen, true);
  assert.deepEqual(d.dizodiKeys, ['receive', 'receiveBatch']);
  assert.deepEqual(d.bluetooth, [null, { kind: 'accessor', writable: undefined, enumerable: true, configurable: true, setter: false }]);
  assert.equal(d.isEventTarget, true);
  assert.deepEqual(d.members.platform, ro('string', true));
  assert.deepEqual(d.members.version, ro('string', true));
  assert.deepEqual(d.members.btState,
    { kind: 'accessor', writable: undefined, enumerable: true, configurable: false, setter: false });
  assert.deepEqual(d.members.chooser, { kind: 'object', writable: true, enumerable: true, configurable: false, setter: false });
  for (const fn of ['device', 'scan', 'matches', 'uuid', 'openExternal', 'ndi', 'update']) {
    assert.equal(d.members[fn].kind, 'function', fn);
  }
  assert.deepEqual(d.values, { platform: 'test', version: '1.8', btState: 'unknown', chooser: null });
  assert.deepEqual(d.enumerable, ['btState', 'chooser', 'device', 'matches', 'ndi', 'openExternal', 'platform',
    'scan', 'update', 'uuid', 'version']);
  assert.deepEqual(d.windowKeys, []);

  // Read-only really means read-only, also for the page's strict code.
  const writes = await page.evaluate(() => {
    'use strict';
    const attempts = {
      vuvozaVez: () => { window.vuvozaVez = null; },
      platform: () => { window.vuvozaVez.platform = 'x'; },
      btState: () => { window.vuvozaVez.btState = 'on'; },
      receive: () => { window.__dizodi.receive = null; },
    };
    return Object.fromEntries(Object.entries(attempts).map(([k, f]) => {
      try { f(); return [k, 'written']; } catch (e) { return [k, e.constructor.name]; }
    }));
  });
  assert.deepEqual(writes, { vuvozaVez: 'TypeError', platform: 'TypeError', btState: 'TypeError', receive: 'TypeError' });
});

test('receive() ignores malformed Messages without throwing and goes on with the batch', async (t) => {
  const page = await openPage(t, env);
  await page.evaluate(() => window.vuvozaVez.addEventListener('btstate', () => { window.__states = window.vuvozaVez.btState; }));
  await receive(page, null, 5, 'state', true, [], {}, { t: 'res' }, { t: 'res', req: 'x', ok: true },
    { t: 'value' }, { t: 'value', id: 'AA', svc: 1, chr: null, data: 7 }, { t: 'adv' }, { t: 'disconnected' },
    { t: 'state' }, { t: 'state', state: 7 }, { t: 'STATE', state: 'off' }, { t: 'hello' },
    { t: 'state', state: 'on' });
  assert.equal(await page.evaluate(() => window.__states), 'on');
  assert.deepEqual(page.errors, []);
  await page.evaluate(() => window.__dizodi.receive());
  // A batch that is not a list is ignored whole.
  await page.evaluate(() => [undefined, null, 'x', 7, { t: 'state', state: 'off' }, { length: 1, 0: { t: 'state', state: 'off' } }]
    .forEach((b) => window.__dizodi.receiveBatch(b)));
  assert.equal(await page.evaluate(() => window.vuvozaVez.btState), 'on');
  assert.deepEqual(page.errors, []);
});

test('"state" sets btState and fires btstate only on a change; getAvailability follows it, with availabilitychanged', async (t) => {
  const page = await openPage(t, env);
  await page.evaluate(() => {
    window.__seen = [];
    window.vuvozaVez.addEventListener('btstate', (e) => window.__seen.push([e.type, e.constructor.name, window.vuvozaVez.btState]));
    navigator.bluetooth.addEventListener('availabilitychanged', (e) => window.__seen.push([e.type, e.value]));
    navigator.bluetooth.onavailabilitychanged = (e) => window.__seen.push(['on' + e.type, e.value]);
  });
  const lost = [['availabilitychanged', false], ['onavailabilitychanged', false]];
  const back = [['availabilitychanged', true], ['onavailabilitychanged', true]];
  const steps = [
    ['unknown', [], true],
    ['on', [['btstate', 'Event', 'on']], true],
    ['on', [], true],
    ['off', [['btstate', 'Event', 'off']], true],
    ['unauthorized', [['btstate', 'Event', 'unauthorized']], true],
    ['unsupported', [['btstate', 'Event', 'unsupported'], ...lost], false],
    ['off', [['btstate', 'Event', 'off'], ...back], true],
  ];
  for (const [state, events, available] of steps) {
    await page.evaluate(() => { window.__seen.length = 0; });
    await receive(page, { t: 'state', state });
    const seen = await page.evaluate(async () => ({
      events: window.__seen.slice(), btState: window.vuvozaVez.btState,
      available: await navigator.bluetooth.getAvailability(),
    }));
    assert.deepEqual(seen, { events, btState: state, available }, `state ${state}`);
  }
});

test('"ndi", "update" and "touch" become events on vuvozaVez', async (t) => {
  const page = await openPage(t, env);
  await page.evaluate(() => {
    window.__seen = [];
    for (const type of ['ndi', 'update', 'touch']) {
      window.vuvozaVez.addEventListener(type, (e) => window.__seen.push([e.type, e.constructor.name, e.data === undefined ? null : e.data]));
    }
  });
  const ndi = { t: 'ndi', op: 'frame', id: 3, w: 2, h: 1, strips: ['AAAA'], ts: 1.5 };
  const update = { t: 'update', state: 'downloading', progress: 0 };
  await receive(page, ndi, update, { t: 'touch' }, { t: 'ndi', op: 'sources', names: [] });
  assert.deepEqual(await page.evaluate(() => window.__seen), [
    ['ndi', 'MessageEvent', ndi],
    ['update', 'MessageEvent', update],
    ['touch', 'Event', null],
    ['ndi', 'MessageEvent', { t: 'ndi', op: 'sources', names: [] }],
  ]);
});

test('until "hello" is answered, NDI video and update news meant for the page before are ignored', async (t) => {
  // A batch queued as the navigation committed runs in the new document: the
  // old page's frames and update progress must not reach its listeners.
  const page = await openPage(t, env, { answerHello: false });
  await page.evaluate(() => {
    window.__seen = [];
    for (const type of ['ndi', 'update']) {
      window.vuvozaVez.addEventListener(type, (e) => window.__seen.push([e.type, e.data.op || e.data.state]));
    }
  });
  await receive(page, { t: 'ndi', op: 'frame', id: 1, w: 2, h: 1, strips: ['AAAA'] },
    { t: 'update', state: 'downloading', progress: 0.5 }, { t: 'ndi', op: 'sources', names: ['Old'] });
  assert.deepEqual(await page.evaluate(() => window.__seen), []);

  await receive(page, { t: 'state', state: 'on' }, { t: 'ndi', op: 'sources', names: ['New'] },
    { t: 'update', state: 'checking' });
  assert.deepEqual(await page.evaluate(() => window.__seen), [['ndi', 'sources'], ['update', 'checking']]);
});

test('events reach listeners before the on-property; handler exceptions are reported later', async (t) => {
  const page = await openPage(t, env);
  await page.evaluate(() => {
    window.__order = [];
    const v = window.vuvozaVez;
    v.addEventListener('btstate', () => { window.__order.push('listener 1'); throw new Error('listener failed'); });
    v.onbtstate = function (e) {
      window.__order.push(['property', this === v, e.type]);
      throw new Error('handler failed');
    };
    v.addEventListener('btstate', () => window.__order.push('listener 2'));
    v.ontouch = 'not a function';
    v.addEventListener('touch', () => window.__order.push('touch'));
  });
  // receive() returns normally, so the rest of the batch is delivered.
  await receive(page, { t: 'state', state: 'on' }, { t: 'touch' });
  assert.deepEqual(await page.evaluate(() => window.__order),
    ['listener 1', 'listener 2', ['property', true, 'btstate'], 'touch']);
  const log = await waitPosted(page, (m) => m.t === 'log' && m.text.includes('handler failed'));
  assert.match(log.text, /^JS error: (Uncaught )?Error: handler failed \(.*:\d+\)$/);
});

test('a fresh page load starts a fresh instance', async (t) => {
  const page = await openPage(t, env);
  await receive(page, { t: 'state', state: 'on' });
  await page.evaluate(() => { window.vuvozaVez.device('AA:BB:CC:DD:EE:FF').gatt.connect(); });
  await clearPosted(page);
  await page.goto(env.origin + serve(env, DEFAULT_HTML));
  assert.deepEqual(await posted(page), [{ t: 'hello' }]);
  assert.equal(await page.evaluate(() => window.vuvozaVez.btState), 'unknown');
  // Request numbers start again at 1.
  await page.evaluate(() => { window.vuvozaVez.device('AA:BB:CC:DD:EE:FF').gatt.connect(); });
  assert.equal((await posted(page))[1].req, 1);
});
