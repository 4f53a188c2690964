// Global script API: images held by the shell for this page. Each is
// {rid, size(), rgba(), close()}; the shell frees it on close() or when the page goes.
(() => {
  const api = window.__KESTRELWAY__;
  const call = (command, args) => api.invoke(`plugin:image|${command}`, args);
  const bytes = (data) => Array.from(data instanceof ArrayBuffer ? new Uint8Array(data) : data);
  const image = (rid) => ({
    rid,
    size: () => call('size', { rid }),
    // The desktop shell answers a Uint8Array; an array of numbers is copied into one.
    rgba: () => call('rgba', { rid }).then((values) => (values instanceof Uint8Array ? values : new Uint8Array(values))),
    close: () => api.resources.close(rid),
  });
  api.image = {
    // PNG, ICO or JPEG bytes (an array, Uint8Array or ArrayBuffer).
    fromBytes: (data) => call('from_bytes', { bytes: bytes(data) }).then(image),
    fromPath: (path) => call('from_path', { path }).then(image),
    // Raw RGBA pixels, 4 bytes a pixel.
    new: (rgba, width, height) => call('new', { rgba: bytes(rgba), width, height }).then(image),
  };
})();
