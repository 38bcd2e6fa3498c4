// The page script's parts: each names the parts it uses and loads with just
// those; the generated table of assigned names matches its list; the joined
// script leaves nothing of its own scope on the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { PARTS, openPage, partWithNeeds, useBrowser } from './harness.mjs';
import { LIST, TABLE, render } from '../../scripts/assigned_names.mjs';

const env = useBrowser();
const DIR = new URL('../../src/embedded/page_script/', import.meta.url);

// A part's code without comments and string contents, so that only code
// counts as a use.
function code(name) {
  return readFileSync(new URL(name, DIR), 'utf8')
    .replace(/\/\/.*$/gm, '')
    .replace(/'(?:[^'\\\n]|\\.)*'/g, "''")
    .replace(/"(?:[^"\\\n]|\\.)*"/g, '""');
}

test('every part names the parts whose top-level declarations it uses', () => {
  const declared = new Map(PARTS.map(({ name }) => [name,
    [...code(name).matchAll(/^(?:async )?(?:function|class|const|let)\s+([A-Za-z_$][\w$]*)/gm)].map((m) => m[1])]));
  for (const { name } of PARTS) {
    const reach = new Set(partWithNeeds(name));
    const text = code(name);
    for (const [other, ids] of declared) {
      if (reach.has(other)) continue;
      const used = ids.filter((id) => new RegExp(`(?<![\\w.$])${id.replace('$', '\\$')}\\b`).test(text));
      assert.deepEqual(used, [], `${name} uses ${other} without naming it`);
    }
  }
});

test('every part loads with only the parts it needs', async (t) => {
  for (const { name } of PARTS) {
    const page = await openPage(t, env, { parts: partWithNeeds(name), answerHello: false });
    // A thrown error would stop the function and show here.
    assert.deepEqual(page.errors.map((e) => e.message), [], name);
  }
});

test('BluetoothUUID works with only its parts loaded', async (t) => {
  const page = await openPage(t, env, { parts: partWithNeeds('bluetooth_uuid.js'), answerHello: false });
  assert.deepEqual(await page.evaluate(() => [BluetoothUUID.getService('heart_rate'), typeof navigator.bluetooth]),
    ['0000180d-0000-1000-8000-00805f9b34fb', 'undefined']);
});

test('the table of assigned names is the one its list gives', () => {
  assert.equal(readFileSync(TABLE, 'utf8'), render(readFileSync(LIST, 'utf8')),
    'run node scripts/assigned_names.mjs');
});

test('the list of assigned names rejects malformed lines and names given twice', () => {
  const cases = [
    ['service 180D heart_rate', /bad line/],
    ['service 180d', /bad line/],
    ['attribute 180d heart_rate', /bad line/],
    ['service 180d heart_rate\nservice 180f heart_rate', /given twice/],
  ];
  for (const [list, error] of cases) assert.throws(() => render(list), error, list);
  // The same name may stand for a service and a characteristic.
  assert.match(render('service 1805 current_time\ncharacteristic 2a2b current_time'), /0x2a2b/);
});

test('the joined script keeps its declarations private', async (t) => {
  const page = await openPage(t, env);
  const leaked = await page.evaluate(() =>
    ['INFO', 'post', 'uuid', 'relayQueue', 'devices', 'BASE', 'assignedNames', 'scan', 'call', 'resolveUUIDName']
      .filter((name) => name in window));
  assert.deepEqual(leaked, []);
});
