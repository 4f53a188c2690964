// Without uv anywhere the user is told so: the first-launch setup shows its
// failure on the setup overlay, and Start names the cause in its error and
// stops waiting for a server on the QR card.

import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { isShown, openApp, waitForShown, waitForTextSeen, writeSettings } from './lib/harness.mjs';

const UV_MISSING = 'uv was not found on PATH; install it, or put it in ~/.local/bin or ~/.cargo/bin, where it is also looked for';
const SETUP_TIMEOUT_MS = 30000;
const OVERLAY_HIDE_AFTER_ERROR_MS = 5000;

test('without uv the setup overlay and Start both say that uv was not found', async (t) => {
  const { page, shell } = await openApp(t, {
    // The installed layout's resources/uv leads nowhere, and PATH holds no uv.
    uv: path.join('/nonexistent', 'uv'),
    env: { PATH: '/usr/bin:/bin' },
    prepareHome: (home) => writeSettings(home, { version: 1, gemini_api_key: 'test-key', restricted_paths: [], forbidden_commands: [] }),
  });
  assert.deepEqual(await shell.invoke('start_server'), { error: `Failed to start server: ${UV_MISSING}` });

  await waitForTextSeen(page, 'setup-detail', `Failed to start ML setup: ${UV_MISSING}`, { timeout: SETUP_TIMEOUT_MS });
  assert.equal(await isShown(page, 'setup-overlay'), true, 'the failed setup is on screen');
  // The cause is longer than the line: it stays on one line, ending in an ellipsis.
  const line = await page.evaluate(() => {
    const detail = document.getElementById('setup-detail');
    const style = getComputedStyle(detail);
    const text = document.createRange();
    text.selectNodeContents(detail);
    return {
      overflows: detail.scrollWidth > detail.clientWidth,
      ellipsis: style.textOverflow === 'ellipsis' && style.overflow === 'hidden',
      // The text's boxes, one row of them per line it takes.
      lines: new Set([...text.getClientRects()].map((rect) => Math.round(rect.top))).size,
    };
  });
  assert.equal(line.lines, 1, `the cause takes one line: ${JSON.stringify(line)}`);
  assert.equal(line.overflows, true, `the cause is cut short: ${JSON.stringify(line)}`);
  assert.equal(line.ellipsis, true, `the cut ends in an ellipsis: ${JSON.stringify(line)}`);
  assert.equal(await page.textContent('#setup-status'), 'Setup skipped.');
  assert.equal(await page.textContent('#setup-hint'), 'You can still try starting the server. The app will retry on next launch.');
  await waitForShown(page, 'setup-overlay', false, { timeout: OVERLAY_HIDE_AFTER_ERROR_MS + 3000 });

  await page.click('#start-btn');
  await waitForTextSeen(page, 'startup-detail', `Failed to start server: ${UV_MISSING}`);
  assert.equal(await page.textContent('#qr-placeholder'), 'Start the server to generate a pairing QR code');
  assert.equal(await isShown(page, 'qr-placeholder'), true);
});
