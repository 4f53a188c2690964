// Global script API, part 2: desktop notifications.
(() => {
  const api = window.__KESTRELWAY__;
  const call = (command, args) => api.invoke(`plugin:notification|${command}`, args);
  api.notification = {
    isPermissionGranted: () => call('is_permission_granted'),
    requestPermission: () => call('request_permission'),
    checkPermissions: () => call('check_permissions'),
    permissionState: () => call('permission_state'),
    // Shows {title, body} and answers nothing (the page's plain notification).
    sendNotification: (options) => {
      const { title = '', body = '' } = typeof options === 'string' ? { title: options } : options || {};
      return call('notify', { title, body });
    },
    // Shows {title, body?, channelId?, actionTypeId?}; answers its id.
    show: (notification) => call('show', notification),
    // Shows several; answers their ids.
    batch: (notifications) => call('batch', { notifications }),
    // Nothing can be scheduled, so nothing is ever pending.
    pending: () => call('get_pending'),
    cancel: (ids) => call('cancel', { notifications: ids }),
    // The notifications shown by the program and still on screen: [{id, title, body, ...}].
    active: () => call('get_active'),
    removeActive: (ids) => call('remove_active', { notifications: ids }),
    // Channels {id, name, description?, importance?: "low" | "default" | "high"}.
    createChannel: (channel) => call('create_channel', channel),
    removeChannel: (id) => call('delete_channel', { id }),
    channels: () => call('list_channels'),
    // Action types [{id, actions: [{id, title}]}], shown with a notification's actionTypeId.
    registerActionTypes: (types) => call('register_action_types', { types }),
    // Calls handler({id, actionId, title, body, ...}) when the user picks an action;
    // answers a function that stops listening.
    onAction: async (handler) => {
      const rid = await call('register_listener', { event: 'actionPerformed' });
      const unlisten = await api.event.listen('notification-action-performed', (event) => handler(event.payload));
      return () => {
        unlisten();
        return api.invoke('plugin:resources|close', { rid });
      };
    },
  };
})();
