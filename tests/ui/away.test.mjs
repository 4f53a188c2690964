// Away mode: the Settings card (PINs, switches, idle minutes, Engage Now) and
// the overlay page with its dots, keypad and unlock.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  eventually,
  waitForStartup,
  forgetTexts,
  okOf,
  openApp,
  readSettings,
  recordInvokes,
  textOf,
  waitForShown,
  waitForText,
  waitForTextSeen,
  waitUntil,
} from './lib/harness.mjs';

/** Every text the away card's status line has shown since it was last forgotten, empty ones left out. */
const awayStatusTexts = (page) => page.evaluate(() => (window.__textLog?.['away-pin-status'] ?? []).filter((text) => text !== ''));

const SCREEN_PIN = '2468';
const EMERGENCY_PIN = '13579135';
const ERROR_SHOW_MS = 1000;
const STATUS_CLEAR_MS = 3000;

async function openAwayCard(page) {
  await page.click('.nav-item[data-page="settings"]');
  await waitUntil(page, () => document.querySelectorAll('#restricted-paths-list li').length > 0, null, { what: 'the settings to load' });
}

async function setPin(page, button, first, second) {
  const [input, confirm] = button === 'set-away-pin-btn' ? ['away-pin-input', 'away-pin-confirm'] : ['emergency-pin-input', 'emergency-pin-confirm'];
  await page.fill(`#${input}`, first);
  await page.fill(`#${confirm}`, second);
  await page.click(`#${button}`);
}

test('the Away Mode card checks and sets both PINs and its settings, then engages', async (t) => {
  // The page's clock runs at its own pace; the waits for status lines to clear move it on.
  const { page, shell, calls } = await openApp(t, { clock: true });
  await openAwayCard(page);
  // No away record yet: the defaults (off, idle engagement on after 5 minutes, no PIN).
  await waitForText(page, 'away-idle-toggle', 'On');
  await waitForShown(page, 'away-idle-minutes-row');
  assert.equal(await textOf(page, 'away-enabled-toggle'), 'Off');
  assert.equal(await page.inputValue('#away-idle-minutes'), '5');
  assert.equal(await page.isDisabled('#engage-away-btn'), true);

  // Validation texts: the page's own check first, then the back end's rules, shown unchanged.
  const cases = [
    ['set-away-pin-btn', '1234', '1243', 'away-pin-status', 'PINs do not match'],
    ['set-away-pin-btn', '123', '123', 'away-pin-status', 'PIN must be 4-12 digits'],
    ['set-away-pin-btn', 'abcd', 'abcd', 'away-pin-status', 'PIN must be 4-12 digits'],
    ['set-emergency-pin-btn', '123456', '654321', 'emergency-pin-status', 'PINs do not match'],
    ['set-emergency-pin-btn', '12345', '12345', 'emergency-pin-status', 'Emergency PIN must be 6-12 digits'],
  ];
  for (const [button, first, second, status, text] of cases) {
    await forgetTexts(page, status);
    await setPin(page, button, first, second);
    // An earlier message's clearing timer may end a newer text early, so any showing counts.
    await waitForTextSeen(page, status, text);
  }
  const pinCalls = calls.filter((c) => c.cmd === 'set_away_pin' || c.cmd === 'set_emergency_pin');
  assert.equal(pinCalls.length, 3, 'mismatched confirmations never reach the back end');
  await page.fill('#away-pin-input', '1234567890123');
  assert.equal(await page.inputValue('#away-pin-input'), '123456789012', 'the PIN fields take twelve characters');

  // With no clearing timer left, the look of an error and of a success.
  await page.clock.runFor(STATUS_CLEAR_MS + 200);
  await setPin(page, 'set-away-pin-btn', '12a4', '12a4');
  await waitForText(page, 'away-pin-status', 'PIN must be 4-12 digits');
  assert.equal(await page.getAttribute('#away-pin-status', 'class'), 'away-status error');
  await page.clock.runFor(STATUS_CLEAR_MS);
  await waitForText(page, 'away-pin-status', '');
  assert.equal(await page.getAttribute('#away-pin-status', 'class'), 'away-status');

  await setPin(page, 'set-away-pin-btn', SCREEN_PIN, SCREEN_PIN);
  await waitForText(page, 'away-pin-status', 'PIN set successfully');
  assert.equal(await page.getAttribute('#away-pin-status', 'class'), 'away-status');
  assert.deepEqual([await page.inputValue('#away-pin-input'), await page.inputValue('#away-pin-confirm')], ['', '']);
  assert.equal(await page.isEnabled('#engage-away-btn'), true);

  await setPin(page, 'set-emergency-pin-btn', EMERGENCY_PIN, EMERGENCY_PIN);
  await waitForText(page, 'emergency-pin-status', 'Emergency PIN set');
  await page.clock.runFor(STATUS_CLEAR_MS);
  await waitForText(page, 'emergency-pin-status', '');

  // Switches and idle minutes.
  await page.click('#away-enabled-toggle');
  await waitForText(page, 'away-enabled-toggle', 'On');
  assert.equal(await page.getAttribute('#away-enabled-toggle', 'data-on'), 'true');
  await page.click('#away-idle-toggle');
  await waitForText(page, 'away-idle-toggle', 'Off');
  await waitForShown(page, 'away-idle-minutes-row', false);
  await eventually(() => readSettings(shell.home).away_mode?.idle_timeout_enabled === false, { what: 'idle engagement off' });
  await page.click('#away-idle-toggle');
  await waitForText(page, 'away-idle-toggle', 'On');
  await waitForShown(page, 'away-idle-minutes-row');
  await page.fill('#away-idle-minutes', '2');
  for (let i = 0; i < 3; i++) await page.click('#idle-minutes-dec');
  assert.equal(await page.inputValue('#away-idle-minutes'), '1', 'the minus button stops at 1');
  await page.fill('#away-idle-minutes', '119');
  for (let i = 0; i < 3; i++) await page.click('#idle-minutes-inc');
  assert.equal(await page.inputValue('#away-idle-minutes'), '120', 'the plus button stops at 120');
  await page.fill('#away-idle-minutes', '500');
  await page.click('#save-idle-minutes-btn');
  await waitForTextSeen(page, 'away-pin-status', 'Idle timeout saved');
  await forgetTexts(page, 'away-pin-status');
  await page.fill('#away-idle-minutes', '0');
  await page.click('#save-idle-minutes-btn');
  assert.deepEqual(await awayStatusTexts(page), [], 'a zero is refused without a word');

  await eventually(() => readSettings(shell.home).away_mode?.auto_engage_minutes === 500, { what: 'the minutes to be stored' });
  const stored = readSettings(shell.home).away_mode;
  assert.equal(stored.enabled, true);
  assert.equal(stored.idle_timeout_enabled, true);
  assert.equal(stored.auto_engage_minutes, 500, 'zero is not saved');
  assert.match(stored.pin_hash, /^\$2b\$10\$/);
  assert.match(stored.emergency_pin_hash, /^\$2b\$10\$/);

  // Reopening the page shows what is stored (once its start-up, which may end on Home, is over).
  await page.reload();
  await waitForStartup(page);
  await openAwayCard(page);
  await waitForText(page, 'away-enabled-toggle', 'On');
  assert.equal(await textOf(page, 'away-idle-toggle'), 'On');
  assert.equal(await page.inputValue('#away-idle-minutes'), '500');
  assert.equal(await page.isEnabled('#engage-away-btn'), true);

  await page.click('#engage-away-btn');
  await eventually(async () => (await shell.windows()).includes('away-overlay'), { what: 'the overlay window' });
  await eventually(async () => okOf(await shell.invoke('get_away_mode_status'), 'get_away_mode_status').away_mode === true, {
    what: 'away mode to be engaged',
  });
});

test('Save of the idle minutes: emptied stores the 5 the field stands for, below 1 or not a number saves nothing and says nothing', async (t) => {
  const { page, shell, calls } = await openApp(t);
  await openAwayCard(page);
  await waitForShown(page, 'away-idle-minutes-row');
  const saved = () => calls.filter((c) => c.cmd === 'update_away_mode_settings' && 'autoEngageMinutes' in c.args).map((c) => c.args.autoEngageMinutes);
  // [typed, saved, minutes stored afterwards]; a refusal saves nothing and says nothing.
  const cases = [
    ['9', true, 9],
    ['abc', false, 9],
    ['0', false, 9],
    ['-3', false, 9],
    ['', true, 5],
    ['  ', true, 5],
  ];
  for (const [typed, accepted, stored] of cases) {
    await forgetTexts(page, 'away-pin-status');
    const before = saved().length;
    await page.fill('#away-idle-minutes', typed);
    await page.click('#save-idle-minutes-btn');
    if (accepted) {
      await waitForTextSeen(page, 'away-pin-status', 'Idle timeout saved');
      assert.equal(saved().length, before + 1, `one save for ${JSON.stringify(typed)}`);
    } else {
      assert.deepEqual(await awayStatusTexts(page), [], `nothing said for ${JSON.stringify(typed)}`);
      assert.equal(saved().length, before, `no save for ${JSON.stringify(typed)}`);
    }
    await eventually(() => readSettings(shell.home).away_mode?.auto_engage_minutes === stored, { what: `${stored} minutes stored` });
  }
  assert.deepEqual(saved(), [9, 5, 5]);
});

/** Away mode engaged through the back end, and the overlay window's page opened. */
async function openOverlay(t) {
  const app = await openApp(t);
  okOf(await app.shell.invoke('set_away_pin', { pin: SCREEN_PIN }), 'set_away_pin');
  okOf(await app.shell.invoke('set_emergency_pin', { pin: EMERGENCY_PIN }), 'set_emergency_pin');
  okOf(await app.shell.invoke('engage_away_mode'), 'engage_away_mode');
  await eventually(async () => (await app.shell.windows()).includes('away-overlay'), { what: 'the overlay window' });
  const overlay = await app.browser.context.newPage();
  const calls = recordInvokes(overlay);
  await overlay.goto(new URL('away-overlay.html', app.shell.url).href);
  return { ...app, overlay, overlayCalls: calls };
}

const dots = (page) => page.evaluate(() => [...document.querySelectorAll('#pin-dots .pin-dot')].map((d) => d.className));
const errorVisible = (page) => page.evaluate(() => document.getElementById('error-text').classList.contains('visible'));

test('the overlay page shows one dot per digit, stops at twelve and takes Backspace', async (t) => {
  const { overlay, overlayCalls } = await openOverlay(t);
  assert.equal(await overlay.title(), 'Away Mode');
  assert.equal(await overlay.textContent('.status-text'), 'AWAY MODE');
  const keys = await overlay.evaluate(() => [...document.querySelectorAll('#keypad .key')].map((k) => [k.dataset.key, k.textContent]));
  assert.deepEqual(keys, [
    ['1', '1'], ['2', '2'], ['3', '3'], ['4', '4'], ['5', '5'], ['6', '6'],
    ['7', '7'], ['8', '8'], ['9', '9'], ['back', 'DEL'], ['0', '0'], ['enter', 'OK'],
  ]);
  assert.deepEqual(await dots(overlay), Array(4).fill('pin-dot'));
  assert.equal(await overlay.textContent('#error-text'), 'Invalid PIN');
  assert.equal(await errorVisible(overlay), false);

  await overlay.keyboard.press('Backspace');
  assert.deepEqual(await dots(overlay), Array(4).fill('pin-dot'), 'Backspace on an empty PIN');
  await overlay.keyboard.type('12');
  assert.deepEqual(await dots(overlay), ['pin-dot filled', 'pin-dot filled', 'pin-dot', 'pin-dot']);
  await overlay.keyboard.press('a'); // other keys are ignored
  await overlay.keyboard.type('345');
  assert.deepEqual(await dots(overlay), Array(5).fill('pin-dot filled'));
  await overlay.keyboard.type('67890123'); // 13 digits typed in all
  assert.deepEqual(await dots(overlay), Array(12).fill('pin-dot filled'), 'a thirteenth digit is ignored');
  await overlay.keyboard.press('Backspace');
  assert.deepEqual(await dots(overlay), Array(11).fill('pin-dot filled'));

  // Fewer than four digits: Enter sends nothing and shows nothing.
  for (let i = 0; i < 11; i++) await overlay.keyboard.press('Backspace');
  await overlay.keyboard.type('123');
  await overlay.keyboard.press('Enter');
  await overlay.waitForTimeout(300);
  assert.equal(overlayCalls.filter((c) => c.cmd === 'disengage_away_mode').length, 0);
  assert.equal(await errorVisible(overlay), false);

  // The same page acts on clicks where its window receives them.
  await overlay.click('.key[data-key="back"]');
  await overlay.click('.key[data-key="9"]');
  assert.deepEqual(await dots(overlay), ['pin-dot filled', 'pin-dot filled', 'pin-dot filled', 'pin-dot']);
});

test('a wrong PIN shows Invalid PIN for a second; the screen PIN then unlocks', async (t) => {
  const { overlay, overlayCalls, shell } = await openOverlay(t);
  // The page's own clock times the error text, whatever delays the test's polling sees.
  await overlay.evaluate(() => {
    const el = document.getElementById('error-text');
    const log = (window.__errorShown = []);
    new MutationObserver(() => log.push({ visible: el.classList.contains('visible'), at: performance.now() })).observe(el, { attributes: true });
  });
  await overlay.keyboard.type('9999');
  await overlay.keyboard.press('Enter');
  await waitUntil(overlay, () => document.getElementById('error-text').classList.contains('visible'), null, { what: 'the error text' });
  assert.deepEqual(await dots(overlay), Array(4).fill('pin-dot filled error'));
  assert.deepEqual(overlayCalls.filter((c) => c.cmd === 'disengage_away_mode').map((c) => [c.args, c.window]), [[{ pin: '9999' }, 'away-overlay']]);
  await waitUntil(overlay, () => !document.getElementById('error-text').classList.contains('visible'), null, { what: 'the error to end' });
  const shown = await overlay.evaluate(() => {
    const log = window.__errorShown;
    const on = log.find((e) => e.visible);
    const off = log.find((e) => !e.visible && e.at > on.at);
    return off.at - on.at;
  });
  assert.ok(shown >= ERROR_SHOW_MS - 50, `shown for about a second (${shown} ms)`);
  assert.deepEqual(await dots(overlay), Array(4).fill('pin-dot'), 'the PIN is emptied');
  assert.ok((await shell.windows()).includes('away-overlay'), 'still locked');

  // A key during the error second hides the text at once, but the PIN is emptied when the second ends.
  await overlay.keyboard.type('1111');
  await overlay.keyboard.press('Enter');
  await waitUntil(overlay, () => document.getElementById('error-text').classList.contains('visible'), null, { what: 'the second error' });
  await overlay.keyboard.press('5');
  assert.equal(await errorVisible(overlay), false);
  await waitUntil(overlay, () => document.querySelectorAll('#pin-dots .pin-dot.filled').length === 0, null, { what: 'the PIN to be emptied' });

  await overlay.keyboard.type(SCREEN_PIN);
  await overlay.keyboard.press('Enter');
  await eventually(async () => !(await shell.windows()).includes('away-overlay'), { what: 'the overlay to close' });
});

/** A key of the numeric keypad with Num Lock on, as the keyboard reports it. */
async function pressKeypad(cdp, key, code, keyCode) {
  const event = { key, code, location: 3, windowsVirtualKeyCode: keyCode, nativeVirtualKeyCode: keyCode };
  await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', ...event, ...(key.length === 1 ? { text: key } : {}) });
  await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...event });
}

test('the emergency PIN typed on the number pad unlocks too', async (t) => {
  const { overlay, shell } = await openOverlay(t);
  const cdp = await overlay.context().newCDPSession(overlay);
  for (const digit of EMERGENCY_PIN) await pressKeypad(cdp, digit, `Numpad${digit}`, 0x60 + Number(digit));
  assert.deepEqual(await dots(overlay), Array(EMERGENCY_PIN.length).fill('pin-dot filled'));
  await pressKeypad(cdp, 'Enter', 'NumpadEnter', 0x0d);
  await eventually(async () => !(await shell.windows()).includes('away-overlay'), { what: 'the overlay to close' });
  assert.equal(await errorVisible(overlay), false);
});
