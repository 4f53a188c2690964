// Start-up and the setup overlay: the page's start-up sequence, the
// first-launch setup status, the dependency installation behind the full-window
// overlay, the navigation and the Setup page's external links.

import { $, errorText, hide, nonEmpty, show, showPage } from './helpers.js';
import { wireAwayMode } from './away.js';
import { pollDevices, wirePairing } from './pairing.js';
import { wireProviders } from './providers.js';
import { evaluateCanStart, loadTimeHealthCheck, setServerState, wireServer } from './server.js';
import { fillSettingsForm, openSettingsPage, wireSettings } from './settings.js';
import { invoke, listen, openExternal } from './shell.js';
import { renderSkills, wireSkills } from './skills.js';
import { state } from './state.js';
import { checkForUpdate } from './updates.js';

const OVERLAY_HIDE_DONE_MS = 2000;
const OVERLAY_HIDE_ERROR_MS = 5000;
const PROGRESS_INSTALLING = 20;
const PROGRESS_STEP = 0.5;
const PROGRESS_CAP = 90;
const STARTUP_DONE_MARK = 'kestrelway-startup-done';

const TEXT = {
  setupComplete: 'Setup complete.',
  setupSkipped: 'Setup skipped.',
  depsReady: 'Dependencies ready.',
  depsFailed: 'Dependency installation failed.',
  depsFailedHint: 'You can still try starting the server. The app will retry on next launch.',
  depErrorHint: 'You can still try starting the server.',
};

const EXTERNAL_LINKS = {
  'tailscale-signup-link': 'https://login.tailscale.com/start',
  'tailscale-download-link': 'https://tailscale.com/download',
  'docker-download-link': 'https://www.docker.com/products/docker-desktop/',
};

/** The dependency installation's progress value, kept across its events. */
let setupProgress = 0;

// ---------------------------------------------------------------------------
// First-launch setup and the dependency overlay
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
  state.dependenciesPending = true;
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
      state.dependenciesPending = false;
      // Start is free once the installation has answered; when the settings were
      // already read, their rule decides instead of a blanket enable.
      startBtn.disabled = state.settingsEvaluated ? !state.canStart : false;
    });
}

// ---------------------------------------------------------------------------
// Wiring and the start-up sequence
// ---------------------------------------------------------------------------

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

function wireExternalLinks() {
  for (const [id, url] of Object.entries(EXTERNAL_LINKS)) {
    $(id).addEventListener('click', () => openExternal(url).catch((e) => console.error('Cannot open link:', e)));
  }
}

async function loadSettingsAtStart() {
  try {
    state.pageSettings = await invoke('load_settings');
  } catch {
    evaluateCanStart('');
    state.settingsEvaluated = true;
    return;
  }
  evaluateCanStart(state.pageSettings.gemini_api_key);
  state.settingsEvaluated = true;
  fillSettingsForm(state.pageSettings);
}

export async function startPage() {
  setServerState('stopped');
  await startFirstLaunchSetup();
  await startDependencyInstall();
  await checkForUpdate();
  wireNavigation();
  wireServer();
  wirePairing();
  wireSettings();
  wireProviders();
  wireAwayMode();
  wireSkills();
  wireExternalLinks();
  await loadSettingsAtStart();
  await loadTimeHealthCheck();
  if (!state.canStart) showPage('home');
  // Lets tools measure how long the page takes to become fully usable.
  performance.mark(STARTUP_DONE_MARK);
}
