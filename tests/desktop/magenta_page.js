// Run in the main page by tests/desktop/away_compositors.sh: covers the page in
// magenta (clicks pass through it), so that a screenshot tells any part of the
// main window, a thumbnail of it included, from the lock and from other windows.
(() => {
  const cover = document.createElement('div');
  cover.style.cssText = 'position: fixed; inset: 0; background: #ff00ff; pointer-events: none; z-index: 2147483647';
  document.documentElement.appendChild(cover);
})();
