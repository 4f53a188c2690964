// Run in the main page by tests/desktop/window_queries.sh: prints the window
// and webview queries as one console line, waits for the pointer to reach
// (7, 9), toggles maximize and prints the state once it has changed.
(async () => {
  const api = window.__KESTRELWAY__;
  const ask = async (f) => {
    try {
      return await f();
    } catch (error) {
      return { error: String(error) };
    }
  };
  const w = api.window;
  const names = [
    'scaleFactor', 'innerPosition', 'outerPosition', 'innerSize', 'outerSize', 'isFullscreen', 'isMinimized',
    'isMaximized', 'isFocused', 'isDecorated', 'isResizable', 'isMaximizable', 'isMinimizable', 'isClosable',
    'isVisible', 'isEnabled', 'title', 'currentMonitor', 'primaryMonitor', 'availableMonitors', 'theme',
    'isAlwaysOnTop',
  ];
  const first = { all: await ask(() => w.getAll()) };
  for (const name of names) first[name] = await ask(() => w[name]());
  first.monitorAtOrigin = await ask(() => w.monitorFromPoint(0, 0));
  first.monitorFarAway = await ask(() => w.monitorFromPoint(-100000, -100000));
  first.webviews = await ask(() => api.webview.getAll());
  first.webviewPosition = await ask(() => api.webview.position());
  first.webviewSize = await ask(() => api.webview.size());
  first.devtools = await ask(() => api.webview.toggleDevtools());
  first.missing = await ask(() => w.title('no-such-window'));
  console.log(`kw-queries ${JSON.stringify(first)}`);

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // Polls `test` every 50 ms for at most `seconds`.
  const until = async (test, seconds) => {
    for (let i = 0; i < seconds * 20 && !(await test()); i++) await sleep(50);
  };
  let cursor = null;
  await until(async () => {
    cursor = await w.cursorPosition();
    return cursor.x === 7 && cursor.y === 9;
  }, 180); // the shell script checks the first answers meanwhile
  await w.toggleMaximize();
  await until(() => w.isMaximized(), 10);
  const second = { cursor, isMaximized: await w.isMaximized() };
  await sleep(500); // the new size settles
  second.innerSize = await w.innerSize();
  second.innerPosition = await w.innerPosition();
  second.outerPosition = await w.outerPosition();
  second.outerSize = await w.outerSize();
  console.log(`kw-maximized ${JSON.stringify(second)}`);
})();
