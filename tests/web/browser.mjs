// What the browser test and the page benchmark share: the page served on 127.0.0.1 by python3's
// http.server on a port the system picks, and Debian's Chromium, headless, driven by puppeteer-core.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';
import puppeteer from 'puppeteer-core';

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
export async function launch() {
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
