// Gamepads in the page, read through the Gamepad API once a wait of the game (a pad sends no events of
// its own). The standard mapping: the d-pad (buttons 12 to 15) and the left stick (axes 0 and 1) steer,
// one direction at a time: the d-pad button pressed last, or else the stick's stronger axis past a dead
// zone; Start or Back (buttons 9 and 8) held is the game's ending key held. The first pad that presses
// a button takes the W A S D set, the second the arrow set; a pad that goes away lets go of what it held.
// Browsers show a page no pad before one of its buttons is pressed, so the page asks for that; it reads
// the pads only from the first "gamepadconnected" on, which comes then, and until none is left.
import { endKey, keySets } from './controls.js';

const deadZone = 0.35;
const dpad = { 12: 'up', 13: 'down', 14: 'left', 15: 'right' };
const start = 9, back = 8;

// hold(code, down) as for the pads; show(text, seen) says which pad steers what, and whether any is seen.
export function makeGamepads(hold, show) {
  const pads = new Map(); // gamepad index -> { id, set, pressed: [], dpadOrder: [], key, ending }
  let said = null;
  let reading = false;
  addEventListener('gamepadconnected', () => (reading = true));
  const tell = () => {
    const steering = [...pads.values()]
      .filter((p) => p.set !== null)
      .sort((a, b) => a.set - b.set)
      .map((p) => `Pad ${p.set + 1}: ${keySets[p.set].name}, ${p.id}`);
    const text = steering.length ? steering.join('; ') : pads.size ? 'Press a button on your pad to steer with it' : 'Gamepads: press a button on your pad';
    if (text !== said) show((said = text), pads.size > 0);
  };
  const letGo = (pad) => {
    if (pad.key) hold(pad.key, false);
    if (pad.ending) hold(endKey, false);
    pad.key = null;
    pad.ending = false;
  };
  tell();
  return {
    // Whether the pads are being read, so that the game is to be woken for every wait.
    poll() {
      if (!reading) return false;
      // A hidden page is given no fresh state of its pads (the browser keeps showing it the last), so a
      // direction held as the page went would hold for as long as it stays hidden, whatever the hand on
      // the pad does: the pads let go, as the keys do, and count again from what they hold once shown.
      if (document.hidden) {
        for (const pad of pads.values()) {
          letGo(pad);
          pad.dpadOrder = [];
          pad.pressed = [];
        }
        return false;
      }
      const seen = new Set();
      const gamepads = navigator.getGamepads ? navigator.getGamepads() : [];
      for (const gamepad of gamepads) {
        if (!gamepad || gamepad.connected === false) continue;
        seen.add(gamepad.index);
        let pad = pads.get(gamepad.index);
        if (!pad) pads.set(gamepad.index, (pad = { id: gamepad.id, set: null, pressed: [], dpadOrder: [], key: null, ending: false }));
        const pressed = gamepad.buttons.map((b) => (typeof b === 'object' ? b.pressed : b > 0.5));
        if (pad.set === null && pressed.some(Boolean)) {
          const taken = new Set([...pads.values()].map((p) => p.set));
          const free = keySets.findIndex((_, i) => !taken.has(i));
          if (free >= 0) pad.set = free;
        }
        for (const button of Object.keys(dpad).map(Number)) {
          const was = pad.pressed[button], now = pressed[button];
          if (now && !was) pad.dpadOrder.push(button);
          if (!now) pad.dpadOrder = pad.dpadOrder.filter((b) => b !== button);
        }
        pad.pressed = pressed;
        if (pad.set === null) continue;
        let direction = null;
        if (pad.dpadOrder.length) direction = dpad[pad.dpadOrder.at(-1)];
        else {
          const [x = 0, y = 0] = gamepad.axes;
          if (Math.max(Math.abs(x), Math.abs(y)) > deadZone) direction = Math.abs(x) > Math.abs(y) ? (x < 0 ? 'left' : 'right') : y < 0 ? 'up' : 'down';
        }
        const key = direction ? keySets[pad.set].keys[direction] : null;
        if (key !== pad.key) {
          if (pad.key) hold(pad.key, false);
          if (key) hold(key, true);
          pad.key = key;
        }
        const ending = Boolean(pressed[start] || pressed[back]);
        if (ending !== pad.ending) {
          hold(endKey, ending);
          pad.ending = ending;
        }
      }
      for (const [index, pad] of pads)
        if (!seen.has(index)) {
          letGo(pad);
          pads.delete(index);
        }
      if (!pads.size) reading = false;
      tell();
      return reading;
    },
    // A new run holds nothing: what the pads hold counts again when it next changes.
    forget() {
      for (const pad of pads.values()) {
        pad.key = null;
        pad.ending = false;
        pad.dpadOrder = [];
        pad.pressed = [];
      }
    },
  };
}
