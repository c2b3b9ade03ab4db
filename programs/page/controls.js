// What the page's own controls stand for: each key set's names and four directions, in the order pads
// take them, and the key that ends the game, named as the browser names keys by their place
// (KeyboardEvent.code). All of it comes from the game's controls, through key_sets.js, which the build
// writes; the web host turns each key into the set-1 bytes of that key, so a finger or a gamepad plays
// exactly the game a keyboard plays.
import { endKey, keySetKeys } from './key_sets.js';

export const keySets = keySetKeys.map(({ name, short, ...keys }) => ({ name, short, keys }));
export { endKey };
export const directions = ['up', 'left', 'right', 'down'];
