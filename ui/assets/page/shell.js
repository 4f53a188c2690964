// The shell's script interface for the page: the global script API that the
// shell injects into every page before its modules run.

const SHELL_MISSING = 'Shell interface unavailable';

export function shellApi() {
  const api = window.__KESTRELWAY__;
  if (!api) throw SHELL_MISSING;
  return api;
}

/** Runs a back-end or plugin command; rejects with the command's error text. */
export function invoke(cmd, args = {}) {
  try {
    return shellApi().invoke(cmd, args);
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen(event, handler) {
  return shellApi().event.listen(event, handler);
}
