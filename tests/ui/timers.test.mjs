// The main page's and the overlay's timed behaviour under a controlled clock:
// health polling and its limits, the start-up timer's texts, the retry after
// "already running", token expiry, the connection refresh and device polling
// periods, the proxy supervisor, the sign-in wait and the overlay's PIN error.
// The watch over a running server and the retry after a refused port kill are
// here too. Every command is answered inside the page (lib/fake_backend.mjs),
// so minutes of page time pass in well under a second.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { CLOCK_START, openWithFakeBackend } from './lib/fake_backend.mjs';
import { forgetTexts, textOf } from './lib/harness.mjs';

const DAY_MS = 86_400_000;

/**
 * The in-page back end. Runs in the page, so it reads only window.__fake.state:
 * settings: load_settings' answer; health: successive check_server_health
 * answers ("true", "false" or "fail"), then healthRest ("true" once a check
 * answered true: a server that came up stays up unless the test says
 * otherwise); start: successive start_server answers (null, or an error text
 * to reject with); killError: kill_port_process's error text; info: the
 * connection information; holdInfo / holdStatus: answers held until the test
 * settles them; proxy: status per provider; signedInAt: the cli_auth_status
 * call that first reports a sign-in (0: never); devices: proxy_get's answer.
 */
function backend(fake) {
  const s = fake.state;
  const next = (list, rest) => (list?.length ? list.shift() : rest);
  const PNG = [137, 80, 78, 71, 13, 10, 26, 10];
  return {
    run_first_launch_setup: () => 'ready',
    ensure_dependencies_installed: () => 'ready',
    'plugin:updater|check': () => null,
    'plugin:notification|is_permission_granted': () => false,
    'plugin:notification|request_permission': () => 'denied',
    load_settings: () => structuredClone(s.settings),
    save_settings: ({ settings }) => {
      s.settings = settings;
      return null;
    },
    check_server_health: () => {
      const answer = next(s.health, s.healthRest ?? (s.wasHealthy ? 'true' : 'false'));
      if (answer === 'true') s.wasHealthy = true;
      if (answer === 'fail') throw 'Connection Failed';
      return answer === 'true';
    },
    start_server: () => {
      const answer = next(s.start, null);
      if (answer !== null) throw answer;
      return null;
    },
    stop_server: () => null,
    kill_port_process: () => {
      if (s.killError) throw s.killError;
      return null;
    },
    fetch_connection_info: () => (s.holdInfo ? fake.hold(s.info) : s.info),
    fetch_qr_code: () => {
      if (s.qrFails) throw 'Connection Failed';
      return PNG;
    },
    start_tunnel: () => null,
    forget_connection: () => null,
    proxy_get: () => s.devices ?? { devices: [], events: [] },
    proxy_post: () => ({ status: 'ok' }),
    proxy_status: ({ provider }) => {
      const status = { provider, status: s.proxy?.[provider] ?? 'stopped' };
      return s.holdStatus ? fake.hold(status) : status;
    },
    start_proxy: ({ provider }) => {
      s.proxy = { ...s.proxy, [provider]: 'starting' };
      return null;
    },
    stop_proxy: ({ provider }) => {
      s.proxy = { ...s.proxy, [provider]: 'stopped' };
      return null;
    },
    cli_auth_status: () => {
      s.authChecks = (s.authChecks ?? 0) + 1;
      const signedIn = !!s.signedInAt && s.authChecks >= s.signedInAt;
      return { cli_installed: true, signed_in: signedIn, account: signedIn ? 'ada@example.com' : '', npm_pkg: 'x' };
    },
    start_cli_login: () => null,
    get_away_mode_config: () => ({
      enabled: false,
      has_pin: false,
      has_emergency_pin: false,
      auto_engage_minutes: 5,
      idle_timeout_enabled: false,
    }),
    disengage_away_mode: () => {
      throw 'Invalid PIN';
    },
  };
}

const SETTINGS = { version: 1, gemini_api_key: 'k', restricted_paths: [], forbidden_commands: [] };

function connectionInfo(fields = {}) {
  return {
    lan_ip: '192.168.1.20',
    tailscale_available: false,
    tailscale_ip: '',
    tunnel_active: false,
    tunnel_url: '',
    connected_clients: 0,
    has_active_token: true,
    token_expires_at: new Date(CLOCK_START + 30 * DAY_MS).toISOString(),
    active_token: 'tok',
    server_port: 8000,
    token_connection_type: 'permanent',
    ...fields,
  };
}

function open(t, state, options = {}) {
  return openWithFakeBackend(t, backend, { ...options, state: { settings: SETTINGS, info: connectionInfo(), ...state } });
}

/** Calls of one command, as offsets in ms from `since`. */
async function callTimes(fake, cmd, since) {
  return (await fake.calls(cmd)).map((call) => call.at - since);
}

async function now(page) {
  return page.evaluate(() => Date.now());
}

/** Presses Start and answers the moment health polling began. */
async function pressStart(page) {
  const pressed = await now(page);
  await page.click('#start-btn');
  return pressed;
}

// ---------------------------------------------------------------------------
// Health polling
// ---------------------------------------------------------------------------

const TIMEOUT_TEXT = 'Server did not respond after 3 minutes. Try stopping and starting again.';
const STOPPED_TEXT = 'Server process appears to have stopped unexpectedly. Try starting again.';

for (const { name, polls, calls, text } of [
  {
    name: 'a server that never answers true ends in the 3-minute error at the first check after 180 s',
    polls: [],
    calls: 361, // ticks every 500 ms; the 360th finds exactly 180 s, which is not past the limit
    text: TIMEOUT_TEXT,
  },
  {
    name: '20 failed calls end polling only once more than 30 s have passed',
    polls: Array(400).fill('fail'),
    calls: 61, // 20 failures come at 10 s; the first tick past 30 s ends it
    text: STOPPED_TEXT,
  },
  {
    name: 'a false answer resets the failure count',
    // 49 failures, one false at 25 s, then failures: the 20th after it is the 70th call (35 s)
    polls: [...Array(49).fill('fail'), 'false', ...Array(400).fill('fail')],
    calls: 70,
    text: STOPPED_TEXT,
  },
]) {
  test(`health polling: ${name}`, async (t) => {
    const { page, fake } = await open(t, { health: ['false', ...polls] });
    const pressed = await pressStart(page);
    await page.clock.runFor(181_000);
    const times = (await callTimes(fake, 'check_server_health', pressed)).slice(1); // the first is the load check
    assert.equal(times.length, calls, `health checks: ${times.length}`);
    assert.deepEqual(times.slice(0, 3), [500, 1000, 1500]);
    assert.equal(times.at(-1), calls * 500);
    assert.equal(await textOf(page, 'status-text'), 'Error');
    assert.equal(await textOf(page, 'startup-detail'), text);
  });
}

test('health polling: the error does not come one tick early', async (t) => {
  const { page } = await open(t, { health: ['false', ...Array(400).fill('fail')] });
  await pressStart(page);
  await page.clock.runFor(30_000);
  assert.equal(await textOf(page, 'status-text'), 'Starting');
  await page.clock.runFor(500);
  assert.equal(await textOf(page, 'status-text'), 'Error');
});

test('health polling: a check still out skips the ticks until it answers', async (t) => {
  const { page, fake } = await open(t, { health: ['false'] });
  await page.evaluate(() => {
    const answer = window.__fake.handlers.check_server_health;
    window.__fake.handlers.check_server_health = (args, fake) => (fake.state.holdHealth ? fake.hold(false) : answer(args, fake));
  });
  await fake.set({ holdHealth: true });
  const pressed = await pressStart(page);
  await page.clock.runFor(5_000);
  assert.deepEqual(await callTimes(fake, 'check_server_health', pressed).then((t) => t.slice(1)), [500]);
  await fake.set({ holdHealth: false });
  await fake.settlePending();
  await page.clock.runFor(500);
  assert.deepEqual(await callTimes(fake, 'check_server_health', pressed).then((t) => t.slice(1)), [500, 5500]);
});

// ---------------------------------------------------------------------------
// The start-up timer
// ---------------------------------------------------------------------------

const LAUNCH_TEXT = 'Launching Python server with uv... This may take a moment on first run.';
const HINTS = [
  [15, 'Installing dependencies... Hang tight.'],
  [30, 'Still starting... First-time setup can take a minute or two.'],
  [60, 'Taking longer than usual. The server is still trying to start.'],
  [120, 'This is taking a while. Check if uv and Python 3.12 are installed.'],
];

test('start-up timer: counts seconds and shows each hint at its threshold', async (t) => {
  const { page } = await open(t, { health: ['false'] });
  await pressStart(page);
  assert.equal(await textOf(page, 'startup-timer'), '0s');
  let elapsed = 0;
  let before = LAUNCH_TEXT;
  for (const [seconds, hint] of HINTS) {
    await page.clock.runFor(seconds * 1000 - 1 - elapsed);
    assert.equal(await textOf(page, 'startup-detail'), before, `just before ${seconds}s`);
    assert.equal(await textOf(page, 'startup-timer'), `${seconds - 1}s`);
    await page.clock.runFor(1);
    elapsed = seconds * 1000;
    assert.equal(await textOf(page, 'startup-detail'), hint, `at ${seconds}s`);
    assert.equal(await textOf(page, 'startup-timer'), `${seconds}s`);
    before = hint;
  }
});

test('start-up timer: a hint passed over by a late tick is never shown', async (t) => {
  const { page } = await open(t, { health: ['false'] });
  await pressStart(page);
  await page.clock.runFor(14_000);
  // The machine sleeps: the next tick comes at 31 s, past the 15 s and 30 s thresholds.
  await page.clock.fastForward(17_000);
  assert.equal(await textOf(page, 'startup-timer'), '31s');
  assert.equal(await textOf(page, 'startup-detail'), HINTS[1][1]);
  await page.clock.runFor(20_000);
  const shown = await page.evaluate(() => window.__textLog['startup-detail']);
  assert.equal(await textOf(page, 'startup-detail'), HINTS[1][1]);
  assert.ok(shown.includes(LAUNCH_TEXT) && !shown.includes(HINTS[0][1]), `shown: ${JSON.stringify(shown)}`);
});

// ---------------------------------------------------------------------------
// Retry when the server is already running or the port is taken
// ---------------------------------------------------------------------------

for (const { first, retry, outcome } of [
  { first: 'Server is already running', retry: null, outcome: 'Starting' },
  { first: 'Failed to start server: port 8000 ALREADY IN USE', retry: null, outcome: 'Starting' },
  { first: 'Server Is Already Running', retry: 'Port 8000 is already in use', outcome: 'Error' },
]) {
  test(`start: "${first}" stops, kills the port, waits 5 s and retries once (retry ${retry ?? 'succeeds'})`, async (t) => {
    const { page, fake } = await open(t, { health: ['false'], start: [first, retry] });
    const pressed = await pressStart(page);
    await page.clock.runFor(0);
    assert.equal(await textOf(page, 'startup-detail'), 'Killing process on port and restarting in 5 seconds...');
    assert.deepEqual(
      (await fake.calls()).filter((c) => ['start_server', 'stop_server', 'kill_port_process'].includes(c.cmd)).map((c) => c.cmd),
      ['start_server', 'stop_server', 'kill_port_process'],
    );
    await page.clock.runFor(4_999);
    assert.equal((await fake.calls('start_server')).length, 1, 'no retry before 5 s');
    await page.clock.runFor(1);
    assert.deepEqual(await callTimes(fake, 'start_server', pressed), [0, 5000]);
    await page.clock.runFor(20_000);
    assert.equal((await fake.calls('start_server')).length, 2, 'exactly one retry');
    assert.equal(await textOf(page, 'status-text'), outcome);
    if (retry) assert.equal(await textOf(page, 'startup-detail'), retry);
  });
}

const PORT_TEXT = 'Port 8000 is already in use by another process. Kill it or set KESTRELWAY_AI_PORT to a different port.';
const KILL_REFUSAL = "Port 8000 is used by python3 (pid 1234), which is not this program's server. Stop it or set KESTRELWAY_AI_PORT to a different port.";

for (const { retry, outcome, detail } of [
  { retry: PORT_TEXT, outcome: 'Error', detail: KILL_REFUSAL },
  { retry: 'Server is already running', outcome: 'Error', detail: KILL_REFUSAL },
  { retry: 'Failed to start server: No such file or directory', outcome: 'Error', detail: 'Failed to start server: No such file or directory' },
  { retry: null, outcome: 'Starting', detail: LAUNCH_TEXT },
]) {
  test(`start: a refused port kill retries at once; the retry ${retry ?? 'succeeds'}`, async (t) => {
    const { page, fake } = await open(t, { health: ['false'], start: [PORT_TEXT, retry], killError: KILL_REFUSAL });
    const pressed = await pressStart(page);
    await page.clock.runFor(0);
    assert.deepEqual(
      (await fake.calls()).filter((c) => ['start_server', 'stop_server', 'kill_port_process'].includes(c.cmd)).map((c) => c.cmd),
      ['start_server', 'stop_server', 'kill_port_process', 'start_server'],
    );
    assert.deepEqual(await callTimes(fake, 'start_server', pressed), [0, 0], 'no 5 s wait for a port another program holds');
    assert.equal(await textOf(page, 'status-text'), outcome);
    assert.equal(await textOf(page, 'startup-detail'), detail);
    await page.clock.runFor(10_000);
    assert.equal((await fake.calls('start_server')).length, 2, 'exactly one retry');
  });
}

test('start: any other error ends at once in the error state, with no retry', async (t) => {
  const { page, fake } = await open(t, { health: ['false'], start: ['Failed to start server: No such file or directory'] });
  await pressStart(page);
  await page.clock.runFor(10_000);
  assert.equal((await fake.calls('start_server')).length, 1);
  assert.equal((await fake.calls('kill_port_process')).length, 0);
  assert.equal(await textOf(page, 'status-text'), 'Error');
  assert.equal(await textOf(page, 'startup-detail'), 'Failed to start server: No such file or directory');
});

// ---------------------------------------------------------------------------
// The watch over a running server
// ---------------------------------------------------------------------------

const WATCH_ALIVE = ['true', 'true', 'true'];

/** What the Home page offers, in short. */
function homeState(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => getComputedStyle($(id)).display !== 'none';
    return {
      status: $('status-text').textContent,
      sidebar: $('sidebar-status-text').textContent,
      detail: $('startup-detail').textContent,
      start: !$('start-btn').disabled,
      stop: !$('stop-btn').disabled,
      restart: !$('restart-btn').disabled,
      qr: shown('qr-image'),
      placeholder: shown('qr-placeholder') ? $('qr-placeholder').textContent : null,
      card: shown('connection-info'),
    };
  });
}

const GONE = {
  status: 'Error',
  sidebar: 'Server error',
  detail: STOPPED_TEXT,
  start: true,
  stop: false,
  restart: false,
  qr: false,
  placeholder: 'Start the server to generate a pairing QR code',
  card: false,
};

for (const { name, from, answers, goneAfter } of [
  { name: 'three false answers', from: 'start', answers: ['false', 'false', 'false'], goneAfter: 15_000 },
  { name: 'three failed calls', from: 'start', answers: ['fail', 'fail', 'fail'], goneAfter: 15_000 },
  { name: 'three false answers after the check at page load', from: 'load', answers: ['false', 'false', 'false'], goneAfter: 15_000 },
  { name: 'a true answer in between starts the count again', from: 'start', answers: ['false', 'fail', 'true', 'fail', 'false', 'false'], goneAfter: 30_000 },
]) {
  test(`watch: a server shown running is taken for gone after ${name}`, async (t) => {
    // Alive for three checks, then the answers of the case; nothing healthy after them.
    const afterRunning = [...WATCH_ALIVE, ...answers];
    const health = from === 'load' ? ['true', ...afterRunning] : ['false', 'true', ...afterRunning];
    const { page, fake } = await open(t, { health, healthRest: 'fail' });
    if (from === 'start') {
      await pressStart(page);
      await page.clock.runFor(500);
    }
    assert.equal(await textOf(page, 'status-text'), 'Running');
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('qr-image')).display), 'block');
    // The watch began when running was shown (on the load path the clock still ran
    // meanwhile): its first check, 5 s later, tells the moment.
    const healthy = (await fake.calls('check_server_health')).length;
    await page.clock.runFor((await fake.calls('check_server_health')).at(-1).at + 5_500 - (await now(page)));
    const running = (await fake.calls('check_server_health'))[healthy].at - 5_000;
    const died = running + WATCH_ALIVE.length * 5_000;
    await page.clock.runFor(died + goneAfter - 1 - (await now(page)));
    assert.equal(await textOf(page, 'status-text'), 'Running', 'not before the third miss');
    await page.clock.runFor(1);
    assert.deepEqual(await homeState(page), GONE);
    const checks = (await callTimes(fake, 'check_server_health', running)).filter((x) => x > 0);
    assert.deepEqual(checks.slice(0, 3), [5000, 10000, 15000]);
    assert.equal(checks.at(-1), died - running + goneAfter);
    // Nothing checks any more once the error is shown.
    await page.clock.runFor(30_000);
    assert.equal((await callTimes(fake, 'check_server_health', running)).filter((x) => x > 0).length, checks.length);
  });
}

test('watch: Stop ends the watch, and a check out during the stop does not bring the error back', async (t) => {
  const { page, fake } = await open(t, { health: ['false', 'true'] });
  await pressStart(page);
  await page.clock.runFor(500);
  await page.clock.runFor(9_999);
  // The next check is held, then answered with a failure after the stop.
  await page.evaluate(() => {
    const answer = window.__fake.handlers.check_server_health;
    window.__fake.handlers.check_server_health = (args, fake) => (fake.state.holdHealth ? fake.hold(false) : answer(args, fake));
  });
  await fake.set({ holdHealth: true, healthRest: 'fail' });
  await page.clock.runFor(1);
  const before = (await fake.calls('check_server_health')).length;
  await page.click('#stop-btn');
  await page.clock.runFor(0);
  assert.equal(await textOf(page, 'status-text'), 'Stopped');
  await fake.settlePending('Connection Failed');
  await page.clock.runFor(60_000);
  assert.equal((await fake.calls('check_server_health')).length, before);
  assert.equal(await textOf(page, 'status-text'), 'Stopped');
});

test('watch: Restart watches the new server only once it is running', async (t) => {
  const { page, fake } = await open(t, { health: ['false', 'true'] });
  await pressStart(page);
  await page.clock.runFor(500);
  await fake.set({ health: ['false', 'false', 'true'], healthRest: 'fail' });
  await page.click('#restart-btn');
  // Restarting: the start's health polling asks every 500 ms; no error comes from the old watch.
  await page.clock.runFor(1_500);
  assert.equal(await textOf(page, 'status-text'), 'Running');
  const running = await now(page);
  await page.clock.runFor(14_999);
  assert.equal(await textOf(page, 'status-text'), 'Running');
  await page.clock.runFor(1);
  assert.equal(await textOf(page, 'status-text'), 'Error');
  const checks = (await callTimes(fake, 'check_server_health', running)).filter((x) => x > 0);
  assert.deepEqual(checks, [5000, 10000, 15000]);
});

// ---------------------------------------------------------------------------
// Token expiry
// ---------------------------------------------------------------------------

test('token expiry: the expiring-soon threshold of 3 days and expired', async (t) => {
  const { page, fake } = await open(t, { health: ['true'] });
  for (const [days, text, className] of [
    [1.2, 'Token expires in 2 days', 'info-badge expiring'],
    [0.5, 'Token expires in 1 day', 'info-badge expiring'],
    [3.0, 'Token expires in 3 days', 'info-badge expiring'],
    [3.01, /^Expires \S/, 'info-badge'],
    [-0.1, 'Token expired — new QR code generated', 'info-badge expired'],
  ]) {
    // Each refresh comes 5 s later; the expiry is set relative to that moment.
    const at = (await fake.calls('fetch_connection_info')).at(-1).at + 5000;
    await fake.set({ info: connectionInfo({ token_expires_at: new Date(at + days * DAY_MS).toISOString() }) });
    await page.clock.runFor(5_000);
    const badge = await page.evaluate(() => {
      const el = document.getElementById('token-expiry');
      return { text: el.textContent, className: el.className, shown: getComputedStyle(el).display !== 'none' };
    });
    if (text instanceof RegExp) assert.match(badge.text, text, `${days} days`);
    else assert.equal(badge.text, text, `${days} days`);
    assert.equal(badge.className, className, `${days} days`);
    assert.ok(badge.shown);
  }
});

// ---------------------------------------------------------------------------
// Connection refresh and device polling
// ---------------------------------------------------------------------------

test('connection refresh: every 5 s once running, and a refresh still out holds the next ones', async (t) => {
  const { page, fake } = await open(t, { health: ['true'] });
  const [first] = await callTimes(fake, 'fetch_connection_info', 0);
  await page.clock.runFor(15_000);
  const times = (await callTimes(fake, 'fetch_connection_info', first));
  assert.deepEqual(times.slice(0, 4), [0, 5000, 10000, 15000]);
  await fake.set({ holdInfo: true });
  await page.clock.runFor(5_000);
  const held = (await fake.calls('fetch_connection_info')).length;
  await page.clock.runFor(20_000);
  assert.equal((await fake.calls('fetch_connection_info')).length, held, 'no refresh while one is in flight');
  await fake.set({ holdInfo: false });
  await fake.settlePending();
  await page.clock.runFor(5_000);
  assert.equal((await fake.calls('fetch_connection_info')).length, held + 1);
});

test('connection refresh: every 2 s with a temporary QR', async (t) => {
  const { page, fake } = await open(t, { health: ['true'] });
  await page.clock.runFor(100);
  const clicked = await now(page);
  await page.click('#temp-qr-btn');
  await page.clock.runFor(6_000);
  assert.deepEqual((await callTimes(fake, 'fetch_connection_info', clicked)).filter((x) => x >= 0), [0, 2000, 4000, 6000]);
});

test('connection refresh: every 1 s when the server comes up after a forget while it was offline', async (t) => {
  const { page, fake } = await open(t, { health: ['false', 'true'], qrFails: true });
  // Forget while offline: the QR cannot load, so a new one is due at the next start.
  await page.evaluate(() => document.getElementById('forget-connection-btn').click());
  await page.click('.confirm-ok');
  await page.clock.runFor(0);
  assert.equal(await textOf(page, 'qr-placeholder'), 'Server offline — QR will regenerate on start.');
  await fake.set({ qrFails: false });
  const pressed = await pressStart(page);
  await page.clock.runFor(500); // the first health check answers true
  await page.clock.runFor(3_000);
  const times = (await callTimes(fake, 'fetch_connection_info', pressed)).filter((x) => x >= 0);
  assert.deepEqual(times, [500, 1500, 2500, 3500]);
});

test('device polling: every 5 s on the start path, with `since` after an event', async (t) => {
  const event = { type: 'connected', device_name: 'Phone', timestamp: '2026-01-05T10:00:00+00:00' };
  const { page, fake } = await open(t, { health: ['false', 'true'], devices: { devices: [], events: [event] } });
  const pressed = await pressStart(page);
  await page.clock.runFor(10_500);
  const polls = (await fake.calls('proxy_get')).filter((c) => c.args.path.startsWith('/api/devices'));
  assert.deepEqual(
    polls.map((c) => c.at - pressed),
    [500, 5500, 10500],
  );
  assert.equal(polls[0].args.path, '/api/devices');
  assert.equal(polls[1].args.path, `/api/devices?since=${encodeURIComponent(event.timestamp)}`);
});

// ---------------------------------------------------------------------------
// The proxy supervisor
// ---------------------------------------------------------------------------

const CLI_GEMINI = {
  ...SETTINGS,
  provider_auth: {
    anthropic: { mode: 'api_key', proxy_url: '' },
    gemini: { mode: 'cli_proxy', proxy_url: 'http://localhost:3457' },
    openai: { mode: 'api_key', proxy_url: '' },
  },
};

/** start_proxy calls for gemini after `since`, as offsets. */
async function geminiStarts(fake, since) {
  return (await fake.calls('start_proxy')).filter((c) => c.args.provider === 'gemini').map((c) => c.at - since);
}

test('supervisor: every 30 s it restarts a stopped cli_proxy provider, a degraded one is stopped first', async (t) => {
  const { page, fake } = await open(t, { health: ['false', 'true'], settings: CLI_GEMINI });
  const pressed = await pressStart(page);
  await page.clock.runFor(1_000);
  // applyProviderModes started it at once; it dies, the supervisor brings it back at 30 s.
  assert.deepEqual(await geminiStarts(fake, pressed), [0]);
  await fake.set({ proxy: { gemini: 'stopped' } });
  await page.clock.runFor(29_000);
  assert.deepEqual(await geminiStarts(fake, pressed), [0, 30_000]);
  await fake.set({ proxy: { gemini: 'degraded' } });
  await page.clock.runFor(30_000);
  const stops = (await fake.calls('stop_proxy')).filter((c) => c.args.provider === 'gemini').map((c) => c.at - pressed);
  assert.deepEqual(stops.filter((x) => x > 0), [60_000]);
  assert.deepEqual(await geminiStarts(fake, pressed), [0, 30_000], 'stopped, not started, at the degraded pass');
  await page.clock.runFor(30_000);
  assert.deepEqual(await geminiStarts(fake, pressed), [0, 30_000, 90_000]);
});

test('supervisor: a pass still running makes the next tick do nothing', async (t) => {
  const { page, fake } = await open(t, { health: ['false', 'true'], settings: CLI_GEMINI });
  const pressed = await pressStart(page);
  await page.clock.runFor(25_000);
  await fake.set({ holdStatus: true });
  const before = (await fake.calls('proxy_status')).length;
  await page.clock.runFor(5_000); // the pass at 30 s asks for anthropic's status and waits
  assert.equal((await fake.calls('proxy_status')).length, before + 1);
  await page.clock.runFor(30_000); // 60 s: skipped
  assert.equal((await fake.calls('proxy_status')).length, before + 1);
  await fake.set({ holdStatus: false });
  await fake.settlePending();
  await page.clock.runFor(30_000); // 90 s: a full pass again
  const statusTimes = (await fake.calls('proxy_status')).slice(before).map((c) => c.at - pressed);
  assert.ok(statusTimes.filter((x) => x === 90_000).length === 3, `proxy_status at ${statusTimes}`);
});

test('supervisor: a provider stopped with its Stop button is left alone', async (t) => {
  const { page, fake } = await open(t, { health: ['false', 'true'], settings: CLI_GEMINI });
  const pressed = await pressStart(page);
  await page.clock.runFor(1_000);
  await page.evaluate(() => window.__fake.state.proxy = { gemini: 'running' });
  await page.evaluate(() => document.getElementById('sub-stop-gemini').click());
  await page.clock.runFor(0);
  // Stop also set the mode back to api_key; put it back to cli_proxy as if edited elsewhere.
  await page.clock.runFor(90_000);
  assert.deepEqual(await geminiStarts(fake, pressed), [0]);
});

test('supervisor: with proxy_auto_start false nothing is applied or restarted', async (t) => {
  const { page, fake } = await open(t, { health: ['false', 'true'], settings: { ...CLI_GEMINI, proxy_auto_start: false } });
  await pressStart(page);
  await page.clock.runFor(95_000);
  assert.deepEqual(await geminiStarts(fake, 0), []);
  assert.ok((await fake.calls('proxy_status')).length > 3, 'the supervisor still reads the status');
});

// ---------------------------------------------------------------------------
// Sign-in wait
// ---------------------------------------------------------------------------

for (const { signedInAt, text, className, proxyStarted } of [
  // A sign-in presses the provider's Start, which launches the stopped proxy.
  { signedInAt: 60, text: 'Signed in (ada@example.com)', className: 'sub-status sub-ok', proxyStarted: true },
  { signedInAt: 0, text: 'Timed out waiting for sign-in', className: 'sub-status sub-error', proxyStarted: false },
]) {
  test(`sign-in: checks every 2 s, at most 60 times (${text})`, async (t) => {
    const { page, fake } = await open(t, { health: ['false'] });
    await page.clock.runFor(0);
    const startChecks = (await fake.calls('cli_auth_status')).length;
    // The 60th check counts from the start of the wait: one at each 2 s beat.
    await fake.set({ authChecks: startChecks, signedInAt: signedInAt && startChecks + signedInAt });
    await page.evaluate(() => document.getElementById('sub-login-gemini').click());
    await page.clock.runFor(0);
    assert.equal(await textOf(page, 'sub-status-gemini'), 'Finish sign-in in browser…');
    const clicked = await now(page);
    await page.clock.runFor(119_999);
    assert.equal(await textOf(page, 'sub-status-gemini'), 'Finish sign-in in browser…');
    await forgetTexts(page, 'sub-status-gemini');
    await page.clock.runFor(1);
    const shown = await page.evaluate(() => window.__textLog['sub-status-gemini']);
    assert.equal(shown[0], text);
    if (!proxyStarted) assert.equal(await page.evaluate(() => document.getElementById('sub-status-gemini').className), className);
    assert.deepEqual(await geminiStarts(fake, clicked), proxyStarted ? [120_000] : []);
    await page.clock.runFor(10_000);
    const checks = (await callTimes(fake, 'cli_auth_status', clicked)).filter((x) => x > 0);
    assert.equal(checks.length, 60);
    assert.deepEqual([checks[0], checks.at(-1)], [2000, 120_000]);
  });
}

// ---------------------------------------------------------------------------
// The overlay's PIN error
// ---------------------------------------------------------------------------

test('overlay: a wrong PIN shows "Invalid PIN" with red dots for exactly 1 s, then an empty PIN', async (t) => {
  const { page } = await open(t, {}, { pagePath: 'away-overlay.html' });
  await page.waitForSelector('.pin-dot');
  await page.clock.pauseAt((await now(page)) + 1000);
  const state = () =>
    page.evaluate(() => ({
      error: document.getElementById('error-text').classList.contains('visible'),
      dots: [...document.querySelectorAll('.pin-dot')].map((d) => d.className),
    }));
  await page.keyboard.type('1234');
  await page.keyboard.press('Enter');
  await page.clock.runFor(0);
  assert.deepEqual(await state(), { error: true, dots: Array(4).fill('pin-dot filled error') });
  await page.clock.runFor(500);
  await page.keyboard.type('5'); // hides the text at once and shows the digit
  assert.deepEqual(await state(), { error: false, dots: Array(5).fill('pin-dot filled') });
  await page.clock.runFor(499);
  assert.equal((await state()).dots.length, 5);
  await page.clock.runFor(1);
  assert.deepEqual(await state(), { error: false, dots: Array(4).fill('pin-dot') });
});
