// The web page's size and speed, in headless Chromium on 127.0.0.1:
//   size         every file of the page, each gzipped (level 9), added up        target <= 200 KB
//   first frame  from the load event to the first whole frame on the canvas    target <= 500 ms
//   wait         the mean time from one frame to the next while both figures
//                walk (one step a 20 ms wait)                                   target within 1 % of 20 ms
//   wait's end   how late the game's waits end while both walk, mean and 99th percentile; and, for
//                the untouched page (which, still, sleeps a tenth of a second at a time and runs the
//                waits that came meanwhile on waking), how late they are run and how many a second
//   idle         an untouched page's main-thread share (DevTools task time), the mean of 4 windows
//                of 10 s                                                        target <= 2 %
//   key to displayed frame   BENCH_TAPS taps (320 by default) over 4 pages, from the key's event to
//                the first animation frame after the canvas changed, and to the canvas drawn
// Usage: node bench/web_page.mjs [PAGE_DIR] [LOADS]   (bench/web builds the page and runs this)
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

import { launch, serve } from '../tests/web/browser.mjs';

const repository = resolve(fileURLToPath(import.meta.url), '../..');
const pageDir = process.argv[2] || join(repository, 'build/web/page');
const loads = Number(process.argv[3] || 5);
const taps = Number(process.env.BENCH_TAPS || 320);
const tapPages = 4;
const idleWindows = 4;
const sleep = (ms) => new Promise((done) => setTimeout(done, Math.max(0, ms)));
const tapGap_ms = 255.25;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

let gzipped = 0;
for (const name of readdirSync(pageDir))
  if (statSync(join(pageDir, name)).isFile()) gzipped += gzipSync(readFileSync(join(pageDir, name)), { level: 9 }).length;

const server = await serve(pageDir);
const browser = await launch();
const firstFrames = [];
const intervals = [];
const idleShares = [];
const keyToFrame = [];
const keyToCanvas = [];
const walkingLate = [];
const idleLate = [];
let idleSeconds = 0;
const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(q * xs.length))];
try {
  for (let i = 0; i < loads; ++i) {
    const page = await browser.newPage();
    await page.goto(`${server.origin}/`, { waitUntil: 'load' });
    // Untouched, the game draws nothing after its first whole frame: the last frame drawn is that one.
    await sleep(1500);
    firstFrames.push(
      await page.evaluate(() => window.faceToFace.presents.at(-1) - performance.getEntriesByType('navigation')[0].loadEventStart),
    );
    const before = await page.evaluate(() => window.faceToFace.presents.length);
    await page.keyboard.down('d');
    await page.keyboard.down('ArrowLeft');
    await page.evaluate(() => window.faceToFace.waitsLate.splice(0));
    await sleep(1500);
    const presents = await page.evaluate((n) => window.faceToFace.presents.slice(n), before);
    walkingLate.push(...(await page.evaluate(() => window.faceToFace.waitsLate.splice(0))));
    // Both walk until the first of them meets a wall; from then on only every other wait draws a frame.
    for (let k = 1; k < presents.length; ++k) {
      const gap = presents[k] - presents[k - 1];
      if (gap > 30) break;
      intervals.push(gap);
    }
    await page.close();
  }

  // The untouched page: what it keeps the main thread busy with.
  const page = await browser.newPage();
  await page.goto(`${server.origin}/`, { waitUntil: 'load' });
  await sleep(2000);
  const cdp = await page.createCDPSession();
  await cdp.send('Performance.enable');
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  await page.evaluate(() => window.faceToFace.waitsLate.splice(0));
  const idleBegan_ms = performance.now();
  for (let i = 0; i < idleWindows; ++i) {
    const a = await metrics();
    await sleep(10000);
    const b = await metrics();
    idleShares.push((b.TaskDuration - a.TaskDuration) / (b.Timestamp - a.Timestamp));
  }
  idleLate.push(...(await page.evaluate(() => window.faceToFace.waitsLate.splice(0))));
  idleSeconds = (performance.now() - idleBegan_ms) / 1000;
  await page.close();

  // Taps, each timed from its event to the first animation frame after the canvas changed: bench/window's
  // taps, by the same schedule (tap k is D S A W's k mod 4, held 45 ms, and begins 255.25 ms after tap
  // k - 1 began, so that tap by tap it falls 15.25 ms further into the game's 40 ms pass and the taps
  // cover the pass evenly), and like the window's a tap with no frame in 200 ms moved nothing. They are
  // spread over several pages: where the game's waits fall against the browser's animation frames is
  // fixed for a page's whole run, and differs from one page to the next.
  for (let p = 0, k = 0; p < tapPages; ++p) {
    const page = await browser.newPage();
    await page.goto(`${server.origin}/`, { waitUntil: 'load' });
    await sleep(1500);
    await page.evaluate(() => {
      window.benchPresses = [];
      addEventListener('keydown', (e) => window.benchPresses.push(e.timeStamp), true);
      window.shownAfter = (since) =>
        new Promise((done) => {
          const look = () => {
            const drawn = window.faceToFace.presents.find((t) => t > since);
            if (drawn !== undefined) done([performance.now() - since, drawn - since]);
            else requestAnimationFrame(look);
          };
          requestAnimationFrame(look);
        });
    });
    // First to the walking loop's top left corner, in the open, as bench/window's taps go.
    for (const [key, ms] of [['d', 560], ['s', 280]]) {
      await page.keyboard.down(key);
      await sleep(ms);
      await page.keyboard.up(key);
    }
    await sleep(200);
    const first = performance.now();
    for (let i = 0; k < Math.round((taps * (p + 1)) / tapPages); ++k, ++i) {
      await sleep(first + i * tapGap_ms - performance.now());
      const key = 'dsaw'[k % 4];
      await page.keyboard.down(key);
      const shown = page.evaluate(() => {
        const since = window.benchPresses.at(-1);
        return Promise.race([window.shownAfter(since), new Promise((done) => setTimeout(() => done(null), 200))]);
      });
      await sleep(45);
      await page.keyboard.up(key);
      const latency = await shown;
      if (latency !== null) {
        keyToFrame.push(latency[0]);
        keyToCanvas.push(latency[1]);
      }
    }
    await page.close();
  }
} finally {
  await browser.close();
  await server.close();
}

if (process.env.FTF_BENCH_VERBOSE) console.log(intervals.map((x) => x.toFixed(2)).join(" "));
const meanPass = intervals.reduce((a, b) => a + b, 0) / intervals.length;
const lines = [
  ['page size, gzipped', `${(gzipped / 1024).toFixed(1)} KB`, gzipped <= 200 * 1024],
  [`first frame after load, median of ${loads}`, `${median(firstFrames).toFixed(1)} ms (worst ${Math.max(...firstFrames).toFixed(1)} ms)`, Math.max(...firstFrames) <= 500],
  [`mean 20 ms wait while both walk, ${intervals.length} waits`, `${meanPass.toFixed(3)} ms (${(((meanPass - 20) / 20) * 100).toFixed(2)} %)`, Math.abs(meanPass - 20) <= 0.2],
];
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
const late = (xs) => (xs.length ? `mean ${mean(xs).toFixed(2)} ms, p99 ${quantile(xs, 0.99).toFixed(2)} ms` : 'none measured');
lines.push([`wait's end while both walk, ${walkingLate.length} waits`, late(walkingLate), true]);
lines.push([`wait's end untouched, as run, ${idleLate.length} waits`, late(idleLate), true]);
const idlePace = idleLate.length / idleSeconds;
lines.push([`untouched waits run a second (50 due)`, idlePace.toFixed(2), idlePace >= 49]);
const idle = mean(idleShares);
lines.push([`untouched page's main-thread share, ${idleWindows} x 10 s`, `${(idle * 100).toFixed(2)} % (${idleShares.map((x) => (x * 100).toFixed(2)).join(', ')})`, idle <= 0.02]);
const keyMedian = quantile(keyToFrame, 0.5), keyP95 = quantile(keyToFrame, 0.95);
lines.push([`key to displayed frame, ${keyToFrame.length} taps`, `median ${keyMedian.toFixed(1)} ms, p95 ${keyP95.toFixed(1)} ms`, true]);
lines.push([`key to the canvas drawn, the same taps`, `median ${quantile(keyToCanvas, 0.5).toFixed(1)} ms, p95 ${quantile(keyToCanvas, 0.95).toFixed(1)} ms`, true]);
for (const [what, value, ok] of lines) console.log(`${what.padEnd(48)} ${value.padEnd(40)} ${ok ? 'ok' : 'MISSED'}`);
if (process.env.FTF_BENCH_JSON)
  writeFileSync(process.env.FTF_BENCH_JSON, JSON.stringify({ idle, keyMedian, keyP95, taps: keyToFrame.length }));
