// The page on a touch screen, in headless Chromium with touch emulation: fingers on the drawn pads
// against the replay tool's shots of the same keys, sliding, the End control, the browser's own
// gestures kept off the game and a zoomed page brought back, the layout on phones and tablets in
// portrait and landscape, and fullscreen.
//
//   FTF_PAGE        the page's folder (build/web/page)
//   FTF_REPLAY      facetoface-replay, for the shots the page must match
//   FTF_DOCS        where to leave the screenshots of the touch layouts (optional: docs/)
import assert from 'node:assert/strict';
import { join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { endsWith, launch, replayShots, serve, settlesOn } from './browser.mjs';

const repository = resolve(fileURLToPath(import.meta.url), '../../..');
const pageDir = process.env.FTF_PAGE || join(repository, 'build/web/page');
const replayTool = process.env.FTF_REPLAY || join(repository, 'build/asan/programs/replay/facetoface-replay');
const docs = process.env.FTF_DOCS;

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const portrait = { width: 390, height: 844 };
const landscape = { width: 844, height: 390 };

let server, browser, shots;
const troubles = [];

before(async () => {
  shots = {
    ...replayShots(pageDir, replayTool, ['30 shot {first}', '30 down d', '30 down left', '10000 shot {walked}', '10000 down esc'], ['first', 'walked']),
    // Right to the wall, then down to the next.
    ...replayShots(pageDir, replayTool, ['0 down d', '5000 shot {right}', '5000 up d', '5000 down s', '10000 shot {turned}', '10000 down esc'], ['right', 'turned']),
  };
  server = await serve(pageDir);
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function openPage(viewport) {
  const page = await browser.newPage();
  page.on('pageerror', (e) => troubles.push(`page error: ${e.message}`));
  page.on('console', (m) => m.type() === 'error' && troubles.push(`console error: ${m.text()}`));
  await page.setViewport({ ...viewport, hasTouch: true, isMobile: true });
  // A page before the game, for a swipe to go back to.
  await page.goto('data:text/html,<p>before the game</p>');
  await page.goto(`${server.origin}/`, { waitUntil: 'load' });
  await page.waitForFunction(() => window.faceToFace?.state === 'running', { timeout: 10000 });
  assert.equal(await settlesOn(page, shots.first), 0);
  return { page, cdp: await page.createCDPSession() };
}

// The middle of an element found by its accessible name.
async function middleOf(page, label) {
  const box = await (await page.$(`[aria-label="${label}"]`)).boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

const touch = (cdp, type, points) =>
  cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points.map((p, id) => ({ x: p.x, y: p.y, id: p.id ?? id })) });

async function swipe(cdp, from, dx) {
  await touch(cdp, 'touchStart', [from]);
  for (let k = 1; k <= 6; ++k) {
    await touch(cdp, 'touchMove', [{ x: from.x + (dx * k) / 6, y: from.y }]);
    await sleep(5);
  }
  await touch(cdp, 'touchEnd', []);
}

describe('the page on a touch screen', () => {
  for (const [name, viewport] of [
    ['landscape', landscape],
    ['portrait', portrait],
  ]) {
    test(`${name}: a finger on each pad walks both figures to the walls the replay shows them at, the picture 4:3 beside the pads`, async () => {
      const { page, cdp } = await openPage(viewport);
      const layout = await page.evaluate(() => {
        const rect = (e) => e.getBoundingClientRect().toJSON();
        return {
          screen: rect(document.getElementById('screen')),
          pads: [...document.querySelectorAll('.pad')].map(rect),
          end: rect(document.getElementById('end')),
          keysText: document.getElementById('how').open,
          scroll: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
        };
      });
      const { screen, pads } = layout;
      assert.ok(Math.abs(screen.width / screen.height - 4 / 3) < 0.01, JSON.stringify(screen));
      assert.deepEqual(layout.scroll, [viewport.width, viewport.height], 'the page scrolls');
      assert.equal(layout.keysText, false, 'the keys text is not folded away');
      const apart = (a, b) => a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
      for (const pad of pads) {
        assert.ok(pad.width >= 140 && apart(pad, screen), `a pad ${JSON.stringify(pad)} and the picture ${JSON.stringify(screen)}`);
        assert.ok(pad.left >= 0 && pad.top >= 0 && pad.right <= viewport.width && pad.bottom <= viewport.height);
      }
      // The W A S D set's pad on the left in landscape, below in portrait; the arrow set's opposite it.
      const [second, first] = pads;
      assert.ok(name === 'landscape' ? first.right <= screen.left && second.left >= screen.right : first.top >= screen.bottom && second.bottom <= screen.top);
      assert.ok(layout.end.bottom <= viewport.height, 'End is off the screen');
      // One screen's width of the picture: at least three fifths of it in portrait, half in landscape.
      assert.ok(name === 'portrait' ? screen.width >= viewport.width * 0.9 : screen.height >= viewport.height * 0.75, JSON.stringify(screen));

      await touch(cdp, 'touchStart', [await middleOf(page, 'W A S D set: right'), await middleOf(page, 'arrow set: left')]);
      assert.equal(await settlesOn(page, shots.walked), 0, 'pixels that differ from where the figures stop');
      if (docs) await page.screenshot({ path: join(docs, `touch-${name}.png`) });
      await touch(cdp, 'touchEnd', []);
      await page.close();
    });
  }

  test('a finger sliding from one arrow to another turns its figure without lifting', async () => {
    const { page, cdp } = await openPage(landscape);
    await touch(cdp, 'touchStart', [await middleOf(page, 'W A S D set: right')]);
    assert.equal(await settlesOn(page, shots.right), 0);
    // On its way from one arrow to the other the finger crosses the pad's middle, which holds nothing.
    const right = await middleOf(page, 'W A S D set: right'), down = await middleOf(page, 'W A S D set: down');
    for (let k = 1; k <= 4; ++k) await touch(cdp, 'touchMove', [{ x: right.x + ((down.x - right.x) * k) / 4, y: right.y + ((down.y - right.y) * k) / 4 }]);
    assert.equal(await settlesOn(page, shots.turned), 0);
    await touch(cdp, 'touchEnd', []);
    await page.close();
  });

  test('fast swipes across the game and across a pad leave the page where it is', async () => {
    const { page, cdp } = await openPage(landscape);
    const before = await page.evaluate(() => [location.href, history.length]);
    const screen = await (await page.$('#screen')).boundingBox();
    const pad = await middleOf(page, 'W A S D set: left');
    for (const [from, dx] of [
      [{ x: screen.x + 20, y: screen.y + screen.height / 2 }, 180],
      [{ x: screen.x + screen.width - 20, y: screen.y + screen.height / 2 }, -180],
      [pad, 180],
      [{ x: 5, y: landscape.height / 2 }, 180],
    ]) {
      await swipe(cdp, from, dx);
      await sleep(300);
    }
    const still = await page.evaluate(() => [location.href, history.length, scrollX, scrollY, visualViewport.scale]);
    assert.deepEqual(still, [...before, 0, 0, 1]);
    assert.equal(await page.evaluate(() => window.faceToFace.state), 'running');
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('game')).touchAction), 'none');
    await page.close();
  });

  // Two fingers from `from` px either side of (x, y) to `to` px either side.
  async function pinch(cdp, { x, y }, from, to) {
    await touch(cdp, 'touchStart', [{ x: x - from, y }, { x: x + from, y }]);
    for (let k = 1; k <= 20; ++k) {
      const d = from + ((to - from) * k) / 20;
      await touch(cdp, 'touchMove', [{ x: x - d, y }, { x: x + d, y }]);
      await sleep(16);
    }
    await touch(cdp, 'touchEnd', []);
    await sleep(300);
  }

  test('a pinch over the game leaves the page at its size, and one that zoomed the page from its header is undone by a pinch anywhere', async () => {
    const { page, cdp } = await openPage(portrait);
    const scale = () => page.evaluate(() => visualViewport.scale);
    await pinch(cdp, await middleOf(page, 'W A S D set: up'), 15, 150);
    assert.equal(await scale(), 1, 'a pinch over a pad zoomed the page');
    const header = await (await page.$('header')).boundingBox();
    await pinch(cdp, { x: portrait.width / 2, y: header.y + header.height / 2 }, 15, 180);
    assert.ok((await scale()) > 1.5, 'the page\'s words can no longer be zoomed');
    // Zoomed in, the game fills the screen: the pinch back lands on it.
    assert.equal(await page.evaluate(() => document.elementFromPoint(visualViewport.offsetLeft + visualViewport.width / 2, visualViewport.offsetTop + visualViewport.height / 2).closest('#game') !== null), true);
    await pinch(cdp, { x: portrait.width / 2, y: portrait.height / 2 }, 180, 10);
    assert.ok((await scale()) <= 1.01, `the page stays zoomed at ${await scale()}`);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('game')).touchAction), 'none');
    await touch(cdp, 'touchStart', [await middleOf(page, 'W A S D set: right'), await middleOf(page, 'arrow set: left')]);
    assert.equal(await settlesOn(page, shots.walked), 0, 'the pads no longer play');
    await touch(cdp, 'touchEnd', []);
    await page.close();
  });

  // The pads take the room there is: larger on a tablet, smaller beside a small phone's picture where a
  // message takes room too, their captions on one line whatever their size.
  for (const [name, viewport, message, minPad, minPictureWidth] of [
    ['phone of 360x640, portrait, a message', { width: 360, height: 640 }, true, 110, 210],
    ['phone, landscape, a message', landscape, true, 140, 360],
    ['tablet, landscape', { width: 1024, height: 768 }, false, 190, 600],
    ['tablet, portrait, a message', { width: 768, height: 1024 }, true, 190, 650],
    ['small phone, portrait, a message', { width: 320, height: 568 }, true, 90, 180],
  ]) {
    test(`${name}: the pads and the picture share the room, the captions on one line`, async () => {
      const { page } = await openPage(viewport);
      if (message) {
        await (await page.$('#pictures')).uploadFile(join(pageDir, 'facetoface.js'));
        await page.waitForFunction(() => !document.getElementById('message').hidden, { timeout: 10000 });
      }
      const layout = await page.evaluate(() => {
        const rect = (e) => e.getBoundingClientRect().toJSON();
        const lines = (e) => {
          const range = document.createRange();
          range.selectNodeContents(e);
          return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
        };
        return {
          screen: rect(document.getElementById('screen')),
          pads: [...document.querySelectorAll('.pad')].map(rect),
          captionLines: [...document.querySelectorAll('.pad .caption')].map(lines),
          scroll: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
        };
      });
      assert.deepEqual(layout.captionLines, [1, 1]);
      assert.deepEqual(layout.scroll, [viewport.width, viewport.height], 'the page scrolls');
      assert.ok(layout.screen.width >= minPictureWidth, `the picture ${JSON.stringify(layout.screen)}`);
      for (const pad of layout.pads) assert.ok(pad.width >= minPad, `a pad ${JSON.stringify(pad)}`);
      await page.close();
    });
  }

  test('End does nothing when tapped, and ends the game with the sign-off line when held a second', async () => {
    const { page, cdp } = await openPage(portrait);
    const end = await middleOf(page, 'End');
    await touch(cdp, 'touchStart', [end]);
    await sleep(300);
    await touch(cdp, 'touchEnd', []);
    await sleep(1500);
    assert.equal(await page.evaluate(() => window.faceToFace.state), 'running', 'a short tap ended the game');
    await touch(cdp, 'touchStart', [end]);
    await sleep(1300);
    const ended = await endsWith(page);
    await touch(cdp, 'touchEnd', []);
    assert.deepEqual(ended, { output: 'Thanks for playing Face to Face!\n', status: '0', shown: true });
    await page.close();
  });

  test('fullscreen shows the picture, the pads, the messages and Leave fullscreen', async () => {
    const { page } = await openPage(landscape);
    await page.click('#fullscreen');
    await page.waitForFunction(() => document.fullscreenElement?.id === 'game', { timeout: 5000 });
    await page.waitForFunction(() => !document.getElementById('note').hidden, { timeout: 5000 });
    // A refusal, shown in fullscreen too.
    await (await page.$('#pictures')).uploadFile(join(pageDir, 'facetoface.js'));
    await page.waitForFunction(() => !document.getElementById('message').hidden, { timeout: 10000 });
    const seen = await page.evaluate(() => {
      const visible = (e) => {
        const r = e.getBoundingClientRect();
        return r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
      };
      return {
        leave: document.getElementById('fullscreen').textContent,
        visible: ['screen', 'pad-first', 'pad-second', 'end', 'fullscreen', 'note', 'message'].filter((id) => !visible(document.getElementById(id))),
      };
    });
    assert.deepEqual(seen, { leave: 'Leave fullscreen', visible: [] });
    // A phone has no Esc to hold: the note names End.
    const note = await page.evaluate(() => document.getElementById('note').textContent);
    assert.match(note, /hold End for a second/);
    assert.doesNotMatch(note, /Esc/);
    if (docs) await page.screenshot({ path: join(docs, 'touch-fullscreen.png') });
    await page.close();
  });

  test('no page error', () => {
    assert.deepEqual(troubles, []);
  });
});
