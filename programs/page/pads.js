// The drawn pads: one for each key set, at the two ends of the screen, and an End control held for a
// second. A finger is followed by its pointer id from the moment it lands to the moment it lifts, and
// where it stands from its pad's middle goes to the game's module, whose rules (machine/host/input) say
// the direction it holds: sliding from one arrow to another turns without lifting, and leaving the pad
// lets go. Every arrow holds the key for the way it points on the screen, also on a pad turned round for
// a player across the table (only its words turn). The browser's own gestures are kept off the game: no
// scrolling, zooming, going back, selecting or long-press menu over it, but for the pinch that brings a
// zoomed page back.
import { directions, endKey, keySets } from './controls.js';

const glyphs = { up: '\u25B2', left: '\u25C0', right: '\u25B6', down: '\u25BC' };
const endHold_ms = 1000;

// hold(code, down): a control takes or lets go of a key. touch(pointer, set, dx, dy, width, height,
// landing): a finger on the pad of that key set, at (dx, dy) from its middle, is handed to the run on
// show, which answers the direction it holds (null none); lifted(pointer): the finger lifted.
export function wirePads(hold, touch, lifted) {
  const body = document.body;
  const game = document.getElementById('game');
  const showPads = document.getElementById('show-pads');
  const faceToFace = document.getElementById('face-to-face');
  const coarse = matchMedia('(pointer: coarse)');

  const pads = keySets.map((set, index) => buildPad(document.getElementById(index === 0 ? 'pad-first' : 'pad-second'), set, index, touch));
  const fingers = new Map(); // pointer id -> { pad, code }

  const setShown = (shown) => {
    body.classList.toggle('pads', shown);
    showPads.checked = shown;
    document.getElementById('how').open = !shown;
  };
  setShown(coarse.matches);
  coarse.addEventListener('change', () => setShown(coarse.matches));
  showPads.addEventListener('change', () => setShown(showPads.checked));
  faceToFace.addEventListener('change', () => body.classList.toggle('turned', faceToFace.checked));

  const follow = (e, pad, landing = false) => {
    const finger = fingers.get(e.pointerId);
    const code = pad ? pad.codeAt(e.pointerId, e.clientX, e.clientY, landing) : null;
    if (!pad) lifted(e.pointerId);
    if (finger.code === code) return;
    if (finger.code) finger.pad.show(finger.code, false);
    finger.code = code;
    if (code) finger.pad.show(code, true);
  };
  const lift = (e) => {
    const finger = fingers.get(e.pointerId);
    if (!finger) return;
    follow(e, null);
    fingers.delete(e.pointerId);
  };
  for (const pad of pads) {
    pad.element.addEventListener('pointerdown', (e) => {
      e.preventDefault();
      // The pad keeps the finger however far it slides, so that leaving the pad is seen and lets go.
      pad.element.setPointerCapture(e.pointerId);
      fingers.set(e.pointerId, { pad, code: null });
      follow(e, pad, true);
    });
    pad.element.addEventListener('pointermove', (e) => {
      if (fingers.get(e.pointerId)?.pad === pad) follow(e, pad);
    });
    for (const type of ['pointerup', 'pointercancel', 'lostpointercapture']) pad.element.addEventListener(type, lift);
  }

  wireEnd(document.getElementById('end'), hold);

  // Zoom stays the reader's: a pinch over the page's words zooms the page, as on any page. Zoomed in,
  // the game (which may then fill the screen) lets the browser's gestures through, so that a pinch or a
  // pan anywhere brings the page back; at the page's own size the game keeps them.
  const viewport = window.visualViewport;
  const zoomedIn = () => (viewport?.scale ?? 1) > 1.01;
  viewport?.addEventListener('resize', () => body.classList.toggle('zoomed', zoomedIn()));
  // What a browser does on its own with a touch over the game, it must not do; pointer events still come.
  // A pinch bringing the page back is the browser's from its start on, though it ends at the page's size.
  game.addEventListener('touchmove', (e) => e.cancelable && !zoomedIn() && e.preventDefault(), { passive: false });
  game.addEventListener('contextmenu', (e) => e.preventDefault());
  game.addEventListener('dblclick', (e) => e.preventDefault());
  game.addEventListener('selectstart', (e) => e.preventDefault());
}

function buildPad(element, set, index, touch) {
  const buttons = {};
  element.setAttribute('role', 'group');
  element.setAttribute('aria-label', set.name);
  for (const direction of directions) {
    const button = document.createElement('button');
    button.type = 'button';
    button.tabIndex = -1;
    button.className = `arrow ${direction}`;
    button.textContent = glyphs[direction];
    button.setAttribute('aria-label', `${set.name}: ${direction}`);
    buttons[set.keys[direction]] = button;
    element.append(button);
  }
  const caption = document.createElement('span');
  caption.className = 'caption';
  caption.textContent = set.short;
  element.append(caption);
  return {
    element,
    // The key a finger at a point on the screen holds, as the run on show says.
    codeAt(pointer, x, y, landing) {
      const r = element.getBoundingClientRect();
      const direction = touch(pointer, index, x - (r.left + r.width / 2), y - (r.top + r.height / 2), r.width, r.height, landing);
      return direction ? set.keys[direction] : null;
    },
    show(code, down) {
      buttons[code]?.classList.toggle('held', down);
    },
  };
}

// End holds the game's ending key, but only once it has been held for a second: a touch by accident
// sends nothing at all.
function wireEnd(end, hold) {
  let timer = null;
  let holding = false;
  let pointer = null;
  end.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    if (pointer !== null) return;
    pointer = e.pointerId;
    end.setPointerCapture(e.pointerId);
    end.classList.add('arming');
    timer = setTimeout(() => {
      timer = null;
      holding = true;
      end.classList.add('held');
      hold(endKey, true);
    }, endHold_ms);
  });
  const letGo = (e) => {
    if (e.pointerId !== pointer) return;
    pointer = null;
    clearTimeout(timer);
    timer = null;
    end.classList.remove('arming', 'held');
    if (holding) hold(endKey, false);
    holding = false;
  };
  for (const type of ['pointerup', 'pointercancel', 'lostpointercapture']) end.addEventListener(type, letGo);
}
