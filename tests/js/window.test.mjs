// Application-window behaviour: links, window.open, openExternal, the
// context menu, dropped files, error logging, and the ndi/update posts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { clearPosted, openPage, posted, serve, useBrowser, waitPosted } from './harness.mjs';

const env = useBrowser();

async function opened(page) {
  return (await posted(page)).filter((m) => m.t === 'open').map((m) => m.url);
}

test('link clicks: other origins and _blank go to the default browser, the rest is left alone', async (t) => {
  const other = env.otherOrigin;
  // [id, anchor markup, URL posted with "open" or null]
  const cases = [
    ['same', '<a id="same" href="/next/">x</a>', null],
    ['relative', '<a id="relative" href="sub/page?q=1">x</a>', null],
    ['self', '<a id="self" href="/next/" target="_self">x</a>', null],
    ['blank', '<a id="blank" href="/next/?a=1" target="_blank">x</a>', (o) => `${o}/next/?a=1`],
    ['BLANK', '<a id="BLANK" href="/next/" target="_BLANK">x</a>', (o) => `${o}/next/`],
    ['other', `<a id="other" href="${other}/x?q=1#h">x</a>`, () => `${other}/x?q=1#h`],
    ['otherhost', '<a id="otherhost" href="//example.com/a b">x</a>', () => 'http://example.com/a%20b'],
    ['https', '<a id="https" href="https://example.com/">x</a>', () => 'https://example.com/'],
    ['mailto', '<a id="mailto" href="mailto:someone@example.com">x</a>', () => 'mailto:someone@example.com'],
    ['nested', `<a href="${other}/n"><span id="nested">x</span></a>`, () => `${other}/n`],
    ['download', `<a id="download" href="${other}/file.bin" download>x</a>`, null],
    ['downloadblank', '<a id="downloadblank" href="/f" target="_blank" download="f.bin">x</a>', null],
    ['javascript', '<a id="javascript" href="javascript:void(0)">x</a>', null],
    ['data', '<a id="data" href="data:text/plain,hi" target="_blank">x</a>', null],
    ['blob', '<a id="blob" href="blob:https://example.com/0d6f" target="_blank">x</a>', null],
    ['unparseable', '<a id="unparseable" href="http://[::1">x</a>', null],
    ['nohref', '<a id="nohref" target="_blank">x</a>', null],
    ['prevented', `<a id="prevented" href="${other}/p">x</a>`, null],
  ];
  // The page itself: an earlier capture listener that already prevented one
  // link, and a last listener that records whether the page script
  // prevented the default action and then stops every navigation.
  const html = `<!doctype html><html><body>
    ${cases.map((c) => `<p>${c[1]}</p>`).join('\n')}
    <script>
      window.__clicks = [];
      window.addEventListener('click', (e) => {
        if (e.target.id === 'prevented') e.preventDefault();
      }, true);
      window.addEventListener('click', (e) => {
        window.__clicks.push(e.defaultPrevented);
        e.preventDefault();
      });
    </script></body></html>`;
  const page = await openPage(t, env, { html });
  for (const [id, , want] of cases) {
    await clearPosted(page);
    await page.evaluate(() => { window.__clicks.length = 0; });
    await page.click('#' + id);
    const expected = want ? [want(env.origin)] : [];
    assert.deepEqual(await opened(page), expected, id);
    const prevented = await page.evaluate(() => window.__clicks);
    assert.deepEqual(prevented, [want !== null || id === 'prevented'], `${id} prevented`);
  }
  assert.equal(page.context().pages().length, 1);
});

test('a same-origin link navigates inside the window; another origin does not', async (t) => {
  const next = serve(env, '<!doctype html><html><body><p id="next">next page</p></body></html>');
  const html = `<!doctype html><html><body>
    <a id="in" href="${next}">in</a> <a id="out" href="${env.otherOrigin}${next}">out</a></body></html>`;
  const page = await openPage(t, env, { html });
  const start = page.url();
  await page.click('#out');
  assert.deepEqual(await opened(page), [env.otherOrigin + next]);
  assert.equal(page.url(), start);
  await Promise.all([page.waitForURL(env.origin + next), page.click('#in')]);
  assert.deepEqual(await posted(page), [{ t: 'hello' }]); // the new document's own start
  assert.equal(await page.evaluate(() => document.getElementById('next') !== null), true);
});

test('window.open() and openExternal() post "open" with the resolved address', async (t) => {
  const page = await openPage(t, env);
  const here = page.url();
  const cases = [
    ['window.open("https://example.com/a?b=1")', null, ['https://example.com/a?b=1']],
    ['window.open("/rel?x=1", "_blank", "popup")', null, [new URL('/rel?x=1', here).href]],
    ['window.open()', null, []],
    ['window.open("")', null, []],
    ['window.open("http://[bad")', null, []],
    ['vuvozaVez.openExternal("page two")', undefined, [new URL('page two', here).href]],
    ['vuvozaVez.openExternal("mailto:a@example.com")', undefined, ['mailto:a@example.com']],
    ['vuvozaVez.openExternal(new URL("https://example.com/u"))', undefined, ['https://example.com/u']],
  ];
  for (const [src, result, urls] of cases) {
    await clearPosted(page);
    const got = await page.evaluate((src) => eval(src), src);
    assert.equal(got, result, src);
    assert.deepEqual(await opened(page), urls, src);
  }
  const thrown = await page.evaluate(() => {
    try {
      window.vuvozaVez.openExternal('http://[bad');
      return 'no error';
    } catch (e) {
      return e.constructor.name;
    }
  });
  assert.equal(thrown, 'TypeError');
  assert.equal(page.context().pages().length, 1);
});

test('ndi() posts the own members with "t" set to "ndi"; update() posts "update"', async (t) => {
  const page = await openPage(t, env);
  const cases = [
    ['({ op: "find" })', { t: 'ndi', op: 'find' }],
    ['({ t: "update", op: "open", id: 4, name: "CAM (Main)", w: 640, h: 0 })', { t: 'ndi', op: 'open', id: 4, name: 'CAM (Main)', w: 640, h: 0 }],
    ['Object.defineProperty(Object.assign(Object.create({ inherited: 1 }), { op: "next", id: 4 }), "hidden", { value: 1 })',
      { t: 'ndi', op: 'next', id: 4 }],
    ['null', { t: 'ndi' }],
  ];
  for (const [src, want] of cases) {
    await clearPosted(page);
    await page.evaluate((src) => { window.vuvozaVez.ndi(eval(src)); }, src);
    assert.deepEqual(await posted(page), [want], src);
  }
  await clearPosted(page);
  await page.evaluate(() => window.vuvozaVez.update());
  assert.deepEqual(await posted(page), [{ t: 'update' }]);
});

test('the context menu is kept only for editable targets and selected text', async (t) => {
  const html = `<!doctype html><html><body>
    <p id="plain">Plain page content</p><p id="words">Some words to select</p>
    <input id="input" value="text"><textarea id="area">area</textarea>
    <div id="ce-empty" contenteditable="">editable</div>
    <div id="ce-true" contenteditable="true"><b id="ce-child">child</b></div>
    <div id="ce-upper" contenteditable="TRUE">editable</div>
    <div id="ce-false" contenteditable="false">not editable</div>
    <script>
      window.__menus = [];
      window.addEventListener('contextmenu', (e) => window.__menus.push(e.defaultPrevented));
    </script></body></html>`;
  const page = await openPage(t, env, { html });
  const cases = [
    ['plain', true],
    ['input', false],
    ['area', false],
    ['ce-empty', false],
    ['ce-true', false],
    ['ce-child', false],
    ['ce-upper', false],
    ['ce-false', true],
  ];
  for (const [id, prevented] of cases) {
    await page.evaluate(() => { window.__menus.length = 0; window.getSelection().removeAllRanges(); });
    await page.click('#' + id, { button: 'right' });
    assert.deepEqual(await page.evaluate(() => window.__menus), [prevented], id);
  }
  // Right-clicking selected plain text keeps the menu.
  await page.evaluate(() => {
    window.__menus.length = 0;
    window.getSelection().selectAllChildren(document.getElementById('words'));
  });
  await page.click('#words', { button: 'right' });
  await page.evaluate(() => window.getSelection().removeAllRanges());
  await page.click('#words', { button: 'right' });
  assert.deepEqual(await page.evaluate(() => window.__menus), [false, true]);
});

test('dragging files over the window is refused so a drop cannot replace the page', async (t) => {
  const page = await openPage(t, env);
  const cases = [
    ['dragover', 'file', true],
    ['drop', 'file', true],
    ['dragover', 'text', false],
    ['drop', 'link', false],
  ];
  const got = await page.evaluate((cases) => cases.map(([type, kind]) => {
    const data = new DataTransfer();
    if (kind === 'file') data.items.add(new File(['x'], 'photo.jpg', { type: 'image/jpeg' }));
    if (kind === 'text') data.setData('text/plain', 'hello');
    if (kind === 'link') data.setData('text/uri-list', 'https://example.com/');
    const event = new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true });
    document.getElementById('text').dispatchEvent(event);
    return event.defaultPrevented;
  }), cases);
  cases.forEach(([type, kind, want], i) => assert.equal(got[i], want, `${type} with ${kind}`));
});

test('script errors are logged with message, file and line', async (t) => {
  const html = '<!doctype html><html><body>\n<p>x</p>\n<script>throw new Error("boom");</script>\n</body></html>';
  const page = await openPage(t, env, { html });
  const url = page.url();
  const first = await waitPosted(page, (m) => m.t === 'log');
  assert.deepEqual(first, { t: 'log', text: `JS error: Uncaught Error: boom (${url}:3)` });
  await clearPosted(page);
  await page.evaluate(() => { setTimeout(() => { throw new TypeError('later'); }, 0); });
  const second = await waitPosted(page, (m) => m.t === 'log');
  assert.match(second.text, /^JS error: Uncaught TypeError: later \(.*:\d+\)$/);
});

test('unhandled rejections are logged with the reason\'s message or the reason', async (t) => {
  const page = await openPage(t, env);
  const cases = [
    ['new Error("nope")', 'nope'],
    ['new DOMException("dom said no", "NetworkError")', 'dom said no'],
    ['"plain text"', 'plain text'],
    ['({ message: "from object" })', 'from object'],
    ['42', '42'],
    ['undefined', 'undefined'],
    ['null', 'null'],
    ['({})', '[object Object]'],
    ['new Error("")', 'Error'], // an empty message counts as none
  ];
  for (const [reason, text] of cases) {
    await clearPosted(page);
    await page.evaluate((reason) => {
      Promise.reject(new Error('handled')).catch(() => {});
      Promise.reject(eval(reason));
    }, reason);
    const log = await waitPosted(page, (m) => m.t === 'log');
    assert.equal(log.text, 'Unhandled promise rejection: ' + text, reason);
    assert.equal((await posted(page)).length, 1, reason);
  }
});
