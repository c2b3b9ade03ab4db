// Gamepads in the page, in headless Chromium with navigator.getGamepads faked before the page's scripts
// run: two pads steer both figures to the walls the replay tool shows them at (one with the d-pad, one
// with the stick), the first to press taking the W A S D set; a pad pulled out mid-walk stops its figure,
// and so does a page hidden while a pad holds; Start held ends the game with the sign-off line.
//
//   FTF_PAGE        the page's folder (build/web/page)
//   FTF_REPLAY      facetoface-replay, for the shots the page must match
import assert from 'node:assert/strict';
import { join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { canvasPixels, endsWith, launch, pixelsDifferingFrom, replayShots, serve, settlesOn } from './browser.mjs';

const repository = resolve(fileURLToPath(import.meta.url), '../../..');
const pageDir = process.env.FTF_PAGE || join(repository, 'build/web/page');
const replayTool = process.env.FTF_REPLAY || join(repository, 'build/asan/programs/replay/facetoface-replay');

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

let server, browser, shots;
const troubles = [];

before(async () => {
  shots = {
    ...replayShots(pageDir, replayTool, ['30 shot {first}', '30 down d', '30 down left', '10000 shot {walked}', '10000 down esc'], ['first', 'walked']),
    ...replayShots(pageDir, replayTool, ['0 down d', '10000 shot {right}', '10000 down esc'], ['right']),
  };
  server = await serve(pageDir);
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// The page's gamepads are window.fakePads, which the test changes from outside.
async function openPage() {
  const page = await browser.newPage();
  page.on('pageerror', (e) => troubles.push(`page error: ${e.message}`));
  await page.evaluateOnNewDocument(() => {
    window.fakePads = [];
    navigator.getGamepads = () => window.fakePads;
    window.plugPad = (index, id) => {
      const buttons = Array.from({ length: 17 }, () => ({ pressed: false, touched: false, value: 0 }));
      window.fakePads[index] = { index, id, connected: true, mapping: 'standard', timestamp: 0, buttons, axes: [0, 0, 0, 0] };
      // As a browser does once the page may see the pad.
      window.dispatchEvent(new Event('gamepadconnected'));
    };
    window.press = (index, button, down) => (window.fakePads[index].buttons[button] = { pressed: down, touched: down, value: down ? 1 : 0 });
  });
  await page.goto(`${server.origin}/`, { waitUntil: 'load' });
  await page.waitForFunction(() => window.faceToFace?.state === 'running', { timeout: 10000 });
  assert.equal(await settlesOn(page, shots.first), 0);
  return page;
}

const status = (page) => page.$eval('#gamepads', (e) => e.textContent);

describe('gamepads in the page', () => {
  test('two pads steer both figures, the first to press taking the W A S D set, and the page says which', async () => {
    const page = await openPage();
    assert.equal(await status(page), 'Gamepads: press a button on your pad');
    await page.evaluate(() => {
      plugPad(0, 'Second Pad');
      plugPad(1, 'First Pad');
    });
    // The pad at index 1 presses first: its d-pad's right; then the other's stick, a little off the
    // horizontal, steers left.
    await page.evaluate(() => press(1, 15, true));
    await page.waitForFunction(() => document.getElementById('gamepads').textContent.startsWith('Pad 1'), { timeout: 5000 });
    await page.evaluate(() => {
      press(0, 0, true);
      fakePads[0].axes = [-0.9, 0.2, 0, 0];
    });
    assert.equal(await settlesOn(page, shots.walked), 0, 'pixels that differ from where the figures stop');
    assert.equal(await status(page), 'Pad 1: W A S D set, First Pad; Pad 2: arrow set, Second Pad');
    await page.close();
  });

  test('a pad pulled out mid-walk stops its figure', async () => {
    const page = await openPage();
    await page.evaluate(() => {
      plugPad(0, 'Pad');
      press(0, 15, true);
    });
    const until = Date.now() + 5000;
    while ((await pixelsDifferingFrom(page, shots.first)) === 0 && Date.now() < until) await sleep(5);
    await page.evaluate(() => (fakePads = []));
    await sleep(100);
    const stopped = await canvasPixels(page);
    await sleep(700);
    assert.equal(await canvasPixels(page), stopped, 'the figure walked on without its pad');
    assert.notEqual(await pixelsDifferingFrom(page, shots.right), 0, 'the figure walked to the wall');
    assert.equal(await status(page), 'Gamepads: press a button on your pad');
    await page.close();
  });

  test('a pad held as the page is hidden lets go, and steers again once the page is shown', async () => {
    const page = await openPage();
    const other = await browser.newPage();
    await page.bringToFront();
    await page.evaluate(() => {
      plugPad(0, 'Pad');
      press(0, 15, true);
    });
    const until = Date.now() + 5000;
    while ((await pixelsDifferingFrom(page, shots.first)) === 0 && Date.now() < until) await sleep(5);
    // Hidden after the first stride; held on, the figure would reach the wall long before the pad lets go.
    await other.bringToFront();
    await page.waitForFunction(() => document.hidden, { timeout: 5000 });
    await sleep(1000);
    await page.evaluate(() => press(0, 15, false));
    await page.bringToFront();
    await page.waitForFunction(() => !document.hidden, { timeout: 5000 });
    await sleep(300);
    assert.notEqual(await pixelsDifferingFrom(page, shots.right), 0, 'the figure walked on while the page was hidden');
    await page.evaluate(() => press(0, 15, true));
    assert.equal(await settlesOn(page, shots.right), 0, 'the pad no longer steers');
    await other.close();
    await page.close();
  });

  test('Start held ends the game with the sign-off line and status 0', async () => {
    const page = await openPage();
    await page.evaluate(() => {
      plugPad(0, 'Pad');
      press(0, 9, true);
    });
    assert.deepEqual(await endsWith(page), { output: 'Thanks for playing Face to Face!\n', status: '0', shown: true });
    await page.close();
  });

  test('no page error', () => {
    assert.deepEqual(troubles, []);
  });
});
