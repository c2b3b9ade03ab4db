// Fullscreen takes the whole game: the picture, the pads, the controls (with "Leave fullscreen") and the
// messages. While it lasts the page asks the browser for the Esc key (Keyboard Lock), so that holding Esc
// still ends the game instead of leaving fullscreen; where the browser keeps Esc for itself, the page
// says how to end the game.
export function wireFullscreen(say) {
  const button = document.getElementById('fullscreen');
  const game = document.getElementById('game');
  const note = document.getElementById('note');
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
    try {
      if (!navigator.keyboard?.lock) throw new Error('no Keyboard Lock');
      await navigator.keyboard.lock(['Escape']);
      tell('Esc stays the game\'s: hold it to end the game; "Leave fullscreen" leaves.');
    } catch {
      tell('Here Esc leaves fullscreen: to end the game, hold End for a second (Show pads), or leave fullscreen and hold Esc.');
    }
  });
}
