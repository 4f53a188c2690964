// Global script API: the webviews (one per window, labelled as its window).
(() => {
  const api = window.__KESTRELWAY__;
  const target = (label) => (label === undefined ? {} : { label });
  api.webview = {
    getAll: () => api.invoke('plugin:webview|get_all_webviews'),
    position: (label) => api.invoke('plugin:webview|webview_position', target(label)),
    size: (label) => api.invoke('plugin:webview|webview_size', target(label)),
    toggleDevtools: (label) => api.invoke('plugin:webview|toggle_devtools', target(label)),
  };
})();
