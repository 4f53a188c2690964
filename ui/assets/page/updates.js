// Updates: the shell's updater is asked at page start-up; an available update
// shows the toast, which downloads and installs it on request and says so in
// plain words when that fails, leaving the toast in place for another try.

import { $, errorText, hide, on, show } from './helpers.js';
import { shellApi } from './shell.js';

// The updater's own words for a failure are kept in the message's tooltip.
const FAILURES = [
  [/signature|signed with another key|public key/i, 'Update failed: the download could not be verified, so nothing was installed.'],
  [/could not fetch|could not store the download/i, 'Update failed: the download did not complete. Check your connection and try again.'],
];
const INSTALL_FAILED = 'Update failed: the update could not be installed.';
const RESTART_FAILED = 'The update is installed. Close and reopen Kestrelway AI to use it.';

function showFailure(text, detail) {
  const el = $('update-error');
  el.textContent = text;
  el.title = detail;
  show(el);
}

async function installUpdate() {
  const button = $('update-restart');
  button.disabled = true;
  hide($('update-error'));
  try {
    try {
      await shellApi().updater.downloadAndInstall();
    } catch (e) {
      const detail = errorText(e);
      console.warn('Update failed:', e);
      showFailure(FAILURES.find(([pattern]) => pattern.test(detail))?.[1] ?? INSTALL_FAILED, detail);
      return;
    }
    try {
      await shellApi().process.relaunch();
    } catch (e) {
      console.warn('Restart after the update failed:', e);
      showFailure(RESTART_FAILED, errorText(e));
    }
  } finally {
    button.disabled = false;
  }
}

export async function checkForUpdate() {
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
  on('update-restart', installUpdate);
  on('update-dismiss', () => hide($('update-toast')));
}
