// Global script API, part 4: opening a path or address with the system's default handler.
(() => {
  const api = window.__KESTRELWAY__;
  api.shell = { open: (path) => api.invoke('plugin:shell|open', { path }) };
})();
