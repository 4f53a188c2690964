// The Home page against the local AI server: start and stop, a server that
// dies while shown running, a port held by another program, the pairing QR in
// its permanent and temporary forms, forgetting, and the device list.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import {
  eventually,
  freeServerPort,
  makeTempDir,
  openApp,
  textOf,
  waitForShown,
  waitForText,
  waitForTextStart,
  waitUntil,
  writeSettings,
} from './lib/harness.mjs';
import { dataDir, readTokens, registerDevice, writeFakeCloudflared } from './lib/standins.mjs';

const SERVER_START_TIMEOUT_MS = 60000;
const REFRESH_TIMEOUT_MS = 15000;
const TUNNEL_HOST = 'kw-page-test.trycloudflare.com';

function withKey(home) {
  writeSettings(home, { version: 1, gemini_api_key: 'test-key', restricted_paths: [], forbidden_commands: [] });
}

async function startServer(page) {
  await page.click('#start-btn');
  await waitForText(page, 'status-text', 'Running', { timeout: SERVER_START_TIMEOUT_MS });
  await waitForShown(page, 'qr-image');
}

/** The permanent token, as the page shows it under "Can't scan? Enter manually". */
async function shownToken(page) {
  await waitUntil(page, () => !['-', ''].includes(document.getElementById('manual-token').textContent), null, {
    timeout: REFRESH_TIMEOUT_MS,
    what: 'the pairing token',
  });
  return textOf(page, 'manual-token');
}

/** Waits until the page shows a token other than `old`, and returns it. */
async function newToken(page, old) {
  await waitUntil(page, (previous) => !['-', '', previous].includes(document.getElementById('manual-token').textContent), old, {
    timeout: REFRESH_TIMEOUT_MS,
    what: 'a new pairing token',
  });
  return textOf(page, 'manual-token');
}

/** Answers the desktop-notification plugin in place of the desktop, recording what the page shows. */
async function grantNotifications(page, shown) {
  await page.route('**/invoke', async (route) => {
    const body = JSON.parse(route.request().postData());
    if (!body.cmd.startsWith('plugin:notification|')) return route.continue();
    if (body.cmd === 'plugin:notification|notify') shown.push(body.args);
    const ok = body.cmd === 'plugin:notification|request_permission' ? 'granted' : body.cmd.endsWith('is_permission_granted') ? true : null;
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok }) });
  });
}

test('Start Server runs the server: the timer, Running, the QR image and the connection card', async (t) => {
  const { page, shell } = await openApp(t, { prepareHome: withKey });
  await page.click('#start-btn');

  await waitForText(page, 'status-text', 'Starting');
  const starting = await page.evaluate(() => ({
    sidebar: document.getElementById('sidebar-status-text').textContent,
    pulsing: document.getElementById('status-dot').classList.contains('pulsing'),
    timer: document.getElementById('startup-timer').textContent,
    detail: document.getElementById('startup-detail').textContent,
    start: document.getElementById('start-btn').disabled,
    stop: document.getElementById('stop-btn').disabled,
    placeholder: document.getElementById('qr-placeholder').textContent,
  }));
  assert.equal(starting.sidebar, 'Server starting...');
  assert.equal(starting.pulsing, true);
  assert.match(starting.timer, /^\d+s$/);
  assert.equal(starting.detail, 'Launching Python server with uv... This may take a moment on first run.');
  assert.equal(starting.start, true);
  assert.equal(starting.stop, false);
  assert.equal(starting.placeholder, 'Waiting for server...');

  await waitForText(page, 'status-text', 'Running', { timeout: SERVER_START_TIMEOUT_MS });
  await waitForShown(page, 'qr-image');
  const running = await page.evaluate(() => {
    const img = document.getElementById('qr-image');
    return {
      sidebar: document.getElementById('sidebar-status-text').textContent,
      dot: document.getElementById('status-dot').style.background,
      timerShown: getComputedStyle(document.getElementById('startup-timer')).display !== 'none',
      detailShown: getComputedStyle(document.getElementById('startup-detail')).display !== 'none',
      buttons: ['start-btn', 'stop-btn', 'restart-btn'].map((id) => document.getElementById(id).disabled),
      setupBadge: [document.getElementById('setup-server-status').textContent, document.getElementById('setup-server-status').className],
      qr: { shown: getComputedStyle(img).display, blob: img.src.startsWith('blob:') },
      placeholderShown: getComputedStyle(document.getElementById('qr-placeholder')).display !== 'none',
      card: getComputedStyle(document.getElementById('connection-info')).display !== 'none',
    };
  });
  assert.deepEqual(running, {
    sidebar: 'Server running',
    dot: 'rgb(34, 197, 94)',
    timerShown: false,
    detailShown: false,
    buttons: [true, false, false],
    setupBadge: ['Running', 'setup-card-status running'],
    qr: { shown: 'block', blob: true },
    placeholderShown: false,
    card: true,
  });
  await waitUntil(page, () => document.getElementById('qr-image').naturalWidth > 0, null, { what: 'the QR image to decode' });

  const token = await shownToken(page);
  assert.equal(token, readTokens(shell.home).find((t) => t.connection_type === 'permanent').token);
  const card = await page.evaluate(() =>
    Object.fromEntries(['info-lan-ip', 'info-tailscale', 'info-tunnel', 'info-clients', 'connection-hint', 'manual-port'].map((id) => [id, document.getElementById(id).textContent])),
  );
  assert.notEqual(card['info-lan-ip'], '-');
  assert.equal(card['info-tunnel'], 'Not active');
  assert.equal(card['info-clients'], '0');
  assert.equal(card['manual-port'], String(shell.serverPort));
  assert.match(card['connection-hint'], /^(LAN only — clients must be on the same Wi-Fi network|Remote access ready — clients can connect from anywhere)$/);
  assert.equal(await textOf(page, 'temp-qr-btn'), 'Generate Temp QR');

  // Manual details and the copy button.
  await page.click('#manual-details-toggle');
  assert.equal(await textOf(page, 'manual-details-toggle'), 'Hide manual details');
  await waitForShown(page, 'manual-details');
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(shell.url).origin });
  await page.click('#copy-token-btn');
  await waitForText(page, 'copy-token-btn', 'Copied!');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), token);
  await waitForText(page, 'copy-token-btn', 'Copy', { timeout: 3000 });
  await page.click('#manual-details-toggle');
  assert.equal(await textOf(page, 'manual-details-toggle'), "Can't scan? Enter manually");
  await waitForShown(page, 'manual-details', false);
});

test('Stop Server stops the server and returns the QR card to its waiting state', async (t) => {
  const { page, shell } = await openApp(t, { prepareHome: withKey });
  await startServer(page);
  await page.click('#stop-btn');
  await waitForText(page, 'status-text', 'Stopped', { timeout: 20000 });
  const stopped = await page.evaluate(() => ({
    sidebar: document.getElementById('sidebar-status-text').textContent,
    buttons: ['start-btn', 'stop-btn', 'restart-btn'].map((id) => document.getElementById(id).disabled),
    placeholder: document.getElementById('qr-placeholder').textContent,
    qrShown: getComputedStyle(document.getElementById('qr-image')).display !== 'none',
    qrSrc: document.getElementById('qr-image').getAttribute('src'),
    card: getComputedStyle(document.getElementById('connection-info')).display !== 'none',
  }));
  assert.deepEqual(stopped, {
    sidebar: 'Server stopped',
    buttons: [false, true, true],
    placeholder: 'Start the server to generate a pairing QR code',
    qrShown: false,
    qrSrc: null,
    card: false,
  });
  const health = await fetch(`http://127.0.0.1:${shell.serverPort}/health`).then(() => 'answered', () => 'refused');
  assert.equal(health, 'refused');
});

/** Processes of this test's server: those started with the server's marker under this HOME. */
function serverProcesses(home) {
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const environ = fs.readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0');
      if (environ.includes(`HOME=${home}`) && environ.some((v) => v.startsWith('KESTRELWAY_AI_SERVER_OF='))) pids.push(Number(entry));
    } catch {
      // Gone or not ours to read.
    }
  }
  return pids;
}

const GONE_TEXT = 'Server process appears to have stopped unexpectedly. Try starting again.';

test('a server that dies while shown running is shown in error within 20 s, with Start free and no QR', async (t) => {
  // The page's clock runs at its own pace until the server has died; then the
  // test moves it on, 5 s at a time, each health check answered before the next.
  const { page, shell } = await openApp(t, { prepareHome: withKey, clock: true });
  let checks = 0;
  page.on('requestfinished', (request) => {
    if (request.postData()?.includes('check_server_health')) checks += 1;
  });
  await startServer(page);
  const pids = serverProcesses(shell.home);
  assert.ok(pids.length > 0, 'the server runs with its marker');
  for (const pid of pids) process.kill(pid, 'SIGKILL');
  await eventually(() => serverProcesses(shell.home).length === 0, { what: 'the server to be gone' });

  for (let waited = 0; waited < 20_000 && (await textOf(page, 'status-text')) !== 'Error'; waited += 5_000) {
    const before = checks;
    await page.clock.runFor(5_000);
    await eventually(async () => checks > before || (await textOf(page, 'status-text')) === 'Error', {
      what: 'the health check to be answered',
    });
  }
  await waitForText(page, 'status-text', 'Error', { timeout: 1000 });
  const shown = await page.evaluate(() => ({
    detail: document.getElementById('startup-detail').textContent,
    sidebar: document.getElementById('sidebar-status-text').textContent,
    start: document.getElementById('start-btn').disabled,
    qr: getComputedStyle(document.getElementById('qr-image')).display,
    placeholder: document.getElementById('qr-placeholder').textContent,
  }));
  assert.deepEqual(shown, {
    detail: GONE_TEXT,
    sidebar: 'Server error',
    start: false,
    qr: 'none',
    placeholder: 'Start the server to generate a pairing QR code',
  });

  // Start brings it back.
  await startServer(page);
});

/** A plain listener on 127.0.0.1:port in a process of its own (not this program's server). */
async function holdPort(t, port) {
  const holder = spawn(process.execPath, ['-e', `require('net').createServer().listen(${port}, '127.0.0.1', () => console.log('listening'))`], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  t.after(() => holder.kill('SIGKILL'));
  holder.stdout.setEncoding('utf8');
  const [line] = await once(holder.stdout, 'data');
  assert.match(line, /listening/);
  return holder;
}

function connects(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

test('a port held by another program is left to it, and the error names that program', async (t) => {
  const serverPort = await freeServerPort();
  const holder = await holdPort(t, serverPort);
  const { page } = await openApp(t, { prepareHome: withKey, serverPort });
  await page.click('#start-btn');
  await waitForText(page, 'status-text', 'Error', { timeout: 20000 });
  const detail = await textOf(page, 'startup-detail');
  assert.match(
    detail,
    new RegExp(`^Port ${serverPort} is used by \\S+ \\(pid ${holder.pid}\\), which is not this program's server\\. Stop it or set KESTRELWAY_AI_PORT to a different port\\.$`),
  );
  assert.equal(holder.exitCode, null, 'the other program still runs');
  assert.ok(await connects(serverPort), 'and still listens');
  assert.equal(await page.isEnabled('#start-btn'), true);
});

test('the temporary QR shows, follows a temporary device, and goes back to the permanent QR', async (t) => {
  const bin = makeTempDir('kw-bin-');
  t.after(() => fs.rmSync(bin, { recursive: true, force: true }));
  writeFakeCloudflared(bin, TUNNEL_HOST);
  const { page, shell } = await openApp(t, { prepareHome: withKey, pathPrefix: [bin] });
  await startServer(page);
  await shownToken(page);
  const permanentSrc = await page.getAttribute('#qr-image', 'src');

  await page.click('#temp-qr-btn');
  await waitForShown(page, 'cancel-temp-qr-btn', true, { timeout: 30000 });
  assert.equal(await textOf(page, 'qr-notice'), 'Temp QR code — expires in 4 hours. Scan from any device for a temporary session.');
  assert.equal(await page.isHidden('#temp-qr-btn'), true);
  assert.equal(await textOf(page, 'cancel-temp-qr-btn'), 'Back to Permanent QR');
  assert.notEqual(await page.getAttribute('#qr-image', 'src'), permanentSrc, 'a new image');
  await waitForText(page, 'info-tunnel', TUNNEL_HOST, { timeout: REFRESH_TIMEOUT_MS });
  await waitForShown(page, 'info-tunnel-badge');
  assert.equal(await textOf(page, 'connection-hint').then((h) => h.startsWith('Remote access')), true);

  // A phone scans the temporary code.
  const temp = readTokens(shell.home).find((tok) => tok.connection_type === 'temp');
  assert.ok(temp, 'the server issued a temporary token');
  await registerDevice(shell.serverPort, temp.token, 'Guest Phone');
  await waitForText(page, 'qr-notice', 'Temp device connected.', { timeout: REFRESH_TIMEOUT_MS });
  assert.equal(await textOf(page, 'temp-qr-btn'), 'Show QR');
  assert.equal(await page.isHidden('#qr-image'), true);
  assert.equal(await page.isVisible('#forget-connection-btn'), true);

  // "Show QR" brings the temporary code back; "Back to Permanent QR" leaves the mode.
  await page.click('#temp-qr-btn');
  await waitForShown(page, 'qr-image');
  await waitForShown(page, 'cancel-temp-qr-btn');
  await page.click('#cancel-temp-qr-btn');
  await waitForText(page, 'temp-qr-btn', 'Generate Temp QR');
  assert.equal(await page.isEnabled('#temp-qr-btn'), true);
  assert.equal(await page.isHidden('#cancel-temp-qr-btn'), true);
  assert.equal(await page.isHidden('#qr-notice'), true);
  await waitForShown(page, 'qr-image');
});

test('a temporary QR that cannot start its tunnel shows the reason and leaves the mode', async (t) => {
  // No cloudflared on this PATH: the server answers with its reason as plain text.
  const { page } = await openApp(t, { prepareHome: withKey });
  await startServer(page);
  await page.click('#temp-qr-btn');
  await waitForTextStart(page, 'qr-notice', 'Failed to generate temp QR: ', { timeout: 30000 });
  assert.match(await textOf(page, 'qr-notice'), /cloudflared/);
  assert.equal(await textOf(page, 'temp-qr-btn'), 'Generate Temp QR');
  assert.equal(await page.isEnabled('#temp-qr-btn'), true);
  assert.equal(await page.isHidden('#cancel-temp-qr-btn'), true);
});

test('a paired phone shows as paired; forgetting asks first, then issues a new QR', async (t) => {
  const { page, shell } = await openApp(t, { prepareHome: withKey });
  await startServer(page);
  const token = await shownToken(page);
  await registerDevice(shell.serverPort, token, 'Pixel');
  await waitForShown(page, 'paired-status', true, { timeout: REFRESH_TIMEOUT_MS });
  assert.match(await textOf(page, 'paired-status'), /^Device paired/);
  await waitForTextStart(page, 'token-expiry', 'Expires ');
  assert.equal(await page.isHidden('#qr-image'), true);
  assert.equal(await page.isVisible('#forget-connection-btn'), true);

  // Cancel keeps everything.
  await page.click('#forget-connection-btn');
  assert.equal(await page.textContent('.confirm-message'), 'Forget the paired device? The mobile app will need to scan a new QR code.');
  await page.click('.confirm-cancel');
  assert.equal(await page.locator('.confirm-overlay').count(), 0);
  assert.ok(fs.existsSync(path.join(dataDir(shell.home), 'tokens.json')));
  assert.equal(await page.isVisible('#paired-status'), true);

  await page.click('#forget-connection-btn');
  await page.click('.confirm-ok');
  await waitForText(page, 'qr-notice', 'Connection forgotten — scan the new QR code to pair.');
  // The manual details show the new token at once, never the revoked one until the next refresh.
  const fresh = readTokens(shell.home).filter((tok) => tok.connection_type === 'permanent').at(-1)?.token;
  assert.ok(fresh && fresh !== token, 'the server issued a new token');
  assert.equal(await textOf(page, 'manual-token'), fresh);
  await waitForShown(page, 'qr-image');
  assert.equal(await page.isHidden('#paired-status'), true);
  assert.equal(await page.isHidden('#forget-connection-btn'), true);
  await assert.rejects(registerDevice(shell.serverPort, token, 'Stale'), /401/);
});

test('a failed temporary QR keeps its reason on screen while a device is paired', async (t) => {
  // No cloudflared on this PATH, so the tunnel cannot start.
  const { page, shell, calls } = await openApp(t, { prepareHome: withKey });
  await startServer(page);
  await registerDevice(shell.serverPort, await shownToken(page), 'Pixel');
  await waitForShown(page, 'paired-status', true, { timeout: REFRESH_TIMEOUT_MS });

  await page.click('#temp-qr-btn');
  await waitForTextStart(page, 'qr-notice', 'Failed to generate temp QR: ', { timeout: 30000 });
  const reason = await textOf(page, 'qr-notice');
  // Two connection refreshes (5 s apart) go by; the reason stays.
  const refreshes = () => calls.filter((c) => c.cmd === 'fetch_connection_info').length;
  const seen = refreshes();
  await eventually(() => refreshes() >= seen + 2, { timeout: REFRESH_TIMEOUT_MS, what: 'two connection refreshes' });
  await page.waitForTimeout(300);
  assert.equal(await page.isVisible('#qr-notice'), true);
  assert.equal(await textOf(page, 'qr-notice'), reason);
  assert.equal(await page.isVisible('#paired-status'), true, 'the paired state is shown beside it');
  assert.equal(await page.isEnabled('#temp-qr-btn'), true);
});

test('a paired device appears in the list with a notification and is revoked', async (t) => {
  const notifications = [];
  const name = '<b>Pixel</b> & "Co"';
  const { page, shell } = await openApp(t, { prepareHome: withKey, beforeLoad: (p) => grantNotifications(p, notifications) });
  await startServer(page);
  const token = await shownToken(page);

  await page.click('.nav-item[data-page="devices"]');
  await waitForShown(page, 'devices-empty');
  assert.equal(await textOf(page, 'devices-empty'), 'No paired devices. Scan a QR code from the Home tab to pair a device.');

  await registerDevice(shell.serverPort, token, name, { location: 'Desk' });
  await waitUntil(page, () => document.querySelectorAll('#devices-list .device-card').length === 1, null, {
    timeout: REFRESH_TIMEOUT_MS,
    what: 'the device card',
  });
  const card = await page.evaluate(() => {
    const el = document.querySelector('#devices-list .device-card');
    const meta = Object.fromEntries(
      [...el.querySelectorAll('.device-meta-item')].map((item) => [item.querySelector('.device-meta-label').textContent, item.querySelector('.device-meta-value').textContent]),
    );
    return {
      name: el.querySelector('.device-name').textContent,
      markup: el.querySelector('.device-name b') !== null,
      dot: el.querySelector('.device-status-dot').className,
      badge: [el.querySelector('.device-status-badge').className, el.querySelector('.device-status-badge').textContent],
      meta,
      revoke: el.querySelector('.btn-revoke').textContent,
      emptyShown: getComputedStyle(document.getElementById('devices-empty')).display !== 'none',
    };
  });
  assert.equal(card.name, name, 'the name is shown as text');
  assert.equal(card.markup, false);
  assert.equal(card.dot, 'device-status-dot connected');
  assert.deepEqual(card.badge, ['device-status-badge connected', 'Connected']);
  assert.equal(card.meta.Connection, 'LAN');
  assert.equal(card.meta.Location, 'Desk');
  assert.match(card.meta.Paired, /^[A-Z][a-z]{2} \d{1,2}, \d{4}$/);
  assert.notEqual(card.meta['Last seen'], '-');
  assert.equal(card.revoke, 'Revoke');
  assert.equal(card.emptyShown, false);

  await eventually(() => notifications.some((n) => n.title === 'Device Connected'), { timeout: REFRESH_TIMEOUT_MS, what: 'the connect notification' });
  assert.deepEqual(notifications.find((n) => n.title === 'Device Connected'), { title: 'Device Connected', body: `${name} connected` });

  await page.click('#devices-list .btn-revoke');
  await waitForShown(page, 'devices-empty', true, { timeout: REFRESH_TIMEOUT_MS });
  assert.equal(await page.locator('#devices-list .device-card').count(), 0);
  await eventually(() => notifications.some((n) => n.title === 'Device Revoked'), { timeout: REFRESH_TIMEOUT_MS, what: 'the revoke notification' });
  assert.deepEqual(notifications.find((n) => n.title === 'Device Revoked'), { title: 'Device Revoked', body: `${name}'s access was revoked` });
  assert.equal(notifications.filter((n) => n.title === 'Device Connected').length, 1, 'each event is shown once');
});

test('a connection path named like an object property is shown as it is', async (t) => {
  const paired = '2026-01-05T10:00:00.000Z';
  const device = (id, connectionPath) => ({
    device_id: id,
    device_name: id,
    token_hash: 'x'.repeat(64),
    connection_type: 'permanent',
    connection_path: connectionPath,
    last_location: '',
    paired_at: paired,
    last_seen: paired,
    expires_at: null,
  });
  const paths = [['d1', 'constructor'], ['d2', 'toString'], ['d3', '__proto__'], ['d4', 'tunnel']];
  const { page } = await openApp(t, {
    prepareHome: (home) => {
      withKey(home);
      fs.writeFileSync(path.join(dataDir(home), 'tokens.json'), JSON.stringify({ tokens: [], devices: paths.map(([id, p]) => device(id, p)) }));
    },
  });
  await startServer(page);
  await page.click('.nav-item[data-page="devices"]');
  await waitUntil(page, (n) => document.querySelectorAll('#devices-list .device-card').length === n, paths.length, { what: 'the device cards' });
  const shown = await page.evaluate(() =>
    [...document.querySelectorAll('#devices-list .device-card')].map((card) => [
      card.querySelector('.device-name').textContent,
      card.querySelector('.connection-path-badge').textContent,
    ]),
  );
  assert.deepEqual(shown, [['d1', 'constructor'], ['d2', 'toString'], ['d3', '__proto__'], ['d4', 'Tunnel']]);
});

test('revoking while the server is down offers to forget the whole connection', async (t) => {
  const { page, shell } = await openApp(t, { prepareHome: withKey });
  await startServer(page);
  const token = await shownToken(page);
  await registerDevice(shell.serverPort, token, 'Tablet');
  await page.click('.nav-item[data-page="devices"]');
  await waitUntil(page, () => document.querySelectorAll('#devices-list .device-card').length === 1, null, { timeout: REFRESH_TIMEOUT_MS });
  await page.click('.nav-item[data-page="home"]');
  await page.click('#stop-btn');
  await waitForText(page, 'status-text', 'Stopped', { timeout: 20000 });
  assert.equal(await page.textContent('#devices-list .device-status-badge'), 'Disconnected');

  await page.click('.nav-item[data-page="devices"]');
  await page.click('#devices-list .btn-revoke');
  await page.waitForSelector('.confirm-overlay');
  assert.equal(
    await page.textContent('.confirm-message'),
    'Server is offline. Forget the entire connection instead?\nThis will revoke all devices when the server next starts.',
  );
  await page.click('.confirm-ok');
  await waitForText(page, 'qr-notice', 'Connection forgotten locally. New QR will appear when the server starts.');
  await waitForShown(page, 'devices-empty');
  assert.equal(fs.existsSync(path.join(dataDir(shell.home), 'tokens.json')), false);
  assert.equal(await textOf(page, 'qr-placeholder'), 'Server offline — QR will regenerate on start.');

  // The next start brings a new QR code for a new pairing.
  await page.click('.nav-item[data-page="home"]');
  await startServer(page);
  const fresh = await newToken(page, token);
  await registerDevice(shell.serverPort, fresh, 'Tablet again');
});
