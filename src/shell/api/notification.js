// Global script API, part 2: desktop notifications.
(() => {
  const api = window.__KESTRELWAY__;
  api.notification = {
    isPermissionGranted: () => api.invoke('plugin:notification|is_permission_granted'),
    requestPermission: () => api.invoke('plugin:notification|request_permission'),
    sendNotification: (options) => {
      const { title = '', body = '' } = typeof options === 'string' ? { title: options } : options || {};
      return api.invoke('plugin:notification|notify', { title, body });
    },
  };
})();
