// The update toast, fed by a release manifest served on loopback.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import net from 'node:net';
import { once } from 'node:events';
import { test } from 'node:test';
import {
  eventually,
  isShown,
  openApp,
  requireUpdaterTestSwitches,
  textOf,
  waitForShown,
  waitForStartup,
  waitForText,
  waitForTextSeen,
  waitUntil,
  writeSettings,
} from './lib/harness.mjs';

const RUNNING_VERSION = '0.1.0-alpha.4';
const PACKAGE_BYTES = 'not a real program\n';

/** A well-formed minisign signature made with a key other than the release key. */
const FOREIGN_SIGNATURE = [
  'untrusted comment: signed by some other key',
  Buffer.concat([Buffer.from('ED'), Buffer.from('0123456789abcdef', 'hex'), Buffer.alloc(64, 7)]).toString('base64'),
  'trusted comment: timestamp:1740830400\tfile:kestrelway-ai-desktop',
  Buffer.alloc(64, 9).toString('base64'),
  '',
].join('\n');

/**
 * Serves latest.json for a version and a package signed with another key;
 * packageStatus other than 200 answers the package download with it.
 */
async function startFeed(t, version, { packageStatus = 200 } = {}) {
  requireUpdaterTestSwitches();
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const { port } = server.address();
    if (req.url === '/latest.json') {
      res.setHeader('Content-Type', 'application/json');
      res.end(
        JSON.stringify({
          version,
          notes: 'Test release',
          pub_date: '2025-03-01T12:00:00Z',
          platforms: {
            [`linux-${os.machine()}`]: {
              url: `http://127.0.0.1:${port}/kestrelway-ai-desktop`,
              signature: Buffer.from(FOREIGN_SIGNATURE).toString('base64'),
            },
          },
        }),
      );
    } else if (req.url === '/kestrelway-ai-desktop') {
      res.statusCode = packageStatus;
      res.end(PACKAGE_BYTES);
    } else {
      res.statusCode = 404;
      res.end();
    }
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return { url: `http://127.0.0.1:${server.address().port}/latest.json`, requests };
}

test('a newer release shows the update toast, which dismisses', async (t) => {
  const feed = await startFeed(t, '0.2.0');
  const { page } = await openApp(t, { env: { KESTRELWAY_AI_UPDATE_ENDPOINT: feed.url } });
  await waitForShown(page, 'update-toast');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('update-toast')).display), 'flex');
  assert.equal(await textOf(page, 'update-version'), '0.2.0');
  assert.match(await page.textContent('#update-toast'), /^\s*Update available: v0\.2\.0\s*Restart to update\s*×\s*$/);
  await page.click('#update-dismiss');
  await waitForShown(page, 'update-toast', false);
});

test('a failed update says why in the toast, which stays usable for a retry or a dismissal', async (t) => {
  const cases = [
    { name: 'a package that does not verify', packageStatus: 200, shown: 'Update failed: the download could not be verified, so nothing was installed.', detail: /signed with another key/ },
    { name: 'a download that fails', packageStatus: 500, shown: 'Update failed: the download did not complete. Check your connection and try again.', detail: /HTTP status 500/ },
  ];
  for (const { name, packageStatus, shown, detail } of cases) {
    await t.test(name, async (t) => {
      const feed = await startFeed(t, '0.2.0', { packageStatus });
      const { page, shell, calls } = await openApp(t, { env: { KESTRELWAY_AI_UPDATE_ENDPOINT: feed.url } });
      await waitForShown(page, 'update-toast');
      assert.equal(await isShown(page, 'update-error'), false, 'no failure before the first try');
      const program = path.join(shell.root, 'app', 'kestrelway-ai-browser-shell');
      const before = fs.readFileSync(program);
      const answers = [];
      page.on('requestfinished', async (request) => {
        if (request.postData()?.includes('plugin:updater|download_and_install')) answers.push(await (await request.response()).json());
      });

      await page.click('#update-restart');
      await eventually(() => answers.length === 1, { timeout: 30000, what: 'the download-and-install answer' });
      assert.ok('error' in answers[0], `refused: ${JSON.stringify(answers[0])}`);
      await waitForText(page, 'update-error', shown);
      assert.equal(await isShown(page, 'update-error'), true);
      assert.match(await page.getAttribute('#update-error', 'title'), detail, 'the updater\'s own words stay at hand');
      assert.equal(await page.isVisible('#update-toast'), true);
      assert.equal(await page.isEnabled('#update-restart'), true, 'the update can be tried again');
      assert.ok(!calls.some((c) => c.cmd === 'plugin:process|restart'), 'no restart is asked for');
      assert.ok(fs.readFileSync(program).equals(before), 'nothing was installed');
      assert.equal(shell.child.exitCode, null, 'the program did not restart');

      // A retry goes out again and ends the same way; then the toast dismisses.
      await page.click('#update-restart');
      await eventually(() => answers.length === 2, { timeout: 30000, what: 'the second answer' });
      await waitForText(page, 'update-error', shown);
      assert.ok(feed.requests.filter((r) => r === '/kestrelway-ai-desktop').length >= 2, 'the package was fetched again');
      await page.click('#update-dismiss');
      await waitForShown(page, 'update-toast', false);
    });
  }
});

/** A feed that accepts connections and never answers them. */
async function startStalledFeed(t) {
  requireUpdaterTestSwitches();
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('error', () => {});
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  t.after(() => {
    for (const socket of sockets) socket.destroy();
    return new Promise((resolve) => server.close(resolve));
  });
  return { url: `http://127.0.0.1:${server.address().port}/latest.json`, sockets };
}

test('a feed that never answers leaves the page usable at once', async (t) => {
  const feed = await startStalledFeed(t);
  const { page } = await openApp(t, {
    env: { KESTRELWAY_AI_UPDATE_ENDPOINT: feed.url },
    prepareHome: (home) => writeSettings(home, { version: 1, gemini_api_key: 'stalled-feed-key', restricted_paths: [], forbidden_commands: [] }),
    waitReady: false,
  });
  // The first click, made as soon as the page has loaded, opens Settings.
  await page.click('.nav-item[data-page="settings"]');
  await waitUntil(page, () => document.getElementById('page-settings').classList.contains('active'), null, {
    timeout: 3000,
    what: 'the Settings page to open',
  });
  await waitUntil(page, () => document.getElementById('gemini-key-input').value === 'stalled-feed-key', null, {
    timeout: 5000,
    what: 'the settings form to fill',
  });
  await waitForStartup(page, 10000);
  await eventually(() => feed.sockets.size > 0, { timeout: 5000, what: 'the update check to reach the feed' });
  assert.equal(await page.isHidden('#update-toast'), true, 'no answer, no toast');
});

function overlaps(a, b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

/** Bounding boxes, in window coordinates, of the toast and of the elements it must leave free. */
function boxes(page, ids) {
  return page.evaluate((list) => {
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    };
    return {
      toast: box(document.getElementById('update-toast')),
      window: { x: 0, y: 0, width: innerWidth, height: innerHeight },
      free: [...list.map((id) => [`#${id}`, document.getElementById(id)]), ...[...document.querySelectorAll('.nav-item')].map((el) => [`nav ${el.dataset.page}`, el]), ['#sidebar-status', document.getElementById('sidebar-status')]].map(([name, el]) => ({ name, box: box(el) })),
    };
  }, ids);
}

function assertToastLeavesFree({ toast, window, free }, where) {
  assert.ok(toast.width > 0 && toast.height > 0, `${where}: the toast is shown`);
  assert.ok(toast.x >= 0 && toast.y >= 0 && toast.x + toast.width <= window.width && toast.y + toast.height <= window.height, `${where}: the toast lies inside the window`);
  for (const { name, box } of free) {
    assert.ok(box.width > 0 && box.height > 0, `${where}: ${name} is laid out`);
    assert.ok(!overlaps(toast, box), `${where}: the toast ${JSON.stringify(toast)} covers ${name} ${JSON.stringify(box)}`);
  }
}

test('the update toast hides neither the pairing QR code nor the settings status line', async (t) => {
  const feed = await startFeed(t, '0.2.0');
  const { page } = await openApp(t, {
    env: { KESTRELWAY_AI_UPDATE_ENDPOINT: feed.url },
    prepareHome: (home) => writeSettings(home, { version: 1, gemini_api_key: 'test-key', restricted_paths: [], forbidden_commands: [] }),
  });
  assert.deepEqual(page.viewportSize(), { width: 900, height: 700 }, 'the default window size');
  await waitForShown(page, 'update-toast');

  await page.click('#start-btn');
  await waitForText(page, 'status-text', 'Running', { timeout: 60000 });
  await waitUntil(page, () => document.getElementById('qr-image').naturalWidth > 0, null, { timeout: 15000, what: 'the QR image' });
  assertToastLeavesFree(await boxes(page, ['qr-image', 'qr-area']), 'Home');
  // Scrolled so that the code's lower edge sits at the bottom of the window.
  await page.evaluate(() => document.getElementById('qr-image').scrollIntoView({ block: 'end' }));
  assertToastLeavesFree(await boxes(page, ['qr-image']), 'Home, scrolled');

  await page.click('.nav-item[data-page="settings"]');
  await page.locator('#save-settings-btn').scrollIntoViewIfNeeded();
  await page.click('#save-settings-btn');
  await waitForTextSeen(page, 'settings-status', 'Settings saved');
  assert.equal(await textOf(page, 'settings-status'), 'Settings saved');
  assertToastLeavesFree(await boxes(page, ['settings-status', 'save-settings-btn', 'restore-defaults-btn']), 'Settings');
});

test('the running version or an unreachable feed shows no toast', async (t) => {
  const feed = await startFeed(t, RUNNING_VERSION);
  const { page } = await openApp(t, { env: { KESTRELWAY_AI_UPDATE_ENDPOINT: feed.url } });
  // The check runs after the page has loaded: on a busy machine it may not have reached the feed yet.
  await eventually(() => feed.requests.length > 0, { timeout: 15000, what: 'the update check to reach the feed' });
  assert.deepEqual(feed.requests, ['/latest.json']);
  await page.waitForTimeout(1000); // time for the answer to be shown, were it shown
  assert.equal(await page.isHidden('#update-toast'), true);

  // The default test set-up points the updater at a port where nothing listens.
  const offline = await openApp(t);
  assert.equal(await offline.page.isHidden('#update-toast'), true);
});
