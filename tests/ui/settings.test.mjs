// The Settings page and the API-key prompt: loading, the editable lists,
// saving, restoring defaults, and the rule that decides whether Start is on.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openApp, readSettings, textOf, waitForShown, waitForText, waitUntil, writeSettings } from './lib/harness.mjs';

const DEFAULT_PATHS = ['/root', '/etc/shadow', '/etc/passwd', 'C:\\Windows', 'C:\\Windows\\System32', 'C:\\Windows\\SysWOW64'];
const DEFAULT_COMMANDS = ['rm -rf /', 'mkfs', 'dd if=', 'format C:', 'del /f /s /q C:\\'];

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

test('Restore Defaults writes the default settings and shows them', async (t) => {
  const { page, shell } = await openApp(t, {
    prepareHome: (home) =>
      writeSettings(home, { version: 1, gemini_api_key: 'k', restricted_paths: ['/only'], forbidden_commands: ['x'], proxy_auto_start: false }),
  });
  await openSettings(page);
  assert.deepEqual(await listItems(page, 'restricted-paths-list'), ['/only']);
  assert.equal(await page.inputValue('#gemini-key-input'), 'k');
  assert.equal(await textOf(page, 'proxy-autostart-toggle'), 'Off');

  await page.click('#restore-defaults-btn');
  await waitForText(page, 'settings-status', 'Defaults restored');
  assert.deepEqual(await listItems(page, 'restricted-paths-list'), DEFAULT_PATHS);
  assert.deepEqual(await listItems(page, 'forbidden-commands-list'), DEFAULT_COMMANDS);
  assert.equal(await page.inputValue('#gemini-key-input'), '');
  assert.equal(await textOf(page, 'proxy-autostart-toggle'), 'On');
  const file = readSettings(shell.home);
  assert.deepEqual(file.restricted_paths, DEFAULT_PATHS);
  assert.equal(file.gemini_api_key, '');
  // Start keeps what it was until the next key change.
  assert.equal(await page.isEnabled('#start-btn'), true);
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
