// What the page's own controls stand for: each key set's four directions and the key that ends the game,
// named as the browser names keys by their place (KeyboardEvent.code). The web host turns each into the
// set-1 bytes of that key, so a finger or a gamepad plays exactly the game a keyboard plays.
export const keySets = [
  { name: 'W A S D set', short: 'W A S D', keys: { up: 'KeyW', left: 'KeyA', down: 'KeyS', right: 'KeyD' } },
  { name: 'arrow set', short: 'arrows', keys: { up: 'ArrowUp', left: 'ArrowLeft', down: 'ArrowDown', right: 'ArrowRight' } },
];
export const endKey = 'Escape';
export const directions = ['up', 'left', 'right', 'down'];
