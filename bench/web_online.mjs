// A page's own key to its first changed canvas, alone and online, in headless Chromium on 127.0.0.1:
// BENCH_TAPS taps (16 by default) of the seat's own keys on an open stretch of our playfield, each from
// the key's event to the first frame the page drew after it, the median of them; first with the page
// playing alone, then as the maker of a room its partner (a second page, untouched) joined through
// facetoface-server with each relay delay in turn. For each online run it prints the input delay the
// server gave, the median and how much later than alone it is, and what the seat's rollback counted:
// rollbacks a minute, the waits run again in the longest, and the waits that waited for the partner.
// Then both pages walk for 8 s, so that the partner's keys come late and guesses are wrong, and the
// rollback's counts over that time are printed too. The goal: within 30 ms of alone at a relay delay of
// 100 ms, within 45 ms at 100 +- 40 ms.
// Usage: node bench/web_online.mjs PAGE_DIR SERVER [RELAY_DELAY...]   (bench/web_online runs it)
import { spawn } from 'node:child_process';

import { launch, serve } from '../tests/web/browser.mjs';

const [pageDir, serverTool, ...asked] = process.argv.slice(2);
const delays = asked.length ? asked : ['0', '50+-20', '100+-0', '100+-40'];
const taps = Number(process.env.BENCH_TAPS || 16);
const goals_ms = { '100+-0': 30, '100+-40': 45 };
const tapGap_ms = 255.25;
const sleep = (ms) => new Promise((done) => setTimeout(done, Math.max(0, ms)));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function startServer(delay) {
  const extra = delay === '0' ? [] : ['--relay-delay', delay];
  return new Promise((resolveStart, reject) => {
    const child = spawn(serverTool, ['--listen', '127.0.0.1:0', '--page', pageDir, ...extra], { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    const timer = setTimeout(() => reject(new Error(`the server did not start: ${err}`)), 10000);
    child.stderr.on('data', (d) => {
      err += d;
      const m = err.match(/listening on (http:\/\/127\.0\.0\.1:\d+)\//);
      if (m) {
        clearTimeout(timer);
        resolveStart({ url: m[1], stop: () => child.kill('SIGTERM') });
      }
    });
    child.on('error', reject);
  });
}

// Taps on a page whose game runs, each timed from its event to the first frame drawn after it; a tap
// with no frame in 400 ms moved nothing.
async function tapsOn(page) {
  await page.evaluate(() => {
    window.benchPresses = [];
    addEventListener('keydown', (e) => window.benchPresses.push(e.timeStamp), true);
  });
  // First to the walking loop's top left corner, in the open, as bench/web_page.mjs's taps go.
  for (const [key, ms] of [['d', 560], ['s', 280]]) {
    await page.keyboard.down(key);
    await sleep(ms + 300);
    await page.keyboard.up(key);
  }
  await sleep(500);
  const latencies = [];
  const first = performance.now();
  for (let k = 0; k < taps; ++k) {
    await sleep(first + k * 2 * tapGap_ms - performance.now());
    await page.keyboard.down('dsaw'[k % 4]);
    const shown = page.evaluate(
      () =>
        new Promise((done) => {
          const since = window.benchPresses.at(-1);
          const given = performance.now();
          const look = () => {
            const drawn = window.faceToFace.presents.find((t) => t > since);
            if (drawn !== undefined) done(drawn - since);
            else if (performance.now() - given > 400) done(null);
            else setTimeout(look, 1);
          };
          look();
        }),
    );
    await sleep(45);
    await page.keyboard.up('dsaw'[k % 4]);
    const latency = await shown;
    if (latency !== null) latencies.push(latency);
  }
  return latencies;
}

const browser = await launch(['--disable-background-timer-throttling', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows']);
let status = 0;
try {
  const alone = await (async () => {
    const server = await serve(pageDir);
    try {
      const page = await browser.newPage();
      await page.goto(`${server.origin}/`, { waitUntil: 'load' });
      await page.waitForFunction(() => window.faceToFace.state === 'running', { timeout: 20000, polling: 50 });
      await sleep(1000);
      const latencies = await tapsOn(page);
      await page.close();
      return latencies;
    } finally {
      await server.close();
    }
  })();
  const aloneMedian = median(alone);
  console.log(`alone: own key to the first changed canvas, median of ${alone.length} taps ${aloneMedian.toFixed(1)} ms`);
  for (const delay of delays) {
    const server = await startServer(delay);
    try {
      const maker = await browser.newPage();
      await maker.goto(`${server.url}/`, { waitUntil: 'load' });
      await maker.waitForFunction(() => window.faceToFace.state === 'running', { timeout: 20000, polling: 50 });
      await maker.click('#play-online');
      await maker.waitForFunction(() => window.faceToFace.online?.link, { timeout: 10000, polling: 50 });
      const joiner = await browser.newPage();
      await joiner.goto(await maker.evaluate(() => window.faceToFace.online.link), { waitUntil: 'load' });
      for (const p of [maker, joiner])
        await p.waitForFunction(() => window.faceToFace.online?.state === 'playing', { timeout: 30000, polling: 50 });
      await maker.bringToFront();
      await sleep(1000);
      const began = await maker.evaluate(() => window.faceToFace.online.rollbacks ?? null);
      const from_ms = performance.now();
      const latencies = await tapsOn(maker);
      // The counts the page was last told (every 50 waits) over the taps' time.
      await sleep(1100);
      const minutes = (performance.now() - from_ms) / 60000;
      const { delay: inputDelay, rtt, rollbacks: counts } = await maker.evaluate(() => window.faceToFace.online);
      // Then both walk for 8 s, the partner up and down its column and the maker along its row, so that
      // the partner's keys come late to the maker and its guesses are wrong: what the rollback counts.
      for (const p of [maker, joiner]) await p.emulateFocusedPage(true);
      const walkFrom = await maker.evaluate(() => window.faceToFace.online.rollbacks ?? null);
      const walkFrom_ms = performance.now();
      for (let i = 0; i < 8; ++i) {
        const [own, theirs] = i % 2 ? ['a', 'ArrowDown'] : ['d', 'ArrowUp'];
        await maker.keyboard.down(own);
        await joiner.keyboard.down(theirs);
        await sleep(1000);
        await joiner.keyboard.up(theirs);
        await maker.keyboard.up(own);
      }
      await sleep(1100);
      const walked = await maker.evaluate(() => window.faceToFace.online.rollbacks ?? null);
      const walkMinutes = (performance.now() - walkFrom_ms) / 60000;
      const m = median(latencies);
      const late = m - aloneMedian;
      const goal = goals_ms[delay];
      const met = goal === undefined || late <= goal;
      if (!met) status = 1;
      const rollbacks = counts ? counts.rollbacks - (began?.rollbacks ?? 0) : 0;
      console.log(
        `relay delay ${delay} ms: round trip ${rtt} ms, input delay ${inputDelay}; own key to the first changed canvas, ` +
          `median of ${latencies.length} taps ${m.toFixed(1)} ms (${late >= 0 ? '+' : ''}${late.toFixed(1)} ms on alone` +
          `${goal === undefined ? '' : `, goal +${goal} ms: ${met ? 'ok' : 'MISSED'}`}); ` +
          (counts
            ? `${(rollbacks / minutes).toFixed(0)} rollbacks a minute; both walking, ` +
              `${((walked.rollbacks - (walkFrom?.rollbacks ?? 0)) / walkMinutes).toFixed(0)} rollbacks a minute, ` +
              `the longest ${walked.longest} waits, ${walked.stalls} stalls in ${walked.waits} waits`
            : 'no rollback counts'),
      );
      await maker.close();
      await joiner.close();
    } finally {
      server.stop();
    }
  }
} finally {
  await browser.close();
}
process.exit(status);
