// What the page's own controls stand for: each key set's four directions and the key that ends the game,
// named as the browser names keys by their place (KeyboardEvent.code). The keys themselves come from the
// game's controls, through key_sets.js, which the build writes; the web host turns each into the set-1
// bytes of that key, so a finger or a gamepad plays exactly the game a keyboard plays.
import { endKey, keySetKeys } from './key_sets.js';

const named = (keys) =>
  keys.up === 'KeyW' ? { name: 'W A S D set', short: 'W A S D' } : keys.up === 'ArrowUp' ? { name: 'arrow set', short: 'arrows' } : { name: 'key set', short: 'keys' };

export const keySets = keySetKeys.map((keys) => ({ ...named(keys), keys }));
export { endKey };
export const directions = ['up', 'left', 'right', 'down'];
