// Global script API: application information.
(() => {
  const api = window.__KESTRELWAY__;
  const call = (command, args) => api.invoke(`plugin:app|${command}`, args);
  api.app = {
    getName: () => call('name'),
    getVersion: () => call('version'),
    getIdentifier: () => call('identifier'),
    getBundleType: () => call('bundle_type'),
    getShellVersion: () => call('shell_version'),
    // Application events arrive as the event "app:<event>"; answers the function that stops listening.
    async listen(event, handler) {
      await call('register_listener', { event });
      const stop = await api.event.listen(`app:${event}`, handler);
      return async () => {
        await stop();
        await call('remove_listener', { event });
      };
    },
  };
})();
