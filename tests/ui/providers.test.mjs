// A provider row of the Settings page: the CLI's sign-in state, signing in,
// the proxy's Start, status dot, Test and Stop.

import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import { eventually, forgetTexts, openApp, readSettings, waitForText, waitForTextSeen, waitUntil, writeFile, writeSettings } from './lib/harness.mjs';
import { writeTool } from './lib/standins.mjs';

// proxy_status probes a provider's proxy on its default port.
const GEMINI_PORT = 3457;
const SIGN_IN_TIMEOUT_MS = 15000;
const PROXY_TIMEOUT_MS = 30000;

function portFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

function prepare(home) {
  writeSettings(home, { version: 1, gemini_api_key: 'test-key', restricted_paths: [], forbidden_commands: [] });
  // The Gemini CLI is installed in npm's per-user folder; the others are not installed.
  writeTool(path.join(home, '.npm-global', 'bin', 'gemini'), 'exit 0');
}

const row = (page, provider) =>
  page.evaluate((p) => {
    const $ = (id) => document.getElementById(id);
    return {
      login: [$(`sub-login-${p}`).textContent, $(`sub-login-${p}`).title, $(`sub-login-${p}`).disabled],
      dot: [$(`proxy-dot-${p}`).className, $(`proxy-dot-${p}`).title],
      start: $(`sub-start-${p}`).disabled,
      stop: $(`sub-stop-${p}`).disabled,
      status: [$(`sub-status-${p}`).textContent, $(`sub-status-${p}`).className],
    };
  }, provider);

test('a provider signs in, starts its proxy, passes the test and stops', async (t) => {
  assert.ok(await portFree(GEMINI_PORT), `port ${GEMINI_PORT} must be free for the Gemini proxy`);
  const { page, shell } = await openApp(t, { prepareHome: prepare });
  // The provider test goes through the local AI server.
  await page.click('#start-btn');
  await waitForText(page, 'status-text', 'Running', { timeout: 60000 });

  await page.click('.nav-item[data-page="settings"]');
  await waitForText(page, 'sub-login-openai', 'Install CLI');
  assert.equal(await page.getAttribute('#sub-login-openai', 'title'), 'Run: npm install -g @openai/codex');
  await waitForText(page, 'sub-login-gemini', 'Sign in');
  assert.deepEqual(await row(page, 'gemini'), {
    login: ['Sign in', 'Sign in via browser', false],
    dot: ['proxy-dot stopped', 'Stopped'],
    start: false,
    stop: true,
    status: ['', 'sub-status'],
  });

  await page.click('#sub-login-gemini');
  await waitForText(page, 'sub-status-gemini', 'Finish sign-in in browser…');
  assert.equal(await page.isDisabled('#sub-login-gemini'), true);

  // The user finishes signing in: the CLI leaves its credentials.
  writeFile(path.join(shell.home, '.gemini', 'oauth_creds.json'), '{"access_token": "x"}');
  writeFile(path.join(shell.home, '.gemini', 'google_accounts.json'), '{"active": "me@example.com"}');
  // The signed-in text gives way at once to the proxy start that signing in triggers.
  await waitForTextSeen(page, 'sub-status-gemini', 'Signed in (me@example.com)', { timeout: SIGN_IN_TIMEOUT_MS });
  const signedIn = await row(page, 'gemini');
  assert.deepEqual(signedIn.login, ['Signed in', 'Signed in as me@example.com (click to switch)', false]);

  // Signing in presses Start: the proxy comes up and the row follows it.
  await waitUntil(page, () => document.getElementById('proxy-dot-gemini').className === 'proxy-dot running', null, {
    timeout: PROXY_TIMEOUT_MS,
    what: 'the proxy to run',
    describe: async () => JSON.stringify(await row(page, 'gemini')),
  });
  await waitForTextSeen(page, 'sub-status-gemini', 'Launching…');
  await waitForText(page, 'sub-status-gemini', 'Connected', { timeout: PROXY_TIMEOUT_MS });
  assert.equal(await page.getAttribute('#sub-status-gemini', 'class'), 'sub-status sub-ok');
  const running = await row(page, 'gemini');
  assert.deepEqual(running.dot, ['proxy-dot running', 'Running']);
  assert.equal(running.start, true);
  assert.equal(running.stop, false);
  await eventually(() => readSettings(shell.home).provider_auth?.gemini?.mode === 'cli_proxy', { what: 'the subscription mode to be saved' });
  assert.deepEqual(readSettings(shell.home).provider_auth.gemini, { mode: 'cli_proxy', proxy_url: `http://localhost:${GEMINI_PORT}` });
  const health = await fetch(`http://127.0.0.1:${GEMINI_PORT}/health`).then((r) => r.json());
  assert.equal(health.session_active, true);

  await forgetTexts(page, 'sub-status-gemini');
  await page.click('#sub-test-gemini');
  await waitForTextSeen(page, 'sub-status-gemini', 'Testing…');
  await waitUntil(page, () => document.getElementById('sub-status-gemini').textContent !== 'Testing…', null, { what: 'the test result' });
  assert.deepEqual((await row(page, 'gemini')).status, ['Connected', 'sub-status sub-ok']);
  await waitForText(page, 'sub-status-gemini', '', { timeout: 8000 });

  await forgetTexts(page, 'sub-status-gemini');
  await page.click('#sub-stop-gemini');
  await waitForTextSeen(page, 'sub-status-gemini', 'Stopped');
  const stopped = await row(page, 'gemini');
  assert.deepEqual(stopped.dot, ['proxy-dot stopped', 'Stopped']);
  assert.equal(stopped.start, false);
  assert.equal(stopped.stop, true);
  await waitForText(page, 'sub-status-gemini', '', { timeout: 5000 });
  await eventually(() => readSettings(shell.home).provider_auth.gemini.mode === 'api_key', { what: 'the mode to return to api_key' });
  const after = await fetch(`http://127.0.0.1:${GEMINI_PORT}/health`).then(() => 'answered', () => 'refused');
  assert.equal(after, 'refused');
});

test('a provider test without the server reads Unreachable, and a failed start shows the reason', async (t) => {
  const { page } = await openApp(t, { prepareHome: prepare });
  await page.click('.nav-item[data-page="settings"]');
  await page.click('#sub-test-anthropic');
  await waitForText(page, 'sub-status-anthropic', 'Unreachable');
  assert.equal(await page.getAttribute('#sub-status-anthropic', 'class'), 'sub-status sub-error');

  // Signing in needs the CLI: the error's last part is shown.
  await page.click('#sub-login-openai');
  await waitForText(page, 'sub-status-openai', 'npm install -g @openai/codex');
  assert.equal(await page.getAttribute('#sub-status-openai', 'class'), 'sub-status sub-error');
  assert.equal(await page.isEnabled('#sub-login-openai'), true);
});

test('a proxy status word named like an object property is its own title', async (t) => {
  // The back end reports only the four known words; other words are fed to the
  // page here, as a newer proxy might report them.
  const words = { anthropic: 'constructor', gemini: 'toString', openai: '__proto__' };
  const { page } = await openApp(t, {
    prepareHome: prepare,
    beforeLoad: (p) =>
      p.route('**/invoke', async (route) => {
        const body = JSON.parse(route.request().postData());
        if (body.cmd !== 'proxy_status') return route.continue();
        return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: { status: words[body.args.provider] } }) });
      }),
  });
  for (const [provider, word] of Object.entries(words)) {
    await waitUntil(page, ([p, w]) => document.getElementById(`proxy-dot-${p}`).className === `proxy-dot ${w}`, [provider, word], {
      what: `the ${provider} dot`,
    });
    const dot = await row(page, provider);
    assert.deepEqual([dot.dot, dot.start, dot.stop], [[`proxy-dot ${word}`, word], true, false]);
  }
});
