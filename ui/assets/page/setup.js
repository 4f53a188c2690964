// First-launch setup and dependency installation: their progress events and
// the full-window setup overlay with its progress bar and spinner. Start is
// freed once the installation has answered.

import { $, errorText, hide, nonEmpty, show } from './helpers.js';
import { invoke, listen } from './shell.js';
import { releaseStartAfterDependencies } from './start-rule.js';

const OVERLAY_HIDE_DONE_MS = 2000;
const OVERLAY_HIDE_ERROR_MS = 5000;
const PROGRESS_INSTALLING = 20;
const PROGRESS_STEP = 0.5;
const PROGRESS_CAP = 90;

const TEXT = {
  setupComplete: 'Setup complete.',
  setupSkipped: 'Setup skipped.',
  depsReady: 'Dependencies ready.',
  depsFailed: 'Dependency installation failed.',
  retryHint: 'You can still try starting the server. The app will retry on next launch.',
  depErrorHint: 'You can still try starting the server.',
};

/** The dependency installation's progress value, kept across its events. */
let setupProgress = 0;

function setupOverlay(visible) {
  if (visible) show($('setup-overlay'), 'flex');
  else hide($('setup-overlay'));
}

/** The spinner turns while an installation runs and rests once it has failed. */
function setSpinnerTurning(turning) {
  const spinner = document.querySelector('#setup-overlay .setup-spinner');
  if (spinner) spinner.style.animationPlayState = turning ? 'running' : 'paused';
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
      setSpinnerTurning(true);
      status.textContent = progress.message;
      setProgressWidth(10);
      break;
    case 'installing':
      setSpinnerTurning(true);
      status.textContent = progress.message;
      hint.textContent = progress.detail;
      setupProgress = PROGRESS_INSTALLING;
      setProgressWidth(setupProgress);
      break;
    case 'progress':
      setSpinnerTurning(true);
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
      setSpinnerTurning(false);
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

/** A failed setup step on the overlay, with its error, for five seconds. */
function showFailure(status, detail, hint) {
  setupOverlay(true);
  setSpinnerTurning(false);
  $('setup-status').textContent = status;
  $('setup-detail').textContent = detail;
  $('setup-hint').textContent = hint;
  setProgressWidth(0);
  setTimeout(() => setupOverlay(false), OVERLAY_HIDE_ERROR_MS);
}

async function listenSafely(event, handler) {
  try {
    await listen(event, handler);
  } catch (e) {
    console.warn(`Cannot listen to ${event}:`, e);
  }
}

export async function startFirstLaunchSetup() {
  await listenSafely('setup-progress', onSetupProgress);
  invoke('run_first_launch_setup').then(
    (answer) => {
      if (answer !== 'ready') $('setup-status').textContent = TEXT.setupComplete;
    },
    (e) => {
      // Shown, not only written to the hidden status line: a setup that could
      // not run (uv missing, for one) would otherwise fail without a word.
      console.warn('First-launch setup error (non-fatal):', e);
      showFailure(TEXT.setupSkipped, errorText(e), TEXT.retryHint);
    },
  );
}

export async function startDependencyInstall() {
  await listenSafely('dep-install-progress', onDepInstallProgress);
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
        showFailure(TEXT.depsFailed, errorText(e), TEXT.retryHint);
      },
    )
    .finally(releaseStartAfterDependencies);
}
