// Fullscreen takes the whole game: the picture, the pads, the controls (with "Leave fullscreen") and the
// messages. While it lasts the page asks the browser for the Esc key (Keyboard Lock), so that holding Esc
// still ends the game instead of leaving fullscreen; where the browser keeps Esc for itself, the page
// says how to end the game, and on a touch screen, where there is seldom an Esc to hold, it names End.
export function wireFullscreen(say) {
  const button = document.getElementById('fullscreen');
  const game = document.getElementById('game');
  const note = document.getElementById('note');
  const touchScreen = matchMedia('(pointer: coarse)');
  if (!document.fullscreenEnabled) button.hidden = true;
  button.addEventListener('click', () => {
    if (document.fullscreenElement) document.exitFullscreen();
    else game.requestFullscreen({ navigationUI: 'hide' }).catch((e) => say(`No fullscreen: ${e.message}`));
  });
  const tell = (text) => {
    note.textContent = text;
    note.hidden = !text;
  };
  document.addEventListener('fullscreenchange', async () => {
    const full = Boolean(document.fullscreenElement);
    button.textContent = full ? 'Leave fullscreen' : 'Fullscreen';
    button.blur();
    if (!full) {
      navigator.keyboard?.unlock?.();
      tell('');
      return;
    }
    let locked = false;
    try {
      if (!navigator.keyboard?.lock) throw new Error('no Keyboard Lock');
      await navigator.keyboard.lock(['Escape']);
      locked = true;
    } catch {}
    // On a touch screen there is seldom a key to hold: the pads' End is the way.
    if (touchScreen.matches)
      tell(`To end the game, hold End for a second${document.body.classList.contains('pads') ? '' : ' (Show pads)'}; "Leave fullscreen" leaves.`);
    else if (locked) tell('Esc stays the game\'s: hold it to end the game; "Leave fullscreen" leaves.');
    else tell('Here Esc leaves fullscreen: to end the game, hold End for a second (Show pads), or leave fullscreen and hold Esc.');
  });
}
