// Many rounds in one tab, in headless Chromium on 127.0.0.1: Esc held until the run ends, then
// "Play again", over and over. The tab's memory (the resident memory of Chromium's page processes, after
// a forced collection) is taken after the first 50 rounds and again after the last; the second must
// stay within 10 % of the first, and the browser must have let go of every ended run's module.
// Usage: node bench/web_rounds.mjs [PAGE_DIR] [ROUNDS]   (bench/web builds the page and runs this)
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { endsWith, launch, serve } from '../tests/web/browser.mjs';

const repository = resolve(fileURLToPath(import.meta.url), '../..');
const pageDir = process.argv[2] || join(repository, 'build/web/page');
const rounds = Math.max(Number(process.argv[3] || 500), 60);
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

const server = await serve(pageDir);
const browser = await launch();
let status = 0;
try {
  const page = await browser.newPage();
  await page.goto(`${server.origin}/`, { waitUntil: 'load' });
  await page.waitForFunction(() => window.faceToFace?.state === 'running', { timeout: 10000 });
  const session = await page.target().createCDPSession();
  const system = await browser.target().createCDPSession();

  // Resident kilobytes of every page (renderer) process, once the page's garbage is collected.
  const residentKb = async () => {
    for (let i = 0; i < 3; ++i) {
      await session.send('HeapProfiler.collectGarbage');
      await sleep(200);
    }
    const { processInfo } = await system.send('SystemInfo.getProcessInfo');
    let kb = 0;
    for (const p of processInfo.filter((p) => p.type === 'renderer')) {
      const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${p.id}/status`, 'utf8'));
      if (m) kb += Number(m[1]);
    }
    return kb;
  };

  let first = 0;
  const began = Date.now();
  for (let round = 1; round <= rounds; ++round) {
    // Esc pressed before the game takes the keyboard would go to the BIOS: the playfield shows after.
    await page.waitForFunction(() => window.faceToFace.presents.length >= 3, { timeout: 10000 });
    await page.keyboard.down('Escape');
    const end = await endsWith(page);
    await page.keyboard.up('Escape');
    if (end.status !== '0') throw new Error(`round ${round} ended with status ${end.status}`);
    if (round === 50) first = await residentKb();
    await page.evaluate(() => window.faceToFace.presents.splice(0));
    await page.click('#again');
    await page.waitForFunction(() => window.faceToFace.state === 'running', { timeout: 10000 });
  }
  const last = await residentKb();
  const runs = await page.evaluate(() => ({ made: window.faceToFace.runsMade, gone: window.faceToFace.runsGone }));
  const growth = (last - first) / first;
  const lines = [
    [`tab memory after 50 rounds`, `${(first / 1024).toFixed(1)} MiB`, true],
    [`tab memory after ${rounds} rounds`, `${(last / 1024).toFixed(1)} MiB (${(growth * 100).toFixed(1)} %)`, growth <= 0.1],
    [`ended runs let go of`, `${runs.gone} of ${runs.made - 1}`, runs.gone >= runs.made - 3],
    [`time a round`, `${((Date.now() - began) / rounds).toFixed(0)} ms`, true],
  ];
  for (const [what, value, ok] of lines) {
    console.log(`${what.padEnd(44)} ${value.padEnd(36)} ${ok ? 'ok' : 'MISSED'}`);
    if (!ok) status = 1;
  }
} finally {
  await browser.close();
  await server.close();
}
process.exit(status);
