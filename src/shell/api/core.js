// Global script API, part 1: command invocation and back-end events.
// The shell defines window.__KESTRELWAY_IPC__ (its transport) before this runs.
(() => {
  const ipc = window.__KESTRELWAY_IPC__;
  const listeners = new Map();
  let nextId = 1;
  ipc.onEvent = (message) => {
    const handlers = listeners.get(message.event);
    if (!handlers) return;
    for (const [id, handler] of handlers) {
      try {
        handler({ event: message.event, id, payload: message.payload });
      } catch (error) {
        console.error(error);
      }
    }
  };
  window.__KESTRELWAY__ = {
    windowLabel: ipc.windowLabel,
    invoke: (cmd, args = {}) => ipc.invoke(cmd, args),
    event: {
      async listen(event, handler) {
        await ipc.invoke('plugin:event|listen', { event });
        if (ipc.ensureEvents) await ipc.ensureEvents();
        const id = nextId++;
        if (!listeners.has(event)) listeners.set(event, new Map());
        listeners.get(event).set(id, handler);
        return () => {
          listeners.get(event)?.delete(id);
          ipc.invoke('plugin:event|unlisten', { event, id }).catch(() => {});
        };
      },
    },
  };
})();
