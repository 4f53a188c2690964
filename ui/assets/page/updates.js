// Updates: the shell's updater is asked at page start-up; an available update
// shows the toast, which downloads and installs it on request.

import { $, hide, show } from './helpers.js';
import { shellApi } from './shell.js';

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
