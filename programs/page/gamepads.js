// Gamepads in the page, read through the Gamepad API once a wait of the game (a pad sends no events of
// its own) and handed, buttons and left stick as they are, to the game's module, whose pad rules (the
// window's own: machine/host/input) say which keys they hold and which pad steers which set. What stays
// here is the browser's part: reading the pads, and the page's words for them. Browsers show a page no
// pad before one of its buttons is pressed, so the page asks for that; it reads the pads only from the
// first "gamepadconnected" on, which comes then, and until none is left.
const nameRoom = 256, steeringRoom = 1024;

// show(text, seen) says which pad steers what, and whether any is seen.
export function makeGamepads(show) {
  // Gamepad index -> the key set it took, so that a pad keeps its set from one run to the next.
  const sets = new Map();
  let said = null;
  let reading = false;
  addEventListener('gamepadconnected', () => (reading = true));
  const tell = (steering, count) => {
    const text = steering || (count ? 'Press a button on your pad to steer with it' : 'Gamepads: press a button on your pad');
    if (text !== said) show((said = text), count > 0);
  };
  tell('', 0);
  return {
    // Whether the pads are being read, so that the game is to be woken for every wait. The call goes
    // straight to the module's exports: ccall would take the game's sleep for a sleep of its own.
    poll(module) {
      if (!reading) return false;
      // A hidden page is given no fresh state of its pads (the browser keeps showing it the last), so a
      // direction held as the page went would hold for as long as it stays hidden, whatever the hand on
      // the pad does: the pads let go, as the keys do, and count again from what they hold once shown.
      if (document.hidden) {
        module._ftf_gamepads_hidden();
        return false;
      }
      if (!module.ftfPadBuffers) module.ftfPadBuffers = { name: module._malloc(nameRoom), steering: module._malloc(steeringRoom) };
      const buffers = module.ftfPadBuffers;
      const seen = [];
      module._ftf_gamepads_begin();
      for (const gamepad of navigator.getGamepads ? navigator.getGamepads() : []) {
        if (!gamepad || gamepad.connected === false) continue;
        seen.push(gamepad.index);
        let buttons = 0;
        gamepad.buttons.forEach((b, i) => {
          if (i < 32 && (typeof b === 'object' ? b.pressed : b > 0.5)) buttons |= 1 << i;
        });
        const [x = 0, y = 0] = gamepad.axes;
        module.stringToUTF8(gamepad.id, buffers.name, nameRoom);
        module._ftf_gamepad(gamepad.index, buffers.name, buttons >>> 0, x, y, sets.get(gamepad.index) ?? -1);
      }
      const count = module._ftf_gamepads_end(buffers.steering, steeringRoom);
      for (const index of [...sets.keys()]) if (!seen.includes(index)) sets.delete(index);
      for (const index of seen) sets.set(index, module._ftf_gamepad_set(index));
      if (!count) reading = false;
      tell(module.UTF8ToString(buffers.steering), count);
      return reading;
    },
  };
}
