// Global script API, part 5: the updater and the restart request; then the API is sealed.
(() => {
  const api = window.__KESTRELWAY__;
  api.updater = {
    check: () => api.invoke('plugin:updater|check'),
    downloadAndInstall: () => api.invoke('plugin:updater|download_and_install'),
  };
  api.process = { relaunch: () => api.invoke('plugin:process|restart') };
  Object.freeze(api);
})();
