// Providers and sign-in: each provider row's CLI sign-in state and sign-in,
// its proxy's Start, Stop and Test with the status dot, applying the provider
// modes, and the supervisor that restarts failed proxies.

import { $, ignore, lastErrorPart, nonEmpty, on, setStatusText } from './helpers.js';
import { recordProxyStarted, recordProxyStopped } from './settings-store.js';
import { invoke } from './shell.js';
import { evaluateCanStart } from './start-rule.js';
import { PROVIDERS, state } from './state.js';

const SUPERVISOR_MS = 30000;
const PROXY_CHECK_FIRST_MS = 2000;
const PROXY_CHECK_SECOND_MS = 5000;
const PROXY_STOPPED_CLEAR_MS = 2000;
const PROXY_TEST_CLEAR_MS = 5000;
const SIGN_IN_CHECK_MS = 2000;
const SIGN_IN_MAX_CHECKS = 60;

const TEXT = {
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
  badPort: 'Port must be a whole number from 1 to 65535',
};

const PORT_MAX = 65535;

// Looked up with the status word the back end reports: a map, so that an
// unknown word such as "toString" is shown as itself.
const PROXY_TITLES = new Map([
  ['running', 'Running'],
  ['stopped', 'Stopped'],
  ['degraded', 'Process alive but CLI session failed'],
  ['starting', 'Starting…'],
]);

/** Providers whose proxy was stopped with its Stop button; the supervisor leaves them alone. */
export const manuallyStoppedProviders = new Set();
let supervisorTimer = null;
let supervisorBusy = false;

export function proxyPortFromUrl(url, fallback) {
  try {
    const port = Number(new URL(url).port);
    return port > 0 ? port : fallback;
  } catch {
    return fallback;
  }
}

/** The port typed in a provider's row: a whole number from 1 to 65535, or null. */
export function proxyPortField(provider) {
  const text = $(`sub-port-${provider}`).value.trim();
  if (!/^\d+$/.test(text)) return null;
  const port = Number(text);
  return port >= 1 && port <= PORT_MAX ? port : null;
}

/** Says in the provider's row that its port field holds no usable port. */
export function showBadPort(provider) {
  providerStatus(provider, TEXT.badPort, 'sub-status sub-error');
}

export function setProxyIndicator(provider, status) {
  const dot = $(`proxy-dot-${provider}`);
  dot.className = `proxy-dot ${status}`;
  dot.title = PROXY_TITLES.get(status) ?? status;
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

export function refreshProviderStatus() {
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

/** The arguments of start_proxy: the port only when one is known. */
function startProxyArgs(provider, port) {
  return port > 0 ? { provider, port } : { provider };
}

async function onProxyStart(provider) {
  const port = proxyPortField(provider);
  if (port === null) {
    showBadPort(provider);
    return;
  }
  manuallyStoppedProviders.delete(provider);
  try {
    await invoke('start_proxy', startProxyArgs(provider, port));
  } catch (e) {
    providerStatus(provider, lastErrorPart(e, TEXT.proxyStartFailed), 'sub-status sub-error');
    return;
  }
  setProxyIndicator(provider, 'starting');
  recordProxyStarted(provider, `http://localhost:${port}`);
  providerStatus(provider, TEXT.launchingProxy);
  evaluateCanStart(state.pageSettings?.gemini_api_key);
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
  recordProxyStopped(provider);
  setProxyIndicator(provider, 'stopped');
  evaluateCanStart(state.pageSettings?.gemini_api_key);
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

export function notifyProxyChange() {
  return invoke('proxy_post', { path: '/api/notify-proxy-change', body: {} }).catch(ignore);
}

/** start_proxy for a provider in mode "cli_proxy", on the port of its stored proxy URL. */
function startStoredProxy(provider, entry) {
  return invoke('start_proxy', startProxyArgs(provider, proxyPortFromUrl(entry?.proxy_url ?? '', 0)));
}

export async function applyProviderModes(settings) {
  const auth = settings?.provider_auth;
  if (!auth) return;
  for (const provider of PROVIDERS) {
    if (auth[provider]?.mode === 'cli_proxy') {
      manuallyStoppedProviders.delete(provider);
      await startStoredProxy(provider, auth[provider]).catch(ignore);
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

export function superviseProxies() {
  if (supervisorTimer) return;
  supervisorTimer = setInterval(supervisePass, SUPERVISOR_MS);
}

export function stopSupervisor() {
  clearInterval(supervisorTimer);
  supervisorTimer = null;
}

async function supervisePass() {
  if (supervisorBusy || !state.pageSettings?.provider_auth) return;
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
  const entry = state.pageSettings?.provider_auth?.[provider];
  if (manuallyStoppedProviders.has(provider) || state.pageSettings?.proxy_auto_start === false || entry?.mode !== 'cli_proxy') return;
  if (status === 'degraded') {
    await invoke('stop_proxy', { provider }).catch(ignore);
    setProxyIndicator(provider, 'stopped');
  } else if (status === 'stopped') {
    await startStoredProxy(provider, entry);
    setProxyIndicator(provider, 'starting');
    setTimeout(refreshProviderStatus, PROXY_CHECK_FIRST_MS);
  }
}

export function wireProviders() {
  for (const provider of PROVIDERS) {
    on(`sub-login-${provider}`, () => onSignIn(provider));
    on(`sub-start-${provider}`, () => onProxyStart(provider));
    on(`sub-stop-${provider}`, () => onProxyStop(provider));
    on(`sub-test-${provider}`, () => onProxyTest(provider));
  }
}
