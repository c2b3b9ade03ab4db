// The page of Face to Face. Every run is a new instance of the game's module, so each starts from
// zero as a program does: the page puts the two pictures into its file system under the names the game
// opens, and calls its main. What the game writes to standard output is kept byte for byte and shown
// under the canvas when the run ends, with the exit status.
//
// Online (online.js) a run is one seat of a game for two pages or windows: it starts when the server's
// count down ends, with the pictures of the room's maker, and keeps the game both played with its trace
// in the module's files, offered for download when it ends. One who opens a room's watch link sees its
// game as the players play it, caught up from its start, and steers nothing.
//
// A seat's room, seat and secret token are kept for the tab (session storage: never in the address, never
// in a log) from the game's first wait, so that the page reloaded in a game takes its seat back, plays the
// game again from its start at full speed and is back where its partner is. A game ended by Esc leaves
// the room waiting for another: the seat stays kept, marked over, and "Play again" beside the room's link
// comes back to the same seat (offered again to a tab reloaded meanwhile); the game starts once the
// partner has pressed it too. Any other ending forgets the seat.
import createFaceToFace from './facetoface.js';
import { wireFullscreen } from './fullscreen.js';
import { makeGamepads } from './gamepads.js';
import { inPlainWords } from './failures.js';
import { keepForOffline } from './offline.js';
import { meetPartner, roomLink, roomOfAddress, watchGame, watchLink, watchOfAddress } from './online.js';
import { wirePads } from './pads.js';
import { playfieldName, sheetName } from './picture_names.js';

const screen = document.getElementById('screen');
// Desynchronized where the browser has it: the canvas goes to the screen without waiting for the page's
// next composited frame.
const context = screen.getContext('2d', { alpha: false, desynchronized: true });
const message = document.getElementById('message');
const terminal = document.getElementById('terminal');
const output = document.getElementById('output');
const plainWords = document.getElementById('plain');
const statusText = document.getElementById('status');
const statusLine = document.getElementById('status-line');
const onlineBox = document.getElementById('online');
const onlineStatus = document.getElementById('online-status');
const roomBox = document.getElementById('room');
const roomLinkText = document.getElementById('room-link');
const watchBox = document.getElementById('watch');
const watchLinkText = document.getElementById('watch-link');
const countdown = document.getElementById('countdown');
const playAgainButton = document.getElementById('play-again');
const localAgainButton = document.getElementById('again');
const leaveRoom = document.getElementById('leave-room');
const localOnly = document.getElementById('local-only');
const homeBox = document.getElementById('home');
const homeLinkText = document.getElementById('home-link');
const keptGame = document.getElementById('kept');

// What benchmarks and tests may read: when each frame went to the canvas, how late each of the game's
// waits ended (ms), how the last run ended, and how many runs' modules were made and how many of them the
// browser has since let go of.
const watch = (window.faceToFace = { presents: [], waitsLate: [], status: null, state: 'loading', runsMade: 0, runsGone: 0 });
const runsGone = new FinalizationRegistry(() => ++watch.runsGone);

let wasmBinary = null;
let ours = null; // our two pictures, by file name
let inUse = null; // the pictures of the run on show
let current = null; // the run on show
let seatKept = null; // the seat of the last online game, { room, seat, token }, for another in its room

function setState(state) {
  watch.state = state;
  document.body.dataset.state = state;
}

function present(rgba) {
  if (watch.presents.length < 100000) watch.presents.push(performance.now());
  context.putImageData(new ImageData(new Uint8ClampedArray(rgba.buffer, rgba.byteOffset, rgba.length), 320, 200), 0, 0);
}

// A control of the page (a drawn pad, End) takes or lets go of a key of the run on show. The call
// goes straight to the module's export: ccall would take the game's sleep for a sleep of its own.
function hold(code, down) {
  if (!current || current.ended || current.watching) return;
  const module = current.module;
  if (!current.codeBuffer) current.codeBuffer = module._malloc(32);
  module.stringToUTF8(code, current.codeBuffer, 32);
  module._ftf_control(current.codeBuffer, down ? 1 : 0);
}

// A finger on a drawn pad goes to the run on show, which answers the direction it holds.
const touchDirections = [null, 'up', 'down', 'left', 'right'];
function touch(pointer, set, dx, dy, width, height, landing) {
  if (!current || current.ended || current.watching) return null;
  return touchDirections[current.module._ftf_touch(pointer, set, dx, dy, width, height, landing ? 1 : 0)] ?? null;
}
function lift(pointer) {
  if (current && !current.ended) current.module._ftf_touch_lift(pointer);
}

// A pad seen for the first time is read at once, not at the still game's next wake.
addEventListener('gamepadconnected', () => current?.module.ftfWake?.());

const padsStatus = document.getElementById('gamepads');
const gamepads = makeGamepads((text, seen) => {
  padsStatus.textContent = text;
  padsStatus.dataset.seen = seen ? 'yes' : 'no';
});

function say(text) {
  message.textContent = text;
  message.hidden = !text;
}

async function fetchBytes(name) {
  const response = await fetch(name);
  if (!response.ok) throw new Error(`${name}: ${response.status} ${response.statusText}`);
  return new Uint8Array(await response.arrayBuffer());
}

// Standard output as the game wrote it; CR LF ends a line.
function terminalText(bytes) {
  return String.fromCharCode(...bytes).replace(/\r\n/g, '\n');
}

// An online run's recording and trace, from the module's files.
function keepOnlineGame(run) {
  const read = (name) => {
    try {
      return run.module.FS.readFile(name, { encoding: 'utf8' });
    } catch {
      return null;
    }
  };
  const recording = read('/tmp/online.txt');
  watch.online.recording = recording;
  watch.online.trace = read('/tmp/online.trace.jsonl');
  if (recording === null) return;
  if (keptGame.href) URL.revokeObjectURL(keptGame.href);
  keptGame.href = URL.createObjectURL(new Blob([recording], { type: 'text/plain' }));
  keptGame.hidden = false;
}

// The seat this tab plays in a game, for a reload to take back.
const seatKey = 'facetoface-seat';
// The seat kept for the room given, or for any room when none is (the maker's page, whose address names
// no room).
function keptSeatFor(room = null) {
  try {
    const kept = JSON.parse(sessionStorage.getItem(seatKey));
    const code = /^[A-Za-z0-9]{1,64}$/;
    if (kept && (room === null || kept.room === room) && code.test(kept.room) && (kept.seat === 1 || kept.seat === 2) && code.test(kept.token)) return kept;
  } catch {}
  return null;
}
function keepSeat(link) {
  const kept = link.keptSeat();
  try {
    if (kept) sessionStorage.setItem(seatKey, JSON.stringify(kept));
  } catch {}
}
// The seat's game is over by Esc: kept for "Play again" in its room, and for nothing else.
function keepSeatOver(seat) {
  try {
    sessionStorage.setItem(seatKey, JSON.stringify({ room: seat.room, seat: seat.seat, token: seat.token, over: true }));
  } catch {}
}
// Forgets the seat kept, or only the one in `room` when one is named.
function forgetSeat(room = null) {
  try {
    if (room === null || JSON.parse(sessionStorage.getItem(seatKey))?.room === room) sessionStorage.removeItem(seatKey);
  } catch {}
}

function ended(run, status) {
  run.ended = true;
  // A game over by Esc leaves its room waiting for another, in the same seats; any other ending leaves
  // nothing to come back to.
  if (run.online && !run.watching) {
    if (status === 0 && seatKept && run === current && !run.stoppedForOnline) keepSeatOver(seatKept);
    else forgetSeat(run.module.ftfLink.room);
  }
  // A run the page stopped for an online game wrote no sign-off: its status is nobody's to show.
  if (run !== current || run.stoppedForOnline) return;
  if (run.online) {
    keepOnlineGame(run);
    overPicture('');
    watchBox.hidden = true;
  }
  localAgainButton.hidden = false;
  // Esc ended the game for both: its room waits for another.
  if (run.online && !run.watching) {
    if (status === 0 && seatKept) offerAgain();
    else seatKept = null;
  }
  // A watched game that ended by Esc ended as the players' did; any other end the module has told.
  if (run.watching && status === 0 && message.hidden) say('The game is over: a player held Esc to end it.');
  // An online game's end that the module told in a player's words is said so, above: its report line
  // ("facetoface: ...") and exit status are the window's way of saying it, and say nothing to a player.
  const told = run.online && run.endingTold && status !== 0;
  const shown = terminalText(run.output);
  output.textContent = told ? shown.split('\n').filter((line) => !line.startsWith('facetoface: ')).join('\n').trim() : shown;
  output.hidden = told && !output.textContent;
  const plain = status === 0 ? '' : inPlainWords(status, inUse, run.online && (watch.online?.seat === 2 || run.watching));
  plainWords.textContent = plain;
  plainWords.hidden = !plain;
  statusText.textContent = String(status);
  statusLine.hidden = told;
  watch.status = status;
  terminal.hidden = false;
  setState('ended');
}

// A new module, not yet started. The old run, if any, goes on until the new one starts.
async function makeRun() {
  const run = { output: [], module: null };
  run.module = await createFaceToFace({
    wasmBinary,
    noInitialRun: true,
    stdout: (c) => run.output.push(c),
    stderr: (c) => run.output.push(c),
    print: (text) => console.log(text),
    printErr: (text) => console.warn(text),
    onExit: (status) => ended(run, status),
    onAbort: (what) => {
      if (run !== current) return;
      say(`The game stopped: ${what}`);
      setState('ended');
    },
    ftfPresent: (rgba) => {
      if (run === current) present(rgba);
    },
    ftfStopped: false,
    ftfWaitEnded: (late_ms) => {
      if (run === current && watch.waitsLate.length < 100000) watch.waitsLate.push(late_ms);
    },
    ftfPoll: () => run === current && gamepads.poll(run.module),
  });
  ++watch.runsMade;
  runsGone.register(run.module, null);
  return run;
}

function start(run, pictures) {
  if (run.watching) document.body.dataset.watching = 'yes';
  else delete document.body.dataset.watching;
  // An online game given up for this one is left, so that the partner is told so.
  if (current?.online && !current.watching && !current.ended) current.module.ftfLink?.close();
  if (current) current.module.ftfStopped = true;
  if (current && current.module.ftfWake) current.module.ftfWake();
  current = run;
  inUse = pictures;
  terminal.hidden = true;
  output.textContent = '';
  output.hidden = false;
  watch.status = null;
  keptGame.hidden = !run.online;
  // A game of the page's own says nothing of an online one over it, unless a room still waits.
  if (!run.online && !meeting) {
    onlineBox.hidden = true;
    overPicture('');
  }
  for (const [name, bytes] of Object.entries(pictures)) run.module.FS.writeFile(name, bytes);
  setState('running');
  run.module.callMain([]);
}

// Words over the picture (a count down's digit large), or none.
function overPicture(text, digit = false) {
  countdown.textContent = text;
  countdown.hidden = !text;
  if (digit) countdown.dataset.digit = '';
  else delete countdown.dataset.digit;
}

// A game that waits says for whom, over the picture: a partner away (a broken connection, a page
// closed or reloaded) has its seat kept for a while, and may come back.
function showWaiting() {
  const o = watch.online;
  if (!o.waiting) return overPicture('');
  if (o.watching) return overPicture('Waiting for the players…');
  overPicture(o.away ? 'Waiting for your partner to come back…' : 'Waiting for your partner…');
}

// What the page shows of an online game as it comes about.
function showOnline(text) {
  onlineBox.hidden = false;
  onlineStatus.textContent = text;
}

// The meeting under way, if any: the link to leave it by, once seated.
let meeting = null;

// A room's link on this machine's loopback opens on this machine only: the page says so and, where the
// server listens on an address of the home network too, offers the link there.
async function offerOtherLink(room) {
  localOnly.hidden = homeBox.hidden = true;
  if (!['127.0.0.1', 'localhost', '[::1]'].includes(location.hostname)) return;
  let pages = [];
  try {
    const response = await fetch('/addresses', { cache: 'no-store' });
    if (response.ok) pages = (await response.json()).pages;
  } catch {}
  // Moved on meanwhile: another room, or none.
  if (meeting?.link?.room !== room || roomBox.hidden) return;
  const page = Array.isArray(pages) ? pages.find((p) => typeof p === 'string' && /^http:\/\/[0-9A-Za-z.:[\]]+$/.test(p)) : null;
  const words = `This link opens on this machine only (${location.hostname}): a partner on another machine cannot open it.`;
  if (page) {
    homeLinkText.value = `${page}${location.pathname}?room=${room}`;
    watch.online.homeLink = homeLinkText.value;
    homeBox.hidden = false;
    localOnly.textContent = `${words} On your home network, send them the home network link.`;
  } else {
    localOnly.textContent = `${words} To play across your network, start the server listening there too (./play web --listen 0.0.0.0:8080).`;
  }
  localOnly.hidden = false;
}

const onlineUi = {
  seated(link) {
    if (meeting) meeting.link = link;
    leaveRoom.hidden = false;
    watch.online.seat = link.seat;
    watch.online.room = link.room;
    if (link.seat === 1) {
      roomLinkText.value = roomLink(link.room);
      watch.online.link = roomLinkText.value;
      roomBox.hidden = false;
      if (link.watch) {
        watchLinkText.value = watchLink(link.watch);
        watch.online.watchLink = watchLinkText.value;
        watchBox.hidden = false;
      }
      showOnline('Send your partner this link; the game starts when they open it.');
      offerOtherLink(link.room);
    } else {
      showOnline('In the room: measuring the round trip.');
    }
  },
  starting(link) {
    roomBox.hidden = localOnly.hidden = homeBox.hidden = true;
    leaveRoom.hidden = true;
    watch.online.delay = link.delay;
    watch.online.rtt = link.rtt;
    showOnline(`${playingText(link)}. Starting…`);
  },
  countdown(seconds) {
    overPicture(String(seconds), true);
  },
  // The pictures the game will play, there before it begins: its playfield shows under the count down,
  // not a black canvas (the one who joins by a link has had no game on this page).
  pictured(pictures) {
    if (pictures?.[playfieldName]?.length >= 32034) context.putImageData(pictureImage(pictures[playfieldName], pictures[playfieldName], 0, 0, 320, 200), 0, 0);
  },
  waiting(waiting) {
    watch.online.waiting = waiting;
    showWaiting();
  },
  away(away) {
    watch.online.away = away;
    showWaiting();
  },
  // What the seat's rollback counted, for the benchmark and the tests.
  rollbacks(counts) {
    watch.online.rollbacks = counts;
  },
  ended(text) {
    // A game stopped for another, or for another room, ends unsaid.
    if (!current?.online || current.stoppedForOnline) return;
    current.endingTold = true;
    say(`${text[0].toUpperCase()}${text.slice(1)}.`);
  },
};

// "Play again" beside the room's link, in place of the terminal's, which would play here alone.
function offerAgain(words = 'The game is over. Play again plays another in this room: it starts when your partner presses Play again too.') {
  roomLinkText.value = roomLink(seatKept.room);
  roomBox.hidden = false;
  playAgainButton.hidden = false;
  leaveRoom.hidden = true;
  localAgainButton.hidden = true;
  watch.online.again = 'offered';
  showOnline(words);
}

function playingText(link) {
  const keys = link.seat === 1 ? 'W A S D' : 'the arrow keys';
  return `You steer with ${keys}. Round trip ${link.rtt} ms, input delay ${link.delay} (${link.delay * 20} ms)`;
}

// Pictures given, "Play again" or an online game asked for, while an earlier request is still being read: the last one
// asked for is the one played.
let requests = 0;

// Closes the room this page is in, if any, before the page moves on: a partner who opens its link,
// or is already in it, is told the player left rather than left waiting in a room nobody is in.
function leaveRooms() {
  meeting?.link?.leave();
  meeting = null;
  leaveRoom.hidden = roomBox.hidden = localOnly.hidden = homeBox.hidden = true;
  if (current?.online && !current.watching && !current.ended) current.module.ftfLink?.close();
}

// Plays one seat of an online game: the room named, or a new one; or, `again` given, the seat of the
// last game in its room, for another.
async function playOnline(room, again = null) {
  ++requests;
  leaveRooms();
  const mine = (meeting = { link: null });
  say('');
  watchBox.hidden = true;
  playAgainButton.hidden = true;
  leaveRoom.hidden = true;
  // Leaving a room one came back to stops the waiting; the room itself waits on for another game.
  leaveRoom.title = again ? 'Stop waiting: the room waits a while yet for another game' : 'Close the room: its link no longer works';
  localAgainButton.hidden = false;
  seatKept = null;
  if (current && !current.ended) {
    current.stoppedForOnline = true;
    current.module.ftfStopped = true;
    if (current.module.ftfWake) current.module.ftfWake();
  }
  watch.online = { seat: 0, state: 'meeting' };
  // The trace as the game writes it, for tests that steer by where the figures stand.
  watch.online.traceSoFar = () => {
    try {
      return current?.online ? current.module.FS.readFile('/tmp/online.trace.jsonl', { encoding: 'utf8' }) : '';
    } catch {
      return '';
    }
  };
  setState('meeting');
  terminal.hidden = true;
  showOnline('Connecting to the server…');
  let prepared = null;
  const kept = again ?? (room === null ? null : keptSeatFor(room));
  if (room === null) forgetSeat();
  try {
    const ui = {
      ...onlineUi,
      seated: (link) => {
        if (!link.again) return onlineUi.seated(link);
        if (meeting) meeting.link = link;
        leaveRoom.hidden = false;
        watch.online.seat = link.seat;
        watch.online.room = link.room;
        watch.online.again = 'waiting';
        roomLinkText.value = roomLink(link.room);
        roomBox.hidden = false;
        showOnline('Waiting for your partner to press Play again…');
      },
      starting: (link) => { prepared = makeRun(); onlineUi.starting(link); },
      rejoining: (link) => {
        prepared = makeRun();
        watch.online.seat = link.seat;
        watch.online.room = link.room;
        watch.online.delay = link.delay;
        watch.online.rejoined = true;
        watch.online.rejoinedAt = performance.now();
        showOnline('Taking your seat back: the game plays again up to where your partner is…');
      },
      caughtUp: () => {
        watch.online.caughtUp = true;
        // From the server's answer to the game back where the partner is, for tests and benchmarks.
        watch.online.catchUp_ms = performance.now() - watch.online.rejoinedAt;
        showOnline(`Back in the game. ${playingText(current.module.ftfLink)}.`);
      },
    };
    if (kept && !again) showOnline('Taking your seat back in the game…');
    const link = await meetPartner(room, ui, () => inUse, kept, again !== null);
    if (meeting === mine) meeting = null;
    seatKept = link.keptSeat();
    const run = await (prepared || makeRun());
    run.online = true;
    run.module.ftfLink = link;
    overPicture('');
    if (!watch.online.rejoined) showOnline(`${playingText(link)}.`);
    keepSeat(link);
    watch.online.state = 'playing';
    // A seat taken back: everything has come and the run is made, and the game plays again from here.
    if (watch.online.rejoined) watch.online.replayFrom_ms = performance.now() - watch.online.rejoinedAt;
    start(run, link.pictures);
  } catch (e) {
    if (e.seatGone) forgetSeat(room);
    // A room left for another says nothing over the new one.
    if (meeting && meeting !== mine) return;
    meeting = null;
    leaveRoom.hidden = true;
    roomBox.hidden = localOnly.hidden = homeBox.hidden = true;
    overPicture('');
    // One who left the room it came back to may come back again while the room waits.
    if (e.left && again) {
      seatKept = again;
      watch.online.state = 'left';
      offerAgain('You left the room. Play again comes back to it, while it waits for another game.');
      setState('ended');
      return;
    }
    showOnline('');
    if (e.left) {
      // Back to a game of the page's own, as before the room.
      onlineBox.hidden = true;
      watch.online.state = 'left';
      say(e.message);
      const run = await makeRun();
      if (!meeting) start(run, inUse);
      return;
    }
    onlineBox.hidden = true;
    watch.online.state = 'refused';
    watch.online.refusal = e.message;
    say(e.message);
    // A local game stopped for this one did not end: no output or status of it is claimed, only the way back.
    if (!current || current.stoppedForOnline) {
      output.textContent = '';
      plainWords.hidden = true;
      statusLine.hidden = true;
      keptGame.hidden = true;
    }
    terminal.hidden = false;
    setState('ended');
  }
}

// Watches the game of the room whose watch code is `code`.
async function watchOnline(code) {
  ++requests;
  say('');
  watch.online = { seat: 0, watching: true, state: 'meeting' };
  watch.online.traceSoFar = () => {
    try {
      return current?.online ? current.module.FS.readFile('/tmp/online.trace.jsonl', { encoding: 'utf8' }) : '';
    } catch {
      return '';
    }
  };
  setState('meeting');
  terminal.hidden = true;
  showOnline('Connecting to the server to watch a game…');
  let prepared = null;
  try {
    const ui = {
      ...onlineUi,
      watching: () => showOnline('Watching: the game shows here once its players begin.'),
      starting: () => {
        prepared = makeRun();
        showOnline('Watching: the players are counting down.');
      },
    };
    const link = await watchGame(code, ui);
    const run = await (prepared || makeRun());
    run.online = true;
    run.watching = true;
    run.module.ftfLink = link;
    overPicture('');
    showOnline('Watching the game: the players steer, this page only shows it.');
    watch.online.state = 'watching';
    start(run, link.pictures);
  } catch (e) {
    overPicture('');
    onlineBox.hidden = true;
    watch.online.state = 'refused';
    watch.online.refusal = e.message;
    say(e.message);
    output.textContent = '';
    plainWords.hidden = true;
    statusLine.hidden = true;
    keptGame.hidden = true;
    terminal.hidden = false;
    setState('ended');
  }
}

async function playAgain() {
  const mine = ++requests;
  say('');
  const run = await makeRun();
  if (mine === requests) start(run, inUse);
}

// The RGBA pixels of a PNG exactly as stored: no colour management, no premultiplying. The size is
// known from the header before a single row is decoded, so a huge picture is refused without being
// unpacked; null if the browser cannot read it.
async function pngPixels(file, head) {
  const ihdr = head.length >= 24 && String.fromCharCode(...head.subarray(12, 16)) === 'IHDR';
  const sized = (width, height) => ({ width, height, rgba: new Uint8Array(0) });
  if (!ihdr) return null;
  const view = new DataView(head.buffer, head.byteOffset, head.length);
  if (view.getUint32(16) !== 320 || view.getUint32(20) !== 200) return sized(view.getUint32(16), view.getUint32(20));
  let bitmap;
  try {
    bitmap = await createImageBitmap(file, { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
  } catch {
    return null;
  }
  const { width, height } = bitmap;
  if (width !== 320 || height !== 200) {
    bitmap.close();
    return sized(width, height);
  }
  const canvas = new OffscreenCanvas(width, height);
  const c = canvas.getContext('2d');
  c.drawImage(bitmap, 0, 0);
  bitmap.close();
  return { width, height, rgba: new Uint8Array(c.getImageData(0, 0, width, height).data.buffer) };
}

// The game's own conversion of RGBA pixels into a picture, numbered by our playfield's palette as
// "pi1 frompng" numbers them: the file's bytes, or the reason it is refused.
function convertPng(module, pixels) {
  const input = module._malloc(Math.max(pixels.rgba.length, 1));
  const out = module._malloc(32034);
  const reason = module._malloc(256);
  try {
    module.HEAPU8.set(pixels.rgba, input);
    if (!module._ftf_picture_from_rgba(input, pixels.width, pixels.height, out, reason, 256))
      return { refusal: module.UTF8ToString(reason) };
    return { bytes: module.HEAPU8.slice(out, out + 32034) };
  } finally {
    for (const p of [input, out, reason]) module._free(p);
  }
}

// The first bytes of a file as it was given, or null when it cannot be read whole so far (moved,
// deleted or changed since it was given).
async function headOf(file, length) {
  try {
    const bytes = new Uint8Array(await file.slice(0, length).arrayBuffer());
    return bytes.length === Math.min(file.size, length) ? bytes : null;
  } catch {
    return null;
  }
}

// A file named after one of the two pictures takes its place; any other .pi1, or a PNG, the playfield's.
// .pi1 files go to the game as they are, so a broken one meets the game's own failure report. `folders`
// names what was dropped that is a folder.
async function useOwnPictures(files, folders = []) {
  const mine = ++requests;
  say('');
  if (folders.length) {
    say(`${folders[0]} is a folder: give the picture files themselves.`);
    return;
  }
  if (!files.length) return;
  const pictures = { ...inUse };
  const given = {};
  const pngs = [];
  for (const file of files) {
    const lower = file.name.toLowerCase();
    // The game reads no more than a picture's 32,034 bytes from the start of a file: a larger one is
    // taken only that far, so that no file can fill the page's memory.
    const bytes = await headOf(file, 65536);
    if (mine !== requests) return;
    if (!bytes) {
      say(`${file.name} cannot be read: it was moved, deleted or changed since it was given.`);
      return;
    }
    if (!bytes.length) {
      say(`${file.name} is empty, or gone since it was given.`);
      return;
    }
    const isPng = bytes.length >= 8 && [137, 80, 78, 71, 13, 10, 26, 10].every((b, i) => bytes[i] === b);
    const isPi1 = lower.endsWith('.pi1');
    if (!isPi1 && !isPng) {
      say(lower.endsWith('.png') ? `${file.name} is refused: not a PNG.` : `${file.name} is neither a .pi1 picture nor a PNG.`);
      return;
    }
    const name = lower === sheetName || lower === playfieldName ? lower : playfieldName;
    if (given[name]) {
      say(`Both ${given[name]} and ${file.name} would be the ${name === sheetName ? 'sprite sheet' : 'playfield'}: give one of them.`);
      return;
    }
    given[name] = file.name;
    if (!isPi1) pngs.push({ file, name, head: bytes });
    else pictures[name] = bytes;
  }
  const run = await makeRun();
  if (mine !== requests) return;
  for (const { file, name, head } of pngs) {
    const pixels = await pngPixels(file, head);
    if (mine !== requests) return;
    if (!pixels) {
      say(`${file.name} is refused: not a picture the browser can read.`);
      return;
    }
    const converted = convertPng(run.module, pixels);
    if (converted.refusal) {
      say(`${file.name} is refused: ${converted.refusal}`);
      return;
    }
    pictures[name] = converted.bytes;
  }
  start(run, pictures);
}

// Part of a .pi1 picture's pixels through the 3-bit palette of another (or its own), as the game's
// DAC shows them.
function pictureImage(picture, paletteFrom, x0, y0, width, height) {
  const rgb = [];
  for (let i = 0; i < 16; ++i) {
    const word = (paletteFrom[2 + 2 * i] << 8) | paletteFrom[3 + 2 * i];
    rgb.push([8, 4, 0].map((shift) => Math.round((((word >> shift) & 7) * 255) / 7)));
  }
  const image = new ImageData(width, height);
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const px = x0 + x, py = y0 + y;
      const group = 34 + (py * 20 + (px >> 4)) * 8;
      const bit = 15 - (px & 15);
      let index = 0;
      for (let plane = 0; plane < 4; ++plane) {
        const word = (picture[group + 2 * plane] << 8) | picture[group + 2 * plane + 1];
        index |= ((word >> bit) & 1) << plane;
      }
      image.data.set([...rgb[index], 255], (y * width + x) * 4);
    }
  }
  return image;
}

// Our art on the page itself.
function drawFromPicture(canvas, picture, paletteFrom, x0, y0, width, height) {
  canvas.width = width;
  canvas.height = height;
  canvas.getContext('2d').putImageData(pictureImage(picture, paletteFrom, x0, y0, width, height), 0, 0);
}

function drawArt() {
  drawFromPicture(document.getElementById('art'), ours[sheetName], ours[playfieldName], 80, 0, 81, 81);
  const icon = document.createElement('canvas');
  drawFromPicture(icon, ours[sheetName], ours[playfieldName], 0, 60, 21, 21);
  document.querySelector('link[rel="icon"]').href = icon.toDataURL('image/png');
}

function wire() {
  document.getElementById('again').addEventListener('click', () => playAgain());
  document.getElementById('play-online').addEventListener('click', () => playOnline(null));
  playAgainButton.addEventListener('click', () => {
    if (seatKept) playOnline(seatKept.room, seatKept);
  });
  leaveRoom.addEventListener('click', () => leaveRooms());
  document.getElementById('copy-home-link').addEventListener('click', async () => {
    homeLinkText.select();
    try {
      await navigator.clipboard.writeText(homeLinkText.value);
      showOnline('The home network link is copied: send it to your partner; the game starts when they open it.');
    } catch {
      document.execCommand('copy');
    }
  });
  document.getElementById('copy-watch-link').addEventListener('click', async () => {
    watchLinkText.select();
    try {
      await navigator.clipboard.writeText(watchLinkText.value);
      showOnline('The watch link is copied: whoever opens it watches the game, and plays no part in it.');
    } catch {
      document.execCommand('copy');
    }
  });
  document.getElementById('copy-link').addEventListener('click', async () => {
    roomLinkText.select();
    try {
      await navigator.clipboard.writeText(roomLinkText.value);
      showOnline('The link is copied: send it to your partner; the game starts when they open it.');
    } catch {
      document.execCommand('copy');
    }
  });
  const picker = document.getElementById('pictures');
  picker.addEventListener('change', () => {
    const files = [...picker.files];
    picker.value = '';
    useOwnPictures(files);
  });
  const hasFiles = (e) => e.dataTransfer && [...e.dataTransfer.types].includes('Files');
  document.addEventListener('dragover', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
    document.body.classList.add('dragging');
  });
  document.addEventListener('dragleave', (e) => {
    if (!e.relatedTarget) document.body.classList.remove('dragging');
  });
  document.addEventListener('drop', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    document.body.classList.remove('dragging');
    // Only while the drop is handled does the browser say which of the things dropped are folders.
    const folders = [...e.dataTransfer.items]
      .map((item) => item.webkitGetAsEntry?.())
      .filter((entry) => entry && entry.isDirectory)
      .map((entry) => entry.name);
    useOwnPictures([...e.dataTransfer.files], folders);
  });
  wireFullscreen(say);
  wirePads(hold, touch, lift);
}

async function main() {
  wire();
  keepForOffline();
  try {
    const [wasm, sheet, playfield] = await Promise.all([
      fetchBytes('facetoface.wasm'),
      fetchBytes(sheetName),
      fetchBytes(playfieldName),
    ]);
    wasmBinary = wasm;
    ours = { [sheetName]: sheet, [playfieldName]: playfield };
    drawArt();
    inUse = ours;
    const room = roomOfAddress(), watching = watchOfAddress(), kept = keptSeatFor(room);
    if (watching) watchOnline(watching);
    else if (kept?.over) {
      // Reloaded after a game ended by Esc: a game of the page's own, and Play again beside the room's link.
      start(await makeRun(), ours);
      seatKept = kept;
      watch.online = { seat: kept.seat, room: kept.room, state: 'ended' };
      offerAgain();
    } else if (room) playOnline(room);
    // The room's maker reloaded in a game: its address names no room, its tab keeps the seat.
    else if (kept) playOnline(kept.room);
    else start(await makeRun(), ours);
  } catch (e) {
    say(`The game cannot start: ${e.message}`);
    setState('failed');
  }
}

main();
