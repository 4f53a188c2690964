// Global script API, part 5: the updater and the restart request; then the API is sealed.
(() => {
  const api = window.__KESTRELWAY__;
  api.updater = {
    // null, or {version, currentVersion, date, body}.
    check: () => api.invoke('plugin:updater|check'),
    // Downloads and verifies the offered package, which the shell holds for this page: {rid, version}.
    download: () => api.invoke('plugin:updater|download'),
    // Installs a package that download() holds.
    install: (rid) => api.invoke('plugin:updater|install', { rid }),
    downloadAndInstall: () => api.invoke('plugin:updater|download_and_install'),
  };
  api.process = { relaunch: () => api.invoke('plugin:process|restart') };
  Object.freeze(api);
})();
