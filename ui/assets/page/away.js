// Away mode: the Settings page's Away Mode card (the switches, the two PINs,
// the idle timeout and Engage Now).

import { $, errorText, hide, leadingNumber, on, setToggle, show, showTransientStatus } from './helpers.js';
import { invoke } from './shell.js';

const IDLE_MINUTES_MIN = 1;
const IDLE_MINUTES_MAX = 120;
const IDLE_MINUTES_DEFAULT = 5;

const TEXT = {
  pinsDiffer: 'PINs do not match',
  pinSet: 'PIN set successfully',
  emergencyPinSet: 'Emergency PIN set',
  idleSaved: 'Idle timeout saved',
};

export async function loadAwayModeConfig() {
  let config;
  try {
    config = await invoke('get_away_mode_config');
  } catch (e) {
    console.error('Failed to load away mode config:', e);
    return;
  }
  setToggle($('away-enabled-toggle'), !!config.enabled);
  setToggle($('away-idle-toggle'), !!config.idle_timeout_enabled);
  if (config.idle_timeout_enabled) show($('away-idle-minutes-row'), 'flex');
  else hide($('away-idle-minutes-row'));
  $('away-idle-minutes').value = String(config.auto_engage_minutes);
  $('engage-away-btn').disabled = !config.has_pin;
}

function showAwayStatus(el, text, isError) {
  showTransientStatus(el, text, isError ? 'away-status error' : 'away-status', 'away-status');
}

async function awayCall(cmd, args, onSuccess) {
  try {
    await invoke(cmd, args);
  } catch (e) {
    showAwayStatus($('away-pin-status'), errorText(e), true);
    return;
  }
  onSuccess?.();
}

function onAwayToggle(button, argKey, afterChange) {
  const on = button.dataset.on !== 'true';
  return awayCall('update_away_mode_settings', { [argKey]: on }, () => {
    setToggle(button, on);
    afterChange?.(on);
  });
}

async function onSetPin(inputId, confirmId, statusId, cmd, successText, afterSuccess) {
  const input = $(inputId);
  const confirm = $(confirmId);
  const status = $(statusId);
  if (input.value !== confirm.value) {
    showAwayStatus(status, TEXT.pinsDiffer, true);
    return;
  }
  try {
    await invoke(cmd, { pin: input.value });
  } catch (e) {
    showAwayStatus(status, errorText(e), true);
    return;
  }
  showAwayStatus(status, successText, false);
  input.value = '';
  confirm.value = '';
  afterSuccess?.();
}

/** The field's leading number, 5 when it is empty; NaN when it holds no number. */
function idleMinutesValue() {
  const text = $('away-idle-minutes').value;
  return text.trim() === '' ? IDLE_MINUTES_DEFAULT : leadingNumber(text);
}

function stepIdleMinutes(delta) {
  const current = idleMinutesValue();
  const base = Number.isNaN(current) ? IDLE_MINUTES_DEFAULT : current;
  $('away-idle-minutes').value = String(Math.min(IDLE_MINUTES_MAX, Math.max(IDLE_MINUTES_MIN, base + delta)));
}

function saveIdleMinutes() {
  const value = idleMinutesValue();
  if (Number.isNaN(value) || value < IDLE_MINUTES_MIN) return;
  awayCall('update_away_mode_settings', { autoEngageMinutes: value }, () =>
    showAwayStatus($('away-pin-status'), TEXT.idleSaved, false),
  );
}

export function wireAwayMode() {
  on('away-enabled-toggle', () => onAwayToggle($('away-enabled-toggle'), 'enabled'));
  on('away-idle-toggle', () =>
    onAwayToggle($('away-idle-toggle'), 'idleTimeoutEnabled', (enabled) => {
      if (enabled) show($('away-idle-minutes-row'), 'flex');
      else hide($('away-idle-minutes-row'));
    }),
  );
  on('set-away-pin-btn', () =>
    onSetPin('away-pin-input', 'away-pin-confirm', 'away-pin-status', 'set_away_pin', TEXT.pinSet, () => {
      $('engage-away-btn').disabled = false;
    }),
  );
  on('set-emergency-pin-btn', () =>
    onSetPin('emergency-pin-input', 'emergency-pin-confirm', 'emergency-pin-status', 'set_emergency_pin', TEXT.emergencyPinSet),
  );
  on('idle-minutes-dec', () => stepIdleMinutes(-1));
  on('idle-minutes-inc', () => stepIdleMinutes(1));
  on('save-idle-minutes-btn', saveIdleMinutes);
  on('engage-away-btn', () => awayCall('engage_away_mode', {}));
}
