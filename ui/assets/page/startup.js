// Start-up: the page's start-up sequence, the wiring of every control, the
// navigation and the Setup page's external links.

import { wireAwayMode } from './away.js';
import { pollDevices } from './devices.js';
import { $, showPage } from './helpers.js';
import { wirePairing } from './pairing.js';
import { wireProviders } from './providers.js';
import { loadTimeHealthCheck, setServerState, wireServer } from './server.js';
import { fillSettingsForm, openSettingsPage, showSettingsRestored, wireSettings } from './settings.js';
import { startDependencyInstall, startFirstLaunchSetup } from './setup.js';
import { invoke, listen } from './shell.js';
import { renderSkills, wireSkills } from './skills.js';
import { canStart, evaluateCanStart, holdStartForDependencies } from './start-rule.js';
import { state } from './state.js';
import { checkForUpdate } from './updates.js';

const STARTUP_DONE_MARK = 'kestrelway-startup-done';

const EXTERNAL_LINKS = {
  'tailscale-signup-link': 'https://login.tailscale.com/start',
  'tailscale-download-link': 'https://tailscale.com/download',
  'docker-download-link': 'https://www.docker.com/products/docker-desktop/',
};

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

/** Opens a web address in the user's browser; the opener module loads on first use. */
async function openExternal(url) {
  const { open } = await import('../index-kJmyun7d.js');
  return open(url);
}

function wireExternalLinks() {
  for (const [id, url] of Object.entries(EXTERNAL_LINKS)) {
    $(id).addEventListener('click', () => openExternal(url).catch((e) => console.error('Cannot open link:', e)));
  }
}

function wireControls() {
  wireNavigation();
  wireServer();
  wirePairing();
  wireSettings();
  wireProviders();
  wireAwayMode();
  wireSkills();
  wireExternalLinks();
}

/**
 * The back end tells, while it reads the settings, that it found the file
 * unreadable and restored the defaults; heard before the first read.
 */
async function listenForRestoredSettings() {
  try {
    await listen('settings-restored', ({ payload }) => showSettingsRestored(payload?.copy));
  } catch (e) {
    console.error('Cannot listen to settings-restored:', e);
  }
}

async function loadSettingsAtStart() {
  try {
    state.pageSettings = await invoke('load_settings');
  } catch {
    evaluateCanStart('');
    return;
  }
  evaluateCanStart(state.pageSettings.gemini_api_key);
  fillSettingsForm(state.pageSettings);
}

export async function startPage() {
  setServerState('stopped');
  // Start waits for the dependency installation from the moment it can be clicked.
  holdStartForDependencies();
  // Every control answers at once; nothing below is waited for first.
  wireControls();
  await listenForRestoredSettings();
  await startFirstLaunchSetup();
  await startDependencyInstall();
  // The update check runs beside the rest: a slow feed must not hold the page.
  checkForUpdate();
  await loadSettingsAtStart();
  await loadTimeHealthCheck();
  if (!canStart()) showPage('home');
  // Lets tools measure how long the page takes to become fully usable.
  performance.mark(STARTUP_DONE_MARK);
}
