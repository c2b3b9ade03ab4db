// What the browser tests and the page benchmark share: the page served on 127.0.0.1 by python3's
// http.server on a port the system picks, and Debian's Chromium, headless, driven by puppeteer-core;
// the replay tool's shots and the canvas's pixels against them.
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';
import puppeteer from 'puppeteer-core';

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Serves dir; resolves to { origin, close } once the server says where it listens.
export function serve(dir) {
  return new Promise((resolve, reject) => {
    const server = spawn('python3', ['-u', '-m', 'http.server', '--bind', '127.0.0.1', '--directory', dir, '0'], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let said = '';
    const timer = setTimeout(() => fail(new Error(`the page server said nothing in 10 s: ${said}`)), 10000);
    const fail = (error) => {
      clearTimeout(timer);
      server.kill();
      reject(error);
    };
    server.on('error', fail);
    server.on('exit', (code) => fail(new Error(`the page server ended with status ${code}: ${said}`)));
    server.stdout.on('data', (chunk) => {
      said += chunk;
      const m = /port (\d+)/.exec(said);
      if (!m) return;
      clearTimeout(timer);
      server.removeAllListeners('exit');
      resolve({
        origin: `http://127.0.0.1:${m[1]}`,
        close: () =>
          new Promise((done) => {
            if (server.exitCode !== null) return done();
            server.on('exit', () => done());
            server.kill();
          }),
      });
    });
    server.stderr.on('data', () => {}); // one line a request
  });
}

// Chromium from $CHROMIUM, or chromium / chromium-browser on PATH.
export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(delimiter))
    for (const name of ['chromium', 'chromium-browser'])
      if (dir && existsSync(join(dir, name))) return join(dir, name);
  throw new Error('no chromium on PATH (set CHROMIUM to the browser to use)');
}

// A headless Chromium with a profile of its own, which reaches out to nothing by itself.
export async function launch(extraArgs = []) {
  const profile = mkdtempSync(join(tmpdir(), 'ftf-chromium-'));
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    `--user-data-dir=${profile}`,
    ...extraArgs,
  ];
  // Chromium's sandbox refuses to run as root.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({
    executablePath: chromiumPath(),
    headless: true,
    args,
    ignoreDefaultArgs: ['--user-data-dir'],
    defaultViewport: { width: 1024, height: 768 },
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    rmSync(profile, { recursive: true, force: true });
  };
  return browser;
}

// The replay tool's shots of the game on our pictures, by name, as PNG bytes.
export function replayShots(pageDir, replayTool, lines, names) {
  const dir = mkdtempSync(join(tmpdir(), 'ftf-replay-'));
  try {
    for (const p of ['a_sprita.pi1', 'a_ringen.pi1']) copyFileSync(join(pageDir, p), join(dir, p));
    writeFileSync(join(dir, 'script'), lines.map((l) => l.replace(/\{(\w+)\}/g, (_, n) => join(dir, `${n}.png`))).join('\n') + '\n');
    execFileSync(replayTool, ['script'], { cwd: dir, stdio: ['ignore', 'pipe', 'inherit'], timeout: 60000 });
    return Object.fromEntries(names.map((n) => [n, readFileSync(join(dir, `${n}.png`))]));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// How many of the canvas's pixels differ from a PNG's; the browser decodes it exactly as stored.
export async function pixelsDifferingFrom(page, png) {
  return page.evaluate(async (base64) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }), {
      colorSpaceConversion: 'none',
      premultiplyAlpha: 'none',
    });
    const canvas = new OffscreenCanvas(320, 200);
    const c = canvas.getContext('2d');
    c.drawImage(bitmap, 0, 0);
    const want = c.getImageData(0, 0, 320, 200).data;
    const have = document.getElementById('screen').getContext('2d').getImageData(0, 0, 320, 200).data;
    let differing = 0;
    for (let i = 0; i < want.length; i += 4)
      if (want[i] !== have[i] || want[i + 1] !== have[i + 1] || want[i + 2] !== have[i + 2]) ++differing;
    return bitmap.width === 320 && bitmap.height === 200 ? differing : -1;
  }, png.toString('base64'));
}

// Waits for the canvas to show the PNG's pixels exactly; the frame is drawn in stages, so a few looks
// may see it on its way.
export async function settlesOn(page, png, timeout_ms = 10000) {
  const until = Date.now() + timeout_ms;
  let differing;
  while ((differing = await pixelsDifferingFrom(page, png)) !== 0 && Date.now() < until) await sleep(50);
  return differing;
}

export const canvasPixels = (page) =>
  page.evaluate(() => Array.from(document.getElementById('screen').getContext('2d').getImageData(0, 0, 320, 200).data).join());

export async function endsWith(page, timeout_ms = 10000) {
  await page.waitForFunction(() => window.faceToFace.state === 'ended', { timeout: timeout_ms });
  return page.evaluate(() => ({
    output: document.getElementById('output').textContent,
    status: document.getElementById('status').textContent,
    shown: !document.getElementById('terminal').hidden,
  }));
}
