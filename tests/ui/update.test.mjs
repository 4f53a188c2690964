// The update toast, fed by a release manifest served on loopback.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { once } from 'node:events';
import { test } from 'node:test';
import { eventually, openApp, requireUpdaterTestSwitches, textOf, waitForShown } from './lib/harness.mjs';

const RUNNING_VERSION = '0.1.0-alpha.4';
const PACKAGE_BYTES = 'not a real program\n';

/** Serves latest.json for a version and a package whose signature does not verify. */
async function startFeed(t, version) {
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
              signature: Buffer.from('untrusted comment: not signed by the release key\nAAAA\n').toString('base64'),
            },
          },
        }),
      );
    } else if (req.url === '/kestrelway-ai-desktop') {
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

test('an update whose package does not verify leaves the toast in place', async (t) => {
  const feed = await startFeed(t, '0.2.0');
  const { page, shell, calls } = await openApp(t, { env: { KESTRELWAY_AI_UPDATE_ENDPOINT: feed.url } });
  await waitForShown(page, 'update-toast');
  const program = path.join(shell.root, 'app', 'kestrelway-ai-browser-shell');
  const before = fs.readFileSync(program);
  const answers = [];
  page.on('requestfinished', async (request) => {
    if (request.postData()?.includes('plugin:updater|download_and_install')) answers.push(await (await request.response()).json());
  });
  await page.click('#update-restart');
  await eventually(() => answers.length === 1, { timeout: 30000, what: 'the download-and-install answer' });
  assert.ok('error' in answers[0], `refused: ${JSON.stringify(answers[0])}`);
  await page.waitForTimeout(300);
  assert.equal(await page.isVisible('#update-toast'), true);
  assert.ok(!calls.some((c) => c.cmd === 'plugin:process|restart'), 'no restart is asked for');
  assert.ok(fs.readFileSync(program).equals(before), 'nothing was installed');
  assert.equal(shell.child.exitCode, null, 'the program did not restart');
});

test('the running version or an unreachable feed shows no toast', async (t) => {
  const feed = await startFeed(t, RUNNING_VERSION);
  const { page } = await openApp(t, { env: { KESTRELWAY_AI_UPDATE_ENDPOINT: feed.url } });
  assert.deepEqual(feed.requests, ['/latest.json']);
  assert.equal(await page.isHidden('#update-toast'), true);

  // The default test set-up points the updater at a port where nothing listens.
  const offline = await openApp(t);
  assert.equal(await offline.page.isHidden('#update-toast'), true);
});
