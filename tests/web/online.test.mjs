// Online play in headless Chromium through our server on 127.0.0.1: two pages, one making a room with
// "Play online" and a playfield of one passage given as its own picture, the other joining by the
// link, the maker waiting a while for a partner busy elsewhere; then a window under a private Xvfb
// making a room and a page joining it. Both walk to a meeting and on and end with Esc: the two sides'
// traces are the same line for line, and the replay tool plays either side's recording to that trace.
// A page whose connection a proxy cuts for 3 s makes it again, and both play on to the same game.
// After Esc both pages play again in the same room, the same seats, one waiting for the other, one reloaded
// meanwhile and offered Play again still; past the room's wait, Play again says the room is gone.
// Pages on the room's watch link, one opened before the partner came and one well into the game, show
// the players' game to its end, the same trace, whatever keys they press, and send nothing of the game.
// A page that speaks another protocol version is told so, and claims no end for the local game it stopped;
// one told a seat that is not its own (a server not ours) refuses it, naming what was wrong.
// And the page over https, through a proxy that holds a throwaway certificate, as a hosted server has in
// front of it: its room is made over wss and its link is an https one, which a window trusting that
// certificate joins over wss. And three servers behind HAProxy on the configuration of dist/haproxy/, as
// a host runs them: two pages play through it, and a window joins a page's room through it, each join
// naming its room in its request so that it reaches the server that made the room.
//
//   FTF_PAGE     the page's folder (build/web/page)
//   FTF_SERVER   facetoface-server
//   FTF_REPLAY   facetoface-replay
//   FTF_WINDOW   facetoface, the window (the window and page test needs Xvfb and xdotool)
//   FTF_HAPROXY  haproxy (/usr/sbin/haproxy, where Debian puts it, or the one on PATH)
// The https test needs openssl and socat.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { X509Certificate, createHash } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launch } from './browser.mjs';

const repository = resolve(fileURLToPath(import.meta.url), '../../..');
const pageDir = process.env.FTF_PAGE || join(repository, 'build/web/page');
const serverTool = process.env.FTF_SERVER || join(repository, 'build/asan/programs/server/facetoface-server');
const replayTool = process.env.FTF_REPLAY || join(repository, 'build/asan/programs/replay/facetoface-replay');
const windowTool = process.env.FTF_WINDOW || join(repository, 'build/asan/programs/window/facetoface');
const haproxyTool = process.env.FTF_HAPROXY || (existsSync('/usr/sbin/haproxy') ? '/usr/sbin/haproxy' : 'haproxy');

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const signOff = 'Thanks for playing Face to Face!\r\n';

// Our playfield with every pixel a wall but one passage: the top row of cells and the right-hand column
// down to the second figure's corner. Walls stop the figures where they are steered, whatever the timing
// of the keys. Written as a .pi1: resolution word, 16 palette words, then 200 rows of 20 groups of four
// plane words, bit 15 the group's first pixel.
function passagePicture() {
  const garden = readFileSync(join(pageDir, 'a_ringen.pi1'));
  const out = Buffer.from(garden.subarray(0, 32034));
  out.fill(0, 34);
  for (let y = 0; y < 200; ++y)
    for (let x = 0; x < 320; ++x) {
      const floor = (y >= 10 && y <= 30 && x >= 10 && x <= 300) || (x >= 280 && x <= 300 && y >= 10 && y <= 180);
      if (floor) continue;
      const at = 34 + (y * 20 + (x >> 4)) * 8;
      out.writeUInt16BE(out.readUInt16BE(at) | (1 << (15 - (x & 15))), at);
    }
  return out;
}

// The server on a free port; resolves once it listens.
function startServer(extra = []) {
  return new Promise((resolveStart, reject) => {
    const child = spawn(serverTool, ['--listen', '127.0.0.1:0', '--page', pageDir, ...extra], { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    const timer = setTimeout(() => reject(new Error(`the server did not start: ${err}`)), 10000);
    child.stderr.on('data', (d) => {
      err += d;
      const m = err.match(/listening on (http:\/\/127\.0\.0\.1:\d+)\//);
      if (m) {
        clearTimeout(timer);
        resolveStart({ url: m[1], child, stop: () => child.kill('SIGTERM') });
      }
    });
    child.on('error', reject);
  });
}

// A throwaway self-signed certificate for localhost and 127.0.0.1 in dir, and what Chromium is told to
// trust it by: the SHA-256 of its public key.
function makeCertificate(dir) {
  const cert = join(dir, 'cert.pem'), key = join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=Face to Face test', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1'], { stdio: 'ignore' });
  const spki = new X509Certificate(readFileSync(cert)).publicKey.export({ type: 'spki', format: 'der' });
  return { cert, key, spki: createHash('sha256').update(spki).digest('base64') };
}

const freePort = () =>
  new Promise((done, fail) => {
    const probe = createServer();
    probe.on('error', fail);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => done(port));
    });
  });

// socat on 127.0.0.1 holding the certificate, passing the plain connection on to the server; another
// port is tried when something takes the free one first.
async function startTlsProxy(certificate, serverUrl) {
  const target = `TCP:${serverUrl.replace('http://', '')}`;
  for (let attempt = 0; attempt < 5; ++attempt) {
    const port = await freePort();
    const child = spawn('socat', ['-d', '-d', `OPENSSL-LISTEN:${port},bind=127.0.0.1,reuseaddr,fork,verify=0,cert=${certificate.cert},key=${certificate.key}`, target], { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    const listening = await new Promise((done) => {
      const timer = setTimeout(() => done(false), 10000);
      child.stderr.on('data', () => {
        if (err.includes(`listening on AF=2 127.0.0.1:${port}`)) {
          clearTimeout(timer);
          done(true);
        }
      });
      child.on('exit', () => {
        clearTimeout(timer);
        done(false);
      });
    });
    if (listening) return { port, stop: () => child.kill('SIGTERM') };
    if (child.exitCode === null) child.kill('SIGKILL');
  }
  throw new Error('socat did not listen');
}

// Three servers making codes of their own prefixes (b, c, d, as dist/haproxy/prefixes.map has them)
// behind HAProxy on 127.0.0.1, its configuration derived from dist/haproxy/ by the tests' own script;
// another port is tried when something takes the free one first.
async function startBalanced() {
  const servers = [];
  for (const prefix of ['b', 'c', 'd']) servers.push(await startServer(['--room-prefix', prefix, '--trust-forwarded-for']));
  const dir = mkdtempSync(join(tmpdir(), 'ftf-haproxy-'));
  const stopAll = (child) => {
    child?.kill('SIGTERM');
    for (const s of servers) s.stop();
    rmSync(dir, { recursive: true, force: true });
  };
  const ports = servers.map((s) => s.url.split(':').pop());
  for (let attempt = 0; attempt < 5; ++attempt) {
    const port = await freePort();
    execFileSync('bash', [join(repository, 'tests/dist/haproxy_config.sh'), join(repository, 'dist/haproxy'), dir, String(port), ...ports]);
    const child = spawn(haproxyTool, ['-db', '-f', join(dir, 'haproxy.cfg')], { stdio: ['ignore', 'ignore', 'ignore'] });
    const url = `http://127.0.0.1:${port}`;
    const end = Date.now() + 10000;
    while (Date.now() < end && child.exitCode === null) {
      const answered = await fetch(`${url}/`).then((r) => r.ok, () => false);
      if (answered) return { url, stop: () => stopAll(child) };
      await sleep(50);
    }
    child.kill('SIGKILL');
  }
  stopAll(null);
  throw new Error('HAProxy did not start');
}

// Keeps, in window.socketsOpened, the address of every WebSocket the page opens.
async function recordSockets(page) {
  await page.evaluateOnNewDocument(() => {
    const Opened = WebSocket;
    window.socketsOpened = [];
    window.WebSocket = function (url, ...rest) {
      window.socketsOpened.push(String(url));
      return new Opened(url, ...rest);
    };
    window.WebSocket.prototype = Opened.prototype;
    Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
  });
}

// A private display for a window. An X client tries a display's abstract socket name first (one name space
// for every chroot and container on this network), then the socket file in /tmp: the number is held by its
// abstract name (bound by perl, which every Debian has, and never listening, so a client is refused there)
// and Xvfb listens on its file only, so that no X server or client beside this machine can take the number
// or reach the display.
const holdNumber = 'socket(my $s, AF_UNIX, SOCK_STREAM, 0) or exit 2; ' +
  'bind($s, pack_sockaddr_un("\\0/tmp/.X11-unix/X$ARGV[0]")) or exit 1; $| = 1; print "held\\n"; sleep';

function started(child, stream) {
  return new Promise((done, fail) => {
    let said = '';
    stream.on('data', (d) => {
      said += d;
      if (said.includes('\n')) done(true);
    });
    child.on('exit', () => done(false));
    child.on('error', fail);
  });
}

async function startDisplay() {
  for (let n = 1, refused = 0; n < 1000 && refused < 8; ++n) {
    const holder = spawn('perl', ['-MSocket', '-e', holdNumber, String(n)], { stdio: ['ignore', 'pipe', 'ignore'] });
    if (!(await started(holder, holder.stdout))) continue;
    // Xvfb writes the number once it takes clients, and ends at once where this /tmp has the number taken.
    const xvfb = spawn('Xvfb', [`:${n}`, '-displayfd', '3', '-screen', '0', '1024x768x24', '-nolisten', 'tcp', '-nolisten', 'local'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    if (await started(xvfb, xvfb.stdio[3]).catch((e) => { holder.kill('SIGTERM'); throw e; })) {
      return { display: `:${n}`, stop: () => { xvfb.kill('SIGTERM'); holder.kill('SIGTERM'); } };
    }
    holder.kill('SIGTERM');
    ++refused;
  }
  throw new Error('Xvfb did not start');
}

// What the last line of a trace says.
function lastState(trace) {
  const lines = trace.trim().split('\n');
  const line = lines[lines.length - 1] || '';
  if (!line) return null;
  const t = JSON.parse(line);
  return { first: t.first, second: t.second, arrangement: t.arrangement };
}

async function until(what, check, timeout_ms = 20000) {
  const end = Date.now() + timeout_ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(20);
  }
}

let browser, scratch, passage;
const troubles = [];

before(async () => {
  browser = await launch(['--disable-background-timer-throttling', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows']);
  scratch = mkdtempSync(join(tmpdir(), 'ftf-online-'));
  passage = join(scratch, 'a_ringen.pi1');
  writeFileSync(passage, passagePicture());
  copyFileSync(join(pageDir, 'a_sprita.pi1'), join(scratch, 'a_sprita.pi1'));
});

after(async () => {
  await browser?.close();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

async function openPage(url) {
  const page = await browser.newPage();
  page.on('pageerror', (e) => troubles.push(`page error: ${e.message}`));
  await page.goto(url, { waitUntil: 'load' });
  return page;
}

const pageTrace = (page) => page.evaluate(() => window.faceToFace.online?.traceSoFar?.() ?? '');

// A seat played by a page: keys by their place on the keyboard, the trace from the module's files.
function pageSeat(page) {
  return {
    trace: () => pageTrace(page),
    async hold(keys, done) {
      await page.bringToFront();
      for (const k of keys) await page.keyboard.down(k);
      try {
        await until(`${keys} held`, async () => {
          const s = lastState(await pageTrace(page));
          return s && done(s);
        });
      } finally {
        for (const k of keys) await page.keyboard.up(k);
      }
    },
    async ended() {
      await page.waitForFunction(() => window.faceToFace.status !== null, { timeout: 20000, polling: 50 }).catch(async (e) => {
        const state = await page.evaluate(() => JSON.stringify({ state: window.faceToFace.state, online: window.faceToFace.online, message: document.getElementById('message').textContent }));
        const trace = await pageTrace(page);
        throw new Error(`${e.message}: the page is ${state}, its trace ends ${trace.slice(-300)}`);
      });
      return page.evaluate(() => ({
        status: window.faceToFace.status,
        output: document.getElementById('output').textContent,
        trace: window.faceToFace.online.trace,
        recording: window.faceToFace.online.recording,
      }));
    },
  };
}

// The page's names of the keys the tests press, as xdotool names them.
const xKeys = { ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right', KeyW: 'w', KeyA: 'a', KeyS: 's', KeyD: 'd' };

// A seat played by a window: keys through xdotool, the trace from the file it writes.
function windowSeat(game, env, traceFile) {
  const trace = () => {
    try {
      return readFileSync(traceFile, 'utf8');
    } catch {
      return '';
    }
  };
  const xdotool = (...args) => execFileSync('xdotool', args, { env, encoding: 'utf8' }).trim();
  return {
    trace,
    async hold(keys, done) {
      const id = xdotool('search', '--pid', String(game.pid)).split('\n')[0];
      xdotool('windowfocus', '--sync', id);
      const named = keys.map((k) => xKeys[k] ?? k);
      for (const k of named) xdotool('keydown', k);
      try {
        await until(`${keys} held in the window`, () => {
          const s = lastState(trace());
          return s && done(s);
        });
      } finally {
        for (const k of named) xdotool('keyup', k);
      }
    },
  };
}

// The replay tool's trace of a recording, with the maker's pictures.
function replayTrace(recording) {
  writeFileSync(join(scratch, 'replay.txt'), recording);
  execFileSync(replayTool, ['--trace', 'replayed.jsonl', 'replay.txt'], { cwd: scratch, stdio: 'ignore' });
  return readFileSync(join(scratch, 'replayed.jsonl'), 'utf8');
}

// The second figure goes up the passage and left to a meeting with the first, standing at its start;
// then the letters, which steer it from the meeting on, take it back to the right.
async function walkToAMeetingAndOn(first, second) {
  await second.hold(['ArrowUp'], (s) => s.second.y === 10);
  await second.hold(['ArrowLeft'], (s) => s.arrangement === 1);
  await first.hold(['KeyD'], (s) => s.second.x >= 100);
}

// A TCP proxy of the test's own in front of the server, that cuts every connection through it and
// refuses new ones for a while, as a network that goes away and comes back.
function cuttingProxy(serverPort) {
  const sockets = new Set();
  let cutUntil = 0;
  const proxy = createServer((client) => {
    if (Date.now() < cutUntil) return client.resetAndDestroy();
    const upstream = connect(serverPort, '127.0.0.1');
    for (const [from, to] of [[client, upstream], [upstream, client]]) {
      sockets.add(from);
      from.pipe(to);
      from.on('error', () => to.destroy());
      from.on('close', () => {
        sockets.delete(from);
        to.destroy();
      });
    }
  });
  return new Promise((done) => proxy.listen(0, '127.0.0.1', () => done({
    port: proxy.address().port,
    cut(ms) {
      cutUntil = Date.now() + ms;
      for (const s of sockets) s.resetAndDestroy();
    },
    close() {
      for (const s of sockets) s.destroy();
      proxy.close();
    },
  })));
}

describe('online play', () => {
  test('a page whose connection is cut for 3 s makes it again, and both play on to the same game', async () => {
    const server = await startServer();
    const proxy = await cuttingProxy(Number(new URL(server.url).port));
    try {
      const maker = await openPage(`${server.url}/`);
      await maker.waitForFunction(() => window.faceToFace.state === 'running', { timeout: 20000, polling: 50 });
      const [chooser] = await Promise.all([maker.waitForFileChooser(), maker.click('#own')]);
      await chooser.accept([passage]);
      await maker.waitForFunction(() => window.faceToFace.state === 'running', { polling: 50 });
      await maker.click('#play-online');
      await maker.waitForFunction(() => window.faceToFace.online?.link, { timeout: 10000, polling: 50 });
      const link = new URL(await maker.evaluate(() => window.faceToFace.online.link));
      link.port = String(proxy.port);
      const joiner = await openPage(link.href);
      for (const p of [maker, joiner])
        await p.waitForFunction(() => window.faceToFace.online?.state === 'playing', { timeout: 20000, polling: 50 });
      const first = pageSeat(maker), second = pageSeat(joiner);
      await until('both playing', async () => (await first.trace()) && (await second.trace()));
      await second.hold(['ArrowUp'], (s) => s.second.y <= 120);
      proxy.cut(3000);
      // The maker walks on into the cut, and waits for its partner until the joiner is back.
      await maker.bringToFront();
      await maker.keyboard.down('KeyD');
      await maker.waitForFunction(() => window.faceToFace.online.waiting === true, { timeout: 5000, polling: 20 });
      await sleep(1000);
      await maker.keyboard.up('KeyD');
      await maker.waitForFunction(() => window.faceToFace.online.waiting === false, { timeout: 15000, polling: 50 });
      await walkToAMeetingAndOn(first, second);
      await maker.bringToFront();
      await maker.keyboard.down('Escape');
      const ends = [await first.ended(), await second.ended()];
      await maker.keyboard.up('Escape');
      for (const e of ends) assert.equal(e.status, 0, e.output);
      assert.equal(ends[1].trace, ends[0].trace, 'the pages played different games');
      for (const e of ends) assert.equal(replayTrace(e.recording), ends[0].trace, 'a recording replays to another game');
      await maker.close();
      await joiner.close();
    } finally {
      proxy.close();
      server.stop();
    }
  });

  test('tabs reloaded mid-game take their seats back, catch up from the start, and both play on to the same game', async (t) => {
    const server = await startServer();
    try {
      const maker = await openPage(`${server.url}/`);
      await maker.waitForFunction(() => window.faceToFace.state === 'running', { timeout: 20000, polling: 50 });
      const [chooser] = await Promise.all([maker.waitForFileChooser(), maker.click('#own')]);
      await chooser.accept([passage]);
      await maker.waitForFunction(() => window.faceToFace.state === 'running', { polling: 50 });
      await maker.click('#play-online');
      await maker.waitForFunction(() => window.faceToFace.online?.link, { timeout: 10000, polling: 50 });
      const link = await maker.evaluate(() => window.faceToFace.online.link);
      const joiner = await openPage(link);
      for (const p of [maker, joiner])
        await p.waitForFunction(() => window.faceToFace.online?.state === 'playing', { timeout: 20000, polling: 50 });
      const first = pageSeat(maker), second = pageSeat(joiner);
      await until('both playing', async () => (await first.trace()) && (await second.trace()));
      await second.hold(['ArrowUp'], (s) => s.second.y <= 120);
      // The maker walks on while the joiner's tab reloads (its game waits for the joiner's keys meanwhile).
      await maker.bringToFront();
      await maker.keyboard.down('KeyD');
      await joiner.reload({ waitUntil: 'load' });
      await joiner.waitForFunction(() => window.faceToFace.online?.rejoined, { timeout: 20000, polling: 5 }).catch(async (e) => {
        throw new Error(`${e.message}: ${await joiner.evaluate(() => JSON.stringify({ state: window.faceToFace.state, online: window.faceToFace.online, message: document.getElementById('message').textContent }))}`);
      });
      await joiner.waitForFunction(() => window.faceToFace.online.caughtUp, { timeout: 20000, polling: 5 });
      const catchUp_ms = await joiner.evaluate(() => window.faceToFace.online.catchUp_ms);
      t.diagnostic(`the reloaded tab was back in the game ${catchUp_ms.toFixed(0)} ms after the server's answer`);
      await maker.bringToFront();
      await maker.keyboard.up('KeyD');
      assert.equal(joiner.url(), link, 'the seat is taken back by what the tab keeps, not by its address');
      // The maker's tab too, whose pictures come back from what the server kept of its own.
      await second.hold(['ArrowUp'], (s) => s.second.y <= 60);
      await maker.reload({ waitUntil: 'load' });
      await maker.waitForFunction(() => window.faceToFace.online?.caughtUp, { timeout: 20000, polling: 20 });
      await walkToAMeetingAndOn(first, second);
      await maker.bringToFront();
      await maker.keyboard.down('Escape');
      const ends = [await first.ended(), await second.ended()];
      await maker.keyboard.up('Escape');
      for (const e of ends) assert.equal(e.status, 0, e.output);
      assert.ok(ends[0].trace.includes('"wait":1000000'), 'the figures met');
      assert.equal(ends[1].trace, ends[0].trace, 'the reloaded page played another game');
      for (const e of ends) assert.equal(replayTrace(e.recording), ends[0].trace, 'a recording replays to another game');
      const keptAfter = JSON.parse(await joiner.evaluate(() => sessionStorage.getItem('facetoface-seat')));
      assert.equal(keptAfter?.over, true, 'a game over by Esc keeps the seat for Play again only');
      assert.equal(await joiner.$eval('#play-again', (e) => e.hidden), false, 'a seat taken back plays again too');
      await maker.close();
      await joiner.close();
    } finally {
      server.stop();
    }
  });

  test('a seat no longer kept is forgotten and said so; a tab closed is a partner who did not come back', async () => {
    const server = await startServer(['--reconnect-ms', '1500']);
    try {
      const pair = async () => {
        const maker = await openPage(`${server.url}/`);
        await maker.waitForFunction(() => window.faceToFace.state === 'running', { timeout: 20000, polling: 50 });
        await maker.click('#play-online');
        await maker.waitForFunction(() => window.faceToFace.online?.link, { timeout: 10000, polling: 50 });
        const link = await maker.evaluate(() => window.faceToFace.online.link);
        const joiner = await openPage(link);
        for (const p of [maker, joiner])
          await p.waitForFunction(() => window.faceToFace.online?.state === 'playing' && window.faceToFace.online.traceSoFar(), { timeout: 20000, polling: 50 });
        return { maker, joiner, link };
      };
      // Closed for good: the maker is told its partner did not come back.
      const closed = await pair();
      await closed.joiner.close();
      await closed.maker.waitForFunction(() => window.faceToFace.online.waiting === true, { timeout: 5000, polling: 20 });
      const end = await pageSeat(closed.maker).ended();
      assert.equal(end.status, 69, end.output);
      assert.match(await closed.maker.$eval('#message', (e) => e.textContent), /did not come back/);
      await closed.maker.close();
      // Away past the seat's time: the reloaded tab's seat is refused, forgotten and said so.
      const late = await pair();
      const kept = await late.joiner.evaluate(() => sessionStorage.getItem('facetoface-seat'));
      assert.ok(kept, 'the tab keeps its seat in the game');
      assert.ok(!late.link.includes(JSON.parse(kept).token), 'the token is no part of the link');
      await late.joiner.goto('about:blank');
      await pageSeat(late.maker).ended();
      await late.joiner.goto(late.link, { waitUntil: 'load' });
      await late.joiner.waitForFunction(() => window.faceToFace.online?.state === 'refused', { timeout: 20000, polling: 50 });
      assert.match(await late.joiner.$eval('#message', (e) => e.textContent), /^Your seat in that game could not be taken back: the game is over/);
      assert.equal(await late.joiner.evaluate(() => sessionStorage.getItem('facetoface-seat')), null);
      assert.equal(await late.joiner.$eval('#terminal', (e) => e.hidden), false, 'the page offers what it offers after a refusal');
      for (const p of [late.maker, late.joiner]) await p.close();
    } finally {
      server.stop();
    }
  });

  test('two pages meet in one game, which both recordings replay', async () => {
    const server = await startServer();
    try {
      const maker = await openPage(`${server.url}/`);
      await maker.waitForFunction(() => window.faceToFace.state === 'running', { timeout: 20000, polling: 50 });
      const [chooser] = await Promise.all([maker.waitForFileChooser(), maker.click('#own')]);
      await chooser.accept([passage]);
      // The run of the page's own pictures is made and started before the room is asked for.
      await maker.waitForFunction(() => window.faceToFace.state === 'running', { polling: 50 });
      await sleep(1500);
      await maker.click('#play-online');
      await maker.waitForFunction(() => window.faceToFace.online?.link, { timeout: 10000, polling: 50 });
      const link = await maker.evaluate(() => window.faceToFace.online.link);
      assert.match(link, /^http:\/\/127\.0\.0\.1:\d+\/\?room=[a-z2-9]{12}$/);
      assert.equal(await maker.$eval('#room-link', (e) => e.value), link);

      const joiner = await openPage(link);
      // The joiner, who had no game on its page, sees the maker's playfield under the count down, which
      // is over the picture.
      const playfield = passagePicture();
      const colour = (index) => [8, 4, 0].map((shift) => Math.round((((playfield.readUInt16BE(2 + 2 * index) >> shift) & 7) * 255) / 7));
      const counting = await joiner.waitForFunction(() => {
        const c = document.getElementById('countdown');
        if (window.faceToFace.online?.state !== 'meeting' || c.hidden || !/^[1-3]$/.test(c.textContent)) return null;
        const pixel = (x, y) => [...document.getElementById('screen').getContext('2d').getImageData(x, y, 1, 1).data.subarray(0, 3)];
        const over = c.getBoundingClientRect(), screen = document.getElementById('screen').getBoundingClientRect();
        const inside = over.left >= screen.left && over.right <= screen.right && over.top >= screen.top && over.bottom <= screen.bottom;
        const floor = pixel(20, 20), wall = pixel(5, 5);
        return floor.some((v) => v) || wall.some((v) => v) ? { floor, wall, inside } : null;
      }, { timeout: 10000, polling: 20 });
      const seen = await counting.jsonValue();
      assert.deepEqual(seen, { floor: colour(0), wall: colour(1), inside: true });
      for (const p of [maker, joiner])
        await p.waitForFunction(() => window.faceToFace.online?.state === 'playing', { timeout: 20000, polling: 50 });
      for (const p of [maker, joiner]) {
        const shown = await p.$eval('#online-status', (e) => e.textContent);
        assert.match(shown, /Round trip [0-9.]+ ms, input delay [0-9]+ \([0-9]+ ms\)/);
      }
      const first = pageSeat(maker), second = pageSeat(joiner);
      await until('both playing', async () => (await first.trace()) && (await second.trace()));
      // The joiner's page busy for a second and a half: the maker's game waits for it, and says so.
      const busy = joiner.evaluate(() => {
        const from = performance.now();
        while (performance.now() - from < 1500);
      });
      await maker.waitForFunction(() => window.faceToFace.online.waiting === true, { timeout: 5000, polling: 20 });
      assert.match(await maker.$eval('#countdown', (e) => (e.hidden ? '' : e.textContent)), /^Waiting for your partner/);
      await busy;
      await maker.waitForFunction(() => window.faceToFace.online.waiting === false, { timeout: 5000, polling: 20 });
      await walkToAMeetingAndOn(first, second);
      await maker.bringToFront();
      await maker.keyboard.down('Escape');
      const ends = [await first.ended(), await second.ended()];
      await maker.keyboard.up('Escape');
      for (const e of ends) {
        assert.equal(e.status, 0, e.output);
        assert.ok(e.output.endsWith(signOff.replace('\r\n', '\n')), e.output);
      }
      assert.ok(ends[0].trace.includes('"wait":1000000'), 'the figures met');
      assert.equal(ends[1].trace, ends[0].trace, 'the pages played different games');
      for (const e of ends) assert.equal(replayTrace(e.recording), ends[0].trace, 'a recording replays to another game');
      await maker.close();
      await joiner.close();
    } finally {
      server.stop();
    }
  });

  test('after Esc both pages play again in the same room: one pressing waits for the other and may leave, and the second game is one both recordings replay', async () => {
    const server = await startServer();
    try {
      const maker = await openPage(`${server.url}/`);
      await maker.waitForFunction(() => window.faceToFace.state === 'running', { timeout: 20000, polling: 50 });
      const [chooser] = await Promise.all([maker.waitForFileChooser(), maker.click('#own')]);
      await chooser.accept([passage]);
      await maker.waitForFunction(() => window.faceToFace.state === 'running', { polling: 50 });
      await maker.click('#play-online');
      await maker.waitForFunction(() => window.faceToFace.online?.link, { timeout: 10000, polling: 50 });
      const link = await maker.evaluate(() => window.faceToFace.online.link);
      const joiner = await openPage(link);
      const pages = [maker, joiner];
      const playing = () => Promise.all(pages.map((p) => p.waitForFunction(() => window.faceToFace.online?.state === 'playing', { timeout: 20000, polling: 50 })));
      await playing();
      const first = pageSeat(maker), second = pageSeat(joiner);
      await until('both playing', async () => (await first.trace()) && (await second.trace()));
      await second.hold(['ArrowUp'], (s) => s.second.y <= 150);
      await joiner.bringToFront();
      await joiner.keyboard.down('Escape');
      for (const e of [await first.ended(), await second.ended()]) assert.equal(e.status, 0, e.output);
      await joiner.keyboard.up('Escape');

      // Both are offered another game beside the room's link, in place of a game alone.
      for (const p of pages) {
        const shown = await p.evaluate(() => ({
          again: !document.getElementById('play-again').hidden,
          link: document.getElementById('room').hidden ? null : document.getElementById('room-link').value,
          alone: !document.getElementById('again').hidden,
        }));
        assert.deepEqual(shown, { again: true, link, alone: false });
      }
      const waitingWords = async (p) => p.$eval('#online-status', (e) => e.textContent);
      // A tab behind another draws nothing, and a click waits for the button to be seen drawn.
      const press = async (p, button) => {
        await p.bringToFront();
        await p.click(button);
      };
      await press(maker, '#play-again');
      await maker.waitForFunction(() => window.faceToFace.online?.again === 'waiting', { timeout: 10000, polling: 50 });
      assert.match(await waitingWords(maker), /^Waiting for your partner to press Play again/);
      await press(maker, '#leave-room');
      await maker.waitForFunction(() => window.faceToFace.online?.state === 'left', { timeout: 10000, polling: 50 });
      assert.equal(await maker.$eval('#play-again', (e) => e.hidden), false, 'one who left may come back');
      assert.equal(await maker.$eval('#message', (e) => e.hidden), true, 'leaving is no failure');
      await press(maker, '#play-again');
      await maker.waitForFunction(() => window.faceToFace.online?.again === 'waiting', { timeout: 10000, polling: 50 });
      await sleep(500);
      assert.equal(await maker.evaluate(() => window.faceToFace.online.state), 'meeting', 'the game waits for the partner');
      // A tab reloaded after the game is offered Play again still, by the seat its tab keeps.
      await joiner.reload({ waitUntil: 'load' });
      await joiner.waitForFunction(() => window.faceToFace.online?.again === 'offered', { timeout: 20000, polling: 50 });
      assert.equal(await joiner.$eval('#room-link', (e) => e.value), link);
      await press(joiner, '#play-again');
      await playing();
      const seats = await Promise.all(pages.map((p) => p.evaluate(() => [window.faceToFace.online.seat, window.faceToFace.online.room])));
      const room = new URL(link).searchParams.get('room');
      assert.deepEqual(seats, [[1, room], [2, room]], 'the same seats in the same room');

      // The second game from its start, on the maker's pictures again: the passage takes the figure up.
      await until('both playing again', async () => (await first.trace()) && (await second.trace()));
      await walkToAMeetingAndOn(first, second);
      await maker.bringToFront();
      await maker.keyboard.down('Escape');
      const ends = [await first.ended(), await second.ended()];
      await maker.keyboard.up('Escape');
      for (const e of ends) assert.equal(e.status, 0, e.output);
      assert.ok(ends[0].trace.includes('"wait":1000000'), 'the figures met');
      assert.equal(ends[1].trace, ends[0].trace, 'the pages played different games');
      for (const e of ends) assert.equal(replayTrace(e.recording), ends[0].trace, 'a recording replays to another game');
      for (const p of pages) assert.equal(await p.$eval('#play-again', (e) => e.hidden), false, 'and again after the second');
      await maker.close();
      await joiner.close();
    } finally {
      server.stop();
    }
  });

  test('Play again in a room nobody came back to in time says the room is gone, and Play online makes a new one', async () => {
    const server = await startServer(['--room-linger-s', '1']);
    try {
      const maker = await openPage(`${server.url}/`);
      await maker.waitForFunction(() => window.faceToFace.state === 'running', { timeout: 20000, polling: 50 });
      await maker.click('#play-online');
      await maker.waitForFunction(() => window.faceToFace.online?.link, { timeout: 10000, polling: 50 });
      const joiner = await openPage(await maker.evaluate(() => window.faceToFace.online.link));
      for (const p of [maker, joiner])
        await p.waitForFunction(() => window.faceToFace.online?.state === 'playing', { timeout: 20000, polling: 50 });
      await joiner.bringToFront();
      await joiner.keyboard.down('Escape');
      for (const p of [maker, joiner]) await p.waitForFunction(() => window.faceToFace.online?.again === 'offered', { timeout: 20000, polling: 50 });
      await joiner.keyboard.up('Escape');
      await sleep(1500);
      await joiner.click('#play-again');
      await joiner.waitForFunction(() => window.faceToFace.online?.state === 'refused', { timeout: 10000, polling: 50 });
      assert.match(await joiner.$eval('#message', (e) => e.textContent), /^The room is gone: nobody came back to it in time/);
      assert.equal(await joiner.$eval('#play-again', (e) => e.hidden), true, 'no room to play again in');
      await joiner.click('#play-online');
      await joiner.waitForFunction(() => window.faceToFace.online?.link, { timeout: 10000, polling: 50 });
      await maker.close();
      await joiner.close();
    } finally {
      server.stop();
    }
  });

  // A long way apart, the relay holding every frame 60 to 140 ms: each page shows its own player's steps at
  // once and the partner's as they come, puts its game right where its guess was wrong, and both keep to
  // the same game, which either recording replays.
  test('two pages 200 ms apart, both walking at once, play one game, which both recordings replay', async () => {
    const server = await startServer(['--relay-delay', '100+-40']);
    try {
      const maker = await openPage(`${server.url}/`);
      await maker.waitForFunction(() => window.faceToFace.state === 'running', { timeout: 20000, polling: 50 });
      const [chooser] = await Promise.all([maker.waitForFileChooser(), maker.click('#own')]);
      await chooser.accept([passage]);
      await maker.waitForFunction(() => window.faceToFace.state === 'running', { polling: 50 });
      await maker.click('#play-online');
      await maker.waitForFunction(() => window.faceToFace.online?.link, { timeout: 10000, polling: 50 });
      const joiner = await openPage(await maker.evaluate(() => window.faceToFace.online.link));
      for (const p of [maker, joiner])
        await p.waitForFunction(() => window.faceToFace.online?.state === 'playing', { timeout: 20000, polling: 50 });
      const first = pageSeat(maker), second = pageSeat(joiner);
      await until('both playing', async () => (await first.trace()) && (await second.trace()));
      // The first figure walks right along the top while the second walks up the passage, and then left
      // to the meeting, the letters still held.
      // Each page is given its keys as a page in front is (a page sent to the back lets go of its keys).
      for (const p of [maker, joiner]) await p.emulateFocusedPage(true);
      await maker.keyboard.down('KeyD');
      await joiner.keyboard.down('ArrowUp');
      await until('both walking', async () => {
        const s = lastState(await first.trace());
        return s && s.first.x > 10 && s.second.y < 160;
      });
      // The first only a third of the way: a second figure that comes to the top of the passage with the
      // first already beside it is stopped before it can turn, and the two never stand face to face.
      await until('the first figure a third of the way', async () => lastState(await first.trace())?.first.x >= 100);
      await maker.keyboard.up('KeyD');
      await until('the second figure up the passage', async () => lastState(await second.trace())?.second.y === 10);
      await joiner.keyboard.up('ArrowUp');
      await joiner.keyboard.down('ArrowLeft');
      await until('the figures met', async () => (await first.trace()).includes('"wait":1000000'));
      await joiner.keyboard.up('ArrowLeft');
      await maker.bringToFront();
      await maker.keyboard.down('Escape');
      const ends = [await first.ended(), await second.ended()];
      await maker.keyboard.up('Escape');
      for (const e of ends) assert.equal(e.status, 0, e.output);
      assert.equal(ends[1].trace, ends[0].trace, 'the pages played different games');
      for (const e of ends) assert.equal(replayTrace(e.recording), ends[0].trace, 'a recording replays to another game');
      // Where the server gave the pages less input delay than the trip takes (both said they roll back),
      // the partner's steps came late and were guessed wrong: each page put its game right.
      for (const p of [maker, joiner]) {
        const { delay, rollbacks } = await p.evaluate(() => window.faceToFace.online);
        assert.ok(rollbacks.waits > 0, JSON.stringify(rollbacks));
        if (delay * 20 < 60) assert.ok(rollbacks.rollbacks > 0, JSON.stringify(rollbacks));
      }
      await maker.close();
      await joiner.close();
    } finally {
      server.stop();
    }
  });

  test('a page on the watch link shows the players\' game, caught up from its start, and its keys move nothing', async () => {
    const server = await startServer();
    try {
      const maker = await openPage(`${server.url}/`);
      await maker.waitForFunction(() => window.faceToFace.state === 'running', { timeout: 20000, polling: 50 });
      const [chooser] = await Promise.all([maker.waitForFileChooser(), maker.click('#own')]);
      await chooser.accept([passage]);
      await maker.waitForFunction(() => window.faceToFace.state === 'running', { polling: 50 });
      await maker.click('#play-online');
      await maker.waitForFunction(() => window.faceToFace.online?.watchLink, { timeout: 10000, polling: 50 });
      const { link, watchLink } = await maker.evaluate(() => window.faceToFace.online);
      assert.match(watchLink, /^http:\/\/127\.0\.0\.1:\d+\/\?watch=[a-z2-9]{12}$/);
      assert.notEqual(new URL(watchLink).searchParams.get('watch'), new URL(link).searchParams.get('room'));
      assert.equal(await maker.$eval('#watch-link', (e) => e.value), watchLink);
      assert.equal(await maker.$eval('label[for="watch-link"]', (e) => e.textContent), 'Watch link');
      // One watches from before the partner comes, and sees the count down.
      const early = await openPage(watchLink);
      await early.waitForFunction(() => /^Watching/.test(document.getElementById('online-status').textContent), { timeout: 10000, polling: 50 });

      const joiner = await openPage(link);
      for (const p of [maker, joiner])
        await p.waitForFunction(() => window.faceToFace.online?.state === 'playing', { timeout: 20000, polling: 50 });
      const first = pageSeat(maker), second = pageSeat(joiner);
      await until('both playing', async () => (await first.trace()) && (await second.trace()));
      await second.hold(['ArrowUp'], (s) => s.second.y === 10);
      // Opened some seconds into the game: it catches up from the start.
      const watcher = await browser.newPage();
      watcher.on('pageerror', (e) => troubles.push(`page error: ${e.message}`));
      await watcher.evaluateOnNewDocument(() => {
        const send = WebSocket.prototype.send;
        window.sentByPage = [];
        WebSocket.prototype.send = function (data) {
          window.sentByPage.push(typeof data === 'string' ? data : `${data.byteLength} binary bytes`);
          return send.call(this, data);
        };
      });
      await watcher.goto(watchLink, { waitUntil: 'load' });
      await watcher.waitForFunction(() => window.faceToFace.online?.state === 'watching', { timeout: 20000, polling: 50 });
      assert.match(await watcher.$eval('#online-status', (e) => e.textContent), /^Watching/);
      assert.equal(await watcher.$eval('#pad-first', (e) => getComputedStyle(e).display), 'none');
      const watched = pageSeat(watcher);
      const playersAt = (await second.trace()).trim().split('\n').length;
      await until('the watcher caught up', async () => (await watched.trace()).trim().split('\n').length >= playersAt, 10000);
      // The watcher's keys, either set, steer nothing: the players' game goes on as they steer it.
      await watcher.bringToFront();
      for (const k of ['ArrowDown', 'KeyS', 'KeyA']) await watcher.keyboard.down(k);
      await sleep(500);
      for (const k of ['ArrowDown', 'KeyS', 'KeyA']) await watcher.keyboard.up(k);
      await second.hold(['ArrowLeft'], (s) => s.arrangement === 1);
      await first.hold(['KeyD'], (s) => s.second.x >= 100);
      await maker.bringToFront();
      await maker.keyboard.down('Escape');
      const ends = [await first.ended(), await second.ended(), await watched.ended(), await pageSeat(early).ended()];
      await maker.keyboard.up('Escape');
      for (const e of ends) assert.equal(e.status, 0, e.output);
      assert.ok(ends[0].trace.includes('"wait":1000000'), 'the figures met');
      assert.equal(ends[2].trace, ends[0].trace, 'the watcher who came late saw another game');
      assert.equal(ends[3].trace, ends[0].trace, 'the watcher from the start saw another game');
      assert.equal(ends[1].trace, ends[0].trace, 'the pages played different games');
      assert.match(await watcher.$eval('#message', (e) => e.textContent), /^The game is over/);
      // Nothing but the hello and pongs went from the watcher.
      const sent = await watcher.evaluate(() => window.sentByPage);
      assert.deepEqual(JSON.parse(sent[0]), { type: 'hello', version: 2, watch: new URL(watchLink).searchParams.get('watch') });
      for (const m of sent.slice(1)) assert.equal(JSON.parse(m).type, 'pong', m);
      for (const p of [maker, joiner, watcher, early]) await p.close();
    } finally {
      server.stop();
    }
  });

  test('a watcher is told in plain words when the game ends because a player left', async () => {
    // No seat is kept for a player gone, so that the game ends as the tab closes.
    const server = await startServer(['--reconnect-ms', '0']);
    try {
      const maker = await openPage(`${server.url}/`);
      await maker.waitForFunction(() => window.faceToFace.state === 'running', { timeout: 20000, polling: 50 });
      await maker.click('#play-online');
      await maker.waitForFunction(() => window.faceToFace.online?.watchLink, { timeout: 10000, polling: 50 });
      const { link, watchLink } = await maker.evaluate(() => window.faceToFace.online);
      const joiner = await openPage(link);
      const watcher = await openPage(watchLink);
      await watcher.waitForFunction(() => window.faceToFace.online?.state === 'watching', { timeout: 20000, polling: 50 });
      await until('the watcher plays', async () => (await pageTrace(watcher)).length > 0);
      await joiner.close();
      const end = await pageSeat(watcher).ended();
      assert.equal(end.status, 0, end.output);
      assert.equal(await watcher.$eval('#message', (e) => e.textContent), 'The game is over.');
      for (const p of [maker, watcher]) await p.close();
    } finally {
      server.stop();
    }
  });

  test('a watcher whose connection is cut makes it again by itself and shows the game on to its end', async () => {
    const server = await startServer();
    const proxy = await cuttingProxy(Number(new URL(server.url).port));
    try {
      const maker = await openPage(`${server.url}/`);
      await maker.waitForFunction(() => window.faceToFace.state === 'running', { timeout: 20000, polling: 50 });
      const [chooser] = await Promise.all([maker.waitForFileChooser(), maker.click('#own')]);
      await chooser.accept([passage]);
      await maker.waitForFunction(() => window.faceToFace.state === 'running', { polling: 50 });
      await maker.click('#play-online');
      await maker.waitForFunction(() => window.faceToFace.online?.watchLink, { timeout: 10000, polling: 50 });
      const { link, watchLink } = await maker.evaluate(() => window.faceToFace.online);
      const joiner = await openPage(link);
      for (const p of [maker, joiner])
        await p.waitForFunction(() => window.faceToFace.online?.state === 'playing', { timeout: 20000, polling: 50 });
      const throughProxy = new URL(watchLink);
      throughProxy.port = String(proxy.port);
      const watcher = await openPage(throughProxy.href);
      await watcher.waitForFunction(() => window.faceToFace.online?.state === 'watching', { timeout: 20000, polling: 50 });
      const first = pageSeat(maker), second = pageSeat(joiner), watched = pageSeat(watcher);
      await until('the watcher plays', async () => (await watched.trace()).length > 0);
      proxy.cut(3000);
      await second.hold(['ArrowUp'], (s) => s.second.y <= 100);
      // Back before the game ends (a watcher away at its end is only told that it is over).
      await watcher.waitForFunction(() => window.faceToFace.online.waiting === false, { timeout: 15000, polling: 50 });
      await walkToAMeetingAndOn(first, second);
      await maker.bringToFront();
      await maker.keyboard.down('Escape');
      const ends = [await first.ended(), await second.ended(), await watched.ended()];
      await maker.keyboard.up('Escape');
      for (const e of ends) assert.equal(e.status, 0, e.output);
      assert.equal(ends[2].trace, ends[0].trace, 'the watcher saw another game');
      for (const p of [maker, joiner, watcher]) await p.close();
    } finally {
      proxy.close();
      server.stop();
    }
  });

  // What a player is shown when an online game ends: the words, the report line and status hidden.
  const endingShown = (page) => page.evaluate(() => ({
    status: window.faceToFace.status,
    message: document.getElementById('message').textContent,
    statusShown: !document.getElementById('status-line').hidden,
    output: document.getElementById('output').textContent,
  }));

  test('a partner who closes the tab has left, said in a player\'s words: in the count down, and in play once its seat is given up', async () => {
    const server = await startServer(['--reconnect-ms', '1500']);
    try {
      const maker = await openPage(`${server.url}/`);
      await maker.waitForFunction(() => window.faceToFace.state === 'running', { timeout: 20000, polling: 50 });
      await maker.click('#play-online');
      await maker.waitForFunction(() => window.faceToFace.online?.link, { timeout: 10000, polling: 50 });
      let joiner = await openPage(await maker.evaluate(() => window.faceToFace.online.link));
      await joiner.waitForFunction(() => window.faceToFace.online?.seat === 2, { timeout: 10000, polling: 20 });
      await joiner.close();
      await maker.waitForFunction(() => window.faceToFace.online?.state === 'refused', { timeout: 10000, polling: 50 });
      assert.equal(await maker.$eval('#message', (e) => e.textContent), 'Your partner left before the game began.');

      await maker.click('#play-online');
      await maker.waitForFunction(() => window.faceToFace.online?.link, { timeout: 10000, polling: 50 });
      joiner = await openPage(await maker.evaluate(() => window.faceToFace.online.link));
      await maker.waitForFunction(() => window.faceToFace.online?.state === 'playing', { timeout: 20000, polling: 50 });
      await until('the maker plays', async () => (await pageTrace(maker)).length > 0);
      await joiner.close();
      // Its seat is kept for a reload's sake: the maker waits for it, on a still page too, then is told.
      await maker.waitForFunction(() => window.faceToFace.online.waiting === true && !document.getElementById('countdown').hidden, { timeout: 5000, polling: 20 });
      await maker.waitForFunction(() => document.getElementById('countdown').textContent === 'Waiting for your partner to come back…', { timeout: 5000, polling: 20 });
      await pageSeat(maker).ended();
      assert.deepEqual(await endingShown(maker), { status: 69, message: 'Your partner left and did not come back.', statusShown: false, output: '' });
      // A game of the page's own says nothing more of the online one.
      await maker.bringToFront();
      await maker.click('#again');
      await maker.waitForFunction(() => window.faceToFace.state === 'running', { timeout: 10000, polling: 50 });
      assert.equal(await maker.$eval('#online', (e) => e.hidden), true);
      await maker.close();
    } finally {
      server.stop();
    }
  });

  test('"Leave room" and a second "Play online" close the room, and a partner in it is told', async () => {
    const server = await startServer();
    try {
      const maker = await openPage(`${server.url}/`);
      await maker.waitForFunction(() => window.faceToFace.state === 'running', { timeout: 20000, polling: 50 });
      const room = async () => {
        await maker.bringToFront();
        await maker.click('#play-online');
        await maker.waitForFunction(() => window.faceToFace.online?.link, { timeout: 10000, polling: 50 });
        return maker.evaluate(() => window.faceToFace.online.link);
      };
      const refused = async (link) => {
        const page = await openPage(link);
        await page.waitForFunction(() => window.faceToFace.online?.state === 'refused', { timeout: 20000, polling: 50 });
        const said = await page.$eval('#message', (e) => e.textContent);
        await page.close();
        return said;
      };
      const first = await room();
      assert.equal(await maker.$eval('#leave-room', (e) => e.hidden), false);
      const second = await room();
      assert.notEqual(second, first);
      assert.equal(await refused(first), 'The server refused: no such room.');
      await maker.bringToFront();
      await maker.click('#leave-room');
      await maker.waitForFunction(() => window.faceToFace.online.state === 'left' && window.faceToFace.state === 'running', { timeout: 10000, polling: 50 });
      assert.deepEqual(await maker.evaluate(() => ({ message: document.getElementById('message').textContent, online: document.getElementById('online').hidden })), { message: 'You left the room.', online: true });
      assert.equal(await refused(second), 'The server refused: no such room.');

      // A partner playing in the room when the maker asks for another is told the maker left.
      const joiner = await openPage(await room());
      await joiner.waitForFunction(() => window.faceToFace.online?.state === 'playing', { timeout: 20000, polling: 50 });
      await until('the joiner plays', async () => (await pageTrace(joiner)).length > 0);
      await maker.bringToFront();
      await room();
      await pageSeat(joiner).ended();
      assert.deepEqual(await endingShown(joiner), { status: 69, message: 'Your partner left the game.', statusShown: false, output: '' });
      for (const p of [maker, joiner]) await p.close();
    } finally {
      server.stop();
    }
  });

  test('a room link on 127.0.0.1 says a partner on another machine cannot open it, and offers the home network\'s', async () => {
    const server = await startServer();
    try {
      // The server listens on 127.0.0.1 only: no other address to offer.
      const alone = await openPage(`${server.url}/`);
      await alone.waitForFunction(() => window.faceToFace.state === 'running', { timeout: 20000, polling: 50 });
      await alone.click('#play-online');
      await alone.waitForFunction(() => !document.getElementById('local-only').hidden, { timeout: 10000, polling: 50 });
      assert.match(await alone.$eval('#local-only', (e) => e.textContent), /^This link opens on this machine only \(127\.0\.0\.1\): a partner on another machine cannot open it\. To play across your network, start the server listening there too/);
      assert.equal(await alone.$eval('#home', (e) => e.hidden), true);
      await alone.close();

      // One that listens on a home network's address too names it (the server's own answer is its tests').
      const homed = await browser.newPage();
      homed.on('pageerror', (e) => troubles.push(`page error: ${e.message}`));
      // The page's own requests, not its service worker's, are the ones a test can answer.
      await homed.setBypassServiceWorker(true);
      await homed.setRequestInterception(true);
      homed.on('request', (request) => {
        if (new URL(request.url()).pathname === '/addresses') request.respond({ status: 200, contentType: 'application/json', body: '{"pages":["http://192.0.2.7:8080"]}' });
        else request.continue();
      });
      await homed.goto(`${server.url}/`, { waitUntil: 'load' });
      await homed.waitForFunction(() => window.faceToFace.state === 'running', { timeout: 20000, polling: 50 });
      await homed.click('#play-online');
      await homed.waitForFunction(() => !document.getElementById('home').hidden, { timeout: 10000, polling: 50 });
      const { room, home, said } = await homed.evaluate(() => ({ room: window.faceToFace.online.room, home: document.getElementById('home-link').value, said: document.getElementById('local-only').textContent }));
      assert.equal(home, `http://192.0.2.7:8080/?room=${room}`);
      assert.match(said, /cannot open it\. On your home network, send them the home network link\.$/);
      await homed.close();
    } finally {
      server.stop();
    }
  });

  test('a watch link of no game says so', async () => {
    const server = await startServer();
    try {
      const page = await openPage(`${server.url}/?watch=abcdefghijkm`);
      await page.waitForFunction(() => window.faceToFace.online?.state === 'refused', { timeout: 20000, polling: 50 });
      assert.match(await page.$eval('#message', (e) => e.textContent), /^There is no game to watch at this link/);
      await page.close();
    } finally {
      server.stop();
    }
  });

  test('a window and a page meet in one game, which both recordings replay', async () => {
    const server = await startServer();
    let xvfb = null, game = null;
    try {
      xvfb = await startDisplay();
      const env = { ...process.env, DISPLAY: xvfb.display };
      game = spawn(windowTool, ['--scale', '1', '--online', server.url, '--record', 'window.txt', '--trace', 'window.jsonl'], { cwd: scratch, env, stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '', err = '';
      game.stdout.on('data', (d) => (out += d));
      game.stderr.on('data', (d) => (err += d));
      const windowEnded = new Promise((done) => game.on('exit', (code) => done(code)));
      await until('the room link', () => /\?room=/.test(out), 15000);
      const link = out.split('\n')[0];
      const joiner = await openPage(link);
      await joiner.waitForFunction(() => window.faceToFace.online?.state === 'playing', { timeout: 20000, polling: 50 });
      const seatWindow = windowSeat(game, env, join(scratch, 'window.jsonl'));
      const windowTrace = seatWindow.trace;
      await until('both playing', async () => windowTrace() && (await pageTrace(joiner))).catch((e) => {
        throw new Error(`${e.message}: the window says ${out} ${err}`);
      });
      const second = pageSeat(joiner);
      await second.hold(['ArrowUp'], (s) => s.second.y === 10);
      await second.hold(['ArrowLeft'], (s) => s.arrangement === 1);
      await seatWindow.hold(['d'], (s) => s.second.x >= 100);
      await joiner.bringToFront();
      await joiner.keyboard.down('Escape');
      const pageEnd = await second.ended();
      await joiner.keyboard.up('Escape');
      assert.equal(await windowEnded, 0, err);
      assert.ok(out.endsWith(signOff), out);
      assert.equal(pageEnd.status, 0, pageEnd.output);
      const trace = windowTrace();
      assert.ok(trace.includes('"wait":1000000'), 'the figures met');
      assert.equal(pageEnd.trace, trace, 'the window and the page played different games');
      assert.equal(replayTrace(readFileSync(join(scratch, 'window.txt'), 'utf8')), trace);
      assert.equal(replayTrace(pageEnd.recording), trace);
      await joiner.close();
    } finally {
      if (game && game.exitCode === null) game.kill('SIGKILL');
      xvfb?.stop();
      server.stop();
    }
  });

  // The window and the page 200 ms apart, both rolling back: each walks while the other walks, its own
  // steps shown at once and the partner's put right as they come, and both keep to the same game.
  test('a window and a page 200 ms apart, both walking at once, play one game, which both recordings replay', async () => {
    const server = await startServer(['--relay-delay', '100+-40']);
    let xvfb = null, game = null;
    try {
      xvfb = await startDisplay();
      const env = { ...process.env, DISPLAY: xvfb.display };
      game = spawn(windowTool, ['--scale', '1', '--online', server.url, '--record', 'window-far.txt', '--trace', 'window-far.jsonl'], { cwd: scratch, env, stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '', err = '';
      game.stdout.on('data', (d) => (out += d));
      game.stderr.on('data', (d) => (err += d));
      const windowEnded = new Promise((done) => game.on('exit', (code) => done(code)));
      await until('the room link', () => /\?room=/.test(out), 15000);
      const joiner = await openPage(out.split('\n')[0]);
      await joiner.waitForFunction(() => window.faceToFace.online?.state === 'playing', { timeout: 20000, polling: 50 });
      const seatWindow = windowSeat(game, env, join(scratch, 'window-far.jsonl'));
      await until('both playing', async () => seatWindow.trace() && (await pageTrace(joiner))).catch((e) => {
        throw new Error(`${e.message}: the window says ${out} ${err}`);
      });
      const second = pageSeat(joiner);
      // The window's figure walks right a third of the way along the top while the page's walks up the
      // passage, and then left to the meeting (a figure that comes to the top with the other already
      // beside it is stopped before it can turn to face it).
      await Promise.all([
        seatWindow.hold(['d'], (s) => s.first.x >= 100 || s.arrangement === 1),
        (async () => {
          await second.hold(['ArrowUp'], (s) => s.second.y === 10);
          await second.hold(['ArrowLeft'], (s) => s.arrangement === 1);
        })(),
      ]);
      await joiner.bringToFront();
      await joiner.keyboard.down('Escape');
      const pageEnd = await second.ended();
      await joiner.keyboard.up('Escape');
      assert.equal(await windowEnded, 0, err);
      assert.equal(pageEnd.status, 0, pageEnd.output);
      const trace = seatWindow.trace();
      assert.ok(trace.includes('"wait":1000000'), 'the figures met');
      assert.equal(pageEnd.trace, trace, 'the window and the page played different games');
      assert.equal(replayTrace(readFileSync(join(scratch, 'window-far.txt'), 'utf8')), trace);
      assert.equal(replayTrace(pageEnd.recording), trace);
      const { delay, rollbacks } = await joiner.evaluate(() => window.faceToFace.online);
      if (delay * 20 < 60) assert.ok(rollbacks.rollbacks > 0, JSON.stringify(rollbacks));
      await joiner.close();
    } finally {
      if (game && game.exitCode === null) game.kill('SIGKILL');
      xvfb?.stop();
      server.stop();
    }
  });

  test('two pages whose timers go off late keep the game\'s pace online: each wait ends 20 ms after the last', async () => {
    const server = await startServer();
    try {
      const open = async (url) => {
        const page = await browser.newPage();
        page.on('pageerror', (e) => troubles.push(`page error: ${e.message}`));
        // Every timer of the page goes off a millisecond later than asked, as on a busy machine. The page
        // takes a wake that late from the wait that follows it, through the hosts online play stacks on it.
        await page.evaluateOnNewDocument(() => {
          const asked = window.setTimeout;
          window.setTimeout = (f, ms, ...rest) => asked(f, (ms || 0) + 1, ...rest);
        });
        await page.goto(url, { waitUntil: 'load' });
        return page;
      };
      const maker = await open(`${server.url}/`);
      await maker.waitForFunction(() => window.faceToFace.state === 'running', { timeout: 20000, polling: 50 });
      await maker.click('#play-online');
      await maker.waitForFunction(() => window.faceToFace.online?.link, { timeout: 10000, polling: 50 });
      const joiner = await open(await maker.evaluate(() => window.faceToFace.online.link));
      for (const p of [maker, joiner])
        await p.waitForFunction(() => window.faceToFace.online?.state === 'playing', { timeout: 20000, polling: 50 });
      await until('both playing', async () => (await pageTrace(maker)) && (await pageTrace(joiner)));
      // When each wait ends, on the page's clock.
      for (const p of [maker, joiner])
        await p.evaluate(() => {
          const late = window.faceToFace.waitsLate;
          late.ends = [];
          late.push = (late_ms) => {
            late.ends.push(performance.now());
            return Array.prototype.push.call(late, late_ms);
          };
        });
      await sleep(3000);
      for (const p of [maker, joiner]) {
        const ends = await p.evaluate(() => window.faceToFace.waitsLate.ends.slice());
        assert.ok(ends.length >= 50, `${ends.length} waits in 3 s`);
        // The median, which a few waits held up by a busy machine or the partner do not move: without the
        // catch-up every wait would end the timer's lateness, a millisecond at least, after the last one's
        // 20 ms (21.4 ms apart here, against 20.3 with it).
        const gaps = ends.slice(1).map((t, i) => t - ends[i]).sort((a, b) => a - b);
        const median = gaps[gaps.length >> 1];
        assert.ok(median < 20.75, `the waits end ${median.toFixed(2)} ms apart, where the game's last 20 ms`);
      }
      await maker.close();
      await joiner.close();
    } finally {
      server.stop();
    }
  });

  test('a page of another protocol version is refused, and says so', async () => {
    const server = await startServer();
    try {
      const page = await browser.newPage();
      // This page's hello names another version of the protocol.
      await page.evaluateOnNewDocument(() => {
        const send = WebSocket.prototype.send;
        WebSocket.prototype.send = function (data) {
          return send.call(this, typeof data === 'string' ? data.replace('"version":2', '"version":99') : data);
        };
      });
      await page.goto(`${server.url}/`, { waitUntil: 'load' });
      await page.waitForFunction(() => window.faceToFace.state === 'running', { timeout: 20000, polling: 50 });
      await page.click('#play-online');
      await page.waitForFunction(() => window.faceToFace.online?.state === 'refused', { timeout: 10000, polling: 50 });
      const shown = await page.$eval('#message', (e) => (e.hidden ? '' : e.textContent));
      assert.match(shown, /^The server refused: protocol version mismatch: this server speaks version 2/);
      // The local game it stopped wrote no sign-off, so no exit status is claimed for it; Play again is offered.
      await sleep(500);
      const after = await page.evaluate(() => ({
        status: window.faceToFace.status,
        statusShown: !document.getElementById('status-line').hidden,
        again: !document.getElementById('terminal').hidden,
        output: document.getElementById('output').textContent,
      }));
      assert.deepEqual(after, { status: null, statusShown: false, again: true, output: '' });
      await page.close();
    } finally {
      server.stop();
    }
  });

  test('a page told a seat that does not fit is refused, naming what was wrong', async () => {
    const server = await startServer();
    try {
      for (const [seated, says] of [
        ['{"type":"seated","room":12,"seat":1}', '"seated" with room 12, which is not a room code'],
        ['{"type":"seated","room":"k2m3n4p5q6r7","seat":3}', '"seated" with seat 3 (the seats are 1 and 2)'],
        ['{"type":"seated","room":"k2m3n4p5q6r7"}', '"seated" without a seat'],
      ]) {
        const page = await browser.newPage();
        // The server's "seated" reaches this page as a server that is not ours would word it.
        await page.evaluateOnNewDocument((replacement) => {
          const handler = Object.getOwnPropertyDescriptor(WebSocket.prototype, 'onmessage');
          Object.defineProperty(WebSocket.prototype, 'onmessage', {
            configurable: true,
            get() { return handler.get.call(this); },
            set(f) {
              handler.set.call(this, (e) => f(typeof e.data === 'string' && e.data.includes('"seated"') ? { data: replacement } : e));
            },
          });
        }, seated);
        await page.goto(`${server.url}/`, { waitUntil: 'load' });
        await page.waitForFunction(() => window.faceToFace.state === 'running', { timeout: 20000, polling: 50 });
        await page.click('#play-online');
        await page.waitForFunction(() => window.faceToFace.online?.state === 'refused', { timeout: 10000, polling: 50 });
        const shown = await page.$eval('#message', (e) => (e.hidden ? '' : e.textContent));
        assert.equal(shown, `The server sent a message this game cannot read: ${says}.`, seated);
        assert.equal(await page.evaluate(() => window.faceToFace.online.link ?? null), null, 'no link is offered');
        await page.close();
      }
    } finally {
      server.stop();
    }
  });

  test('a page over https makes its room over wss, and a window trusting the certificate joins it by the link', async () => {
    const server = await startServer();
    const tls = mkdtempSync(join(tmpdir(), 'ftf-tls-'));
    let proxy = null, xvfb = null, game = null, secure = null;
    try {
      const certificate = makeCertificate(tls);
      proxy = await startTlsProxy(certificate, server.url);
      // Trusted by its key, this certificate alone, as a player trusts one of their own.
      secure = await launch([`--ignore-certificate-errors-spki-list=${certificate.spki}`]);
      const maker = await secure.newPage();
      maker.on('pageerror', (e) => troubles.push(`page error: ${e.message}`));
      await recordSockets(maker);
      const origin = `https://localhost:${proxy.port}`;
      await maker.goto(`${origin}/`, { waitUntil: 'load' });
      await maker.waitForFunction(() => window.faceToFace.state === 'running', { timeout: 20000, polling: 50 });
      const [chooser] = await Promise.all([maker.waitForFileChooser(), maker.click('#own')]);
      await chooser.accept([passage]);
      await maker.waitForFunction(() => window.faceToFace.state === 'running', { polling: 50 });
      await maker.click('#play-online');
      await maker.waitForFunction(() => window.faceToFace.online?.link, { timeout: 10000, polling: 50 });
      const link = await maker.evaluate(() => window.faceToFace.online.link);
      assert.ok(link.startsWith(`${origin}/?room=`), link);
      assert.deepEqual(await maker.evaluate(() => window.socketsOpened), [`wss://localhost:${proxy.port}/ws`]);

      xvfb = await startDisplay();
      const env = { ...process.env, DISPLAY: xvfb.display, SSL_CERT_FILE: certificate.cert };
      delete env.SSL_CERT_DIR;
      const joinerDir = join(tls, 'window');
      mkdirSync(joinerDir);
      game = spawn(windowTool, ['--scale', '1', '--online', link, '--record', 'window.txt', '--trace', 'window.jsonl'], { cwd: joinerDir, env, stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '', err = '';
      game.stdout.on('data', (d) => (out += d));
      game.stderr.on('data', (d) => (err += d));
      const windowEnded = new Promise((done) => game.on('exit', (code) => done(code)));
      const first = pageSeat(maker);
      const second = windowSeat(game, env, join(joinerDir, 'window.jsonl'));
      await until('both playing', async () => second.trace() && (await first.trace())).catch((e) => {
        throw new Error(`${e.message}: the window says ${out} ${err}`);
      });
      await walkToAMeetingAndOn(first, second);
      await maker.bringToFront();
      await maker.keyboard.down('Escape');
      const pageEnd = await first.ended();
      await maker.keyboard.up('Escape');
      assert.equal(await windowEnded, 0, err);
      assert.ok(out.endsWith(signOff), out);
      assert.equal(pageEnd.status, 0, pageEnd.output);
      const trace = second.trace();
      assert.ok(trace.includes('"wait":1000000'), 'the figures met');
      assert.equal(pageEnd.trace, trace, 'the window and the page played different games');
      assert.equal(replayTrace(readFileSync(join(joinerDir, 'window.txt'), 'utf8')), trace);
      assert.equal(replayTrace(pageEnd.recording), trace);
    } finally {
      if (game && game.exitCode === null) game.kill('SIGKILL');
      await secure?.close();
      xvfb?.stop();
      proxy?.stop();
      server.stop();
      rmSync(tls, { recursive: true, force: true });
    }
  });

  // Seat 2 is anything that speaks WebSocket: a client of the test's own in a blank tab joins the page's
  // room, answers the pings and, at the start, sends frames no page of ours sends. Seat 1's figure never
  // moves for them, and the page names the partner as the one at fault.
  const keysFrame = (wait, bytes) => [0x4b, wait & 0xff, (wait >> 8) & 0xff, (wait >> 16) & 0xff, wait >>> 24, ...bytes];
  const hostilePartners = [
    { name: 'the other seat\'s keys', frames: [keysFrame(0, []), keysFrame(1, [0x1e]), keysFrame(2, [])], says: /not one of theirs \(1Eh in their wait 1\)/ },
    { name: 'keys the game does not read', frames: [keysFrame(0, [0x48, 0x10])], says: /not one of theirs \(10h in their wait 0\)/ },
    // The server refuses these itself: the page is told its partner was lost, in the count down.
    { name: 'keys of 130 KB', frames: [keysFrame(0, new Array(130000).fill(0x48))], beforeTheGame: true, says: /^The connection to your partner was lost before the game began\.$/ },
    { name: 'pictures of its own', frames: [[0x50, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff]], beforeTheGame: true, says: /^The connection to your partner was lost before the game began\.$/ },
  ];
  for (const hostile of hostilePartners) {
    test(`a partner sending ${hostile.name} is refused by the page, naming the partner`, async () => {
      const server = await startServer();
      try {
        const maker = await openPage(`${server.url}/`);
        await maker.waitForFunction(() => window.faceToFace.state === 'running', { timeout: 20000, polling: 50 });
        await maker.click('#play-online');
        await maker.waitForFunction(() => window.faceToFace.online?.room, { timeout: 10000, polling: 50 });
        const room = await maker.evaluate(() => window.faceToFace.online.room);
        const partner = await browser.newPage();
        await partner.evaluate((url, room, frames) => new Promise((done, fail) => {
          const ws = new WebSocket(url);
          ws.binaryType = 'arraybuffer';
          ws.onopen = () => ws.send(JSON.stringify({ type: 'hello', version: 2, room }));
          ws.onmessage = (e) => {
            if (typeof e.data !== 'string') return;
            const m = JSON.parse(e.data);
            if (m.type === 'ping') ws.send(JSON.stringify({ type: 'pong', n: m.n }));
            if (m.type !== 'start') return;
            for (const f of frames) ws.send(new Uint8Array(f));
            done();
          };
          setTimeout(() => fail(new Error('no start came')), 15000);
          window.hostile = ws;
        }), `${server.url.replace('http:', 'ws:')}/ws`, room, hostile.frames);
        if (hostile.beforeTheGame) {
          await maker.waitForFunction(() => window.faceToFace.online?.state === 'refused', { timeout: 20000, polling: 50 });
          assert.match(await maker.$eval('#message', (e) => e.textContent), hostile.says);
          await partner.close();
          await maker.close();
          return;
        }
        const ended = await pageSeat(maker).ended();
        assert.equal(ended.status, 69, ended.output);
        const said = await maker.$eval('#message', (e) => e.textContent);
        assert.match(said, /^Your partner's game sent a key that is not one of theirs/);
        assert.match(said, hostile.says);
        const s = lastState(ended.trace);
        if (s) assert.deepEqual(s.first, lastState(ended.trace.split('\n')[0]).first, 'seat 1\'s figure moved');
        assert.doesNotMatch(ended.recording, / byte 1E$/m);
        await partner.close();
        await maker.close();
      } finally {
        server.stop();
      }
    });
  }

  // A maker of the test's own sends a playfield one byte short: the joining page fails on it as the game
  // does, and says in plain words that the picture was the partner's.
  test('a partner\'s playfield too short is named as the partner\'s under the failure report', async () => {
    const server = await startServer();
    try {
      const partner = await browser.newPage();
      const sheet = [...readFileSync(join(pageDir, 'a_sprita.pi1')).subarray(0, 32034)];
      const field = [...readFileSync(join(pageDir, 'a_ringen.pi1')).subarray(0, 32033)];
      const room = await partner.evaluate((url, sheet, field) => new Promise((seated, fail) => {
        const ws = new WebSocket(url);
        ws.binaryType = 'arraybuffer';
        ws.onopen = () => ws.send(JSON.stringify({ type: 'hello', version: 2 }));
        ws.onmessage = (e) => {
          if (typeof e.data !== 'string') return;
          const m = JSON.parse(e.data);
          if (m.type === 'seated') seated(m.room);
          if (m.type === 'ping') ws.send(JSON.stringify({ type: 'pong', n: m.n }));
          if (m.type !== 'start') return;
          const frame = new Uint8Array(1 + 4 + sheet.length + 4 + field.length);
          const view = new DataView(frame.buffer);
          frame[0] = 0x50;
          view.setUint32(1, sheet.length, true);
          frame.set(sheet, 5);
          view.setUint32(5 + sheet.length, field.length, true);
          frame.set(field, 9 + sheet.length);
          ws.send(frame);
        };
        setTimeout(() => fail(new Error('not seated')), 15000);
        window.hostile = ws;
      }), `${server.url.replace('http:', 'ws:')}/ws`, sheet, field);
      const joiner = await openPage(`${server.url}/?room=${room}`);
      const ended = await pageSeat(joiner).ended();
      assert.equal(ended.status, 100, ended.output);
      assert.match(ended.output, /Runtime error 100 at /);
      assert.equal(await joiner.$eval('#plain', (e) => e.textContent), "The partner's playfield file is too short: a picture file is 32,034 bytes, this one has 32,033.");
      await joiner.close();
      await partner.close();
    } finally {
      server.stop();
    }
  });

  // The maker's page, with our playfield of one passage, makes a room through the balancer.
  async function makeRoomThrough(balanced) {
    const maker = await openPage(`${balanced.url}/`);
    await maker.waitForFunction(() => window.faceToFace.state === 'running', { timeout: 20000, polling: 50 });
    const [chooser] = await Promise.all([maker.waitForFileChooser(), maker.click('#own')]);
    await chooser.accept([passage]);
    await maker.waitForFunction(() => window.faceToFace.state === 'running', { polling: 50 });
    await maker.click('#play-online');
    await maker.waitForFunction(() => window.faceToFace.online?.link, { timeout: 10000, polling: 50 });
    const link = await maker.evaluate(() => window.faceToFace.online.link);
    const code = link.match(new RegExp(`^${balanced.url}/\\?room=([bcd][a-z2-9]{11})$`))?.[1];
    assert.ok(code, link);
    return { maker, link, code };
  }

  test('two pages play one game through HAProxy in front of three servers, the join sent to the server of its room', async () => {
    const balanced = await startBalanced();
    try {
      const { maker, link, code } = await makeRoomThrough(balanced);
      const joiner = await browser.newPage();
      joiner.on('pageerror', (e) => troubles.push(`page error: ${e.message}`));
      await recordSockets(joiner);
      await joiner.goto(link, { waitUntil: 'load' });
      for (const p of [maker, joiner])
        await p.waitForFunction(() => window.faceToFace.online?.state === 'playing', { timeout: 20000, polling: 50 });
      assert.deepEqual(await joiner.evaluate(() => window.socketsOpened), [`${balanced.url.replace('http', 'ws')}/ws?room=${code}`]);
      const first = pageSeat(maker), second = pageSeat(joiner);
      await until('both playing', async () => (await first.trace()) && (await second.trace()));
      await walkToAMeetingAndOn(first, second);
      await maker.bringToFront();
      await maker.keyboard.down('Escape');
      const ends = [await first.ended(), await second.ended()];
      await maker.keyboard.up('Escape');
      for (const e of ends) assert.equal(e.status, 0, e.output);
      assert.ok(ends[0].trace.includes('"wait":1000000'), 'the figures met');
      assert.equal(ends[1].trace, ends[0].trace, 'the pages played different games');
      await maker.close();
      await joiner.close();
    } finally {
      balanced.stop();
    }
  });

  test('a window joins a page\'s room through HAProxy in front of three servers', async () => {
    const balanced = await startBalanced();
    let xvfb = null, game = null;
    const dir = mkdtempSync(join(tmpdir(), 'ftf-balanced-window-'));
    try {
      const { maker, link } = await makeRoomThrough(balanced);
      xvfb = await startDisplay();
      const env = { ...process.env, DISPLAY: xvfb.display };
      game = spawn(windowTool, ['--scale', '1', '--online', link, '--trace', 'window.jsonl'], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '', err = '';
      game.stdout.on('data', (d) => (out += d));
      game.stderr.on('data', (d) => (err += d));
      const windowEnded = new Promise((done) => game.on('exit', (code) => done(code)));
      const first = pageSeat(maker);
      const second = windowSeat(game, env, join(dir, 'window.jsonl'));
      await until('both playing', async () => second.trace() && (await first.trace())).catch((e) => {
        throw new Error(`${e.message}: the window says ${out} ${err}`);
      });
      await walkToAMeetingAndOn(first, second);
      await maker.bringToFront();
      await maker.keyboard.down('Escape');
      const pageEnd = await first.ended();
      await maker.keyboard.up('Escape');
      assert.equal(await windowEnded, 0, err);
      assert.equal(pageEnd.status, 0, pageEnd.output);
      const trace = second.trace();
      assert.ok(trace.includes('"wait":1000000'), 'the figures met');
      assert.equal(pageEnd.trace, trace, 'the window and the page played different games');
      await maker.close();
    } finally {
      if (game && game.exitCode === null) game.kill('SIGKILL');
      xvfb?.stop();
      balanced.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('no trouble on any page', () => assert.deepEqual(troubles, []));
});
