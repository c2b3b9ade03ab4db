// The page in headless Chromium with real key presses: its frames against the replay tool's shots of
// the same game, the keys by position, focus loss, the end of a run, a broken picture given through the
// page's own-pictures control, and that the page asks nothing of any host but its own.
//
//   FTF_PAGE        the page's folder (build/web/page)
//   FTF_REPLAY      facetoface-replay, for the shots the page must match
//   FTF_PI1         the pi1 command, for a PNG of our playfield
//   FTF_SCREENSHOT  where to leave a screenshot of the page (optional)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { canvasPixels, endsWith, launch, pixelsDifferingFrom, replayShots, serve, settlesOn } from './browser.mjs';

const repository = resolve(fileURLToPath(import.meta.url), '../../..');
const pageDir = process.env.FTF_PAGE || join(repository, 'build/web/page');
const replayTool = process.env.FTF_REPLAY || join(repository, 'build/asan/programs/replay/facetoface-replay');
const pi1Tool = process.env.FTF_PI1 || join(repository, 'build/asan/programs/pi1/pi1');

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Where the code section (id 10) of a WebAssembly module lies in its bytes.
function codeSection(wasm) {
  const leb = (at) => {
    let value = 0;
    for (let shift = 0; ; shift += 7) {
      const byte = wasm[at.offset++];
      value += (byte & 0x7f) * 2 ** shift;
      if (!(byte & 0x80)) return value;
    }
  };
  const at = { offset: 8 };
  while (at.offset < wasm.length) {
    const id = wasm[at.offset++];
    const size = leb(at);
    if (id === 10) return { start: at.offset, end: at.offset + size };
    at.offset += size;
  }
  return { start: 0, end: 0 };
}

let server, browser, shots;
const troubles = []; // page errors, failed requests, requests to other hosts

before(async () => {
  shots = {
    // The first whole frame is there once both figures have made their first step, by the second wait.
    ...replayShots(pageDir, replayTool, ['30 shot {first}', '30 down d', '30 down left', '10000 shot {walked}', '10000 down esc'], ['first', 'walked']),
    ...replayShots(pageDir, replayTool, ['0 down d', '10000 shot {letters}', '10000 down esc'], ['letters']),
  };
  server = await serve(pageDir);
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function openPage() {
  const page = await browser.newPage();
  page.on('pageerror', (e) => troubles.push(`page error: ${e.message}`));
  page.on('console', (m) => m.type() === 'error' && troubles.push(`console error: ${m.text()}`));
  page.on('requestfailed', (r) => troubles.push(`request failed: ${r.url()}`));
  page.on('response', (r) => r.status() >= 400 && troubles.push(`${r.status()} for ${r.url()}`));
  page.on('request', (r) => {
    const url = r.url();
    if (!url.startsWith(`${server.origin}/`) && !url.startsWith('data:')) troubles.push(`request to ${url}`);
  });
  await page.goto(`${server.origin}/`, { waitUntil: 'load' });
  await page.waitForFunction(() => window.faceToFace?.state === 'running', { timeout: 10000 });
  return page;
}

describe('the page', () => {
  test('shows the first frame exactly as the replay tool shoots it, and nothing else is asked for', async () => {
    const page = await openPage();
    assert.equal(await settlesOn(page, shots.first), 0, 'pixels that differ from the first frame');
    if (process.env.FTF_SCREENSHOT) await page.screenshot({ path: process.env.FTF_SCREENSHOT });
    // A still game draws nothing.
    const drawn = await page.evaluate(() => window.faceToFace.presents.length);
    await sleep(500);
    assert.equal(await page.evaluate(() => window.faceToFace.presents.length), drawn, 'frames drawn while nothing changed');
    await page.close();
  });

  test('shows the picture 4:3 at the largest size that fits, in the page and in fullscreen', async () => {
    const page = await openPage();
    // The canvas fills its stage one way and leaves black bars the other.
    const fit = () =>
      page.evaluate(() => {
        const stage = document.getElementById('stage').getBoundingClientRect();
        const screen = document.getElementById('screen').getBoundingClientRect();
        return { stage: [stage.width, stage.height], screen: [screen.width, screen.height] };
      });
    const fits = ({ stage, screen }) =>
      Math.abs(screen[0] / screen[1] - 4 / 3) < 0.01 &&
      (Math.abs(screen[0] - stage[0]) < 1 || Math.abs(screen[1] - stage[1]) < 1) &&
      screen[0] <= stage[0] + 0.5 && screen[1] <= stage[1] + 0.5;
    for (const [width, height] of [[1024, 768], [1200, 600], [500, 900]]) {
      await page.setViewport({ width, height });
      const f = await fit();
      assert.ok(fits(f), `${width}x${height}: ${JSON.stringify(f)}`);
    }
    assert.equal(await page.$eval('#screen', (e) => getComputedStyle(e).imageRendering), 'pixelated');
    await page.click('#fullscreen');
    await page.waitForFunction(() => document.fullscreenElement?.id === 'game', { timeout: 5000 });
    const full = await fit();
    assert.ok(fits(full), JSON.stringify(full));
    await page.close();
  });

  test('the game keys do nothing else in the page; other keys keep their use', async () => {
    const page = await openPage();
    await page.evaluate(() => {
      window.prevented = {};
      window.addEventListener('keydown', (e) => (window.prevented[e.code] = e.defaultPrevented));
    });
    const gameKeys = ['KeyW', 'KeyA', 'KeyS', 'KeyD', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Numpad8', 'Numpad4', 'Numpad6', 'Numpad2'];
    for (const code of [...gameKeys, 'KeyQ', 'Tab']) {
      await page.keyboard.down(code);
      await page.keyboard.up(code);
    }
    const prevented = await page.evaluate(() => window.prevented);
    for (const code of gameKeys) assert.equal(prevented[code], true, code);
    for (const code of ['KeyQ', 'Tab']) assert.equal(prevented[code], false, code);
    await page.close();
  });

  test('D and ArrowLeft held walk both figures to the walls the replay shows them at', async () => {
    const page = await openPage();
    assert.equal(await settlesOn(page, shots.first), 0);
    await page.keyboard.down('d');
    await page.keyboard.down('ArrowLeft');
    assert.equal(await settlesOn(page, shots.walked), 0, 'pixels that differ from where the figures stop');
    assert.equal(await page.evaluate(() => window.scrollY), 0, 'the arrow key scrolled the page');
    await page.keyboard.up('d');
    await page.keyboard.up('ArrowLeft');
    await page.close();
  });

  test('a page still for seconds runs every wait of the game, and walks as ever when keys come', async () => {
    const page = await openPage();
    assert.equal(await settlesOn(page, shots.first), 0);
    // Still for over two seconds, the page sleeps through waits and runs them on waking: none is lost.
    await sleep(2500);
    await page.evaluate(() => window.faceToFace.waitsLate.splice(0));
    await sleep(2000);
    const waits = await page.evaluate(() => window.faceToFace.waitsLate.length);
    assert.ok(waits >= 90 && waits <= 106, `${waits} waits ran in 2 s, where the game has 100`);
    await page.keyboard.down('d');
    await page.keyboard.down('ArrowLeft');
    assert.equal(await settlesOn(page, shots.walked), 0, 'pixels that differ from where the figures stop');
    await page.keyboard.up('d');
    await page.keyboard.up('ArrowLeft');
    await page.close();
  });

  test('a key held while the page loses focus stops its figure', async () => {
    const other = await browser.newPage();
    const page = await openPage();
    await page.bringToFront();
    await page.waitForFunction(() => document.hasFocus(), { timeout: 5000 });
    assert.equal(await settlesOn(page, shots.first), 0);
    // Focus goes as soon as the figure has made its first stride, well before it reaches the wall.
    await page.keyboard.down('d');
    const until = Date.now() + 5000;
    while ((await pixelsDifferingFrom(page, shots.first)) === 0 && Date.now() < until) await sleep(5);
    await other.bringToFront();
    await page.waitForFunction(() => !document.hasFocus(), { timeout: 5000 });
    await sleep(100);
    const stopped = await canvasPixels(page);
    await sleep(700);
    assert.equal(await canvasPixels(page), stopped, 'the figure walked on without focus');
    await page.bringToFront();
    await page.waitForFunction(() => document.hasFocus(), { timeout: 5000 });
    await sleep(500);
    assert.equal(await canvasPixels(page), stopped, 'the figure walked on when the focus came back');
    assert.notEqual(await pixelsDifferingFrom(page, shots.first), 0, 'the figure never walked');
    assert.notEqual(await pixelsDifferingFrom(page, shots.letters), 0, 'the figure walked to the wall');
    // Pressed again, it walks on to the wall.
    await page.keyboard.up('d');
    await page.keyboard.down('d');
    assert.equal(await settlesOn(page, shots.letters), 0);
    await page.keyboard.up('d');
    await other.close();
    await page.close();
  });

  test('Esc held ends the run with the sign-off line and status 0', async () => {
    const page = await openPage();
    await page.keyboard.down('Escape');
    const end = await endsWith(page);
    assert.deepEqual(end, { output: 'Thanks for playing Face to Face!\n', status: '0', shown: true });
    await page.keyboard.up('Escape');
    await page.close();
  });

  test('a truncated playfield given as our own picture gets the game own failure report, status 100', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'ftf-pictures-'));
    try {
      const short = join(dir, 'garden.pi1');
      writeFileSync(short, readFileSync(join(pageDir, 'a_ringen.pi1')).subarray(0, 32033));
      const page = await openPage();
      const picker = await page.$('#pictures');
      await picker.uploadFile(short);
      const end = await endsWith(page);
      assert.match(end.output, /^Runtime error 100 at [0-9A-F]{4}:[0-9A-F]{4}\.\n$/);
      assert.equal(end.status, '100');
      // The address is a place in the module's code: an offset into facetoface.wasm's code section.
      const where = parseInt(end.output.slice(21, 25) + end.output.slice(26, 30), 16);
      const code = codeSection(readFileSync(join(pageDir, 'facetoface.wasm')));
      assert.ok(where > code.start && where < code.end, `${where} is not in the code, ${JSON.stringify(code)}`);
      // The same failure at the same place once more: the address does not move from run to run.
      await page.click('#again');
      await page.waitForFunction(() => window.faceToFace.state === 'running' || window.faceToFace.state === 'ended');
      assert.deepEqual(await endsWith(page), end);
      // Under the report, in a player's words, the picture that caused it: each in its turn.
      const plain = () => page.$eval('#plain', (e) => (e.hidden ? null : e.textContent));
      assert.equal(await plain(), 'The playfield file is too short: a picture file is 32,034 bytes, this one has 32,033.');
      const sheet = join(dir, 'a_sprita.pi1');
      writeFileSync(sheet, readFileSync(join(pageDir, 'a_sprita.pi1')).subarray(0, 100));
      await page.evaluate(() => (window.faceToFace.state = 'loading'));
      await (await page.$('#pictures')).uploadFile(sheet);
      assert.equal((await endsWith(page)).status, '100');
      assert.equal(await plain(), 'The sprite sheet file is too short: a picture file is 32,034 bytes, this one has 100.');
      await page.close();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('a PNG of our playfield plays as the playfield itself; a PNG that is no picture is refused in the page', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'ftf-pictures-'));
    try {
      const garden = join(dir, 'garden.png');
      execFileSync(pi1Tool, ['topng', join(pageDir, 'a_ringen.pi1'), garden], { stdio: 'inherit', timeout: 60000 });
      const page = await openPage();
      assert.equal(await settlesOn(page, shots.first), 0);
      // A PNG drawn by the browser itself: the wrong size, then the right size with too many colours.
      for (const [name, width, colours] of [
        ['small.png', 100, 2],
        ['rainbow.png', 320, 17],
      ]) {
        const png = await page.evaluate(async (width, colours) => {
          const canvas = new OffscreenCanvas(width, width === 320 ? 200 : 80);
          const c = canvas.getContext('2d');
          for (let i = 0; i < colours; ++i) {
            c.fillStyle = `rgb(${i * 15}, 0, 0)`;
            c.fillRect(i * 10, 0, i ? 10 : canvas.width, canvas.height);
          }
          const bytes = new Uint8Array(await (await canvas.convertToBlob({ type: 'image/png' })).arrayBuffer());
          return btoa(String.fromCharCode(...bytes));
        }, width, colours);
        writeFileSync(join(dir, name), Buffer.from(png, 'base64'));
      }
      writeFileSync(join(dir, 'notes.png'), 'not a picture at all\n');
      for (const [name, refusal] of [
        ['small.png', /^small\.png is refused: 100x80 pixels; a picture is 320x200$/],
        ['rainbow.png', /^rainbow\.png is refused: 17 colours; a picture has at most 16$/],
        ['notes.png', /^notes\.png is refused: not a PNG\.$/],
      ]) {
        await page.evaluate(() => (document.getElementById('message').hidden = true));
        await (await page.$('#pictures')).uploadFile(join(dir, name));
        await page.waitForFunction(() => !document.getElementById('message').hidden, { timeout: 10000 });
        assert.match(await page.$eval('#message', (e) => e.textContent), refusal);
        assert.equal(await page.evaluate(() => window.faceToFace.state), 'running', 'the game on show goes on');
      }
      // Our playfield through the PNG conversion: the very same first frame.
      await page.evaluate(() => window.faceToFace.presents.splice(0));
      await (await page.$('#pictures')).uploadFile(garden);
      await page.waitForFunction(() => window.faceToFace.presents.length > 0, { timeout: 10000 });
      assert.equal(await page.$eval('#message', (e) => e.hidden), true, 'the refusal is gone');
      assert.equal(await settlesOn(page, shots.first), 0);
      await page.keyboard.down('Escape');
      assert.equal((await endsWith(page)).status, '0');
      await page.keyboard.up('Escape');
      await page.close();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('thirty rounds of Esc and Play again in one tab: the browser lets go of every ended run', async () => {
    const page = await openPage();
    for (let round = 0; round < 30; ++round) {
      // Esc pressed before the game takes the keyboard would go to the BIOS: the playfield, the third
      // frame of a run (after the page's blank one and the mode switch's), shows after.
      await page.waitForFunction(() => window.faceToFace.presents.length >= 3, { timeout: 10000 });
      await page.keyboard.down('Escape');
      assert.equal((await endsWith(page)).status, '0');
      await page.keyboard.up('Escape');
      await page.evaluate(() => window.faceToFace.presents.splice(0));
      await page.click('#again');
      await page.waitForFunction(() => window.faceToFace.state === 'running', { timeout: 10000 });
    }
    const session = await page.target().createCDPSession();
    const runs = () => page.evaluate(() => ({ made: window.faceToFace.runsMade, gone: window.faceToFace.runsGone }));
    // The finalizers run a turn after a collection finds the modules gone.
    for (let i = 0; i < 20 && (await runs()).gone < 30; ++i) {
      await session.send('HeapProfiler.collectGarbage');
      await sleep(100);
    }
    const { made, gone } = await runs();
    assert.equal(made, 31);
    assert.ok(gone >= 29, `${gone} of the 30 ended runs let go of`);
    await page.close();
  });

  test('a folder dropped, or a file gone before it is read, is named in the page', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'ftf-drops-'));
    try {
      mkdirSync(join(dir, 'my pictures'));
      writeFileSync(join(dir, 'my pictures', 'a_ringen.pi1'), readFileSync(join(pageDir, 'a_ringen.pi1')));
      const page = await openPage();
      const session = await page.target().createCDPSession();
      for (const [files, beforeDrop, saying] of [
        [[join(dir, 'my pictures')], () => {}, /^my pictures is a folder: give the picture files themselves\.$/],
        [[join(dir, 'gone.pi1')], () => rmSync(join(dir, 'gone.pi1')), /^gone\.pi1 is empty, or gone since it was given\.$/],
      ]) {
        writeFileSync(join(dir, 'gone.pi1'), readFileSync(join(pageDir, 'a_ringen.pi1')));
        await page.evaluate(() => (document.getElementById('message').hidden = true));
        const data = { items: [], files, dragOperationsMask: 1 };
        for (const type of ['dragEnter', 'dragOver']) await session.send('Input.dispatchDragEvent', { type, x: 100, y: 100, data });
        beforeDrop();
        await session.send('Input.dispatchDragEvent', { type: 'drop', x: 100, y: 100, data });
        await page.waitForFunction(() => !document.getElementById('message').hidden, { timeout: 10000 });
        assert.match(await page.$eval('#message', (e) => e.textContent), saying);
        assert.equal(await page.evaluate(() => window.faceToFace.state), 'running', 'the game on show goes on');
      }
      await page.close();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('of two pictures given one right after the other, the last is played, however long the first takes', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'ftf-pictures-'));
    try {
      // A PNG takes the browser's decoding and the conversion; a short .pi1 goes to the game at once.
      const garden = join(dir, 'garden.png');
      execFileSync(pi1Tool, ['topng', join(pageDir, 'a_ringen.pi1'), garden], { stdio: 'inherit', timeout: 60000 });
      const short = join(dir, 'short.pi1');
      writeFileSync(short, readFileSync(join(pageDir, 'a_ringen.pi1')).subarray(0, 1000));
      const page = await openPage();
      const picker = await page.$('#pictures');
      await picker.uploadFile(garden);
      await picker.uploadFile(short);
      assert.equal((await endsWith(page)).status, '100');
      await sleep(1000);
      assert.deepEqual(await page.evaluate(() => [window.faceToFace.state, window.faceToFace.status]), ['ended', 100]);
      await page.close();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('no page error, no failed request and no request to another host', () => {
    assert.deepEqual(troubles, []);
  });
});
