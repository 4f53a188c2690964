// Global script API: lexical path operations and the well-known directories.
(() => {
  const api = window.__KESTRELWAY__;
  const call = (command, args) => api.invoke(`plugin:path|${command}`, args);
  api.path = {
    join: (...paths) => call('join', { paths }),
    resolve: (...paths) => call('resolve', { paths }),
    normalize: (path) => call('normalize', { path }),
    dirname: (path) => call('dirname', { path }),
    extname: (path) => call('extname', { path }),
    basename: (path, ext) => call('basename', ext === undefined ? { path } : { path, ext }),
    isAbsolute: (path) => call('is_absolute', { path }),
    // directory: "home", "config", "data", "cache", "desktop", "document", "download", "music",
    // "picture", "public", "template", "video", "temp", "resource" or "app_data".
    resolveDirectory: (directory, path) => call('resolve_directory', path === undefined ? { directory } : { directory, path }),
  };
})();
