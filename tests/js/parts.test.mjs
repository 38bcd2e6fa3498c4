// The page script's parts: each loads with just the parts it lists as needed,
// and the joined script leaves nothing of its own scope on the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PARTS, openPage, useBrowser } from './harness.mjs';

const env = useBrowser();

test('every part loads with only the parts it needs', async (t) => {
  for (const { name, needs } of PARTS) {
    const page = await openPage(t, env, { parts: [...needs, name], answerHello: false });
    // The part's last statement ran: a thrown error would stop the function.
    assert.deepEqual(page.errors.map((e) => e.message), [], name);
  }
});

test('the joined script keeps its declarations private', async (t) => {
  const page = await openPage(t, env);
  const leaked = await page.evaluate(() =>
    ['INFO', 'post', 'uuid', 'relayQueue', 'devices', 'BASE', 'assignedNames', 'scan', 'call']
      .filter((name) => name in window));
  assert.deepEqual(leaked, []);
});
