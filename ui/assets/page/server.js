// Server control: the shown server state, Start, Stop and Restart with health
// polling and the start-up timer, the check at page load, the watch over a
// running server, the API-key prompt and what a changed Gemini key does to the
// pairing QR code.

import { markDevicesDisconnected, requestNotificationPermission, startDevicePolling, stopDevicePolling } from './devices.js';
import { $, errorText, hide, ignore, on, show, sleep, toggleSecret } from './helpers.js';
import {
  loadQrCode,
  resetQrCode,
  restartConnectionRefresh,
  showNotice,
  showQrWaiting,
  stopConnectionRefresh,
  takeRegenerateQrOnStart,
  CONNECTION_REFRESH_MS,
  CONNECTION_REFRESH_REGEN_MS,
} from './pairing.js';
import {
  applyProviderModes,
  manuallyStoppedProviders,
  notifyProxyChange,
  setProxyIndicator,
  stopSupervisor,
  superviseProxies,
} from './providers.js';
import { startServerWatch, stopServerWatch } from './server-watch.js';
import { saveGeminiKey } from './settings-store.js';
import { invoke } from './shell.js';
import { evaluateCanStart, startFollowsRule } from './start-rule.js';
import { PROVIDERS, state } from './state.js';

const HEALTH_POLL_MS = 500;
const HEALTH_GIVE_UP_MS = 180000;
const HEALTH_FAILURE_LIMIT = 20;
const HEALTH_FAILURE_MIN_MS = 30000;
const STARTUP_TICK_MS = 1000;
const PORT_RETRY_WAIT_MS = 5000;

const SERVER_LOOKS = {
  stopped: { color: '#6b7280', text: 'Stopped', sidebar: 'Server stopped' },
  starting: { color: '#f59e0b', text: 'Starting', sidebar: 'Server starting...' },
  stopping: { color: '#f59e0b', text: 'Stopping...', sidebar: 'Server stopped' },
  running: { color: '#22c55e', text: 'Running', sidebar: 'Server running' },
  error: { color: '#ef4444', text: 'Error', sidebar: 'Server error' },
};

const TEXT = {
  launching: 'Launching Python server with uv... This may take a moment on first run.',
  waitingForServer: 'Waiting for server...',
  startServerForQr: 'Start the server to generate a pairing QR code',
  killingPort: 'Killing process on port and restarting in 5 seconds...',
  noResponse: 'Server did not respond after 3 minutes. Try stopping and starting again.',
  stoppedUnexpectedly: 'Server process appears to have stopped unexpectedly. Try starting again.',
  saveKeyFailed: 'Failed to save key: ',
  keyChanged: 'API key changed — QR code refreshed. Please re-scan.',
};

const STARTUP_HINTS = [
  [120, 'This is taking a while. Check if uv and Python 3.12 are installed.'],
  [60, 'Taking longer than usual. The server is still trying to start.'],
  [30, 'Still starting... First-time setup can take a minute or two.'],
  [15, 'Installing dependencies... Hang tight.'],
];

let healthPoll = null; // { timer } of the running health polling
let startupTimer = null;
/** The Gemini key in force when the server was last seen running. */
let qrGeminiKey = '';

// ---------------------------------------------------------------------------
// The shown state
// ---------------------------------------------------------------------------

export function setServerState(serverState, message) {
  state.serverState = serverState;
  // Only a server shown as running is watched.
  if (serverState !== 'running') stopServerWatch();
  const look = SERVER_LOOKS[serverState];
  for (const dot of [$('status-dot'), $('sidebar-status-dot')]) {
    dot.style.background = look.color;
    dot.classList.toggle('pulsing', serverState === 'starting');
  }
  $('status-text').textContent = look.text;
  $('sidebar-status-text').textContent = look.sidebar;
  if (serverState !== 'starting') {
    stopStartupTimer();
    hide($('startup-timer'));
  }

  const detail = $('startup-detail');
  if (serverState === 'starting') {
    detail.style.color = '';
    detail.textContent = TEXT.launching;
    show(detail);
  } else if (serverState === 'error' && message) {
    detail.style.color = 'var(--red)';
    detail.textContent = message;
    show(detail);
  } else {
    hide(detail);
    detail.style.color = '';
    detail.textContent = '';
  }

  if (serverState === 'error') {
    startFollowsRule();
    $('stop-btn').disabled = true;
  }
  $('restart-btn').disabled = serverState !== 'running';

  const setupStatus = $('setup-server-status');
  if (serverState === 'running') {
    setupStatus.textContent = 'Running';
    setupStatus.className = 'setup-card-status running';
  } else {
    setupStatus.textContent = '';
    setupStatus.className = 'setup-card-status';
  }
}

// ---------------------------------------------------------------------------
// Start, health polling, start-up timer
// ---------------------------------------------------------------------------

/** The start failed because our server still runs or the port is in use. */
function isPortTaken(errorMessage) {
  const lower = errorMessage.toLowerCase();
  return lower.includes('already running') || lower.includes('already in use');
}

export async function startServerFlow() {
  showQrWaiting(TEXT.waitingForServer);
  try {
    await invoke('start_server');
  } catch (e) {
    const text = errorText(e);
    if (!isPortTaken(text)) {
      startFailed(text);
      return;
    }
    setServerState('starting');
    $('start-btn').disabled = true;
    $('stop-btn').disabled = true;
    const detail = $('startup-detail');
    detail.style.color = 'var(--amber)';
    detail.textContent = TEXT.killingPort;
    show(detail);
    await invoke('stop_server').catch(ignore);
    // A refusal names the other program that holds the port: waiting will not
    // free it, so the retry comes at once, and its failure shows that name.
    let killRefusal = null;
    try {
      await invoke('kill_port_process');
    } catch (killError) {
      killRefusal = errorText(killError);
    }
    if (killRefusal === null) await sleep(PORT_RETRY_WAIT_MS);
    detail.style.color = '';
    try {
      await invoke('start_server');
    } catch (retryError) {
      const retryText = errorText(retryError);
      startFailed(killRefusal !== null && isPortTaken(retryText) ? killRefusal : retryText);
      return;
    }
  }
  setServerState('starting');
  $('start-btn').disabled = true;
  $('stop-btn').disabled = false;
  startStartupTimer();
  startHealthPolling();
  const settings = state.pageSettings;
  if (settings) {
    if (settings.proxy_auto_start !== false) applyProviderModes(settings);
    superviseProxies();
  }
}

function startHealthPolling() {
  stopHealthPolling();
  const poll = { started: Date.now(), failures: 0, busy: false, timer: null };
  poll.timer = setInterval(() => healthTick(poll), HEALTH_POLL_MS);
  healthPoll = poll;
}

function stopHealthPolling() {
  if (healthPoll) clearInterval(healthPoll.timer);
  healthPoll = null;
}

async function healthTick(poll) {
  if (poll.busy) return;
  poll.busy = true;
  let healthy = false;
  let failed = false;
  try {
    healthy = (await invoke('check_server_health')) === true;
  } catch {
    failed = true;
  }
  poll.busy = false;
  // A stop (or a newer start) while the check was out makes its answer moot.
  if (healthPoll !== poll) return;
  if (healthy) {
    stopHealthPolling();
    await onServerRunning({ fromStart: true });
    return;
  }
  poll.failures = failed ? poll.failures + 1 : 0;
  const elapsed = Date.now() - poll.started;
  if (elapsed > HEALTH_GIVE_UP_MS) {
    stopHealthPolling();
    startFailed(TEXT.noResponse);
  } else if (poll.failures >= HEALTH_FAILURE_LIMIT && elapsed > HEALTH_FAILURE_MIN_MS) {
    stopHealthPolling();
    startFailed(TEXT.stoppedUnexpectedly);
  }
}

/** A start that came to nothing: the QR card no longer waits for a server. */
function startFailed(text) {
  showQrWaiting(TEXT.startServerForQr);
  setServerState('error', text);
}

/** The server answered healthy: from the start flow or from the check at page load. */
async function onServerRunning({ fromStart }) {
  setServerState('running');
  $('start-btn').disabled = true;
  $('stop-btn').disabled = false;
  qrGeminiKey = state.pageSettings?.gemini_api_key || '';
  show($('connection-info'));
  const regenerate = takeRegenerateQrOnStart();
  await loadQrCode().catch(ignore);
  restartConnectionRefresh(regenerate ? CONNECTION_REFRESH_REGEN_MS : CONNECTION_REFRESH_MS);
  if (fromStart) {
    startDevicePolling();
    requestNotificationPermission();
  }
  // The state may have moved on while the QR code loaded.
  if (state.serverState === 'running') startServerWatch(onServerGone);
}

/** The watch found the server gone: what only a running server offers is taken away. */
function onServerGone() {
  stopConnectionRefresh();
  stopDevicePolling();
  hide($('connection-info'));
  markDevicesDisconnected();
  resetQrCode();
  showQrWaiting(TEXT.startServerForQr);
  setServerState('error', TEXT.stoppedUnexpectedly);
}

function startStartupTimer() {
  stopStartupTimer();
  const started = Date.now();
  let lastShown = 0;
  const timerEl = $('startup-timer');
  timerEl.textContent = '0s';
  show(timerEl);
  startupTimer = setInterval(() => {
    const seconds = Math.floor((Date.now() - started) / 1000);
    timerEl.textContent = `${seconds}s`;
    const hint = STARTUP_HINTS.find(([threshold]) => seconds >= threshold && lastShown < threshold);
    if (hint) {
      $('startup-detail').textContent = hint[1];
      lastShown = hint[0];
    }
  }, STARTUP_TICK_MS);
}

function stopStartupTimer() {
  clearInterval(startupTimer);
  startupTimer = null;
}

// ---------------------------------------------------------------------------
// Stop, restart, the check at page load
// ---------------------------------------------------------------------------

export async function stopServerFlow() {
  setServerState('stopping');
  $('start-btn').disabled = true;
  $('stop-btn').disabled = true;
  stopHealthPolling();
  stopStartupTimer();
  stopConnectionRefresh();
  stopDevicePolling();
  stopSupervisor();
  manuallyStoppedProviders.clear();

  for (const provider of PROVIDERS) {
    await invoke('stop_proxy', { provider }).catch(ignore);
    setProxyIndicator(provider, 'stopped');
  }
  await notifyProxyChange();
  hide($('connection-info'));
  markDevicesDisconnected();

  await invoke('stop_server').catch(ignore);

  resetQrCode();
  showQrWaiting(TEXT.startServerForQr);

  setServerState('stopped');
  $('stop-btn').disabled = true;
  startFollowsRule();
}

export async function restartServerFlow() {
  $('restart-btn').disabled = true;
  await stopServerFlow();
  try {
    await startServerFlow();
  } catch {
    startFollowsRule();
  }
}

export async function loadTimeHealthCheck() {
  let healthy = false;
  try {
    healthy = (await invoke('check_server_health')) === true;
  } catch {
    return;
  }
  if (healthy) await onServerRunning({ fromStart: false });
}

// ---------------------------------------------------------------------------
// The API-key prompt and key changes
// ---------------------------------------------------------------------------

async function savePromptKey() {
  const input = $('prompt-key-input');
  const key = input.value.trim();
  if (!key) return;
  try {
    await saveGeminiKey(key);
    checkGeminiKeyChange(key);
    input.value = '';
  } catch (e) {
    $('api-key-prompt-text').textContent = TEXT.saveKeyFailed + errorText(e);
  }
}

export function checkGeminiKeyChange(key) {
  evaluateCanStart(key);
  const current = key || '';
  if (state.serverState === 'running' && current !== qrGeminiKey) {
    qrGeminiKey = current;
    loadQrCode()
      .then(() => showNotice(TEXT.keyChanged))
      .catch(ignore);
  }
}

export function wireServer() {
  on('start-btn', startServerFlow);
  on('stop-btn', stopServerFlow);
  on('restart-btn', restartServerFlow);
  on('prompt-key-save', savePromptKey);
  on('prompt-key-toggle', () => toggleSecret($('prompt-key-input'), $('prompt-key-toggle')));
}
