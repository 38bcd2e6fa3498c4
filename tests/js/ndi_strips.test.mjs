// JPEG strips of an NDI frame decoded by the browser engine: each strip is an
// ordinary JPEG, the strips stack to the scaled frame, and the pixels match
// the expected ones within JPEG tolerance. The strips come from the
// ndi_strip_fixture program of the normal build (VANTREL_BUILD_DIR, default build/).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { openPage, useBrowser } from './harness.mjs';

const env = useBrowser();
const BUILD = process.env.VANTREL_BUILD_DIR || new URL('../../build', import.meta.url).pathname;

test('the browser decodes every strip and they stack to the scaled frame', async (t) => {
  const frame = JSON.parse(execFileSync(`${BUILD}/tests/ndi_strip_fixture`, { encoding: 'utf8' }));
  assert.equal(frame.strips.length, 4);
  const page = await openPage(t, env, { inject: false });
  const drawn = await page.evaluate(async ({ strips, width, height }) => {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext('2d');
    const sizes = [];
    let y = 0;
    for (const strip of strips) {
      const image = new Image();
      image.src = 'data:image/jpeg;base64,' + strip;
      await image.decode();
      sizes.push([image.naturalWidth, image.naturalHeight]);
      context.drawImage(image, 0, y);
      y += image.naturalHeight;
    }
    return { sizes, pixels: Array.from(context.getImageData(0, 0, width, height).data) };
  }, frame);

  assert.deepEqual(drawn.sizes, [[200, 32], [200, 32], [200, 32], [200, 17]]);
  const expected = Buffer.from(frame.expected, 'base64');
  assert.equal(drawn.pixels.length, expected.length);
  let worst = 0;
  let total = 0;
  for (let k = 0; k < expected.length; k++) {
    const diff = Math.abs(drawn.pixels[k] - expected[k]);
    worst = Math.max(worst, diff);
    total += diff;
  }
  assert.ok(worst <= 12, `largest difference ${worst}`);
  assert.ok(total / expected.length <= 2, `mean difference ${total / expected.length}`);
  for (let k = 3; k < expected.length; k += 4) assert.equal(drawn.pixels[k], 255);
});
