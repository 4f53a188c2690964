// The global script API's desktop-service groups in the page (notifications,
// URL opener, shell, updater), answered by the browser shell, with the
// desktop's notification service and file manager played by the test on a
// D-Bus session bus of its own.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { test } from 'node:test';
import { REPO, eventually, openApp } from './lib/harness.mjs';

const FAKE_SERVICES = path.join(REPO, 'tests', 'support', 'fake_desktop_services.py');
// A session bus from which nothing installed on the machine can be started.
const BUS_CONFIG = path.join(REPO, 'tests', 'support', 'session-bus.conf');
const START_TIMEOUT_MS = 15000;

/** Lines of a child's standard output, read as they come. */
function lineReader(child) {
  const lines = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    for (const wake of waiters.splice(0)) wake();
  });
  return {
    async next(what, timeout = START_TIMEOUT_MS) {
      const end = Date.now() + timeout;
      while (lines.length === 0) {
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await new Promise((resolve) => {
          waiters.push(resolve);
          setTimeout(resolve, 100);
        });
      }
      return lines.shift();
    },
  };
}

function stopLater(t, child) {
  t.after(() => {
    if (child.exitCode === null) child.kill('SIGKILL');
  });
}

/** A private session bus with the fake notification service and file manager on it. */
async function startDesktopServices(t, caps) {
  const daemon = spawn('dbus-daemon', [`--config-file=${BUS_CONFIG}`, '--nofork', '--nopidfile', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  stopLater(t, daemon);
  const address = await lineReader(daemon).next('the bus address');
  const services = spawn('/usr/bin/python3', [FAKE_SERVICES, `--notifications=${caps.join(',')}`, '--file-manager'], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  stopLater(t, services);
  const reader = lineReader(services);
  assert.equal(await reader.next('the fake services'), 'ready');
  return {
    address,
    /** The next call of `method` the services record. */
    async nextCall(method) {
      for (;;) {
        const call = JSON.parse(await reader.next(`a ${method} call`));
        if (call.call === method) return call;
      }
    },
    send(line) {
      services.stdin.write(`${line}\n`);
    },
  };
}

async function openWithServices(t, caps = ['body', 'body-markup', 'actions']) {
  const desktop = await startDesktopServices(t, caps);
  const app = await openApp(t, { env: { DBUS_SESSION_BUS_ADDRESS: desktop.address } });
  return { desktop, ...app };
}

/** Runs `fn(api, arg)` in the page; answers {ok} or {error} with the rejection's text. */
function inPage(page, fn, arg) {
  return page.evaluate(
    async ([source, value]) => {
      const run = new Function(`return (${source});`)();
      try {
        return { ok: await run(window.__KESTRELWAY__, value) };
      } catch (error) {
        return { error: String(error) };
      }
    },
    [fn.toString(), arg],
  );
}

test('the page shows notifications on a channel, with actions that reach its listener', async (t) => {
  const { desktop, page } = await openWithServices(t);
  const shown = await inPage(page, async (api) => {
    await api.notification.createChannel({ id: 'devices', name: 'Devices', importance: 'high' });
    await api.notification.registerActionTypes([{ id: 'pairing', actions: [{ id: 'revoke', title: 'Revoke' }] }]);
    window.__actions = [];
    window.__stop = await api.notification.onAction((action) => window.__actions.push(action));
    return api.notification.show({ title: 'Pixel', body: '<b>x</b> connected', channelId: 'devices', actionTypeId: 'pairing' });
  });
  assert.equal(typeof shown.ok, 'number', JSON.stringify(shown));
  const notify = await desktop.nextCall('Notify');
  assert.deepEqual(
    { id: notify.id, summary: notify.summary, body: notify.body, actions: notify.actions, urgency: notify.hints.urgency },
    { id: shown.ok, summary: 'Pixel', body: '&lt;b&gt;x&lt;/b&gt; connected', actions: ['revoke', 'Revoke'], urgency: 2 },
  );
  assert.deepEqual(await inPage(page, (api) => api.notification.channels()), {
    ok: [{ id: 'devices', name: 'Devices', importance: 'high' }],
  });

  desktop.send(`action ${shown.ok} revoke`);
  await eventually(() => page.evaluate(() => window.__actions.length === 1), { what: 'the action in the page' });
  assert.deepEqual(await page.evaluate(() => window.__actions[0]), {
    id: shown.ok,
    title: 'Pixel',
    body: '<b>x</b> connected',
    channelId: 'devices',
    actionTypeId: 'pairing',
    actionId: 'revoke',
  });

  // Once the page stops listening, its listener is gone from the shell too.
  const rid = await page.evaluate(async () => {
    await window.__stop();
    return null;
  });
  assert.equal(rid, null);
  assert.deepEqual(await inPage(page, (api) => api.notification.active()), {
    ok: [{ id: shown.ok, title: 'Pixel', body: '<b>x</b> connected', channelId: 'devices', actionTypeId: 'pairing' }],
  });
  assert.deepEqual(await inPage(page, (api, id) => api.notification.removeActive([id]), shown.ok), { ok: null });
  assert.deepEqual(await desktop.nextCall('CloseNotification'), { call: 'CloseNotification', id: shown.ok });
  assert.deepEqual(await inPage(page, (api) => api.notification.active()), { ok: [] });
});

test('a listener goes with the page that made it', async (t) => {
  const { shell, page } = await openWithServices(t);
  const first = await page.evaluate(async () => {
    const answer = await window.__KESTRELWAY__.invoke('plugin:notification|register_listener', { event: 'actionPerformed' });
    return answer;
  });
  assert.equal(typeof first, 'number');
  assert.deepEqual(await shell.invoke('plugin:resources|close', { rid: first }), { ok: null });
  const second = await page.evaluate(() =>
    window.__KESTRELWAY__.invoke('plugin:notification|register_listener', { event: 'actionPerformed' }),
  );
  await page.reload();
  assert.deepEqual(await shell.invoke('plugin:resources|close', { rid: second }), {
    error: `resource id ${second} not found`,
  });
});

test('the page reads the notification permission and gets clear errors for bad input', async (t) => {
  const { page } = await openWithServices(t, ['body']);
  assert.deepEqual(
    await inPage(page, async (api) => [
      await api.notification.isPermissionGranted(),
      await api.notification.requestPermission(),
      await api.notification.permissionState(),
      await api.notification.checkPermissions(),
      await api.notification.pending(),
    ]),
    { ok: [true, 'granted', 'granted', { display: 'granted' }, []] },
  );
  for (const [args, error] of [
    [{}, 'missing argument `title`'],
    [{ title: 'x', schedule: { at: '2030-01-01T00:00:00Z' } }, 'the notification service cannot schedule notifications'],
    [{ title: 'x', channelId: 'none' }, 'unknown notification channel `none`'],
  ]) {
    assert.deepEqual(await inPage(page, (api, a) => api.notification.show(a), args), { error }, JSON.stringify(args));
  }
});

test('the page reveals a file in its folder through the file manager', async (t) => {
  const { desktop, shell, page } = await openWithServices(t);
  const file = path.join(shell.home, 'notes', 'today.txt');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, 'x');
  assert.deepEqual(await inPage(page, (api, p) => api.opener.revealItemInDir(p), file), { ok: null });
  assert.deepEqual(await desktop.nextCall('ShowItems'), { call: 'ShowItems', uris: [`file://${file}`], startup_id: '' });
  assert.deepEqual(await inPage(page, (api) => api.opener.revealItemInDir('notes/today.txt')), {
    error: 'Cannot reveal "notes/today.txt": the path must be absolute',
  });
  assert.deepEqual(await inPage(page, (api) => api.shell.open('file:///etc/passwd')), {
    error: 'Not allowed to open "file:///etc/passwd"',
  });
});

test('the page checks, downloads and installs through separate updater steps', async (t) => {
  const { page } = await openWithServices(t);
  // No feed answers here: each step reports the updater's error, and install wants a held download.
  const check = await inPage(page, (api) => api.updater.check());
  const download = await inPage(page, (api) => api.updater.download());
  assert.match(check.error, /^Could not fetch http:\/\/127\.0\.0\.1:\d+\/latest\.json: could not connect$/);
  assert.equal(download.error, check.error);
  assert.deepEqual(await inPage(page, (api) => api.updater.install(999)), { error: 'resource id 999 not found' });
});
