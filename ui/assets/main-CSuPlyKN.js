// Main window logic: server control, pairing, devices, settings, providers,
// away mode, start-up with the setup overlay, updates and skills.
// Everything is kept in memory for the life of the page; no browser storage.

// ---------------------------------------------------------------------------
// Shell interface (the global script API injected before this module runs)
// ---------------------------------------------------------------------------

const SHELL_MISSING = 'Shell interface unavailable';

function shellApi() {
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

function listen(event, handler) {
  return shellApi().event.listen(event, handler);
}

/** Opens a web address in the user's browser; the helper module loads on first use. */
async function openExternal(url) {
  const { open } = await import('./index-kJmyun7d.js');
  return open(url);
}

// ---------------------------------------------------------------------------
// Limits and periods
// ---------------------------------------------------------------------------

const HEALTH_POLL_MS = 500;
const HEALTH_GIVE_UP_MS = 180000;
const HEALTH_FAILURE_LIMIT = 20;
const HEALTH_FAILURE_MIN_MS = 30000;
const STARTUP_TICK_MS = 1000;
const PORT_RETRY_WAIT_MS = 5000;
const CONNECTION_REFRESH_MS = 5000;
const CONNECTION_REFRESH_REGEN_MS = 1000;
const CONNECTION_REFRESH_TEMP_MS = 2000;
const DEVICE_POLL_MS = 5000;
const COPY_FEEDBACK_MS = 1500;
const DAY_MS = 86400000;
const TOKEN_EXPIRING_DAYS = 3;
const STATUS_CLEAR_MS = 3000;
const SUPERVISOR_MS = 30000;
const PROXY_CHECK_FIRST_MS = 2000;
const PROXY_CHECK_SECOND_MS = 5000;
const PROXY_STOPPED_CLEAR_MS = 2000;
const PROXY_TEST_CLEAR_MS = 5000;
const SIGN_IN_CHECK_MS = 2000;
const SIGN_IN_MAX_CHECKS = 60;
const IDLE_MINUTES_MIN = 1;
const IDLE_MINUTES_MAX = 120;
const IDLE_MINUTES_DEFAULT = 5;
const OVERLAY_HIDE_DONE_MS = 2000;
const OVERLAY_HIDE_ERROR_MS = 5000;
const PROGRESS_INSTALLING = 20;
const PROGRESS_STEP = 0.5;
const PROGRESS_CAP = 90;
const SKILL_SAVED_CLEAR_MS = 2000;
const STARTUP_DONE_MARK = 'kestrelway-startup-done';

const PROVIDERS = ['anthropic', 'gemini', 'openai'];
const PAGES = ['home', 'setup', 'skills', 'devices', 'settings'];

const EXTERNAL_LINKS = {
  'tailscale-signup-link': 'https://login.tailscale.com/start',
  'tailscale-download-link': 'https://tailscale.com/download',
  'docker-download-link': 'https://www.docker.com/products/docker-desktop/',
};

// ---------------------------------------------------------------------------
// Texts shown by the page
// ---------------------------------------------------------------------------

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
  tailscaleMissing: 'Not installed',
  tunnelInactive: 'Not active',
  hintGreen: 'Remote access ready — clients can connect from anywhere',
  hintAmber: 'Remote access via Cloudflare tunnel (limited reconnection). Install Tailscale for stable remote access.',
  hintGray: 'LAN only — clients must be on the same Wi-Fi network',
  tokenExpired: 'Token expired — new QR code generated',
  tempConnected: 'Temp device connected.',
  tokenVanished: 'Connection was forgotten — scan the new QR code to pair.',
  qrFailed: 'Failed to load QR code: ',
  tempQrNotice: 'Temp QR code — expires in 4 hours. Scan from any device for a temporary session.',
  tempQrFailed: 'Failed to generate temp QR: ',
  generateTempQr: 'Generate Temp QR',
  showQr: 'Show QR',
  startingTunnel: 'Starting tunnel...',
  generatingQr: 'Generating QR...',
  forgetConfirm: 'Forget the paired device? The mobile app will need to scan a new QR code.',
  forgotten: 'Connection forgotten — scan the new QR code to pair.',
  forgottenOffline: 'Connection forgotten locally. New QR will appear when the server starts.',
  qrOffline: 'Server offline — QR will regenerate on start.',
  manualShow: "Can't scan? Enter manually",
  manualHide: 'Hide manual details',
  copied: 'Copied!',
  copy: 'Copy',
  revokeOffline: 'Server is offline. Forget the entire connection instead?\nThis will revoke all devices when the server next starts.',
  unknownDevice: 'Unknown Device',
  duplicateEntry: 'Duplicate entry',
  pathExists: 'Path already exists',
  commandExists: 'Command already exists',
  settingsSaved: 'Settings saved',
  saveFailed: 'Failed to save: ',
  defaultsRestored: 'Defaults restored',
  restoreFailed: 'Failed to restore defaults: ',
  openingSignIn: 'Opening sign-in…',
  finishSignIn: 'Finish sign-in in browser…',
  signInTimeout: 'Timed out waiting for sign-in',
  signInFailed: 'Sign-in failed',
  launchingProxy: 'Launching…',
  proxyStartFailed: 'Failed to start',
  proxyConnected: 'Connected',
  proxyExited: 'Process exited - check logs',
  proxyDegraded: 'CLI session failed',
  proxyStopped: 'Stopped',
  testing: 'Testing…',
  testError: 'Error',
  unreachable: 'Unreachable',
  pinsDiffer: 'PINs do not match',
  pinSet: 'PIN set successfully',
  emergencyPinSet: 'Emergency PIN set',
  idleSaved: 'Idle timeout saved',
  setupComplete: 'Setup complete.',
  setupSkipped: 'Setup skipped.',
  depsReady: 'Dependencies ready.',
  depsFailed: 'Dependency installation failed.',
  depsFailedHint: 'You can still try starting the server. The app will retry on next launch.',
  depErrorHint: 'You can still try starting the server.',
  skillsUnavailable: 'Could not load skills. Is the server running?',
  noScripts: 'No scripts found.',
  scriptsFailed: 'Failed to load scripts.',
  loadingScripts: 'Loading scripts...',
  skillContentFailed: 'Failed to load skill content.',
  skillSaved: 'Saved',
};

const STARTUP_HINTS = [
  [120, 'This is taking a while. Check if uv and Python 3.12 are installed.'],
  [60, 'Taking longer than usual. The server is still trying to start.'],
  [30, 'Still starting... First-time setup can take a minute or two.'],
  [15, 'Installing dependencies... Hang tight.'],
];

const PROXY_TITLES = {
  running: 'Running',
  stopped: 'Stopped',
  degraded: 'Process alive but CLI session failed',
  starting: 'Starting…',
};

const CONNECTION_PATHS = { lan: 'LAN', tailscale: 'Tailscale', tunnel: 'Tunnel' };

const DEVICE_EVENTS = {
  connected: { title: 'Device Connected', body: (name) => `${name} connected` },
  token_replaced: { title: 'Device Replaced', body: (name) => `A new pairing replaced ${name}'s access` },
  revoked: { title: 'Device Revoked', body: (name) => `${name}'s access was revoked` },
};

const SKILL_BADGES = new Set(['prompt', 'workflow', 'python', 'mixed']);

// ---------------------------------------------------------------------------
// Page state
// ---------------------------------------------------------------------------

let serverState = 'stopped';
let canStart = false;
let pageSettings = null;
let qrObjectUrl = null;
let qrGeminiKey = '';
let regenerateQrOnStart = false;
let tempQrMode = false;
let tempDeviceConnected = false;
let tempBaselineClients = 0;
let lastClientCount = 0;
let permanentPairSeen = false;
let hadActiveToken = null;
let lastEventTimestamp = null;
let notificationsAllowed = false;

let healthPoll = null; // { timer } of the running health polling
let startupTimer = null;
let connectionRefreshBusy = false;

const manuallyStoppedProviders = new Set();
let supervisorTimer = null;
let supervisorBusy = false;

let setupProgress = 0;
let settingsEvaluated = false; // the start-up has applied the Start rule to the loaded settings
let dependenciesPending = false; // Start stays off until the dependency installation answers

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

const $ = (id) => document.getElementById(id);

function show(el, display = '') {
  if (el) el.style.display = display;
}

function hide(el) {
  if (el) el.style.display = 'none';
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** The text of a failed call: the shell rejects with the command's error text. */
function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

function ignore() {}

/** A job run at once and then every period; a restart replaces the running timer. */
function repeater(job) {
  let timer = null;
  return {
    restart(period) {
      this.stop();
      job();
      timer = setInterval(job, period);
    },
    stop() {
      clearInterval(timer);
      timer = null;
    },
  };
}

function escapeHtml(text) {
  return String(text ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#039;');
}

function nonEmpty(value) {
  return value !== undefined && value !== null && value !== '';
}

/** The part of an error text after its last colon, trimmed; the fallback when that is empty. */
function lastErrorPart(e, fallback) {
  const text = errorText(e);
  const part = text.slice(text.lastIndexOf(':') + 1).trim();
  return part || fallback;
}

/** The leading decimal number of a field's text, or NaN. */
function leadingNumber(text) {
  const match = /^\s*(\d+)/.exec(String(text));
  return match ? Number(match[1]) : NaN;
}

function setToggle(button, on) {
  button.dataset.on = on ? 'true' : 'false';
  button.textContent = on ? 'On' : 'Off';
}

function setStatusText(el, text, className) {
  el.textContent = text;
  el.className = className;
}

const connectionRefresh = repeater(() => refreshConnectionInfo());
const devicePolling = repeater(() => pollDevices());

// ---------------------------------------------------------------------------
// Navigation and the confirm dialog
// ---------------------------------------------------------------------------

function showPage(name) {
  if (!PAGES.includes(name)) return;
  document.querySelectorAll('.page').forEach((p) => p.classList.remove('active'));
  document.querySelectorAll('.nav-item').forEach((n) => n.classList.remove('active'));
  $(`page-${name}`).classList.add('active');
  document.querySelector(`.nav-item[data-page="${name}"]`).classList.add('active');
}

function showConfirmDialog(message) {
  return new Promise((resolve) => {
    const overlay = document.createElement('div');
    overlay.className = 'confirm-overlay';
    overlay.innerHTML =
      `<div class="confirm-card"><p class="confirm-message">${escapeHtml(message)}</p>` +
      '<div class="confirm-actions"><button class="confirm-btn confirm-cancel">Cancel</button>' +
      '<button class="confirm-btn confirm-ok">OK</button></div></div>';
    const close = (answer) => {
      overlay.remove();
      resolve(answer);
    };
    overlay.querySelector('.confirm-cancel').addEventListener('click', () => close(false));
    overlay.querySelector('.confirm-ok').addEventListener('click', () => close(true));
    document.body.appendChild(overlay);
  });
}

// ---------------------------------------------------------------------------
// Server state, start, stop, restart
// ---------------------------------------------------------------------------

function setServerState(state, message) {
  serverState = state;
  const look = SERVER_LOOKS[state];
  for (const dot of [$('status-dot'), $('sidebar-status-dot')]) {
    dot.style.background = look.color;
    dot.classList.toggle('pulsing', state === 'starting');
  }
  $('status-text').textContent = look.text;
  $('sidebar-status-text').textContent = look.sidebar;
  if (state !== 'starting') {
    stopStartupTimer();
    hide($('startup-timer'));
  }

  const detail = $('startup-detail');
  if (state === 'starting') {
    detail.style.color = '';
    detail.textContent = TEXT.launching;
    show(detail);
  } else if (state === 'error' && message) {
    detail.style.color = 'var(--red)';
    detail.textContent = message;
    show(detail);
  } else {
    hide(detail);
    detail.style.color = '';
    detail.textContent = '';
  }

  if (state === 'error') {
    $('start-btn').disabled = !canStart;
    $('stop-btn').disabled = true;
  }
  $('restart-btn').disabled = state !== 'running';

  const setupStatus = $('setup-server-status');
  if (state === 'running') {
    setupStatus.textContent = 'Running';
    setupStatus.className = 'setup-card-status running';
  } else {
    setupStatus.textContent = '';
    setupStatus.className = 'setup-card-status';
  }
}

function showQrWaiting(text) {
  const img = $('qr-image');
  hide(img);
  const placeholder = $('qr-placeholder');
  placeholder.textContent = text;
  show(placeholder);
  hide($('qr-notice'));
}

async function startServerFlow() {
  showQrWaiting(TEXT.waitingForServer);
  try {
    await invoke('start_server');
  } catch (e) {
    const text = errorText(e);
    const lower = text.toLowerCase();
    if (!lower.includes('already running') && !lower.includes('already in use')) {
      setServerState('error', text);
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
    await invoke('kill_port_process').catch(ignore);
    await sleep(PORT_RETRY_WAIT_MS);
    detail.style.color = '';
    try {
      await invoke('start_server');
    } catch (retryError) {
      setServerState('error', errorText(retryError));
      return;
    }
  }
  setServerState('starting');
  $('start-btn').disabled = true;
  $('stop-btn').disabled = false;
  startStartupTimer();
  startHealthPolling();
  if (pageSettings) {
    if (pageSettings.proxy_auto_start !== false) applyProviderModes(pageSettings);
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
    setServerState('error', TEXT.noResponse);
  } else if (poll.failures >= HEALTH_FAILURE_LIMIT && elapsed > HEALTH_FAILURE_MIN_MS) {
    stopHealthPolling();
    setServerState('error', TEXT.stoppedUnexpectedly);
  }
}

/** The server answered healthy: from the start flow or from the check at page load. */
async function onServerRunning({ fromStart }) {
  setServerState('running');
  $('start-btn').disabled = true;
  $('stop-btn').disabled = false;
  qrGeminiKey = pageSettings?.gemini_api_key || '';
  show($('connection-info'));
  const regenerate = regenerateQrOnStart;
  regenerateQrOnStart = false;
  await loadQrCode().catch(ignore);
  restartConnectionRefresh(regenerate ? CONNECTION_REFRESH_REGEN_MS : CONNECTION_REFRESH_MS);
  if (fromStart) {
    startDevicePolling();
    requestNotificationPermission();
  }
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

async function stopServerFlow() {
  setServerState('stopping');
  $('start-btn').disabled = true;
  $('stop-btn').disabled = true;
  stopHealthPolling();
  stopStartupTimer();
  connectionRefresh.stop();
  devicePolling.stop();
  stopSupervisor();
  manuallyStoppedProviders.clear();

  for (const provider of PROVIDERS) {
    await invoke('stop_proxy', { provider }).catch(ignore);
    setProxyIndicator(provider, 'stopped');
  }
  await notifyProxyChange();
  hide($('connection-info'));

  document.querySelectorAll('#devices-list .device-card').forEach((card) => {
    card.querySelector('.device-status-dot').className = 'device-status-dot disconnected';
    const badge = card.querySelector('.device-status-badge');
    badge.className = 'device-status-badge disconnected';
    badge.textContent = 'Disconnected';
  });

  await invoke('stop_server').catch(ignore);

  if (qrObjectUrl) URL.revokeObjectURL(qrObjectUrl);
  qrObjectUrl = null;
  $('qr-image').removeAttribute('src');
  showQrWaiting(TEXT.startServerForQr);

  setServerState('stopped');
  $('stop-btn').disabled = true;
  $('start-btn').disabled = !canStart;
}

async function restartServerFlow() {
  $('restart-btn').disabled = true;
  await stopServerFlow();
  try {
    await startServerFlow();
  } catch {
    $('start-btn').disabled = !canStart;
  }
}

async function loadTimeHealthCheck() {
  let healthy = false;
  try {
    healthy = (await invoke('check_server_health')) === true;
  } catch {
    return;
  }
  if (healthy) await onServerRunning({ fromStart: false });
}

// ---------------------------------------------------------------------------
// May the server be started; the API-key prompt
// ---------------------------------------------------------------------------

function evaluateCanStart(geminiKey) {
  const auth = pageSettings?.provider_auth;
  const cliProxy = !!auth && ['gemini', 'anthropic', 'openai'].some((p) => auth[p]?.mode === 'cli_proxy');
  canStart = nonEmpty(geminiKey) || cliProxy;
  if (canStart) hide($('api-key-prompt'));
  else show($('api-key-prompt'));
  $('start-btn').disabled = !canStart || dependenciesPending;
}

async function savePromptKey() {
  const input = $('prompt-key-input');
  const key = input.value.trim();
  if (!key) return;
  try {
    const settings = await invoke('load_settings');
    settings.gemini_api_key = key;
    await invoke('save_settings', { settings });
    pageSettings = settings;
    checkGeminiKeyChange(key);
    input.value = '';
  } catch (e) {
    $('api-key-prompt-text').textContent = TEXT.saveKeyFailed + errorText(e);
  }
}

function checkGeminiKeyChange(key) {
  evaluateCanStart(key);
  const current = key || '';
  if (serverState === 'running' && current !== qrGeminiKey) {
    qrGeminiKey = current;
    loadQrCode()
      .then(() => showNotice(TEXT.keyChanged))
      .catch(ignore);
  }
}

function toggleSecret(input, button) {
  const reveal = input.type === 'password';
  input.type = reveal ? 'text' : 'password';
  button.textContent = reveal ? 'Hide' : 'Show';
}

// ---------------------------------------------------------------------------
// Connection card, QR code, temporary QR, forgetting
// ---------------------------------------------------------------------------

function showNotice(text) {
  const notice = $('qr-notice');
  notice.textContent = text;
  show(notice);
}

function restartConnectionRefresh(period = CONNECTION_REFRESH_MS) {
  connectionRefresh.restart(period);
}

function tunnelHost(url) {
  return url.replace('https://', '').split('/')[0];
}

function showTokenExpiry(info) {
  const badge = $('token-expiry');
  if (!info.has_active_token || !nonEmpty(info.token_expires_at)) {
    hide(badge);
    return;
  }
  const expiry = new Date(info.token_expires_at);
  const days = Math.ceil((expiry.getTime() - Date.now()) / DAY_MS);
  if (days <= 0) {
    setStatusText(badge, TEXT.tokenExpired, 'info-badge expired');
  } else if (days <= TOKEN_EXPIRING_DAYS) {
    setStatusText(badge, `Token expires in ${days} day${days === 1 ? '' : 's'}`, 'info-badge expiring');
  } else {
    setStatusText(badge, `Expires ${expiry.toLocaleDateString()}`, 'info-badge');
  }
  show(badge);
}

function leaveTempMode() {
  tempQrMode = false;
  tempDeviceConnected = false;
  tempBaselineClients = 0;
}

async function refreshConnectionInfo() {
  if (connectionRefreshBusy) return;
  connectionRefreshBusy = true;
  try {
    let info;
    try {
      info = await invoke('fetch_connection_info');
    } catch {
      return;
    }
    await applyConnectionInfo(info);
  } finally {
    connectionRefreshBusy = false;
  }
}

async function applyConnectionInfo(info) {
  const clients = Number(info.connected_clients) || 0;
  $('info-lan-ip').textContent = info.lan_ip ?? '-';

  const tsBadge = $('info-tailscale-badge');
  if (info.tailscale_available && nonEmpty(info.tailscale_ip)) {
    $('info-tailscale').textContent = info.tailscale_ip;
    setStatusText(tsBadge, 'Active', 'info-badge');
    show(tsBadge);
  } else {
    $('info-tailscale').textContent = TEXT.tailscaleMissing;
    hide(tsBadge);
  }

  const tunnelBadge = $('info-tunnel-badge');
  if (info.tunnel_active && nonEmpty(info.tunnel_url)) {
    $('info-tunnel').textContent = tunnelHost(String(info.tunnel_url));
    tunnelBadge.textContent = 'Active';
    show(tunnelBadge);
  } else {
    $('info-tunnel').textContent = TEXT.tunnelInactive;
    hide(tunnelBadge);
  }

  $('info-clients').textContent = String(clients);

  const hint = $('connection-hint');
  if (info.tailscale_available) setStatusText(hint, TEXT.hintGreen, 'connection-hint hint-green');
  else if (info.tunnel_active) setStatusText(hint, TEXT.hintAmber, 'connection-hint hint-amber');
  else setStatusText(hint, TEXT.hintGray, 'connection-hint hint-gray');

  showTokenExpiry(info);

  if (info.has_active_token && nonEmpty(info.active_token)) {
    show($('manual-details-toggle'));
    $('manual-token').textContent = info.active_token;
    $('manual-host').textContent = info.lan_ip ?? '-';
    $('manual-port').textContent = String(info.server_port ?? '-');
  } else {
    hide($('manual-details-toggle'));
    hide($('manual-details'));
  }

  const permanent = !!info.has_active_token && info.token_connection_type === 'permanent';
  if (permanent && clients > 0) permanentPairSeen = true;
  lastClientCount = clients;

  const tempBtn = $('temp-qr-btn');
  if (tempQrMode) {
    if (tempDeviceConnected) {
      if (clients === 0) {
        tempQrMode = false;
        tempDeviceConnected = false;
        tempBtn.textContent = TEXT.generateTempQr;
        tempBtn.disabled = false;
        hide($('cancel-temp-qr-btn'));
        restartConnectionRefresh(CONNECTION_REFRESH_MS);
      }
    } else {
      tempBaselineClients = Math.min(tempBaselineClients, clients);
      if (clients > tempBaselineClients) {
        tempDeviceConnected = true;
        hide($('qr-image'));
        hide($('qr-placeholder'));
        showNotice(TEXT.tempConnected);
        tempBtn.textContent = TEXT.showQr;
        tempBtn.disabled = false;
        show(tempBtn);
        hide($('cancel-temp-qr-btn'));
        show($('forget-connection-btn'));
        hide($('paired-status'));
        restartConnectionRefresh(CONNECTION_REFRESH_MS);
      }
    }
  }

  if (!tempQrMode) {
    hide($('cancel-temp-qr-btn'));
    if (permanent && permanentPairSeen) {
      show($('paired-status'));
      hide($('qr-image'));
      hide($('qr-placeholder'));
      hide($('qr-notice'));
      show($('forget-connection-btn'));
      show(tempBtn);
    } else {
      hide($('paired-status'));
      hide($('forget-connection-btn'));
      show(tempBtn);
    }
  }

  if (hadActiveToken === true && !info.has_active_token) {
    leaveTempMode();
    permanentPairSeen = false;
    loadQrCode()
      .then(() => showNotice(TEXT.tokenVanished))
      .catch(ignore);
  }
  hadActiveToken = !!info.has_active_token;
}

async function loadQrCode(connectionType) {
  const placeholder = $('qr-placeholder');
  try {
    const bytes = await invoke('fetch_qr_code', connectionType ? { connectionType } : {});
    const blob = new Blob([new Uint8Array(bytes)], { type: 'image/png' });
    if (qrObjectUrl) URL.revokeObjectURL(qrObjectUrl);
    qrObjectUrl = URL.createObjectURL(blob);
    const img = $('qr-image');
    img.src = qrObjectUrl;
    show(img, 'block');
    hide(placeholder);
  } catch (e) {
    placeholder.textContent = TEXT.qrFailed + errorText(e);
    show(placeholder);
    throw e;
  }
}

async function onTempQr() {
  const button = $('temp-qr-btn');
  if (tempQrMode && qrObjectUrl) {
    const img = $('qr-image');
    img.src = qrObjectUrl;
    show(img, 'block');
    hide($('qr-placeholder'));
    hide($('paired-status'));
    hide(button);
    show($('cancel-temp-qr-btn'));
    showNotice(TEXT.tempQrNotice);
    return;
  }
  tempQrMode = true;
  tempBaselineClients = lastClientCount;
  tempDeviceConnected = false;
  button.disabled = true;
  button.textContent = TEXT.startingTunnel;
  hide($('paired-status'));
  try {
    await invoke('start_tunnel');
    button.textContent = TEXT.generatingQr;
    await loadQrCode('temp');
  } catch (e) {
    tempQrMode = false;
    button.disabled = false;
    button.textContent = TEXT.generateTempQr;
    showNotice(TEXT.tempQrFailed + errorText(e));
    return;
  }
  hide(button);
  show($('cancel-temp-qr-btn'));
  showNotice(TEXT.tempQrNotice);
  restartConnectionRefresh(CONNECTION_REFRESH_TEMP_MS);
}

function onCancelTempQr() {
  leaveTempMode();
  hide($('cancel-temp-qr-btn'));
  const button = $('temp-qr-btn');
  button.textContent = TEXT.generateTempQr;
  button.disabled = false;
  show(button);
  hide($('qr-notice'));
  loadQrCode().catch(ignore);
  restartConnectionRefresh(CONNECTION_REFRESH_MS);
}

async function forgetConnectionFlow() {
  await invoke('forget_connection').catch(ignore);
  hadActiveToken = false;
  leaveTempMode();
  permanentPairSeen = false;
  for (const id of ['paired-status', 'forget-connection-btn', 'temp-qr-btn', 'cancel-temp-qr-btn', 'token-expiry']) hide($(id));
  renderDevices([]);
  try {
    await loadQrCode();
  } catch {
    regenerateQrOnStart = true;
    showNotice(TEXT.forgottenOffline);
    hide($('qr-image'));
    const placeholder = $('qr-placeholder');
    placeholder.textContent = TEXT.qrOffline;
    show(placeholder);
    return;
  }
  await pollDevices();
  showNotice(TEXT.forgotten);
}

async function onForgetConnection() {
  if (await showConfirmDialog(TEXT.forgetConfirm)) await forgetConnectionFlow();
}

function onManualDetailsToggle() {
  const details = $('manual-details');
  const button = $('manual-details-toggle');
  if (details.style.display === 'none') {
    show(details, 'block');
    button.textContent = TEXT.manualHide;
  } else {
    hide(details);
    button.textContent = TEXT.manualShow;
  }
}

async function writeClipboard(text) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Older webviews: copy through a selected, off-screen text field.
    const field = document.createElement('textarea');
    field.value = text;
    field.style.position = 'fixed';
    field.style.left = '-9999px';
    document.body.appendChild(field);
    field.select();
    document.execCommand('copy');
    field.remove();
  }
}

async function onCopyToken() {
  const token = $('manual-token').textContent;
  if (!token || token === '-') return;
  await writeClipboard(token);
  const button = $('copy-token-btn');
  button.textContent = TEXT.copied;
  setTimeout(() => {
    button.textContent = TEXT.copy;
  }, COPY_FEEDBACK_MS);
}

// ---------------------------------------------------------------------------
// Devices and their notifications
// ---------------------------------------------------------------------------

function startDevicePolling() {
  devicePolling.restart(DEVICE_POLL_MS);
}

async function pollDevices() {
  let path = '/api/devices';
  if (lastEventTimestamp !== null) path += `?since=${encodeURIComponent(String(lastEventTimestamp))}`;
  try {
    const answer = await invoke('proxy_get', { path });
    if (!Array.isArray(answer?.devices)) throw new Error('no device list');
    renderDevices(answer.devices);
    notifyDeviceEvents(Array.isArray(answer.events) ? answer.events : []);
  } catch (e) {
    console.debug('Device poll failed:', e);
  }
}

function formatDate(value, options) {
  if (!nonEmpty(value)) return '-';
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? String(value) : date.toLocaleString(undefined, options);
}

function deviceCardHtml(device) {
  const connected = !!device.connected;
  const state = connected ? 'connected' : 'disconnected';
  const name = nonEmpty(device.device_name) ? device.device_name : TEXT.unknownDevice;
  const pathValue = nonEmpty(device.connection_path) ? CONNECTION_PATHS[device.connection_path] ?? device.connection_path : '-';
  const location = nonEmpty(device.last_location) ? device.last_location : '-';
  const paired = formatDate(device.paired_at, { month: 'short', day: 'numeric', year: 'numeric' });
  const lastSeen = formatDate(device.last_seen, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
  const idAttr = nonEmpty(device.device_id) ? ` data-device-id="${escapeHtml(device.device_id)}"` : '';
  const item = (label, valueHtml) =>
    `<div class="device-meta-item"><span class="device-meta-label">${label}</span><span class="device-meta-value">${valueHtml}</span></div>`;
  return (
    '<div class="device-card">' +
    '<div class="device-card-header">' +
    `<div class="device-name"><span class="device-status-dot ${state}"></span><span>${escapeHtml(name)}</span></div>` +
    `<span class="device-status-badge ${state}">${connected ? 'Connected' : 'Disconnected'}</span>` +
    '</div>' +
    '<div class="device-meta">' +
    item('Connection', `<span class="connection-path-badge">${escapeHtml(pathValue)}</span>`) +
    item('Location', escapeHtml(location)) +
    item('Paired', escapeHtml(paired)) +
    item('Last seen', escapeHtml(lastSeen)) +
    '</div>' +
    `<div class="device-actions"><button class="btn-revoke"${idAttr}>Revoke</button></div>` +
    '</div>'
  );
}

function renderDevices(devices) {
  const list = $('devices-list');
  if (!devices || devices.length === 0) {
    list.innerHTML = '';
    show($('devices-empty'));
    return;
  }
  hide($('devices-empty'));
  list.innerHTML = devices.map(deviceCardHtml).join('');
}

async function revokeDevice(deviceId) {
  const path = deviceId === null ? '/api/pair' : `/api/pair?device_id=${encodeURIComponent(deviceId)}`;
  try {
    await invoke('proxy_delete', { path });
    await pollDevices();
  } catch (e) {
    if (errorText(e).includes('Connection Failed') && (await showConfirmDialog(TEXT.revokeOffline))) {
      await forgetConnectionFlow();
    }
  }
}

function notifyDeviceEvents(events) {
  if (!events || events.length === 0) return;
  lastEventTimestamp = events[events.length - 1].timestamp ?? lastEventTimestamp;
  if (!notificationsAllowed) return;
  for (const event of events) {
    const kind = DEVICE_EVENTS[event.type];
    if (!kind) continue;
    const name = nonEmpty(event.device_name) ? event.device_name : TEXT.unknownDevice;
    Promise.resolve()
      .then(() => shellApi().notification.sendNotification({ title: kind.title, body: kind.body(name) }))
      .catch(ignore);
  }
}

async function requestNotificationPermission() {
  try {
    const notification = shellApi().notification;
    let allowed = await notification.isPermissionGranted();
    if (!allowed) allowed = (await notification.requestPermission()) === 'granted';
    notificationsAllowed = allowed === true;
  } catch {
    notificationsAllowed = false;
  }
}

// ---------------------------------------------------------------------------
// Settings form
// ---------------------------------------------------------------------------

const KEY_FIELDS = [
  ['gemini-key-input', 'gemini_api_key', 'Enter your Gemini API key'],
  ['openrouter-key-input', 'openrouter_api_key', 'Enter your OpenRouter API key'],
  ['openai-key-input', 'openai_api_key', 'Enter your OpenAI API key'],
  ['anthropic-key-input', 'anthropic_api_key', 'Enter your Anthropic API key'],
];

const KEY_TOGGLES = [
  ['toggle-key-visibility', 'gemini-key-input'],
  ['toggle-openrouter-visibility', 'openrouter-key-input'],
  ['toggle-openai-visibility', 'openai-key-input'],
  ['toggle-anthropic-visibility', 'anthropic-key-input'],
];

const LISTS = [
  { listId: 'restricted-paths-list', key: 'restricted_paths', inputId: 'new-path-input', buttonId: 'add-path-btn', exists: 'pathExists' },
  { listId: 'forbidden-commands-list', key: 'forbidden_commands', inputId: 'new-command-input', buttonId: 'add-command-btn', exists: 'commandExists' },
];

function refillForm() {
  fillSettingsForm(pageSettings);
}

function fillSettingsForm(settings) {
  for (const [id, key, placeholder] of KEY_FIELDS) {
    const input = $(id);
    input.value = typeof settings[key] === 'string' ? settings[key] : '';
    input.placeholder = placeholder;
  }
  for (const { listId, key } of LISTS) {
    const items = Array.isArray(settings[key]) ? settings[key] : [];
    renderEditableList(
      $(listId),
      items,
      (index, text) => replaceListEntry(key, index, text),
      (index) => removeListEntry(key, index),
    );
  }
  for (const provider of PROVIDERS) {
    const url = settings.provider_auth?.[provider]?.proxy_url;
    const port = nonEmpty(url) ? proxyPortFromUrl(url, null) : null;
    if (port) $(`sub-port-${provider}`).value = String(port);
  }
  setToggle($('proxy-autostart-toggle'), settings.proxy_auto_start !== false);
  refreshProviderStatus();
}

function listOf(key) {
  if (!Array.isArray(pageSettings[key])) pageSettings[key] = [];
  return pageSettings[key];
}

function replaceListEntry(key, index, text) {
  const list = listOf(key);
  if (list.includes(text)) {
    showSettingsStatus(TEXT.duplicateEntry, true);
  } else {
    list[index] = text;
  }
  refillForm();
}

function removeListEntry(key, index) {
  listOf(key).splice(index, 1);
  refillForm();
}

function addListEntry({ key, inputId, exists }) {
  const input = $(inputId);
  const text = input.value.trim();
  if (!text || !pageSettings) return;
  const list = listOf(key);
  if (list.includes(text)) {
    showSettingsStatus(TEXT[exists], true);
    return;
  }
  list.push(text);
  input.value = '';
  refillForm();
}

function renderEditableList(listEl, items, onReplace, onRemove) {
  listEl.innerHTML = '';
  items.forEach((item, index) => {
    const entry = document.createElement('li');
    const text = document.createElement('span');
    text.className = 'item-text';
    text.textContent = item;
    text.title = item;
    const actions = document.createElement('div');
    actions.className = 'item-actions';
    const edit = document.createElement('button');
    edit.className = 'btn btn-sm';
    edit.textContent = 'Edit';
    const remove = document.createElement('button');
    remove.className = 'btn btn-sm';
    remove.textContent = 'Remove';
    actions.append(edit, remove);
    entry.append(text, actions);
    listEl.appendChild(entry);

    let editor = null;
    const save = () => {
      const value = editor.value.trim();
      if (value && value !== item) onReplace(index, value);
      else refillForm();
    };
    edit.addEventListener('click', () => {
      if (editor) {
        save();
        return;
      }
      editor = document.createElement('input');
      editor.type = 'text';
      editor.className = 'inline-edit';
      editor.value = item;
      editor.addEventListener('keydown', (event) => {
        if (event.key === 'Enter') save();
        else if (event.key === 'Escape') refillForm();
      });
      text.replaceWith(editor);
      editor.focus();
      edit.textContent = 'Save';
    });
    remove.addEventListener('click', () => onRemove(index));
  });
}

function showSettingsStatus(text, isError) {
  const el = $('settings-status');
  el.textContent = text;
  el.className = isError ? 'error' : '';
  if (text) {
    setTimeout(() => {
      el.textContent = '';
      el.className = '';
    }, STATUS_CLEAR_MS);
  }
}

function emptyProviderAuth() {
  return Object.fromEntries(PROVIDERS.map((p) => [p, { mode: 'api_key', proxy_url: '' }]));
}

/**
 * Writes the page's settings document back. Away mode is changed by its own
 * commands meanwhile, so the file's current "away_mode" is kept rather than
 * the copy the page loaded earlier.
 */
async function persistSettings(settings) {
  try {
    const current = await invoke('load_settings');
    if (current && typeof current === 'object' && 'away_mode' in current) settings.away_mode = current.away_mode;
    else delete settings.away_mode;
  } catch {
    // Nothing newer to keep; the save below reports its own failure.
  }
  await invoke('save_settings', { settings });
}

async function saveSettingsForm() {
  if (!pageSettings) return;
  for (const [id, key] of KEY_FIELDS) pageSettings[key] = $(id).value.trim();
  pageSettings.proxy_auto_start = $('proxy-autostart-toggle').dataset.on === 'true';
  if (!pageSettings.provider_auth) pageSettings.provider_auth = emptyProviderAuth();
  for (const provider of PROVIDERS) {
    const entry = pageSettings.provider_auth[provider] ?? {};
    const port = leadingNumber($(`sub-port-${provider}`).value);
    entry.mode = entry.mode ?? 'api_key';
    entry.proxy_url = port > 0 ? `http://localhost:${port}` : entry.proxy_url ?? '';
    pageSettings.provider_auth[provider] = entry;
  }
  try {
    await persistSettings(pageSettings);
    pageSettings = await invoke('load_settings');
  } catch (e) {
    showSettingsStatus(TEXT.saveFailed + errorText(e), true);
    return;
  }
  fillSettingsForm(pageSettings);
  showSettingsStatus(TEXT.settingsSaved, false);
  checkGeminiKeyChange(pageSettings.gemini_api_key);
  applyProviderModes(pageSettings);
}

async function restoreDefaults() {
  try {
    pageSettings = await invoke('reset_settings');
  } catch (e) {
    showSettingsStatus(TEXT.restoreFailed + errorText(e), true);
    return;
  }
  fillSettingsForm(pageSettings);
  showSettingsStatus(TEXT.defaultsRestored, false);
}

async function openSettingsPage() {
  try {
    pageSettings = await invoke('load_settings');
    fillSettingsForm(pageSettings);
  } catch {
    // The form keeps what it shows.
  }
  await loadAwayModeConfig();
}

// ---------------------------------------------------------------------------
// Providers: sign-in, proxies, supervisor
// ---------------------------------------------------------------------------

function proxyPortFromUrl(url, fallback) {
  try {
    const port = Number(new URL(url).port);
    return port > 0 ? port : fallback;
  } catch {
    return fallback;
  }
}

function setProxyIndicator(provider, status) {
  const dot = $(`proxy-dot-${provider}`);
  dot.className = `proxy-dot ${status}`;
  dot.title = PROXY_TITLES[status] ?? status;
  $(`sub-start-${provider}`).disabled = status !== 'stopped';
  $(`sub-stop-${provider}`).disabled = status === 'stopped';
}

function providerStatus(provider, text, className = 'sub-status') {
  setStatusText($(`sub-status-${provider}`), text, className);
}

async function refreshSignInButton(provider) {
  let status;
  try {
    status = await invoke('cli_auth_status', { provider });
  } catch {
    return null;
  }
  const button = $(`sub-login-${provider}`);
  if (!status.cli_installed) {
    button.textContent = 'Install CLI';
    button.title = `Run: npm install -g ${status.npm_pkg}`;
  } else if (status.signed_in) {
    button.textContent = 'Signed in';
    button.title = nonEmpty(status.account) ? `Signed in as ${status.account} (click to switch)` : 'Signed in (click to re-auth)';
  } else {
    button.textContent = 'Sign in';
    button.title = 'Sign in via browser';
  }
  return status;
}

function refreshProviderStatus() {
  return Promise.all(
    PROVIDERS.map(async (provider) => {
      refreshSignInButton(provider);
      try {
        const answer = await invoke('proxy_status', { provider });
        setProxyIndicator(provider, answer.status);
      } catch {
        setProxyIndicator(provider, 'stopped');
      }
    }),
  );
}

async function onSignIn(provider) {
  const button = $(`sub-login-${provider}`);
  providerStatus(provider, TEXT.openingSignIn);
  button.disabled = true;
  try {
    await invoke('start_cli_login', { provider });
  } catch (e) {
    button.disabled = false;
    providerStatus(provider, lastErrorPart(e, TEXT.signInFailed), 'sub-status sub-error');
    return;
  }
  providerStatus(provider, TEXT.finishSignIn);
  let checks = 0;
  let finished = false;
  const timer = setInterval(async () => {
    checks += 1;
    const check = checks;
    if (check >= SIGN_IN_MAX_CHECKS) clearInterval(timer);
    const status = await refreshSignInButton(provider);
    if (finished) return;
    if (status?.signed_in) {
      finished = true;
      clearInterval(timer);
      button.disabled = false;
      providerStatus(provider, nonEmpty(status.account) ? `Signed in (${status.account})` : 'Signed in', 'sub-status sub-ok');
      $(`sub-start-${provider}`).click();
    } else if (check === SIGN_IN_MAX_CHECKS) {
      finished = true;
      button.disabled = false;
      providerStatus(provider, TEXT.signInTimeout, 'sub-status sub-error');
    }
  }, SIGN_IN_CHECK_MS);
}

async function proxyStatusCheck(provider) {
  let status;
  try {
    status = (await invoke('proxy_status', { provider })).status;
  } catch {
    return;
  }
  setProxyIndicator(provider, status);
  if (status === 'running') providerStatus(provider, TEXT.proxyConnected, 'sub-status sub-ok');
  else if (status === 'stopped') providerStatus(provider, TEXT.proxyExited, 'sub-status sub-error');
  else if (status === 'degraded') providerStatus(provider, TEXT.proxyDegraded, 'sub-status sub-error');
}

function saveProviderMode(provider, change) {
  if (!pageSettings) return;
  change(pageSettings);
  persistSettings(pageSettings).catch(ignore);
}

async function onProxyStart(provider) {
  const field = $(`sub-port-${provider}`);
  const port = leadingNumber(field.value);
  manuallyStoppedProviders.delete(provider);
  const args = port > 0 ? { provider, port } : { provider };
  try {
    await invoke('start_proxy', args);
  } catch (e) {
    providerStatus(provider, lastErrorPart(e, TEXT.proxyStartFailed), 'sub-status sub-error');
    return;
  }
  setProxyIndicator(provider, 'starting');
  saveProviderMode(provider, (settings) => {
    if (!settings.provider_auth) settings.provider_auth = emptyProviderAuth();
    settings.provider_auth[provider] = { mode: 'cli_proxy', proxy_url: `http://localhost:${field.value}` };
  });
  providerStatus(provider, TEXT.launchingProxy);
  evaluateCanStart(pageSettings?.gemini_api_key);
  setTimeout(() => {
    proxyStatusCheck(provider);
    notifyProxyChange();
  }, PROXY_CHECK_FIRST_MS);
  setTimeout(() => proxyStatusCheck(provider), PROXY_CHECK_SECOND_MS);
}

async function onProxyStop(provider) {
  try {
    await invoke('stop_proxy', { provider });
    manuallyStoppedProviders.add(provider);
  } catch {
    // The mode still becomes "api_key" below.
  }
  if (pageSettings?.provider_auth) {
    saveProviderMode(provider, (settings) => {
      const entry = settings.provider_auth[provider] ?? { proxy_url: '' };
      entry.mode = 'api_key';
      settings.provider_auth[provider] = entry;
    });
  }
  setProxyIndicator(provider, 'stopped');
  evaluateCanStart(pageSettings?.gemini_api_key);
  providerStatus(provider, TEXT.proxyStopped);
  notifyProxyChange();
  setTimeout(() => providerStatus(provider, ''), PROXY_STOPPED_CLEAR_MS);
}

async function onProxyTest(provider) {
  providerStatus(provider, TEXT.testing);
  try {
    const answer = await invoke('proxy_post', { path: '/api/provider-health', body: { provider } });
    if (answer?.status === 'ok') providerStatus(provider, TEXT.proxyConnected, 'sub-status sub-ok');
    else providerStatus(provider, nonEmpty(answer?.message) ? String(answer.message) : TEXT.testError, 'sub-status sub-error');
  } catch {
    providerStatus(provider, TEXT.unreachable, 'sub-status sub-error');
  }
  setTimeout(() => providerStatus(provider, ''), PROXY_TEST_CLEAR_MS);
}

function notifyProxyChange() {
  return invoke('proxy_post', { path: '/api/notify-proxy-change', body: {} }).catch(ignore);
}

function startProxyArgs(provider, entry) {
  const port = proxyPortFromUrl(entry?.proxy_url ?? '', 0);
  return port > 0 ? { provider, port } : { provider };
}

async function applyProviderModes(settings) {
  const auth = settings?.provider_auth;
  if (!auth) return;
  for (const provider of PROVIDERS) {
    if (auth[provider]?.mode === 'cli_proxy') {
      manuallyStoppedProviders.delete(provider);
      await invoke('start_proxy', startProxyArgs(provider, auth[provider])).catch(ignore);
    } else {
      await invoke('stop_proxy', { provider }).catch(ignore);
    }
  }
  refreshProviderStatus();
  setTimeout(() => {
    refreshProviderStatus();
    notifyProxyChange();
  }, PROXY_CHECK_FIRST_MS);
  setTimeout(refreshProviderStatus, PROXY_CHECK_SECOND_MS);
}

function superviseProxies() {
  if (supervisorTimer) return;
  supervisorTimer = setInterval(supervisePass, SUPERVISOR_MS);
}

function stopSupervisor() {
  clearInterval(supervisorTimer);
  supervisorTimer = null;
}

async function supervisePass() {
  if (supervisorBusy || !pageSettings?.provider_auth) return;
  supervisorBusy = true;
  try {
    for (const provider of PROVIDERS) {
      try {
        await superviseProvider(provider);
      } catch {
        // A failed call ends this provider's turn only.
      }
    }
  } finally {
    supervisorBusy = false;
  }
}

async function superviseProvider(provider) {
  const { status } = await invoke('proxy_status', { provider });
  setProxyIndicator(provider, status);
  const entry = pageSettings?.provider_auth?.[provider];
  if (manuallyStoppedProviders.has(provider) || pageSettings?.proxy_auto_start === false || entry?.mode !== 'cli_proxy') return;
  if (status === 'degraded') {
    await invoke('stop_proxy', { provider }).catch(ignore);
    setProxyIndicator(provider, 'stopped');
  } else if (status === 'stopped') {
    await invoke('start_proxy', startProxyArgs(provider, entry));
    setProxyIndicator(provider, 'starting');
    setTimeout(refreshProviderStatus, PROXY_CHECK_FIRST_MS);
  }
}

// ---------------------------------------------------------------------------
// Away Mode card
// ---------------------------------------------------------------------------

async function loadAwayModeConfig() {
  let config;
  try {
    config = await invoke('get_away_mode_config');
  } catch (e) {
    console.error('Failed to load away mode config:', e);
    return;
  }
  setToggle($('away-enabled-toggle'), !!config.enabled);
  setToggle($('away-idle-toggle'), !!config.idle_timeout_enabled);
  if (config.idle_timeout_enabled) show($('away-idle-minutes-row'), 'flex');
  else hide($('away-idle-minutes-row'));
  $('away-idle-minutes').value = String(config.auto_engage_minutes);
  $('engage-away-btn').disabled = !config.has_pin;
}

function showAwayStatus(el, text, isError) {
  el.textContent = text;
  el.className = isError ? 'away-status error' : 'away-status';
  if (text) {
    setTimeout(() => {
      el.textContent = '';
      el.className = 'away-status';
    }, STATUS_CLEAR_MS);
  }
}

async function awayCall(cmd, args, onSuccess) {
  try {
    await invoke(cmd, args);
  } catch (e) {
    showAwayStatus($('away-pin-status'), errorText(e), true);
    return;
  }
  onSuccess?.();
}

function onAwayToggle(button, argKey, afterChange) {
  const on = button.dataset.on !== 'true';
  return awayCall('update_away_mode_settings', { [argKey]: on }, () => {
    setToggle(button, on);
    afterChange?.(on);
  });
}

async function onSetPin(inputId, confirmId, statusId, cmd, successText, afterSuccess) {
  const input = $(inputId);
  const confirm = $(confirmId);
  const status = $(statusId);
  if (input.value !== confirm.value) {
    showAwayStatus(status, TEXT.pinsDiffer, true);
    return;
  }
  try {
    await invoke(cmd, { pin: input.value });
  } catch (e) {
    showAwayStatus(status, errorText(e), true);
    return;
  }
  showAwayStatus(status, successText, false);
  input.value = '';
  confirm.value = '';
  afterSuccess?.();
}

function idleMinutesValue() {
  const text = $('away-idle-minutes').value;
  if (text.trim() === '') return IDLE_MINUTES_DEFAULT;
  const value = leadingNumber(text);
  return Number.isNaN(value) ? IDLE_MINUTES_DEFAULT : value;
}

function stepIdleMinutes(delta) {
  const next = Math.min(IDLE_MINUTES_MAX, Math.max(IDLE_MINUTES_MIN, idleMinutesValue() + delta));
  $('away-idle-minutes').value = String(next);
}

function saveIdleMinutes() {
  const value = leadingNumber($('away-idle-minutes').value);
  if (Number.isNaN(value) || value < IDLE_MINUTES_MIN) return;
  awayCall('update_away_mode_settings', { autoEngageMinutes: value }, () =>
    showAwayStatus($('away-pin-status'), TEXT.idleSaved, false),
  );
}

// ---------------------------------------------------------------------------
// Start-up: first-launch setup, dependency overlay, update toast
// ---------------------------------------------------------------------------

function setupOverlay(visible) {
  if (visible) show($('setup-overlay'), 'flex');
  else hide($('setup-overlay'));
}

function setProgressWidth(percent) {
  $('setup-progress-bar').style.width = `${percent}%`;
}

function onSetupProgress({ payload }) {
  let text = payload;
  if (typeof payload === 'string') {
    try {
      const parsed = JSON.parse(payload);
      if (parsed && typeof parsed === 'object' && nonEmpty(parsed.message)) text = parsed.message;
    } catch {
      // A plain line of output.
    }
  } else if (payload && typeof payload === 'object' && nonEmpty(payload.message)) {
    text = payload.message;
  }
  $('setup-status').textContent = typeof text === 'string' ? text : JSON.stringify(text);
}

function onDepInstallProgress({ payload }) {
  let progress;
  try {
    progress = typeof payload === 'string' ? JSON.parse(payload) : payload;
    if (!progress || typeof progress !== 'object') throw new Error('not an object');
  } catch {
    setupOverlay(true);
    $('setup-status').textContent = String(payload);
    return;
  }
  setupOverlay(true);
  const status = $('setup-status');
  const detail = $('setup-detail');
  const hint = $('setup-hint');
  switch (progress.stage) {
    case 'gpu-detect':
      status.textContent = progress.message;
      setProgressWidth(10);
      break;
    case 'installing':
      status.textContent = progress.message;
      hint.textContent = progress.detail;
      setupProgress = PROGRESS_INSTALLING;
      setProgressWidth(setupProgress);
      break;
    case 'progress':
      status.textContent = progress.message;
      detail.textContent = progress.detail;
      setupProgress = Math.min(PROGRESS_CAP, setupProgress + PROGRESS_STEP);
      setProgressWidth(setupProgress);
      break;
    case 'done':
      status.textContent = progress.message;
      detail.textContent = '';
      hint.textContent = '';
      setProgressWidth(100);
      setTimeout(() => setupOverlay(false), OVERLAY_HIDE_DONE_MS);
      break;
    case 'error':
      status.textContent = progress.message;
      detail.textContent = progress.detail;
      hint.textContent = TEXT.depErrorHint;
      setProgressWidth(0);
      setTimeout(() => setupOverlay(false), OVERLAY_HIDE_ERROR_MS);
      break;
    default:
      break;
  }
}

async function listenSafely(event, handler) {
  try {
    await listen(event, handler);
  } catch (e) {
    console.warn(`Cannot listen to ${event}:`, e);
  }
}

async function startFirstLaunchSetup() {
  await listenSafely('setup-progress', onSetupProgress);
  invoke('run_first_launch_setup').then(
    (answer) => {
      if (answer !== 'ready') $('setup-status').textContent = TEXT.setupComplete;
    },
    (e) => {
      console.warn('First-launch setup error (non-fatal):', e);
      $('setup-status').textContent = TEXT.setupSkipped;
    },
  );
}

async function startDependencyInstall() {
  await listenSafely('dep-install-progress', onDepInstallProgress);
  const startBtn = $('start-btn');
  startBtn.disabled = true;
  dependenciesPending = true;
  invoke('ensure_dependencies_installed')
    .then(
      (answer) => {
        if (answer === 'ready') return;
        $('setup-status').textContent = TEXT.depsReady;
        setProgressWidth(100);
        setTimeout(() => setupOverlay(false), OVERLAY_HIDE_DONE_MS);
      },
      (e) => {
        console.error('Dependency install failed:', e);
        setupOverlay(true);
        $('setup-status').textContent = TEXT.depsFailed;
        $('setup-detail').textContent = errorText(e);
        $('setup-hint').textContent = TEXT.depsFailedHint;
        setProgressWidth(0);
        setTimeout(() => setupOverlay(false), OVERLAY_HIDE_ERROR_MS);
      },
    )
    .finally(() => {
      dependenciesPending = false;
      // Start is free once the installation has answered; when the settings were
      // already read, their rule decides instead of a blanket enable.
      startBtn.disabled = settingsEvaluated ? !canStart : false;
    });
}

async function checkForUpdate() {
  let update;
  try {
    update = await shellApi().updater.check();
  } catch (e) {
    console.warn('Update check failed (non-fatal):', e);
    return;
  }
  if (!update) return;
  $('update-version').textContent = update.version;
  show($('update-toast'), 'flex');
  $('update-restart').addEventListener('click', async () => {
    try {
      await shellApi().updater.downloadAndInstall();
      await shellApi().process.relaunch();
    } catch (e) {
      console.warn('Update failed:', e);
    }
  });
  $('update-dismiss').addEventListener('click', () => hide($('update-toast')));
}

// ---------------------------------------------------------------------------
// Skills page
// ---------------------------------------------------------------------------

function skillCardHtml(skill) {
  const name = escapeHtml(skill.name);
  const type = String(skill.skill_type ?? '');
  const badgeClass = SKILL_BADGES.has(type) ? ` badge-${type}` : '';
  const scriptsTab = skill.has_scripts
    ? `<button class="skill-tab" data-skill-tab="${name}" data-tab="scripts">Scripts</button>`
    : '';
  return (
    '<div class="skill-card">' +
    '<div class="skill-info">' +
    `<div class="skill-header"><span class="skill-name">${name}</span>` +
    `<span class="skill-type-badge${badgeClass}">${escapeHtml(type)}</span></div>` +
    `<p class="skill-description">${escapeHtml(skill.description)}</p>` +
    '</div>' +
    '<div class="skill-actions">' +
    `<button class="btn btn-sm skill-view-btn" data-skill="${name}">View</button>` +
    '<label class="skill-toggle">' +
    `<input type="checkbox" data-skill="${name}"${skill.enabled ? ' checked' : ''} />` +
    '<span class="toggle-track"></span>' +
    `<span class="skill-toggle-label">${skill.enabled ? 'Enabled' : 'Disabled'}</span>` +
    '</label>' +
    '</div>' +
    '<div class="skill-conflict-warning" style="display: none"></div>' +
    '</div>' +
    `<div class="skill-editor" id="skill-editor-${name}" style="display: none">` +
    '<div class="skill-editor-tabs">' +
    `<button class="skill-tab active" data-skill-tab="${name}" data-tab="md">SKILL.md</button>` +
    scriptsTab +
    '</div>' +
    `<div class="skill-tab-content" id="skill-tab-md-${name}">` +
    `<textarea class="skill-editor-textarea" id="skill-textarea-${name}" rows="12"></textarea>` +
    '<div class="skill-editor-controls">' +
    `<span class="skill-editor-status" id="skill-status-${name}"></span>` +
    `<button class="btn btn-sm" data-skill-close="${name}">Close</button>` +
    `<button class="btn btn-sm btn-accent" data-skill-save="${name}">Save</button>` +
    '</div>' +
    '</div>' +
    `<div class="skill-tab-content" id="skill-tab-scripts-${name}" style="display: none">` +
    `<div class="skill-scripts-list" id="skill-scripts-${name}">${TEXT.loadingScripts}</div>` +
    '<div class="skill-editor-controls">' +
    `<button class="btn btn-sm" data-skill-close="${name}">Close</button>` +
    '</div>' +
    '</div>' +
    '</div>'
  );
}

function workflowHtml(workflow) {
  const filename = String(workflow.filename ?? '');
  const kind = filename.endsWith('.py') ? 'python' : 'yaml';
  return (
    '<div class="workflow-item">' +
    '<div class="workflow-header">' +
    `<span class="workflow-name">${escapeHtml(workflow.name)}</span>` +
    `<span class="workflow-filename">${kind} — ${escapeHtml(filename)}</span>` +
    '</div>' +
    `<pre class="workflow-yaml">${escapeHtml(workflow.content)}</pre>` +
    '</div>'
  );
}

async function renderSkills() {
  const list = $('skills-list');
  const empty = $('skills-empty');
  if (!list || !empty) return;
  let skills;
  try {
    skills = await invoke('proxy_get', { path: '/api/skills' });
  } catch {
    list.innerHTML = `<p class="skill-description">${TEXT.skillsUnavailable}</p>`;
    hide(empty);
    return;
  }
  if (!Array.isArray(skills) || skills.length === 0) {
    list.innerHTML = '';
    show(empty, 'block');
    return;
  }
  hide(empty);
  list.innerHTML = skills.map(skillCardHtml).join('');
}

function skillViewButton(name) {
  return [...document.querySelectorAll('#skills-list .skill-view-btn')].find((b) => b.dataset.skill === name);
}

async function onSkillToggle(checkbox) {
  const name = checkbox.dataset.skill;
  const enabled = checkbox.checked;
  let answer;
  try {
    answer = await invoke('proxy_post', { path: `/api/skills/${name}/${enabled ? 'enable' : 'disable'}` });
  } catch {
    checkbox.checked = !enabled;
    return;
  }
  const card = checkbox.closest('.skill-card');
  card.querySelector('.skill-toggle-label').textContent = enabled ? 'Enabled' : 'Disabled';
  $('skill-restart-banner').classList.add('visible');
  const warning = card.querySelector('.skill-conflict-warning');
  const warnings = Array.isArray(answer?.warnings) ? answer.warnings : [];
  if (warnings.length > 0) {
    warning.innerHTML = warnings.map((w) => `<p>${escapeHtml(w)}</p>`).join('');
    show(warning, 'block');
  } else {
    warning.innerHTML = '';
    hide(warning);
  }
}

async function onSkillTab(tab) {
  const name = tab.dataset.skillTab;
  const editor = $(`skill-editor-${name}`);
  editor.querySelectorAll('.skill-tab').forEach((t) => t.classList.remove('active'));
  tab.classList.add('active');
  const mdPanel = $(`skill-tab-md-${name}`);
  const scriptsPanel = $(`skill-tab-scripts-${name}`);
  if (tab.dataset.tab !== 'scripts') {
    hide(scriptsPanel);
    show(mdPanel, 'block');
    return;
  }
  const scripts = $(`skill-scripts-${name}`);
  if (scripts.textContent === TEXT.loadingScripts) {
    try {
      const answer = await invoke('proxy_get', { path: `/api/skills/${name}/workflows` });
      const workflows = Array.isArray(answer?.workflows) ? answer.workflows : [];
      scripts.innerHTML =
        workflows.length === 0 ? `<p class="skill-description">${TEXT.noScripts}</p>` : workflows.map(workflowHtml).join('');
    } catch {
      scripts.innerHTML = `<p class="skill-description">${TEXT.scriptsFailed}</p>`;
    }
  }
  hide(mdPanel);
  show(scriptsPanel, 'block');
}

async function onSkillView(button) {
  const name = button.dataset.skill;
  const editor = $(`skill-editor-${name}`);
  if (editor.style.display !== 'none') {
    hide(editor);
    button.textContent = 'View';
    return;
  }
  const textarea = $(`skill-textarea-${name}`);
  try {
    const answer = await invoke('proxy_get', { path: `/api/skills/${name}` });
    textarea.value = answer?.content ?? '';
    show(editor, 'block');
    button.textContent = 'Hide';
  } catch {
    textarea.value = TEXT.skillContentFailed;
    show(editor, 'block');
  }
}

function onSkillClose(name) {
  hide($(`skill-editor-${name}`));
  const view = skillViewButton(name);
  if (view) view.textContent = 'View';
}

async function onSkillSave(name) {
  const status = $(`skill-status-${name}`);
  try {
    await invoke('proxy_put', { path: `/api/skills/${name}`, body: { content: $(`skill-textarea-${name}`).value } });
  } catch (e) {
    setStatusText(status, `Error: ${errorText(e)}`, 'skill-editor-status error');
    return;
  }
  setStatusText(status, TEXT.skillSaved, 'skill-editor-status saved');
  setTimeout(() => {
    status.textContent = '';
  }, SKILL_SAVED_CLEAR_MS);
}

function wireSkills() {
  const list = $('skills-list');
  list.addEventListener('click', (event) => {
    const target = event.target.closest('button');
    if (!target || !list.contains(target)) return;
    if (target.classList.contains('skill-view-btn')) onSkillView(target);
    else if (target.dataset.skillTab !== undefined) onSkillTab(target);
    else if (target.dataset.skillClose !== undefined) onSkillClose(target.dataset.skillClose);
    else if (target.dataset.skillSave !== undefined) onSkillSave(target.dataset.skillSave);
  });
  list.addEventListener('change', (event) => {
    const target = event.target;
    if (target.matches('input[type="checkbox"][data-skill]')) onSkillToggle(target);
  });
}

// ---------------------------------------------------------------------------
// Wiring and start-up
// ---------------------------------------------------------------------------

function on(id, handler, event = 'click') {
  $(id).addEventListener(event, handler);
}

function wireNavigation() {
  document.querySelectorAll('.nav-item').forEach((item) => {
    item.addEventListener('click', async () => {
      const page = item.dataset.page;
      showPage(page);
      if (page === 'settings') await openSettingsPage();
      else if (page === 'skills') await renderSkills();
      else if (page === 'devices') await pollDevices();
    });
  });
}

function wireHome() {
  on('start-btn', startServerFlow);
  on('stop-btn', stopServerFlow);
  on('restart-btn', restartServerFlow);
  on('prompt-key-save', savePromptKey);
  on('prompt-key-toggle', () => toggleSecret($('prompt-key-input'), $('prompt-key-toggle')));
  on('forget-connection-btn', onForgetConnection);
  on('temp-qr-btn', onTempQr);
  on('cancel-temp-qr-btn', onCancelTempQr);
  on('manual-details-toggle', onManualDetailsToggle);
  on('copy-token-btn', onCopyToken);
  $('devices-list').addEventListener('click', (event) => {
    const button = event.target.closest('.btn-revoke');
    if (button) revokeDevice(button.hasAttribute('data-device-id') ? button.dataset.deviceId : null);
  });
}

function wireSettings() {
  on('proxy-autostart-toggle', () => {
    const button = $('proxy-autostart-toggle');
    setToggle(button, button.dataset.on !== 'true');
  });
  for (const provider of PROVIDERS) {
    on(`sub-login-${provider}`, () => onSignIn(provider));
    on(`sub-start-${provider}`, () => onProxyStart(provider));
    on(`sub-stop-${provider}`, () => onProxyStop(provider));
    on(`sub-test-${provider}`, () => onProxyTest(provider));
  }
  for (const list of LISTS) on(list.buttonId, () => addListEntry(list));
  on('save-settings-btn', saveSettingsForm);
  on('restore-defaults-btn', restoreDefaults);
  for (const [buttonId, inputId] of KEY_TOGGLES) on(buttonId, () => toggleSecret($(inputId), $(buttonId)));

  on('away-enabled-toggle', () => onAwayToggle($('away-enabled-toggle'), 'enabled'));
  on('away-idle-toggle', () =>
    onAwayToggle($('away-idle-toggle'), 'idleTimeoutEnabled', (enabled) => {
      if (enabled) show($('away-idle-minutes-row'), 'flex');
      else hide($('away-idle-minutes-row'));
    }),
  );
  on('set-away-pin-btn', () =>
    onSetPin('away-pin-input', 'away-pin-confirm', 'away-pin-status', 'set_away_pin', TEXT.pinSet, () => {
      $('engage-away-btn').disabled = false;
    }),
  );
  on('set-emergency-pin-btn', () =>
    onSetPin('emergency-pin-input', 'emergency-pin-confirm', 'emergency-pin-status', 'set_emergency_pin', TEXT.emergencyPinSet),
  );
  on('idle-minutes-dec', () => stepIdleMinutes(-1));
  on('idle-minutes-inc', () => stepIdleMinutes(1));
  on('save-idle-minutes-btn', saveIdleMinutes);
  on('engage-away-btn', () => awayCall('engage_away_mode', {}));
}

function wireExternalLinks() {
  for (const [id, url] of Object.entries(EXTERNAL_LINKS)) {
    on(id, () => openExternal(url).catch((e) => console.error('Cannot open link:', e)));
  }
}

async function loadSettingsAtStart() {
  try {
    pageSettings = await invoke('load_settings');
  } catch {
    evaluateCanStart('');
    settingsEvaluated = true;
    return;
  }
  evaluateCanStart(pageSettings.gemini_api_key);
  settingsEvaluated = true;
  fillSettingsForm(pageSettings);
}

async function startPage() {
  setServerState('stopped');
  await startFirstLaunchSetup();
  await startDependencyInstall();
  await checkForUpdate();
  wireNavigation();
  wireHome();
  wireSettings();
  wireSkills();
  wireExternalLinks();
  await loadSettingsAtStart();
  await loadTimeHealthCheck();
  if (!canStart) showPage('home');
  // Lets tools measure how long the page takes to become fully usable.
  performance.mark(STARTUP_DONE_MARK);
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startPage);
else startPage();
