// The Settings page and the API-key prompt: loading, the editable lists,
// saving, restoring defaults, the proxy port fields, the notice of a settings
// file reset to the defaults, and the rule that decides whether Start is on.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { okOf, openApp, readSettings, textOf, waitForShown, waitForText, waitUntil, writeFile, writeSettings } from './lib/harness.mjs';

const DEFAULT_PATHS = ['/root', '/etc/shadow', '/etc/passwd', 'C:\\Windows', 'C:\\Windows\\System32', 'C:\\Windows\\SysWOW64'];
const DEFAULT_COMMANDS = ['rm -rf /', 'mkfs', 'dd if=', 'format C:', 'del /f /s /q C:\\'];

const settingsFile = (home) => path.join(home, '.kestrelway-ai', 'settings.json');

const listItems = (page, id) => page.evaluate((listId) => [...document.querySelectorAll(`#${listId} .item-text`)].map((el) => el.textContent), id);

async function openSettings(page) {
  await page.click('.nav-item[data-page="settings"]');
  await waitUntil(page, () => document.querySelectorAll('#restricted-paths-list li').length > 0, null, { what: 'the settings to load' });
}

/** Edits the list entry holding `from` to read `to`, saving with the given key or the Save button. */
async function editEntry(page, listId, from, to, how = 'button') {
  const row = await page
    .locator(`#${listId} li`)
    .filter({ has: page.locator('.item-text', { hasText: new RegExp(`^${from.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}$`) }) })
    .elementHandle();
  const editButton = await row.$('.item-actions button');
  assert.equal(await editButton.textContent(), 'Edit');
  await editButton.click();
  const input = await row.$('input.inline-edit');
  assert.equal(await input.inputValue(), from);
  assert.equal(await editButton.textContent(), 'Save');
  await input.fill(to);
  if (how === 'button') await editButton.click();
  else await input.press(how);
}

test('the Settings page shows the stored settings and edits the two lists', async (t) => {
  const { page, shell } = await openApp(t);
  await openSettings(page);
  assert.deepEqual(await listItems(page, 'restricted-paths-list'), DEFAULT_PATHS);
  assert.deepEqual(await listItems(page, 'forbidden-commands-list'), DEFAULT_COMMANDS);
  const keys = await page.evaluate(() =>
    ['gemini', 'openrouter', 'openai', 'anthropic'].map((p) => [document.getElementById(`${p}-key-input`).value, document.getElementById(`${p}-key-input`).placeholder]),
  );
  assert.deepEqual(keys, [
    ['', 'Enter your Gemini API key'],
    ['', 'Enter your OpenRouter API key'],
    ['', 'Enter your OpenAI API key'],
    ['', 'Enter your Anthropic API key'],
  ]);

  // Add, refuse duplicates (exact comparison), edit, remove.
  await page.fill('#new-path-input', '  /srv/private  ');
  await page.click('#add-path-btn');
  assert.deepEqual((await listItems(page, 'restricted-paths-list')).slice(-1), ['/srv/private']);
  assert.equal(await page.inputValue('#new-path-input'), '');

  await page.fill('#new-path-input', '/root');
  await page.click('#add-path-btn');
  assert.equal(await textOf(page, 'settings-status'), 'Path already exists');
  assert.equal(await page.getAttribute('#settings-status', 'class'), 'error');
  await page.fill('#new-path-input', '/ROOT');
  await page.click('#add-path-btn');
  assert.ok((await listItems(page, 'restricted-paths-list')).includes('/ROOT'), 'another letter case is another path');

  await page.fill('#new-command-input', 'mkfs');
  await page.click('#add-command-btn');
  assert.equal(await textOf(page, 'settings-status'), 'Command already exists');

  await editEntry(page, 'restricted-paths-list', '/etc/passwd', '/etc/group');
  await editEntry(page, 'forbidden-commands-list', 'dd if=', 'shred', 'Enter');
  await editEntry(page, 'restricted-paths-list', '/etc/group', '/root');
  assert.equal(await textOf(page, 'settings-status'), 'Duplicate entry');
  await editEntry(page, 'restricted-paths-list', '/etc/group', 'dropped', 'Escape');
  assert.ok((await listItems(page, 'restricted-paths-list')).includes('/etc/group'), 'Escape drops the edit');

  await page.locator('#forbidden-commands-list li', { hasText: 'format C:' }).locator('button', { hasText: 'Remove' }).click();

  // Nothing is written before Save.
  assert.deepEqual(readSettings(shell.home).restricted_paths, DEFAULT_PATHS);

  await page.fill('#gemini-key-input', '  gem-key  ');
  await page.fill('#openrouter-key-input', 'or-key');
  await page.click('#proxy-autostart-toggle');
  assert.equal(await textOf(page, 'proxy-autostart-toggle'), 'Off');
  await page.click('#save-settings-btn');
  await waitForText(page, 'settings-status', 'Settings saved');
  assert.equal(await page.getAttribute('#settings-status', 'class'), '');

  const saved = readSettings(shell.home);
  assert.deepEqual(saved.restricted_paths, ['/root', '/etc/shadow', '/etc/group', 'C:\\Windows', 'C:\\Windows\\System32', 'C:\\Windows\\SysWOW64', '/srv/private', '/ROOT']);
  assert.deepEqual(saved.forbidden_commands, ['rm -rf /', 'mkfs', 'shred', 'del /f /s /q C:\\']);
  assert.equal(saved.gemini_api_key, 'gem-key');
  assert.equal(saved.openrouter_api_key, 'or-key');
  assert.equal(saved.proxy_auto_start, false);
  assert.deepEqual(saved.provider_auth, {
    anthropic: { mode: 'api_key', proxy_url: 'http://localhost:3456' },
    gemini: { mode: 'api_key', proxy_url: 'http://localhost:3457' },
    openai: { mode: 'api_key', proxy_url: 'http://localhost:3458' },
  });
  // A saved key lifts the prompt and frees Start.
  assert.equal(await page.isEnabled('#start-btn'), true);
  assert.equal(await page.isHidden('#api-key-prompt'), true);

  // The status line clears itself.
  await waitForText(page, 'settings-status', '', { timeout: 5000 });
});

const STORED = {
  version: 1,
  gemini_api_key: 'k',
  openai_api_key: 'o',
  restricted_paths: ['/only'],
  forbidden_commands: ['x'],
  proxy_auto_start: false,
  provider_auth: {
    anthropic: { mode: 'api_key', proxy_url: 'http://localhost:4456' },
    gemini: { mode: 'api_key', proxy_url: 'http://localhost:4457' },
    openai: { mode: 'api_key', proxy_url: 'http://localhost:4458' },
  },
};

/** The confirm dialog on screen: its message, or null when none is open. */
const confirmMessage = (page) => page.evaluate(() => document.querySelector('.confirm-overlay .confirm-message')?.textContent ?? null);

test('Restore Defaults asks first, naming what it erases; then writes the defaults, and the PIN goes while Start stays as it was', async (t) => {
  const { page, shell, calls } = await openApp(t, { prepareHome: (home) => writeSettings(home, STORED) });
  okOf(await shell.invoke('set_away_pin', { pin: '4711' }), 'set_away_pin');
  await openSettings(page);
  await waitUntil(page, () => !document.getElementById('engage-away-btn').disabled, null, { what: 'Engage Now for the PIN set' });
  assert.deepEqual(await listItems(page, 'restricted-paths-list'), ['/only']);
  assert.equal(await page.inputValue('#gemini-key-input'), 'k');
  assert.equal(await textOf(page, 'proxy-autostart-toggle'), 'Off');
  const before = fs.readFileSync(settingsFile(shell.home), 'utf8');

  // Cancel changes nothing.
  await page.click('#restore-defaults-btn');
  await page.waitForSelector('.confirm-overlay');
  const message = await confirmMessage(page);
  for (const erased of ['API keys', 'PIN', 'provider settings']) assert.ok(message.includes(erased), `the question names ${erased}: ${message}`);
  await page.click('.confirm-cancel');
  assert.equal(await confirmMessage(page), null);
  assert.equal(calls.filter((c) => c.cmd === 'reset_settings').length, 0);
  assert.equal(fs.readFileSync(settingsFile(shell.home), 'utf8'), before);
  assert.equal(await page.inputValue('#gemini-key-input'), 'k');
  assert.equal(await page.isEnabled('#engage-away-btn'), true);

  // OK restores the defaults.
  await page.click('#restore-defaults-btn');
  await page.click('.confirm-ok');
  await waitForText(page, 'settings-status', 'Defaults restored');
  assert.deepEqual(await listItems(page, 'restricted-paths-list'), DEFAULT_PATHS);
  assert.deepEqual(await listItems(page, 'forbidden-commands-list'), DEFAULT_COMMANDS);
  assert.equal(await page.inputValue('#gemini-key-input'), '');
  assert.equal(await textOf(page, 'proxy-autostart-toggle'), 'On');
  const file = readSettings(shell.home);
  assert.deepEqual(file.restricted_paths, DEFAULT_PATHS);
  assert.equal(file.gemini_api_key, '');
  assert.equal(file.provider_auth, undefined);
  assert.equal(okOf(await shell.invoke('get_away_mode_config'), 'get_away_mode_config').has_pin, false);
  // Engage Now follows: no PIN is set any more.
  await waitUntil(page, () => document.getElementById('engage-away-btn').disabled, null, { what: 'Engage Now to be disabled' });
  // Start keeps what it was, with the key gone, until the next key save.
  assert.equal(await page.isEnabled('#start-btn'), true, 'Start stays free after Restore Defaults');
  assert.equal(await page.isHidden('#api-key-prompt'), true, 'no key prompt after Restore Defaults');
  await page.click('#save-settings-btn');
  await waitForText(page, 'settings-status', 'Settings saved');
  assert.equal(await page.isDisabled('#start-btn'), true, 'the save of an empty key refuses Start');
  await page.click('.nav-item[data-page="home"]');
  assert.equal(await page.isVisible('#api-key-prompt'), true);
});

test('the Away Mode card promises only what the overlay does here', async (t) => {
  const { page } = await openApp(t);
  const hint = await page.evaluate(() => document.getElementById('away-enabled-toggle').closest('.card').querySelector('.card-hint').textContent);
  assert.equal(hint, 'Physical access protection while automation keeps running. Locks the screen with a PIN overlay.');
});

const BAD_PORT = 'Port must be a whole number from 1 to 65535';
const PROVIDER_NAMES = { anthropic: 'Anthropic', gemini: 'Gemini', openai: 'OpenAI' };

/**
 * Keeps every text the settings status line shows from now on, with its class
 * at that moment: a status text is cleared 3 s after it is shown by a timer
 * that a newer text does not cancel, so it may be gone before it is read.
 */
const recordSettingsStatus = (page) =>
  page.evaluate(() => {
    const status = document.getElementById('settings-status');
    const shown = (window.__settingsStatusShown = []);
    new MutationObserver(() => shown.push([status.textContent, status.className])).observe(status, {
      childList: true,
      characterData: true,
      subtree: true,
      attributes: true,
      attributeFilter: ['class'],
    });
  });

test('a proxy port that is not a whole number from 1 to 65535 is refused by Start and Save', async (t) => {
  const { page, shell, calls } = await openApp(t, { prepareHome: (home) => writeSettings(home, STORED) });
  await openSettings(page);
  await recordSettingsStatus(page);
  const before = fs.readFileSync(settingsFile(shell.home), 'utf8');
  // "abc" and "" both reach the page as an empty field: a number input keeps no text it cannot read.
  for (const [provider, typed] of [
    ['gemini', 'abc'],
    ['gemini', ''],
    ['openai', '0'],
    ['anthropic', '65536'],
    ['gemini', '3456.5'],
    ['openai', '-1'],
    ['anthropic', '1e3'],
  ]) {
    const what = `${provider} port ${JSON.stringify(typed)}`;
    await page.evaluate(
      ([p, value]) => {
        document.getElementById(`sub-port-${p}`).value = value;
        document.getElementById(`sub-status-${p}`).textContent = '';
        document.getElementById('settings-status').textContent = '';
      },
      [provider, typed],
    );
    await waitUntil(page, (p) => !document.getElementById(`sub-start-${p}`).disabled, provider, { what: `${provider}'s Start enabled` });
    await page.click(`#sub-start-${provider}`);
    await waitForText(page, `sub-status-${provider}`, BAD_PORT);
    assert.equal(await page.getAttribute(`#sub-status-${provider}`, 'class'), 'sub-status sub-error', what);

    await page.evaluate(() => (window.__settingsStatusShown.length = 0));
    await page.click('#save-settings-btn');
    const refused = `Not saved: the ${PROVIDER_NAMES[provider]} proxy port must be a whole number from 1 to 65535`;
    await waitUntil(page, (text) => window.__settingsStatusShown.some(([shown, cls]) => shown === text && cls === 'error'), refused, {
      what: `Save refused as an error (${what})`,
      describe: () => page.evaluate(() => JSON.stringify(window.__settingsStatusShown)),
    });
    assert.deepEqual(
      calls.filter((c) => ['start_proxy', 'save_settings'].includes(c.cmd)),
      [],
      `nothing started or saved (${what})`,
    );
    assert.equal(fs.readFileSync(settingsFile(shell.home), 'utf8'), before, what);
    // Back to the stored port for the next case.
    await page.fill(`#sub-port-${provider}`, String(proxyPortOf(STORED, provider)));
  }

  // A port in range is saved as typed.
  await page.fill('#sub-port-gemini', '65535');
  await page.click('#save-settings-btn');
  await waitForText(page, 'settings-status', 'Settings saved');
  assert.equal(readSettings(shell.home).provider_auth.gemini.proxy_url, 'http://localhost:65535');
});

function proxyPortOf(settings, provider) {
  return Number(new URL(settings.provider_auth[provider].proxy_url).port);
}

const RESTORED_NOTICE = (copy) => `Your settings file could not be read and was reset to the defaults. The old file was kept as ${copy}.`;

test('the notice of a settings file reset to the defaults is shown once, with the path of the copy as plain text', async (t) => {
  // The page's clock runs at its own pace until the test moves it on.
  const { page, shell } = await openApp(t, { clock: true });
  const copy = '/home/u/.kestrelway-ai/settings.json.damaged-<b id="injected">x</b>&';
  const emit = () => shell.invoke('plugin:event|emit', { event: 'settings-restored', payload: { copy } });
  okOf(await emit(), 'emit');
  await waitForText(page, 'settings-status', RESTORED_NOTICE(copy));
  okOf(await emit(), 'emit');
  await waitUntil(page, () => document.getElementById('api-key-prompt-text').textContent.includes('reset to the defaults'), null, {
    what: 'the notice in the Home prompt',
  });
  assert.equal(await textOf(page, 'api-key-prompt-text'), `${RESTORED_NOTICE(copy)} A Gemini API key is required before starting the server.`);
  assert.equal(await page.getAttribute('#settings-status', 'class'), 'error');
  assert.equal(await page.evaluate(() => document.getElementById('injected')), null, 'the path is text, not markup');
  // Still there well after a passing status would have gone.
  await page.clock.runFor(3500);
  assert.equal(await textOf(page, 'settings-status'), RESTORED_NOTICE(copy));
});

test('a settings file that cannot be read is kept beside the defaults, and the page says where', async (t) => {
  const damaged = '{"version": 1, "gemini_api_key": "kept-key", "restricted_paths": [';
  const { page, shell } = await openApp(t, { prepareHome: (home) => writeFile(settingsFile(home), damaged) });
  await waitUntil(page, () => document.getElementById('settings-status').textContent.startsWith('Your settings file'), null, {
    what: 'the notice of the restored settings',
    describe: () => textOf(page, 'settings-status'),
  });
  const folder = path.dirname(settingsFile(shell.home));
  const copies = fs.readdirSync(folder).filter((name) => name.startsWith('settings.json.damaged-'));
  assert.equal(copies.length, 1, `copies: ${copies}`);
  const copy = path.join(folder, copies[0]);
  assert.equal(fs.readFileSync(copy, 'utf8'), damaged);
  assert.equal(await textOf(page, 'settings-status'), RESTORED_NOTICE(copy));
  assert.ok((await textOf(page, 'api-key-prompt-text')).startsWith(RESTORED_NOTICE(copy)));
  assert.equal(readSettings(shell.home).gemini_api_key, '');
});

test('the key fields switch between hidden and readable', async (t) => {
  const { page } = await openApp(t);
  await openSettings(page);
  for (const [button, input] of [
    ['toggle-key-visibility', 'gemini-key-input'],
    ['toggle-openrouter-visibility', 'openrouter-key-input'],
    ['toggle-openai-visibility', 'openai-key-input'],
    ['toggle-anthropic-visibility', 'anthropic-key-input'],
    ['prompt-key-toggle', 'prompt-key-input'],
  ]) {
    if (button === 'prompt-key-toggle') await page.click('.nav-item[data-page="home"]');
    assert.equal(await page.getAttribute(`#${input}`, 'type'), 'password');
    await page.click(`#${button}`);
    assert.deepEqual([await page.getAttribute(`#${input}`, 'type'), await textOf(page, button)], ['text', 'Hide']);
    await page.click(`#${button}`);
    assert.deepEqual([await page.getAttribute(`#${input}`, 'type'), await textOf(page, button)], ['password', 'Show']);
  }
});

test('without a key the prompt blocks Start until a key is saved there', async (t) => {
  const { page, shell } = await openApp(t);
  await waitForShown(page, 'api-key-prompt');
  assert.equal(await page.isDisabled('#start-btn'), true);

  await page.click('#prompt-key-save'); // empty: nothing happens
  assert.equal(await page.isDisabled('#start-btn'), true);

  await page.fill('#prompt-key-input', '  AIza-test  ');
  await page.click('#prompt-key-save');
  await waitForShown(page, 'api-key-prompt', false);
  assert.equal(await page.isEnabled('#start-btn'), true);
  assert.equal(await page.inputValue('#prompt-key-input'), '');
  assert.equal(readSettings(shell.home).gemini_api_key, 'AIza-test');
});

test('a provider in subscription mode lets the server start without a key', async (t) => {
  const { page } = await openApp(t, {
    prepareHome: (home) =>
      writeSettings(home, {
        version: 1,
        gemini_api_key: '',
        restricted_paths: [],
        forbidden_commands: [],
        provider_auth: { anthropic: { mode: 'cli_proxy', proxy_url: '' }, gemini: { mode: 'api_key', proxy_url: '' }, openai: { mode: 'api_key', proxy_url: '' } },
      }),
  });
  assert.equal(await page.isHidden('#api-key-prompt'), true);
  assert.equal(await page.isEnabled('#start-btn'), true);
});

test('a save keeps an away-mode change made after the page loaded its settings', async (t) => {
  const { page, shell } = await openApp(t);
  await openSettings(page);
  // Away mode is switched on elsewhere after the page took its copy.
  const answer = await shell.invoke('update_away_mode_settings', { enabled: true, autoEngageMinutes: 9 });
  assert.deepEqual(answer, { ok: null });
  await page.fill('#new-path-input', '/kept');
  await page.click('#add-path-btn');
  await page.click('#save-settings-btn');
  await waitForText(page, 'settings-status', 'Settings saved');
  const file = readSettings(shell.home);
  assert.ok(file.restricted_paths.includes('/kept'));
  assert.equal(file.away_mode.enabled, true);
  assert.equal(file.away_mode.auto_engage_minutes, 9);
});
