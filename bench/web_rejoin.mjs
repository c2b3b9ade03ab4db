// A tab reloaded in an online game, in headless Chromium through facetoface-server on 127.0.0.1: two
// pages play for SECONDS (the joiner's figure walking now and then), then the joiner's tab reloads; it
// takes its seat back, plays the game again from its start at full speed and is back where its partner
// is. Printed: the game's length at the reload, and the time from the server's answer to the game back
// in play (the page's own count, window.faceToFace.online.catchUp_ms) with the part of it before the
// game began to play again (the kept messages coming in, the run made), for each of ROUNDS reloads. The
// status is 1 when a reload is not back in the game within a second of the server's answer.
//   node bench/web_rejoin.mjs PAGE_DIR SERVER [SECONDS] [ROUNDS]
import { spawn } from 'node:child_process';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { launch } from '../tests/web/browser.mjs';

const repository = resolve(fileURLToPath(import.meta.url), '../..');
const pageDir = process.argv[2] || join(repository, 'build/web/page');
const serverTool = process.argv[3] || join(repository, 'build/release/programs/server/facetoface-server');
const seconds = Number(process.argv[4] || 60);
const rounds = Number(process.argv[5] || 3);
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

const server = await new Promise((done, fail) => {
  const child = spawn(serverTool, ['--listen', '127.0.0.1:0', '--page', pageDir], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => {
    err += d;
    const m = err.match(/listening on (http:\/\/127\.0\.0\.1:\d+)\//);
    if (m) done({ url: m[1], stop: () => child.kill('SIGTERM') });
  });
  child.on('error', fail);
});
const browser = await launch(['--disable-background-timer-throttling', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows']);
let status = 0;
try {
  const maker = await browser.newPage();
  await maker.goto(`${server.url}/`, { waitUntil: 'load' });
  await maker.waitForFunction(() => window.faceToFace.state === 'running', { timeout: 20000, polling: 50 });
  await maker.click('#play-online');
  await maker.waitForFunction(() => window.faceToFace.online?.link, { timeout: 10000, polling: 50 });
  const link = await maker.evaluate(() => window.faceToFace.online.link);
  const joiner = await browser.newPage();
  await joiner.goto(link, { waitUntil: 'load' });
  for (const p of [maker, joiner])
    await p.waitForFunction(() => window.faceToFace.online?.state === 'playing', { timeout: 20000, polling: 50 });
  const began = Date.now();
  for (let round = 1; round <= rounds; ++round) {
    // The figure walks a little each second, so that the game has keys to play again.
    const until = began + round * seconds * 1000;
    while (Date.now() < until) {
      await joiner.bringToFront();
      const key = ['ArrowUp', 'ArrowLeft', 'ArrowDown', 'ArrowRight'][Math.floor(Date.now() / 1000) % 4];
      await joiner.keyboard.down(key);
      await sleep(300);
      await joiner.keyboard.up(key);
      await sleep(700);
    }
    await joiner.reload({ waitUntil: 'load' });
    await joiner.waitForFunction(() => window.faceToFace.online?.caughtUp, { timeout: 60000, polling: 20 });
    const { catchUp_ms: ms, replayFrom_ms } = await joiner.evaluate(() => window.faceToFace.online);
    const played_s = (Date.now() - began) / 1000;
    console.log(`reload after ${played_s.toFixed(0)} s of play (${Math.round(played_s * 50)} waits): back in the game ${ms.toFixed(0)} ms after the server's answer (limit 1000 ms), ${replayFrom_ms.toFixed(0)} ms of it before the game began to play again`);
    if (ms > 1000) status = 1;
  }
} finally {
  await browser.close();
  server.stop();
}
process.exit(status);
