// A failure in a player's words: under the game's own report, which stays as the game writes it, one
// plain line about the picture (or the memory) that caused it. The game reads the sprite sheet first,
// then the playfield.
import { playfieldName, sheetName } from './picture_names.js';

const pictureBytes = 32034;
const pictures = [
  [sheetName, 'sprite sheet'],
  [playfieldName, 'playfield'],
];

// status: the run's exit status; given: the picture files the run was given, by name; fromPartner: they
// are the online partner's, which this page played as they came.
export function inPlainWords(status, given, fromPartner = false) {
  const whose = fromPartner ? "partner's " : '';
  const missing = pictures.find(([name]) => !given[name]);
  const short = pictures.find(([name]) => given[name] && given[name].length < pictureBytes);
  switch (status) {
    case 2:
    case 3:
      return missing
        ? `The ${whose}${missing[1]} file is missing${fromPartner ? ' (it could not be read on their machine)' : ''}: the game needs both ${pictures.map(([n]) => n).join(' and ')}.`
        : 'A picture file could not be found.';
    case 100:
      if (!short) return 'A picture file is too short: a picture file is 32,034 bytes.';
      return `The ${whose}${short[1]} file is too short: a picture file is 32,034 bytes, this one has ${given[short[0]].length.toLocaleString('en')}.`;
    case 5:
    case 162:
      return 'A picture file could not be read.';
    case 8:
    case 203:
      return 'The game ran out of memory: play again, or reload the page.';
    default:
      return '';
  }
}
