// Page start-up: the dependency installation behind the setup overlay, the
// first-launch setup, and a start with everything already in place.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { REPO, isShown, makeTempDir, openApp, waitForShown, waitForTextSeen, waitUntil, writeSettings } from './lib/harness.mjs';
import { dataDir, writeTool } from './lib/standins.mjs';

const OVERLAY_HIDE_AFTER_DONE_MS = 2000;
const OVERLAY_HIDE_AFTER_ERROR_MS = 5000;
const INSTALL_TIMEOUT_MS = 60000;

/** Records every distinct look of the setup overlay from the first script on. */
async function recordOverlay(page) {
  await page.addInitScript(() => {
    window.__overlayLog = [];
    const snapshot = () => {
      const overlay = document.getElementById('setup-overlay');
      const bar = document.getElementById('setup-progress-bar');
      if (!overlay || !bar) return;
      const entry = {
        shown: overlay.style.display !== 'none',
        status: document.getElementById('setup-status').textContent,
        detail: document.getElementById('setup-detail').textContent,
        hint: document.getElementById('setup-hint').textContent,
        width: bar.style.width,
        startDisabled: document.getElementById('start-btn').disabled,
        at: performance.now(),
      };
      const last = window.__overlayLog.at(-1);
      const same = last && ['shown', 'status', 'detail', 'hint', 'width', 'startDisabled'].every((k) => last[k] === entry[k]);
      if (!same) window.__overlayLog.push(entry);
    };
    new MutationObserver(snapshot).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  });
}

const overlayLog = (page) => page.evaluate(() => window.__overlayLog);

function withKey(home) {
  writeSettings(home, { version: 1, gemini_api_key: 'test-key', restricted_paths: [], forbidden_commands: [] });
}

test('a first start installs the dependencies behind the setup overlay with its progress bar', async (t) => {
  const { page, shell } = await openApp(t, { dependenciesInstalled: false, prepareHome: withKey, beforeLoad: recordOverlay, waitReady: false });

  await waitUntil(page, () => window.__overlayLog.some((e) => e.status === 'Dependencies installed successfully!'), null, {
    timeout: INSTALL_TIMEOUT_MS,
    what: 'the installation to finish',
    describe: async () => JSON.stringify(await overlayLog(page)),
  });
  await waitForShown(page, 'setup-overlay', false, { timeout: OVERLAY_HIDE_AFTER_DONE_MS + 3000 });
  const log = await overlayLog(page);
  const find = (status) => log.find((e) => e.shown && e.status === status);

  const detecting = find('Detecting your GPU...');
  assert.ok(detecting, 'the GPU probe is shown');
  assert.equal(detecting.width, '10%');
  assert.equal(detecting.startDisabled, true, 'Start waits for the installation');

  // No NVIDIA tool on this machine: the CPU download.
  const installing = find('Downloading Python dependencies');
  assert.ok(installing, 'the download stage is shown');
  assert.equal(installing.width, '20%');
  assert.equal(installing.hint, 'This download is ~500 MB and may take a few minutes');

  const progress = log.filter((e) => e.shown && e.status === 'Installing dependencies...');
  assert.ok(progress.length > 0, 'lines of uv sync are shown');
  assert.equal(progress[0].width, '20.5%', 'each line moves the bar by half a percent');
  assert.ok(progress.every((e) => e.detail.length > 0), 'each progress line shows its detail');
  assert.ok(progress.some((e) => /Creating virtual environment|Using CPython/.test(e.detail)));

  const done = find('Dependencies installed successfully!');
  assert.equal(done.width, '100%');
  assert.equal(done.detail, '');
  assert.equal(done.hint, '');
  const hidden = log.find((e) => !e.shown && e.at > done.at);
  assert.ok(hidden.at - done.at >= OVERLAY_HIDE_AFTER_DONE_MS - 100, 'the overlay stays two seconds after the end');

  assert.ok(log.some((e) => e.status === 'Setup complete.'), 'the first-launch setup reports its end');
  assert.equal(await page.isDisabled('#start-btn'), false);
  assert.ok(fs.existsSync(path.join(dataDir(shell.home), 'server-venv', 'pyvenv.cfg')));
  const status = JSON.parse(fs.readFileSync(path.join(dataDir(shell.home), 'setup_status.json'), 'utf8'));
  assert.equal(status.completed, true);
});

test('a failed installation shows its error in the overlay and frees Start', async (t) => {
  const bin = makeTempDir('kw-uv-');
  t.after(() => fs.rmSync(bin, { recursive: true, force: true }));
  // uv whose sync fails after one line; everything else goes to the stand-in.
  const uv = writeTool(
    path.join(bin, 'uv'),
    `if [ "$1" = sync ]; then echo "error: no solution for omniparser" >&2; exit 1; fi\nexec "${REPO}/dev/bin/uv" "$@"`,
  );
  const { page } = await openApp(t, { dependenciesInstalled: false, uv, prepareHome: withKey, beforeLoad: recordOverlay, waitReady: false });

  await waitUntil(page, () => window.__overlayLog.some((e) => e.status === 'Dependency installation failed.'), null, {
    timeout: INSTALL_TIMEOUT_MS,
    what: 'the failure to be shown',
    describe: async () => JSON.stringify(await overlayLog(page)),
  });
  const log = await overlayLog(page);
  const line = log.find((e) => e.status === 'Installing dependencies...');
  assert.equal(line?.detail, 'error: no solution for omniparser');
  const event = log.find((e) => e.status === 'Dependency installation failed');
  assert.equal(event?.detail, 'The app will retry on next launch');
  assert.equal(event?.hint, 'You can still try starting the server.');
  assert.equal(event?.width, '0%');

  const failed = log.find((e) => e.status === 'Dependency installation failed.');
  assert.equal(failed.shown, true);
  assert.equal(failed.detail, 'Dependency installation failed. The app will retry on next launch.');
  assert.equal(failed.hint, 'You can still try starting the server. The app will retry on next launch.');
  assert.equal(failed.width, '0%');
  await waitUntil(page, () => !document.getElementById('start-btn').disabled, null, { what: 'Start to be enabled after the answer' });

  await waitForShown(page, 'setup-overlay', false, { timeout: OVERLAY_HIDE_AFTER_ERROR_MS + 3000 });
  const end = (await overlayLog(page)).find((e) => !e.shown && e.at > failed.at);
  assert.ok(end.at - failed.at >= OVERLAY_HIDE_AFTER_ERROR_MS - 1500, 'the failure stays about five seconds');
});

/** The setup overlay's spinner, found by its place (just above the hint line), and whether it turns. */
function spinnerMotion(page) {
  return page.evaluate(async () => {
    const spinner = document.getElementById('setup-hint').previousElementSibling;
    const angle = () => getComputedStyle(spinner).transform;
    const first = angle();
    await new Promise((resolve) => setTimeout(resolve, 250));
    return {
      moved: angle() !== first,
      running: spinner.getAnimations().some((a) => a.playState === 'running'),
      shown: getComputedStyle(spinner).display !== 'none',
    };
  });
}

test('the spinner turns while the installation runs and stops once it has failed', async (t) => {
  const bin = makeTempDir('kw-uv-');
  t.after(() => fs.rmSync(bin, { recursive: true, force: true }));
  const release = path.join(bin, 'release');
  // uv whose sync reports a line, then waits until the test lets it fail.
  const uv = writeTool(
    path.join(bin, 'uv'),
    `if [ "$1" = sync ]; then echo "Resolved 3 packages" >&2; while [ ! -e "${release}" ]; do sleep 0.05; done; exit 1; fi\nexec "${REPO}/dev/bin/uv" "$@"`,
  );
  const { page } = await openApp(t, { dependenciesInstalled: false, uv, prepareHome: withKey, waitReady: false });
  await waitForShown(page, 'setup-overlay', true, { timeout: INSTALL_TIMEOUT_MS });
  await waitForTextSeen(page, 'setup-detail', 'Resolved 3 packages', { timeout: INSTALL_TIMEOUT_MS });
  assert.deepEqual(await spinnerMotion(page), { moved: true, running: true, shown: true }, 'the spinner turns during the installation');

  fs.writeFileSync(release, '');
  await waitForTextSeen(page, 'setup-status', 'Dependency installation failed.', { timeout: INSTALL_TIMEOUT_MS });
  assert.equal(await isShown(page, 'setup-overlay'), true, 'the failure is still on screen');
  assert.deepEqual(await spinnerMotion(page), { moved: false, running: false, shown: true }, 'the spinner rests');
});

test('with the dependencies in place the overlay never shows', async (t) => {
  const { page, calls } = await openApp(t, { prepareHome: withKey, beforeLoad: recordOverlay });
  const log = await overlayLog(page);
  assert.ok(log.every((e) => !e.shown), 'the overlay stayed hidden');
  assert.equal(await page.isDisabled('#start-btn'), false, 'a known key lets the server start');
  const order = calls.map((c) => c.cmd);
  // Each listener is registered before its command runs; the update check goes out first but is not waited for.
  assert.ok(order.indexOf('plugin:event|listen') < order.indexOf('run_first_launch_setup'));
  assert.ok(order.lastIndexOf('plugin:event|listen') < order.indexOf('ensure_dependencies_installed'));
  assert.ok(order.indexOf('plugin:updater|check') < order.indexOf('load_settings'));
  assert.ok(order.indexOf('load_settings') < order.indexOf('check_server_health'));
});

test('Start stays off until the installation has answered, then follows the key rule', async (t) => {
  const cases = [
    { key: 'test-key', startAfter: true },
    { key: '', startAfter: false },
  ];
  for (const { key, startAfter } of cases) {
    await t.test(key ? 'with a key' : 'without a key', async (t) => {
      const bin = makeTempDir('kw-uv-');
      t.after(() => fs.rmSync(bin, { recursive: true, force: true }));
      const release = path.join(bin, 'release');
      // uv whose sync waits until the test lets it fail; everything else goes to the stand-in.
      const uv = writeTool(
        path.join(bin, 'uv'),
        `if [ "$1" = sync ]; then while [ ! -e "${release}" ]; do sleep 0.05; done; exit 1; fi\nexec "${REPO}/dev/bin/uv" "$@"`,
      );
      const { page } = await openApp(t, {
        dependenciesInstalled: false,
        uv,
        prepareHome: (home) => writeSettings(home, { version: 1, gemini_api_key: key, restricted_paths: [], forbidden_commands: [] }),
      });
      // The start-up has loaded the settings and applied the key rule; the installation is still out.
      assert.equal(await isShown(page, 'api-key-prompt'), !key);
      assert.equal(await page.isDisabled('#start-btn'), true, 'Start waits for the installation');
      await page.waitForTimeout(500);
      assert.equal(await page.isDisabled('#start-btn'), true);

      fs.writeFileSync(release, '');
      await waitForTextSeen(page, 'setup-status', 'Dependency installation failed.', { timeout: INSTALL_TIMEOUT_MS });
      await page.waitForTimeout(300);
      assert.equal(await page.isDisabled('#start-btn'), !startAfter, startAfter ? 'the key lets Start on' : 'no key keeps Start off');
    });
  }
});
