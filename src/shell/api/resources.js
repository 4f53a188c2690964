// Global script API: resources the shell holds for this page (images, menus, tray icons).
(() => {
  const api = window.__KESTRELWAY__;
  api.resources = { close: (rid) => api.invoke('plugin:resources|close', { rid }) };
})();
