// The watch over a server shown as running: its health is checked every 5 s,
// and three answers in a row that are not a healthy one (false, or a failed
// call) report the server gone. A check still out skips the next tick.

import { invoke } from './shell.js';

const WATCH_MS = 5000;
const MISSES_TO_GIVE_UP = 3;

let watch = null; // { timer, misses, busy } of the running watch

/** Starts watching (again); `onGone` runs once when the server is taken for gone. */
export function startServerWatch(onGone) {
  stopServerWatch();
  const current = { timer: null, misses: 0, busy: false };
  current.timer = setInterval(() => watchTick(current, onGone), WATCH_MS);
  watch = current;
}

export function stopServerWatch() {
  if (watch) clearInterval(watch.timer);
  watch = null;
}

async function watchTick(current, onGone) {
  if (current.busy) return;
  current.busy = true;
  let healthy = false;
  try {
    healthy = (await invoke('check_server_health')) === true;
  } catch {
    // A failed call counts as a miss.
  }
  current.busy = false;
  // Stopped, or replaced by a newer watch, while the check was out.
  if (watch !== current) return;
  current.misses = healthy ? 0 : current.misses + 1;
  if (current.misses >= MISSES_TO_GIVE_UP) {
    stopServerWatch();
    onGone();
  }
}
