// Run in the main page by tests/desktop/lock_clicks.sh: prints, every 250 ms,
// whether the page is shown, the main window's inner size and how many clicks
// the page has had, as one console line.
(() => {
  let clicks = 0;
  document.addEventListener('mousedown', () => clicks++, true);
  setInterval(async () => {
    const w = window.__KESTRELWAY__.window;
    const size = await w.innerSize();
    const state = { page: document.visibilityState, width: size.width, height: size.height, clicks };
    console.log(`kw-main ${JSON.stringify(state)}`);
  }, 250);
})();
