// The page installs and plays offline, in headless Chromium: after one visit it plays with the network
// off and again with the server gone, its first frame as the replay tool shoots it; the browser finds
// nothing against installing it; and a rebuilt page (one file changed, the service worker written
// anew as the build writes it) is served anew at the next reload, its old cache deleted.
//
//   FTF_PAGE        the page's folder (build/web/page)
//   FTF_REPLAY      facetoface-replay, for the shot the page must match
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { appendFileSync, cpSync, mkdtempSync, rmSync, utimesSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launch, replayShots, serve, settlesOn } from './browser.mjs';

const repository = resolve(fileURLToPath(import.meta.url), '../../..');
const pageDir = process.env.FTF_PAGE || join(repository, 'build/web/page');
const replayTool = process.env.FTF_REPLAY || join(repository, 'build/asan/programs/replay/facetoface-replay');

let dir, server, browser, shots;

before(async () => {
  shots = replayShots(pageDir, replayTool, ['30 shot {first}', '40 down esc'], ['first']);
  dir = mkdtempSync(join(tmpdir(), 'ftf-offline-'));
  cpSync(pageDir, dir, { recursive: true });
  server = await serve(dir);
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function playsItsFirstFrame(page) {
  await until(page, 'the game runs', () => window.faceToFace?.state === 'running');
  return settlesOn(page, shots.first);
}

// Waits for fn to hold in the page, failing with what was awaited.
async function until(page, what, fn, ...args) {
  try {
    await page.waitForFunction(fn, { timeout: 30000 }, ...args);
  } catch (e) {
    throw new Error(`${what}: ${e.message}`);
  }
}

const caches = (page) => page.evaluate(async () => (await window.caches.keys()).sort());

test('after one visit the page plays offline and with its server gone; it is installable; a rebuilt page is served anew at once', async () => {
  const page = await browser.newPage();
  const origin = server.origin;
  await page.goto(`${origin}/`, { waitUntil: 'load' });
  assert.equal(await playsItsFirstFrame(page), 0);
  await until(page, 'the service worker controls the page', () => navigator.serviceWorker.controller !== null);
  const cdp = await page.createCDPSession();
  assert.deepEqual((await cdp.send('Page.getInstallabilityErrors')).installabilityErrors, []);
  const first = await caches(page);
  assert.equal(first.length, 1);

  await page.setOfflineMode(true);
  await page.reload({ waitUntil: 'load' });
  assert.equal(await playsItsFirstFrame(page), 0, 'offline');
  await page.setOfflineMode(false);

  // A rebuild that changes one file: the service worker is written anew as the build writes it.
  appendFileSync(join(dir, 'page.css'), '\nbody { --rebuilt: yes; }\n');
  execFileSync('cmake', [`-DPAGE_DIR=${dir}`, `-DTEMPLATE=${join(repository, 'programs/page/service_worker.js.in')}`, '-P', join(repository, 'programs/page/offline.cmake')]);
  // The page server's Last-Modified counts whole seconds, so a file changed in the second it was first
  // served would be answered "not modified"; a real rebuild comes later than that, and so do these files.
  const later = Date.now() / 1000 + 5;
  for (const name of ['page.css', 'sw.js']) utimesSync(join(dir, name), later, later);
  await page.reload({ waitUntil: 'load' });
  const rebuilt = () => page.evaluate(() => getComputedStyle(document.body).getPropertyValue('--rebuilt').trim());
  assert.equal(await rebuilt(), 'yes', 'the changed file was not served at the first reload');
  assert.equal(await playsItsFirstFrame(page), 0);
  // The new worker takes over with a cache of its own; the old cache goes.
  await until(page, 'the new cache alone', (old) => window.caches.keys().then((names) => names.length === 1 && names[0] !== old), first[0]);

  await server.close();
  server = null;
  await page.reload({ waitUntil: 'load' });
  assert.equal(page.url(), `${origin}/`);
  assert.equal(await playsItsFirstFrame(page), 0, 'with the server gone');
  assert.equal(await rebuilt(), 'yes', 'the old build was served from the cache');
  await page.close();
});
