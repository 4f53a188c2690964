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
          const handlers = listeners.get(event);
          if (!handlers?.delete(id) || handlers.size) return;
          listeners.delete(event);  // the page's last handler of the event: the shell stops sending it
          ipc.invoke('plugin:event|unlisten', { event }).catch(() => {});
        };
      },
      // To every listening page and the program's own listeners.
      emit: (event, payload) => ipc.invoke('plugin:event|emit', { event, payload }),
      // To the page of one window (its label).
      emitTo: (target, event, payload) => ipc.invoke('plugin:event|emit_to', { target, event, payload }),
    },
  };
})();
