// The bundled demo site (demo/) in a real browser engine, with the page script
// and the application's side played by the test: its lists from the keyboard,
// its layout in a narrow window, the NDI preview's box, the update notices.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { clearPosted, openPage, posted, receive, useBrowser, waitPosted } from './harness.mjs';

const env = useBrowser();
const DEMO = new URL('../../demo/', import.meta.url);
const TYPES = { html: 'text/html; charset=utf-8', js: 'text/javascript', css: 'text/css' };
const GIMBAL_SERVICE = '5c6e0001-7a3b-4d2e-9f10-8b6c1d2e3f40';
const GIMBALS = ['C0:FF:EE:00:00:01', 'C0:FF:EE:00:00:02', 'C0:FF:EE:00:00:03'];

// The demo's files under /demo/, and the list of what the site offers.
function serveDemo() {
  for (const name of readdirSync(DEMO)) {
    env.pages.set('/demo/' + name, { body: readFileSync(new URL(name, DEMO)), type: TYPES[name.split('.').pop()] });
  }
  env.pages.set('/demo/downloads/app.json', {
    body: JSON.stringify({ linux: { Version: '1.9', File: 'vantrel-1.9', Sha256: 'ab'.repeat(32), Size: 1 } }),
    type: 'application/json',
  });
}

async function openDemo(t, name, opts = {}) {
  serveDemo();
  const page = await openPage(t, env, { platform: 'linux', path: '/demo/' + name, ...opts });
  assert.deepEqual(page.errors, []);
  return page;
}

// The focused element: its role, text, selection and whether a focus ring shows.
function focused(page) {
  return page.evaluate(() => {
    const e = document.activeElement;
    const style = getComputedStyle(e);
    return { role: e.getAttribute('role'), text: e.textContent, selected: e.getAttribute('aria-selected'),
      tabIndex: e.tabIndex, ring: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2 };
  });
}

async function advertise(page) {
  await receive(page, ...GIMBALS.map((id, i) => ({ t: 'adv', id, name: 'Gimbal ' + 'ABC'[i], rssi: -50 - 10 * i,
    uuids: [GIMBAL_SERVICE] })));
}

async function openChooser(page) {
  await page.focus('#find');
  await page.keyboard.press('Enter');
  await waitPosted(page, (m) => m.t === 'scan' && m.on === true);
  await page.waitForFunction(() => document.getElementById('chooser').open);
}

test('the gimbal chooser from the keyboard: arrows move and select, Enter connects, Escape cancels quietly',
  async (t) => {
    const page = await openDemo(t, 'bluetooth.html');
    await receive(page, { t: 'state', state: 'on' });
    await openChooser(page);
    await advertise(page);
    // The first gimbal found takes the focus; one option at a time is in the Tab order.
    assert.deepEqual(await focused(page), { role: 'option', text: 'Gimbal A-50 dBm', selected: 'false', tabIndex: 0,
      ring: true });
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');  // stays on the last
    assert.deepEqual(await focused(page), { role: 'option', text: 'Gimbal C-70 dBm', selected: 'true', tabIndex: 0,
      ring: true });
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowDown');
    assert.equal((await focused(page)).text, 'Gimbal B-60 dBm');
    assert.deepEqual(await page.$$eval('#choices [role=option]', (all) => all.map((o) => [o.tabIndex,
      o.getAttribute('aria-selected')])), [[-1, 'false'], [0, 'true'], [-1, 'false']]);
    assert.equal(await page.$eval('#choices', (l) => l.getAttribute('role')), 'listbox');
    await clearPosted(page);
    await page.keyboard.press('Enter');
    const connect = await waitPosted(page, (m) => m.t === 'connect');
    assert.equal(connect.id, GIMBALS[1]);
    assert.equal(await page.$eval('#chooser', (d) => d.open), false);

    // Cancelled: an ordinary line in the page's events, not one marked as an error.
    const other = await openDemo(t, 'bluetooth.html');
    await receive(other, { t: 'state', state: 'on' });
    await openChooser(other);
    await other.keyboard.press('Escape');
    // (The page's events also note the Bluetooth state it was told.)
    await other.waitForFunction(() => [...document.querySelectorAll('#log li')].some((li) =>
      li.textContent.startsWith('cancelled')));
    assert.deepEqual(await other.$$eval('#log li', (all) => all.filter((li) => !li.textContent.startsWith('bluetooth'))
      .map((li) => [li.textContent, li.querySelector('.tag').className])), [['cancelledNo gimbal chosen.', 'tag']]);
  });

// Answers the page's connection to `id` as the application does: connected,
// the gimbal's service, both subscriptions.
async function attach(page, id) {
  const chars = ['0002', '0003', '0004', '0005'].map((n, i) => ({ uuid: GIMBAL_SERVICE.replace('0001', n),
    props: { broadcast: false, read: false, writeWithoutResponse: i === 1, write: i === 0, notify: i === 2,
      indicate: i === 3, authenticatedSignedWrites: false } }));
  page.answered ??= new Set();
  const next = async (t) => {
    const request = await waitPosted(page, (m) => m.t === t && !page.answered.has(m.req));
    page.answered.add(request.req);
    return request;
  };
  const connect = await next('connect');
  assert.equal(connect.id, id);
  await receive(page, { t: 'res', req: connect.req, ok: true, name: 'Gimbal B' });
  // The services are asked for once per link.
  const services = await next('services');
  await receive(page, { t: 'res', req: services.req, ok: true, services: [{ uuid: GIMBAL_SERVICE, chars }] });
  for (let n = 1; n <= 2; n++) await receive(page, { t: 'res', req: (await next('notify')).req, ok: true });
  await page.waitForFunction(() => document.getElementById('link').textContent === 'connected');
}

test('the last gimbal position is dimmed while the link is lost', async (t) => {
  const page = await openDemo(t, 'bluetooth.html');
  await receive(page, { t: 'state', state: 'on' });
  await openChooser(page);
  await advertise(page);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await attach(page, GIMBALS[1]);
  const notify = GIMBAL_SERVICE.replace('0001', '0004');
  await receive(page, { t: 'value', id: GIMBALS[1], svc: GIMBAL_SERVICE, chr: notify, data: '021e' });
  const shown = () => page.evaluate(() => ({ pan: document.getElementById('pan').textContent,
    opacity: getComputedStyle(document.getElementById('pan')).opacity }));
  assert.deepEqual(await shown(), { pan: '30°', opacity: '1' });

  await receive(page, { t: 'disconnected', id: GIMBALS[1] });
  await page.waitForFunction(() => document.getElementById('link').textContent === 'link lost');
  assert.deepEqual(await shown(), { pan: '30°', opacity: '0.4' });
  // Reconnected: the position is live again.
  await attach(page, GIMBALS[1]);
  assert.deepEqual(await shown(), { pan: '30°', opacity: '1' });
});

test('the NDI sources from the keyboard: arrows move the focus, Enter opens the source', async (t) => {
  const page = await openDemo(t, 'ndi.html');
  const opens = async () => (await posted(page)).filter((m) => m.t === 'ndi' && m.op === 'open').map((m) => m.name);
  await receive(page, { t: 'ndi', op: 'sources', names: ['Cam A', 'Cam B', 'Cam C'] });
  assert.deepEqual(await opens(), ['Cam A']);
  assert.equal(await page.$eval('#sources', (l) => l.getAttribute('role')), 'listbox');
  // Tab reaches the list at the source shown.
  await page.focus('#none');
  await page.evaluate(() => document.activeElement.blur());
  for (let i = 0; i < 12 && (await focused(page)).role !== 'option'; i++) await page.keyboard.press('Tab');
  assert.deepEqual(await focused(page), { role: 'option', text: 'Cam A', selected: 'true', tabIndex: 0, ring: true });
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await focused(page), { role: 'option', text: 'Cam B', selected: 'false', tabIndex: 0, ring: true });
  assert.deepEqual(await opens(), ['Cam A']);
  // A new list keeps the focus where it was.
  await receive(page, { t: 'ndi', op: 'sources', names: ['Cam A', 'Cam B', 'Cam C', 'Cam D'] });
  assert.equal((await focused(page)).text, 'Cam B');
  await page.keyboard.press('Enter');
  assert.deepEqual(await opens(), ['Cam A', 'Cam B']);
  assert.equal((await focused(page)).selected, 'true');
});

test('the header stays on one line in the narrowest window, at scale 1 and 2', async (t) => {
  for (const deviceScaleFactor of [1, 2]) {
    for (const name of ['index.html', 'bluetooth.html', 'ndi.html', 'update.html']) {
      const page = await openDemo(t, name, { context: { viewport: { width: 640, height: 420 }, deviceScaleFactor } });
      const layout = await page.evaluate(() => {
        const bar = document.querySelector('.top');
        const box = bar.getBoundingClientRect();
        const items = Array.from(bar.children, (e) => e.getBoundingClientRect());
        const badge = bar.querySelector('.sim');
        return { badge: badge.getBoundingClientRect().height, line: parseFloat(getComputedStyle(badge).fontSize),
          inside: items.every((r) => r.top >= box.top && r.bottom <= box.bottom && r.right <= box.right),
          overflow: bar.scrollWidth > bar.clientWidth, text: badge.textContent };
      });
      const where = `${name} at scale ${deviceScaleFactor}`;
      assert.ok(layout.badge < 2 * layout.line + 6, `${where}: the badge wraps (${layout.badge} px high)`);
      assert.ok(layout.inside && !layout.overflow, where);
      assert.match(layout.text, /^demo · /, where);  // the whole text stays for readers
    }
  }
});

test("the overview's NDI preview asks for a box in device pixels", async (t) => {
  for (const deviceScaleFactor of [1, 2]) {
    const page = await openDemo(t, 'index.html', { context: { viewport: { width: 1100, height: 720 },
      deviceScaleFactor } });
    await receive(page, { t: 'ndi', op: 'sources', names: ['Cam'] });
    const open = await waitPosted(page, (m) => m.t === 'ndi' && m.op === 'open');
    const css = await page.$eval('#ndi-preview', (c) => [c.getBoundingClientRect().width,
      c.getBoundingClientRect().height]);
    assert.deepEqual([open.w, open.h], css.map((v) => Math.round(v * deviceScaleFactor)), `scale ${deviceScaleFactor}`);
  }
});

test('the update page names the version on offer; the new version says "Updated to 1.9"', async (t) => {
  const page = await openDemo(t, 'update.html');
  await page.waitForFunction(() => document.getElementById('offer').textContent !== '');
  assert.equal(await page.$eval('#offer', (e) => e.textContent), 'The site offers version 1.9.');
  assert.equal(await page.$('#updated'), null);
  await receive(page, { t: 'update', state: 'restarting' });

  // The restarted application (version 1.9) shows its first page: the notice,
  // once; the same version after a restart that did not update says nothing.
  const after = await openDemo(t, 'index.html', { after: page, version: '1.9' });
  assert.equal(await after.$eval('#updated', (e) => e.textContent), 'Updated to 1.9');
  await after.reload();
  assert.equal(await after.$('#updated'), null);
  await receive(page, { t: 'update', state: 'restarting' });
  const same = await openDemo(t, 'index.html', { after: page });
  assert.equal(await same.$('#updated'), null);
});
