// After one visit the page plays offline: its service worker (sw.js, written by the build) keeps the
// page's files. A page opened from a file, or a browser without service workers, just plays online.
export function keepForOffline() {
  if (!('serviceWorker' in navigator) || !window.isSecureContext) return;
  navigator.serviceWorker.register('sw.js').catch((e) => console.warn(`The page cannot be kept for offline play: ${e.message}`));
}
