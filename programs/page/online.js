// Online play from the page: a room on the server the page came from, over the browser's WebSocket at
// /ws of the page's own host; a join names its room there too (/ws?room=CODE), so that a balancer in
// front of several servers can send it to the one that holds the room. The server seats the room's maker as seat 1 (the W A S D set) and the
// one who joins by the link as seat 2 (the arrows), measures the round trip, and says when to start;
// seat 1 then sends the pictures it plays, which seat 2 plays too. The game's module takes the link
// from there (online_link.js): its frames are queued here as they come, and it sends its own.
//
// Control messages are JSON text frames; the game's are binary, the first byte a tag ('P' the pictures:
// u32 length, bytes, u32 length, bytes, little-endian, FFFFFFFFh for a file that could not be read).
// During the count down both sides send their clocks ('T' u64 us), then the least difference between
// arrival and sending they saw and when they mean to start ('M' i64, u64), so that both start their
// first wait together: the later of the two planned starts, the clocks' offset taken as half the
// difference of the two least differences. protocol.js, which the build writes from the protocol the
// server and the window speak, holds every number and name of it.
import { playfieldName, sheetName } from './picture_names.js';
import {
  abnormalClosure, closes, countdown, maxDelay_waits, messages, noStatus, normalClosure, protocolVersion, seatBack,
  sizes, tags,
} from './protocol.js';

export { protocolVersion };

const unreadable = sizes.unreadablePicture;
// The game reads one record of a picture file: the rest never counts, and both fit a frame.
const pictureRecord = sizes.pictureRecord;
// A wait's keys frame holds a few bytes after its tag and wait; before the game begins here the partner
// can be no more than the input delay's waits ahead, each a keys frame and now and then a hash.
const maxKeysFrame = sizes.maxKeysFrame;
const maxEarlyFrames = 2 * maxDelay_waits;

// The frames that came and wait for the game, in their order: a whole game's when a seat is taken back
// or a watcher comes late (hundreds of thousands), so that taking the first must not move the rest, as an
// array's shift does.
function frameQueue() {
  let items = [], head = 0;
  return {
    push(item) { items.push(item); },
    shift() {
      if (head >= items.length) return undefined;
      const item = items[head];
      items[head++] = undefined;
      if (head >= 4096 && head * 2 >= items.length) {
        items = items.slice(head);
        head = 0;
      }
      return item;
    },
    get length() { return items.length - head; },
  };
}

// The room of the page's own address, if it names one.
export function roomOfAddress() {
  const room = new URLSearchParams(location.search).get('room');
  return room && /^[A-Za-z0-9]{1,64}$/.test(room) ? room : null;
}

// The link that joins a room: this very page with the room in its address.
export function roomLink(room) {
  return `${location.origin}${location.pathname}?room=${room}`;
}

// The watch code of the page's own address, if it names one, and the link that watches a room's game:
// a code of its own, which gives no seat.
export function watchOfAddress() {
  const code = new URLSearchParams(location.search).get('watch');
  return code && /^[A-Za-z0-9]{1,64}$/.test(code) ? code : null;
}

export function watchLink(code) {
  return `${location.origin}${location.pathname}?watch=${code}`;
}

function picturesFrame(pictures) {
  const parts = [sheetName, playfieldName].map((name) => pictures[name]?.subarray(0, pictureRecord) ?? null);
  const frame = new Uint8Array(1 + parts.reduce((n, p) => n + 4 + (p ? p.length : 0), 0));
  const view = new DataView(frame.buffer);
  frame[0] = tags.pictures;
  let at = 1;
  for (const p of parts) {
    view.setUint32(at, p ? p.length : unreadable, true);
    at += 4;
    if (p) frame.set(p, at);
    at += p ? p.length : 0;
  }
  return frame;
}

// The pictures by name, a file the partner could not read left out (so the game fails here as it did
// there); null for anything but a whole pictures frame.
function parsePictures(frame) {
  if (frame.length < 1 || frame[0] !== tags.pictures) return null;
  const view = new DataView(frame.buffer, frame.byteOffset, frame.length);
  const pictures = {};
  let at = 1;
  for (const name of [sheetName, playfieldName]) {
    if (frame.length - at < 4) return null;
    const n = view.getUint32(at, true);
    at += 4;
    if (n === unreadable) continue;
    if (n > sizes.maxPicture || frame.length - at < n) return null;
    pictures[name] = frame.slice(at, at + n);
    at += n;
  }
  return at === frame.length ? pictures : null;
}

const clock_us = () => BigInt(Math.round(performance.now() * 1000));

function clockFrame() {
  const frame = new Uint8Array(sizes.clockFrame);
  frame[0] = tags.clock;
  new DataView(frame.buffer).setBigUint64(1, clock_us(), true);
  return frame;
}

// The start alignment's side of the count down.
function startAlignment(planned_us) {
  let least = null, partnerLeast = null, partnerPlanned = 0n;
  return {
    summary() {
      const frame = new Uint8Array(sizes.summaryFrame);
      const view = new DataView(frame.buffer);
      frame[0] = tags.summary;
      view.setBigInt64(1, least ?? 0n, true);
      view.setBigUint64(9, least === null ? 0n : planned_us, true);
      return frame;
    },
    // Takes a 'T' or 'M' frame; false for any other.
    received(frame, arrived_us) {
      const view = new DataView(frame.buffer, frame.byteOffset, frame.length);
      if (frame.length === sizes.clockFrame && frame[0] === tags.clock) {
        const d = arrived_us - view.getBigUint64(1, true);
        least = least === null || d < least ? d : least;
        return true;
      }
      if (frame.length === sizes.summaryFrame && frame[0] === tags.summary) {
        partnerPlanned = view.getBigUint64(9, true);
        if (partnerPlanned !== 0n) partnerLeast = view.getBigInt64(1, true);
        return true;
      }
      return false;
    },
    // When to start, on performance.now()'s clock in ms.
    start_ms() {
      if (least === null || partnerLeast === null) return Number(planned_us) / 1000;
      const offset = (least - partnerLeast) / 2n;
      let later = partnerPlanned + offset - planned_us;
      if (later < 0n) later = 0n;
      const most = BigInt(countdown.alignedAtMost_ms * 1000);
      if (later > most) later = most;
      return Number(planned_us + later) / 1000;
    },
  };
}

// Why the server closed the connection before the game began, in a player's words.
function refusal(code, reason, opened) {
  if (!opened) return `No server for online play answers at ${location.host}.`;
  switch (code) {
    case closes.partnerLeft.code: return 'Your partner left before the game began.';
    case closes.partnerLost.code: return 'The connection to your partner was lost before the game began.';
    case normalClosure: case noStatus: case abnormalClosure: return 'The connection to the server was lost.';
    case closes.shuttingDown.code: return `The server stopped before the game began: ${reason || 'going away'}.`;
    default: return `The server refused: ${reason || `close code ${code}`}.`;
  }
}

const cannotRead = 'The server sent a message this game cannot read';

// What in a "seated" does not fit the seat and room this player asked for (room null: a room made; again:
// the seat it had, back for another game), or null: a seat taken wrongly would have both players steer
// one figure.
function seatedMisfit(m, room, again) {
  const making = room === null;
  const written = (v) => (typeof v === 'string' ? `"${v}"` : JSON.stringify(v));
  if (!('seat' in m)) return '"seated" without a seat';
  if (m.seat !== 1 && m.seat !== 2) return `"seated" with seat ${written(m.seat)} (the seats are 1 and 2)`;
  if (again && m.seat !== again.seat) return `"seated" with seat ${m.seat} for the player of seat ${again.seat}, back for another game`;
  if (!again && (m.seat === 1) !== making) return `"seated" with seat ${m.seat} ${making ? 'for the player who made the room' : 'for a player joining a room'}`;
  if (!('room' in m)) return '"seated" without a room';
  if (typeof m.room !== 'string' || !/^[A-Za-z0-9]{1,64}$/.test(m.room)) return `"seated" with room ${written(m.room)}, which is not a room code`;
  if (!making && m.room !== room) return `"seated" in room ${m.room} for a player who asked for room ${room}`;
  return null;
}

// How long the server keeps a seat whose connection broke, and the spacing of the tries to take it back.
const seatKept_ms = seatBack.kept_ms;
const firstRetry_ms = seatBack.firstRetry_ms, longestRetry_ms = seatBack.longestRetry_ms;
// Our own frames kept to be sent again, from the first the server lacks.
const keptSent = seatBack.keptSent_frames;

// Why the server closed the connection of a player back for another game before it began.
function againRefusal(code, reason, opened) {
  switch (code) {
    case closes.noSuchRoom.code: return 'The room is gone: nobody came back to it in time, or its server stopped since. Play online makes a new one.';
    case closes.roomFull.code: return 'The room is playing a game already.';
    default: return refusal(code, reason, opened);
  }
}

// Takes a seat (making a room when `room` is null; the seat `again` names, { seat, token }, back in the
// room for another game after one is over) and resolves, once the count down is over and both sides
// have the pictures, with the link the game's module plays over; rejects with a message for the
// player, with `left` set when the player left (link.leave()). `ui` is told along the way:
// seated(link), starting(link), pictured(pictures) once the pictures to play are known,
// countdown(seconds), and, in play, waiting(bool), away(bool) for a partner whose seat the server keeps
// while it is away, rollbacks(counts) (what the seat's rollback counted, now and then) and ended(text).
// link.keptSeat() gives what brings this seat back, for the tab's session storage: { room, seat, token }.
//
// With `kept` ({ room, seat, token }: the seat this tab had in a game, see page.js) it takes that seat
// back from the start instead: the server answers "rejoined" with the game's start, then sends this
// seat's own messages it kept and the partner's, in batches. It resolves once all have come, with
// link.own holding our own (the game's module plays its waits again on them) and link.queue the
// partner's; ui is told rejoining(link), and caughtUp() once the game stands where the partner does. A
// seat the server no longer keeps rejects with an error whose seatGone is true. A room whose game is over
// and which waits for the next answers "seated" instead: the seat is back for another game, as with
// `again`, and link.again says so.
//
// With `again` as well, the seat comes back for another game after one is over, and only for that.
export function meetPartner(room, ui, ownPictures, kept = null, again = false) {
  return new Promise((resolve, reject) => {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    // The code is letters and digits only (roomOfAddress's check): nothing to escape. It also stays in
    // the hello, where a server that reads no query finds it.
    let ws = new WebSocket(`${scheme}://${location.host}/ws${room === null ? '' : `?room=${room}`}`);
    ws.binaryType = 'arraybuffer';
    let opened = false, goAt = null, timer = null, settled = false, alignment = null, summarySent = false;
    // The partner's frames that came, and our own sent (the last of them kept, from sentFrom on).
    let received = 0, sentFrom = 0, token = kept ? kept.token : null, leaving = false;
    const sent = [];
    // Taking the seat back: the messages of ours and of the partner's still to come before the game.
    let rejoined = false, ownLeft = 0, theirsLeft = 0;
    const link = {
      seat: 0, delay: 0, rtt: '', room: null, pictures: null, queue: frameQueue(), inPlay: false,
      closed: false, closeCode: 0, closeReason: '', gaveUp: false,
      send(bytes) {
        sent.push(bytes);
        if (sent.length > keptSent) {
          sent.shift();
          sentFrom += 1;
        }
        if (ws.readyState === WebSocket.OPEN) ws.send(bytes);
      },
      // The frames in the order they came (and a partner away or back among them), then the end of the
      // connection, once.
      poll() {
        if (link.queue.length) {
          const e = link.queue.shift();
          return e instanceof Uint8Array ? { frame: e } : e;
        }
        if (!link.closed || link.closeTold) return null;
        link.closeTold = true;
        return { closed: true };
      },
      close() {
        leaving = true;
        if (ws.readyState <= WebSocket.OPEN) ws.close(normalClosure);
      },
      again,
      stalled(waiting) { ui.waiting(waiting); },
      rollbacks(counts) { ui.rollbacks?.(counts); },
      ended(text) { ui.ended(text); },
      caughtUp() { ui.caughtUp?.(); },
      // What takes the seat back after a reload: for the tab's session storage, never for an address.
      keptSeat: () => (token ? { room: link.room, seat: link.seat, token } : null),
    };
    const fail = (text, left = false, seatGone = false) => {
      if (settled) return;
      settled = true;
      clearInterval(timer);
      removeEventListener('pagehide', leave);
      link.close();
      reject(Object.assign(new Error(text), { left, seatGone }));
    };
    // Taken back once our own kept messages and the partner's have all come, with the pictures among them.
    const rejoinedIfAllCame = () => {
      if (settled || ownLeft > 0 || theirsLeft > 0) return;
      if (!link.pictures) return fail("The game's pictures did not come back with the seat.");
      settled = true;
      link.inPlay = true;
      resolve(link);
    };
    // Leaving before the game (the page's "Leave room", another room asked for, the tab closed or
    // reloaded): a normal close, which the server takes as a player who left, so that a partner
    // already seated is told so and nobody is seated later in a room nobody waits in. The promise
    // rejects with `left` set. No seat is kept before the game, so a reload loses nothing by it.
    const leave = () => fail('You left the room.', true);
    link.leave = leave;
    addEventListener('pagehide', leave);
    const goIfDue = () => {
      if (settled || goAt === null) return;
      const now = performance.now();
      if (!summarySent && now + countdown.clocksEnd_ms < goAt) link.send(clockFrame());
      if (!summarySent && now + countdown.summaryBefore_ms >= goAt) {
        link.send(alignment.summary());
        summarySent = true;
      }
      const startAt = alignment.start_ms();
      if (now < goAt) ui.countdown(Math.ceil((goAt - now) / 1000));
      if (now < startAt || !link.pictures) {
        if (now >= goAt) setTimeout(goIfDue, Math.max(0, startAt - now));
        return;
      }
      settled = true;
      clearInterval(timer);
      removeEventListener('pagehide', leave);
      link.inPlay = true;
      resolve(link);
    };
    // In play, a connection that breaks is made again, ever less often, while the server keeps the
    // seat: the new one takes it back with the token, saying how many of the partner's frames came, and
    // sends again those of our own the server lacks. The game meanwhile stalls for its partner.
    const takeSeatBack = () => {
      const brokenAt = performance.now();
      let wait = firstRetry_ms;
      link.queue.push({ away: true });
      const giveUp = (why) => {
        link.gaveUp = true;
        link.closeReason = why;
        link.closed = true;
      };
      const attempt = () => {
        if (leaving) return;
        if (performance.now() - brokenAt >= seatKept_ms) return giveUp('');
        const again = new WebSocket(`${scheme}://${location.host}/ws?room=${link.room}`);
        again.binaryType = 'arraybuffer';
        let answered = false;
        again.onopen = () => again.send(JSON.stringify({ type: messages.hello, version: protocolVersion, room: link.room, token, have: received }));
        again.onmessage = (e) => {
          if (answered) return;
          let m = null;
          try {
            m = typeof e.data === 'string' ? JSON.parse(e.data) : null;
          } catch {}
          if (m?.type === messages.ping) return again.send(JSON.stringify({ type: messages.pong, n: m.n }));
          answered = true;
          if (m?.type !== messages.rejoined || !Number.isInteger(m.yours) || m.yours < sentFrom || m.yours > sentFrom + sent.length) {
            again.close(normalClosure);
            return giveUp("the server's answer cannot be read");
          }
          ws = again;
          listen(ws);
          for (const frame of sent.slice(m.yours - sentFrom)) ws.send(frame);
          link.queue.push({ back: true });
        };
        again.onclose = (e) => {
          if (answered) return;
          // Refused: the seat is no longer kept. Broken: tried again a little later.
          if (e.code !== abnormalClosure) return giveUp(`the server said: ${e.reason || `close code ${e.code}`}`);
          setTimeout(attempt, wait);
          wait = Math.min(wait * 2, longestRetry_ms);
        };
      };
      attempt();
    };
    const listen = (socket) => {
      socket.onmessage = onMessage;
      socket.onclose = (e) => {
        if (socket !== ws) return;
        if (link.inPlay && token && !leaving && (e.code === abnormalClosure || e.code === closes.idle.code)) return takeSeatBack();
        link.closed = true;
        link.closeCode = e.code;
        link.closeReason = e.reason;
        if (link.inPlay) return;
        // The seat is no longer kept: the game is over, or it was given up.
        if (kept && e.code === closes.noSuchRoom.code) {
          if (again) return fail(againRefusal(e.code, e.reason, opened), false, true);
          return fail('Your seat in that game could not be taken back: the game is over, or it gave up on this page 30 seconds after it went.', false, true);
        }
        fail((link.again ? againRefusal : refusal)(e.code, e.reason, opened));
      };
    };
    ws.onopen = () => {
      opened = true;
      // The page plays its seat through rollback: a room whose seats both say so needs no input delay
      // for the round trip, and is given the least.
      const hello = { type: messages.hello, version: protocolVersion, rollback: true };
      if (room) hello.room = room;
      // Back for another game: the hello's say, with the seat's token in place of a join. Taking a seat
      // back: the token, and none of the game's messages had.
      if (again) Object.assign(hello, { type: messages.again, token });
      else if (kept) Object.assign(hello, { token, have: 0, mine: 0 });
      ws.send(JSON.stringify(hello));
    };
    const onMessage = (e) => {
      if (typeof e.data !== 'string') {
        const frame = new Uint8Array(e.data);
        if (rejoined && !link.inPlay) {
          // A batch of kept messages, each u32 length and its bytes: our own first, then the partner's.
          const view = new DataView(frame.buffer, frame.byteOffset, frame.length);
          for (let at = 0; at < frame.length;) {
            const n = frame.length - at >= 4 ? view.getUint32(at, true) : -1;
            if (n < 0 || frame.length - at - 4 < n || ownLeft + theirsLeft === 0) return fail(`${cannotRead}: a batch of kept messages that is not whole.`);
            const message = frame.subarray(at + 4, at + 4 + n);
            at += 4 + n;
            if (ownLeft > 0) {
              ownLeft -= 1;
              link.own.push(message);
              if (link.seat === 1 && message[0] === tags.pictures) {
                link.pictures = parsePictures(message);
                if (!link.pictures) return fail("The game's pictures cannot be read.");
              }
              continue;
            }
            received += 1;
            theirsLeft -= 1;
            if (link.seat === 2 && message[0] === tags.pictures && !link.pictures) {
              link.pictures = parsePictures(message);
              if (!link.pictures) return fail("The partner's pictures cannot be read.");
            } else {
              link.queue.push(message);
            }
          }
          return rejoinedIfAllCame();
        }
        received += 1;
        if (alignment && alignment.received(frame, clock_us())) return;
        if (link.seat === 2 && !link.pictures) {
          link.pictures = parsePictures(frame);
          if (!link.pictures) return fail("The partner's pictures cannot be read.");
          ui.pictured(link.pictures);
          goIfDue();
          return;
        }
        if (!link.inPlay && (frame.length > maxKeysFrame || link.queue.length >= maxEarlyFrames)) {
          return fail(`Your partner sent something this game cannot read (${frame.length} bytes, frame ${link.queue.length + 1} before the game began).`);
        }
        link.queue.push(frame);
        return;
      }
      // Anything the server says that is not of its messages, or not in their order, ends the meeting.
      let m = null;
      try {
        m = JSON.parse(e.data);
      } catch {}
      if (m === null || typeof m !== 'object' || Array.isArray(m)) return fail(`${cannotRead}.`);
      const misfit = (what) => fail(`${cannotRead}: ${what}.`);
      if (m.type === messages.ping) {
        if (!Number.isInteger(m.n) || m.n < 0) return misfit('a ping without a whole number to answer with');
        ws.send(JSON.stringify({ type: messages.pong, n: m.n }));
      } else if (m.type === messages.rejoined) {
        if (!kept || again || rejoined) return misfit('"rejoined" where no seat was taken back');
        const count = (v) => Number.isInteger(v) && v >= 0;
        if (m.seat !== kept.seat || !count(m.yours) || !count(m.theirs)) return misfit('"rejoined" that does not fit the seat taken back');
        const delay = Number(m.delay);
        if (!Number.isInteger(delay) || delay < 1 || delay > maxDelay_waits) return fail('The server asked for an input delay this game cannot keep.');
        rejoined = true;
        link.seat = m.seat;
        link.room = kept.room;
        link.delay = delay;
        link.rtt = String(m.rtt_ms);
        link.own = frameQueue();
        // The server holds our first `yours` messages: the first the game sends is the one after them.
        sentFrom = m.yours;
        ownLeft = m.yours;
        theirsLeft = m.theirs;
        ui.rejoining?.(link);
        rejoinedIfAllCame();
      } else if (m.type === messages.seated) {
        if (rejoined) return misfit('"seated" where a seat was taken back');
        if (link.seat) return misfit('a second "seated"');
        const wrong = seatedMisfit(m, room, kept);
        if (wrong) return misfit(wrong);
        // A seat kept, answered "seated": its game is over, and this is the next one's meeting.
        link.again = kept !== null;
        link.seat = m.seat;
        link.room = m.room;
        // The seat's secret, never shown nor put in an address.
        token = typeof m.token === 'string' && /^[A-Za-z0-9]{1,64}$/.test(m.token) ? m.token : null;
        link.watch = typeof m.watch === 'string' && /^[A-Za-z0-9]{1,64}$/.test(m.watch) ? m.watch : null;
        ui.seated(link);
      } else if (m.type === messages.start) {
        if (rejoined) return misfit('"start" where a seat was taken back');
        if (!link.seat) return misfit('"start" before "seated"');
        if (goAt !== null) return misfit('a second "start"');
        const delay = Number(m.delay);
        if (!Number.isInteger(delay) || delay < 1 || delay > maxDelay_waits) return fail('The server asked for an input delay this game cannot keep.');
        link.delay = delay;
        link.rtt = String(m.rtt_ms);
        goAt = performance.now() + Math.min(Math.max(Number(m.countdown_ms) || 0, 0), countdown.longest_ms);
        alignment = startAlignment(BigInt(Math.round(goAt * 1000)));
        if (link.seat === 1) {
          link.pictures = ownPictures();
          link.send(picturesFrame(link.pictures));
        }
        ui.starting(link);
        if (link.pictures) ui.pictured(link.pictures);
        timer = setInterval(goIfDue, countdown.clockEvery_ms);
        goIfDue();
      } else if (m.type === messages.partnerAway || m.type === messages.partnerBack) {
        // The partner's connection is made again: the game awaits it the longer meanwhile.
        if (link.inPlay) link.queue.push(m.type === messages.partnerAway ? { away: true } : { back: true });
        if (link.inPlay) ui.away?.(m.type === messages.partnerAway);
      } else if (m.type !== messages.partnerLeft && m.type !== messages.partnerLost) {
        // A partner gone is passed over: the close that follows says which.
        misfit(m.type === undefined ? 'a message without a type' : `a message of the type "${m.type}", which this game does not know`);
      }
    };
    listen(ws);
  });
}

// Why the server closed a watcher's connection before the game could be shown, in a player's words.
function watchRefusal(code, reason, opened) {
  if (!opened) return `No server for online play answers at ${location.host}.`;
  switch (code) {
    case closes.noSuchRoom.code: return 'There is no game to watch at this link: it is over, or the link is not whole.';
    case closes.gameOver.code: return 'The game is over: there is nothing more to watch.';
    case closes.tooManyWatchers.code: return 'Too many are watching this game already: try again later.';
    case normalClosure: case noStatus: case abnormalClosure: return 'The connection to the server was lost.';
    case closes.shuttingDown.code: return `The server stopped: ${reason || 'going away'}.`;
    default: return `The server refused: ${reason || `close code ${code}`}.`;
  }
}

// Watches the game of the room whose watch code is `code`, sending the server nothing but pongs. The
// server sends "watching", then once the game has started its "start" and every frame of both seats so
// far, then each as it comes, each after the byte of its seat (1 or 2). Resolves, once seat 1's pictures
// and the first keys have come, with the link the game's module watches over (link.watching, no seat);
// rejects with a message for the player. `ui` is told pictured(pictures) and countdown(seconds) before
// the players' game begins, and, watching, waiting(bool) and ended(text).
//
// A connection that breaks while watching is made again, ever less often, for 30 s: the server sends the
// game from its start again, and of each seat's frames those that came before are passed over, so that
// the game goes on from the first it has not had. The game meanwhile waits for the players.
export function watchGame(code, ui) {
  return new Promise((resolve, reject) => {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    // The code is letters and digits only (watchOfAddress's check): nothing to escape.
    const address = `${scheme}://${location.host}/ws?watch=${code}`;
    let ws = new WebSocket(address);
    ws.binaryType = 'arraybuffer';
    let opened = false, told = false, goAt = null, timer = null, settled = false, keysCame = false, leaving = false;
    // Each seat's frames that came, and those still to pass over on a connection made again.
    const seen = [0, 0], passOver = [0, 0];
    const link = {
      seat: 0, watching: true, delay: 0, rtt: '', pictures: null, queue: frameQueue(), inPlay: false,
      closed: false, closeCode: 0, closeReason: '', gaveUp: false,
      // Nothing of a watcher's goes to the players.
      send() {},
      poll() {
        if (link.queue.length) {
          const e = link.queue.shift();
          return e instanceof Uint8Array ? { frame: e } : e;
        }
        if (!link.closed || link.closeTold) return null;
        link.closeTold = true;
        return { closed: true };
      },
      close() {
        leaving = true;
        if (ws.readyState <= WebSocket.OPEN) ws.close(normalClosure);
      },
      stalled(waiting) { ui.waiting(waiting); },
      ended(text) { ui.ended(text); },
    };
    const fail = (text) => {
      if (settled) return;
      settled = true;
      clearInterval(timer);
      link.close();
      reject(new Error(text));
    };
    const watchAgain = () => {
      const brokenAt = performance.now();
      let wait = firstRetry_ms;
      link.queue.push({ away: true });
      const giveUp = (why) => {
        link.gaveUp = true;
        link.closeReason = why;
        link.closed = true;
      };
      const attempt = () => {
        if (leaving) return;
        if (performance.now() - brokenAt >= seatKept_ms) return giveUp('');
        const again = new WebSocket(address);
        again.binaryType = 'arraybuffer';
        let answered = false;
        again.onopen = () => again.send(JSON.stringify({ type: messages.hello, version: protocolVersion, watch: code }));
        again.onmessage = (e) => {
          if (answered) return;
          let m = null;
          try {
            m = typeof e.data === 'string' ? JSON.parse(e.data) : null;
          } catch {}
          if (m?.type === messages.ping) return again.send(JSON.stringify({ type: messages.pong, n: m.n }));
          answered = true;
          if (m?.type !== messages.watching) {
            again.close(normalClosure);
            return giveUp("the server's answer cannot be read");
          }
          passOver[0] = seen[0];
          passOver[1] = seen[1];
          ws = again;
          listen(ws);
          link.queue.push({ back: true });
        };
        again.onclose = (e) => {
          if (answered) return;
          // No game to watch any longer: it ended while the connection was broken.
          if (e.code === closes.noSuchRoom.code) {
            link.closeCode = closes.gameOver.code;
            link.closeReason = closes.gameOver.reason;
            link.closed = true;
            return;
          }
          if (e.code !== abnormalClosure) return giveUp(`the server said: ${e.reason || `close code ${e.code}`}`);
          setTimeout(attempt, wait);
          wait = Math.min(wait * 2, longestRetry_ms);
        };
      };
      attempt();
    };
    const goIfDue = () => {
      if (settled || goAt === null) return;
      const now = performance.now();
      if (now < goAt && !keysCame) ui.countdown(Math.ceil((goAt - now) / 1000));
      if (!link.pictures || !keysCame) return;
      settled = true;
      clearInterval(timer);
      link.inPlay = true;
      resolve(link);
    };
    ws.onopen = () => {
      opened = true;
      ws.send(JSON.stringify({ type: messages.hello, version: protocolVersion, watch: code }));
    };
    const onMessage = (e) => {
      if (typeof e.data !== 'string') {
        const frame = new Uint8Array(e.data);
        if (frame.length && (frame[0] === 1 || frame[0] === 2)) {
          // Sent again from the start on a connection made again: had already.
          if (passOver[frame[0] - 1] > 0) return void --passOver[frame[0] - 1];
          ++seen[frame[0] - 1];
        }
        if (link.inPlay) return link.queue.push(frame);
        if (goAt === null || frame.length < 2 || (frame[0] !== 1 && frame[0] !== 2)) return fail(`${cannotRead}.`);
        const tag = frame[1];
        // The players' count down's clocks are theirs alone.
        if (tag === tags.clock || tag === tags.summary) return;
        if (tag === tags.pictures) {
          if (frame[0] !== 1 || link.pictures) return fail(`${cannotRead}: pictures other than the room's maker's.`);
          link.pictures = parsePictures(frame.subarray(1));
          if (!link.pictures) return fail("The players' pictures cannot be read.");
          ui.pictured(link.pictures);
          return goIfDue();
        }
        link.queue.push(frame);
        if (tag === tags.keys) keysCame = true;
        return goIfDue();
      }
      let m = null;
      try {
        m = JSON.parse(e.data);
      } catch {}
      if (m === null || typeof m !== 'object' || Array.isArray(m)) return fail(`${cannotRead}.`);
      const misfit = (what) => fail(`${cannotRead}: ${what}.`);
      if (m.type === messages.ping) {
        if (!Number.isInteger(m.n) || m.n < 0) return misfit('a ping without a whole number to answer with');
        ws.send(JSON.stringify({ type: messages.pong, n: m.n }));
      } else if (m.type === messages.watching) {
        if (told) return misfit('a second "watching"');
        told = true;
        ui.watching();
      } else if (m.type === messages.start) {
        if (!told) return misfit('"start" before "watching"');
        if (goAt !== null) return misfit('a second "start"');
        const delay = Number(m.delay);
        if (!Number.isInteger(delay) || delay < 1 || delay > maxDelay_waits) return fail('The server asked for an input delay this game cannot keep.');
        link.delay = delay;
        link.rtt = String(m.rtt_ms);
        goAt = performance.now() + Math.min(Math.max(Number(m.countdown_ms) || 0, 0), countdown.longest_ms);
        ui.starting(link);
        timer = setInterval(goIfDue, 20);
        goIfDue();
      } else if (!link.inPlay) {
        misfit(m.type === undefined ? 'a message without a type' : `a message of the type "${m.type}", which this game does not know`);
      }
    };
    const listen = (socket) => {
      socket.onmessage = onMessage;
      socket.onclose = (e) => {
        if (socket !== ws) return;
        if (link.inPlay && !leaving && (e.code === abnormalClosure || e.code === closes.idle.code)) return watchAgain();
        link.closed = true;
        link.closeCode = e.code;
        link.closeReason = e.reason;
        if (!link.inPlay) fail(watchRefusal(e.code, e.reason, opened));
      };
    };
    listen(ws);
  });
}
