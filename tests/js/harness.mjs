// Shared fixtures for the page script tests: two loopback HTTP servers (two
// origins), Debian's Chromium driven by playwright-core, and helpers that play
// the application's side of the page bridge.
import { after, before } from 'node:test';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { chromium } from 'playwright-core';

const PARTS_DIR = new URL('../../src/embedded/page_script/', import.meta.url);
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

export const PLACEHOLDER = '__ROZODI_ZUVA__';

// The parts of the page script in their order, each with the parts it needs
// loaded before it, as parts.txt lists them.
export const PARTS = readFileSync(new URL('parts.txt', PARTS_DIR), 'utf8').split('\n')
  .filter((line) => /^[a-z_]+\.js/.test(line))
  .map((line) => {
    const [name, needs = ''] = line.split(':');
    return { name: name.trim(), needs: needs.split(/\s+/).filter(Boolean) };
  });

// Joins parts as the build does (cmake/join_script.cmake): one function that
// runs at once, the parts in the order given.
export function joinParts(names) {
  const body = names.map((name) => readFileSync(new URL(name, PARTS_DIR), 'utf8') + '\n').join('');
  return "(function () {\n'use strict';\n\n" + body + '})();\n';
}

export const scriptSource = joinParts(PARTS.map((p) => p.name));

// A part with every part it needs, directly or through another, in the
// joined order.
export function partWithNeeds(name) {
  const wanted = new Set();
  const add = (n) => {
    if (wanted.has(n)) return;
    const part = PARTS.find((p) => p.name === n);
    if (!part) throw new Error('no part ' + n);
    wanted.add(n);
    part.needs.forEach(add);
  };
  add(name);
  return PARTS.map((p) => p.name).filter((n) => wanted.has(n));
}

// The page script as the application injects it: every placeholder replaced
// by the INFO object's JSON text. With parts, only those parts joined.
export function pageScript(info, parts) {
  const source = parts ? joinParts(parts) : scriptSource;
  return source.split(PLACEHOLDER).join(JSON.stringify(info));
}

// Runs first in every document: records what the page script posts and
// settles promises into a table the tests can read.
const RECORDER = `
  window.__posted = [];
  window.__rootAtStart = document.documentElement !== null;
  window.__results = {};
  window.__track = (key, promise) => {
    window.__results[key] = 'pending';
    Promise.resolve(promise).then(
      (value) => { window.__results[key] = { ok: true, value }; },
      (e) => { window.__results[key] = { ok: false, type: e && e.constructor && e.constructor.name,
                                        name: e && e.name, message: e && e.message, error: e }; });
  };
`;

// How the recorder receives posts, by the path the platform selects.
const HOOKS = {
  // Any platform other than mac, windows and linux calls this page global.
  other: 'window.__dezudaRuviZoruro = (text) => { window.__posted.push(text); };',
  // The app's relay, present from the start.
  relay: `window.chrome = window.chrome || {};
          window.chrome.webview = { postMessage(text) { window.__posted.push(text); } };`,
  mac: `window.webkit = { messageHandlers: { gimbal: { postMessage(text) { window.__posted.push(text); } } } };`,
  // Nothing: the relay installs itself later (see installRelay) or never.
  none: '',
};

// Installs the relay stand-in after the fact, optionally announcing it.
export async function installRelay(page, announce) {
  await page.evaluate((announce) => {
    window.chrome = window.chrome || {};
    window.chrome.webview = { postMessage(text) { window.__posted.push(text); } };
    if (announce) window.dispatchEvent(new Event('vantrel-relay-ready'));
  }, announce);
}

export const DEFAULT_HTML = `<!doctype html>
<html><head><meta charset="utf-8"><title>page</title></head>
<body><p id="text">Plain page content</p></body></html>`;

function startServer(pages) {
  return new Promise((resolve, reject) => {
    const server = http.createServer((req, res) => {
      const path = new URL(req.url, 'http://x').pathname;
      const page = pages.get(path);
      if (!page) {
        res.writeHead(404, { 'content-type': 'text/plain' });
        res.end('not found');
        return;
      }
      res.writeHead(200, { 'content-type': page.type, 'cache-control': 'no-store' });
      res.end(page.body);
    });
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// Starts the servers and the browser for one test file. Returns an object
// whose fields are filled in before the first test runs.
export function useBrowser() {
  const env = { pages: new Map(), servers: [], browser: null, origin: '', otherOrigin: '', seq: 0 };
  before(async () => {
    env.servers = [await startServer(env.pages), await startServer(env.pages)];
    [env.origin, env.otherOrigin] = env.servers.map((s) => `http://127.0.0.1:${s.address().port}`);
    // launch() gives every browser a fresh, temporary user-data-dir.
    env.browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
  });
  after(async () => {
    if (env.browser) await env.browser.close();
    await Promise.all(env.servers.map((s) => new Promise((r) => { s.closeAllConnections(); s.close(r); })));
  });
  return env;
}

// Serves body under a fresh path on both servers; returns the path.
export function serve(env, body, type = 'text/html; charset=utf-8') {
  const path = `/p${++env.seq}/`;
  env.pages.set(path, { body, type });
  return path;
}

// Opens a page with the recorder and the page script injected before the
// page's own scripts.
//   platform: INFO.platform ("test" posts through the page-global hook)
//   hook:     which posting target exists from the start (HOOKS)
//   html:     the page; path: an already served path instead
//   clock:    install Playwright's fake clock, paused once the page has
//             loaded, so that time-outs run only when the test runs them
//   before:   extra init script text, run before the page script
//   inject:   false to load the page without the page script
//   answerHello: false to leave the page's "hello" unanswered
//   version:  INFO.version ("1.8")
//   context:  options of the browser context (viewport, deviceScaleFactor)
//   after:    a page opened earlier whose context (its storage) this one shares
//   parts:    inject only these parts of the page script, joined in this order
//   origin:   load the page from this origin; one that is not a test server's
//             is answered from the first server, as if it were that site
export async function openPage(t, env, opts = {}) {
  const platform = opts.platform ?? 'test';
  const hook = opts.hook ?? (platform === 'linux' || platform === 'windows' ? 'relay'
    : platform === 'mac' ? 'mac' : 'other');
  const context = opts.after ? opts.after.context() : await env.browser.newContext(opts.context ?? {});
  if (!opts.after) t.after(() => context.close());
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e));
  if (opts.clock) await page.clock.install({ time: 0 });
  await page.addInitScript({ content: RECORDER + HOOKS[hook] + (opts.before || '') });
  if (opts.inject !== false) {
    await page.addInitScript({ content: pageScript({ platform, version: opts.version ?? '1.8' }, opts.parts) });
  }
  const path = opts.path ?? serve(env, opts.html ?? DEFAULT_HTML);
  if (opts.origin && opts.origin !== env.origin && opts.origin !== env.otherOrigin) {
    await page.route(opts.origin + '/**', async (route) => {
      const url = new URL(route.request().url());
      route.fulfill({ response: await route.fetch({ url: env.origin + url.pathname + url.search }) });
    });
  }
  await page.goto((opts.origin ?? env.origin) + path);
  // The application's answer to "hello" ("state", here the state the page
  // starts with, so no 'btstate'): until it comes the page ignores answers.
  if (opts.answerHello !== false) {
    await page.evaluate(() => window.__dizodi && window.__dizodi.receive({ t: 'state', state: 'unknown' }));
  }
  // From here on fake time moves only when a test runs the clock.
  if (opts.clock) await page.clock.pauseAt(3600 * 1000);
  return page;
}

// Everything the page script has posted so far, decoded.
export async function posted(page) {
  const texts = await page.evaluate(() => window.__posted.slice());
  return texts.map((text) => JSON.parse(text));
}

export async function clearPosted(page) {
  await page.evaluate(() => { window.__posted.length = 0; });
}

// Delivers Messages the way the application's flush does: one batch, handed
// to receiveBatch in one script run.
export async function receive(page, ...messages) {
  await page.evaluate((ms) => window.__dizodi.receiveBatch(ms), messages);
}

// The settled state of a tracked promise: 'pending', { ok: true, value } or
// { ok: false, type, name, message }.
export async function outcome(page, key) {
  return page.evaluate((key) => {
    const r = window.__results[key];
    if (r === undefined) throw new Error('nothing tracked as ' + key);
    if (r === 'pending' || r.ok) return r === 'pending' ? r : { ok: true };
    return { ok: false, type: r.type, name: r.name, message: r.message };
  }, key);
}

// The last posted request of kind t.
export async function lastRequest(page, t) {
  const all = (await posted(page)).filter((m) => m.t === t);
  if (!all.length) throw new Error(`no "${t}" posted`);
  return all[all.length - 1];
}

// Answers the last request of kind t as the application would.
export async function answer(page, t, fields = {}) {
  const request = await lastRequest(page, t);
  await receive(page, { t: 'res', req: request.req, ok: true, ...fields });
  return request;
}

// Waits (bounded) until a posted Message satisfies pred; returns it.
export async function waitPosted(page, pred, timeout = 5000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const found = (await posted(page)).find(pred);
    if (found) return found;
    if (Date.now() > deadline) throw new Error('expected post did not come: ' + pred);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Test fixtures of the application's "services" answer.
export const DEVICE = 'C0:FF:EE:00:00:01';
export const SVC = '0000fff0-0000-1000-8000-00805f9b34fb';
export const SVC2 = '0000180a-0000-1000-8000-00805f9b34fb';
export const CHR_CONTROL = '0000fff1-0000-1000-8000-00805f9b34fb';
export const CHR_STATUS = '0000fff2-0000-1000-8000-00805f9b34fb';
const props = (on) => Object.fromEntries(['broadcast', 'read', 'writeWithoutResponse', 'write', 'notify',
  'indicate', 'authenticatedSignedWrites'].map((k) => [k, on.includes(k)]));
export const SERVICES = [
  { uuid: SVC, chars: [
    { uuid: CHR_CONTROL, props: props(['write', 'writeWithoutResponse']) },
    { uuid: CHR_STATUS, props: props(['read', 'notify']) },
  ] },
  { uuid: SVC2, chars: [] },
];

// Makes window.dev for DEVICE and connects it (answering for the app). With
// services, also answers the first service query and leaves window.svc,
// window.control and window.report (null when the answer lacks them).
export async function connectDevice(page, { services } = {}) {
  await page.evaluate((id) => {
    window.dev = window.vuvozaVez.device(id, 'Gimbal');
    window.__track('connect', window.dev.gatt.connect());
  }, DEVICE);
  await answer(page, 'connect', { name: 'Gimbal' });
  if (services) {
    await page.evaluate((svc) => window.__track('services', window.dev.gatt.getPrimaryService(svc)), SVC);
    await answer(page, 'services', { services });
    await page.evaluate(async ([c, s]) => {
      window.svc = await window.dev.gatt.getPrimaryService(window.vuvozaVez.uuid(0xfff0));
      window.control = await window.svc.getCharacteristic(c).catch(() => null);
      window.report = await window.svc.getCharacteristic(s).catch(() => null);
    }, [CHR_CONTROL, CHR_STATUS]);
  }
}

export const NOT_CONNECTED = 'GATT Server is disconnected. Cannot perform GATT operations. (Re)connect first with `device.gatt.connect`.';
