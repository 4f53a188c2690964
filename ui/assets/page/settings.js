// Settings: the Settings page's form (the provider API keys, the restricted
// paths and forbidden commands, proxy auto-start) with Save and Restore
// Defaults, and the opening of the page.

import { $, errorText, nonEmpty, on, setStatusText, setToggle, showConfirmDialog, showTransientStatus, toggleSecret } from './helpers.js';
import { loadAwayModeConfig } from './away.js';
import { applyProviderModes, proxyPortField, proxyPortFromUrl, refreshProviderStatus, showBadPort } from './providers.js';
import { checkGeminiKeyChange } from './server.js';
import { emptyProviderAuth, persistSettings } from './settings-store.js';
import { invoke } from './shell.js';
import { PROVIDERS, state } from './state.js';

const TEXT = {
  duplicateEntry: 'Duplicate entry',
  pathExists: 'Path already exists',
  commandExists: 'Command already exists',
  settingsSaved: 'Settings saved',
  saveFailed: 'Failed to save: ',
  defaultsRestored: 'Defaults restored',
  restoreFailed: 'Failed to restore defaults: ',
  restoreConfirm:
    'Restore the default settings? This erases your API keys, your away-mode PINs and settings, ' +
    'and the provider settings, and resets the restricted paths and forbidden commands.',
  badPort: (name) => `Not saved: the ${name} proxy port must be a whole number from 1 to 65535`,
  settingsRestored: (copy) =>
    `Your settings file could not be read and was reset to the defaults. The old file was kept as ${copy}.`,
};

/** The notice of a restored settings file has been shown. */
let restoredShown = false;

const PROVIDER_NAMES = { anthropic: 'Anthropic', gemini: 'Gemini', openai: 'OpenAI' };

const KEY_FIELDS = [
  ['gemini-key-input', 'gemini_api_key', 'Enter your Gemini API key'],
  ['openrouter-key-input', 'openrouter_api_key', 'Enter your OpenRouter API key'],
  ['openai-key-input', 'openai_api_key', 'Enter your OpenAI API key'],
  ['anthropic-key-input', 'anthropic_api_key', 'Enter your Anthropic API key'],
];

const KEY_TOGGLES = [
  ['toggle-key-visibility', 'gemini-key-input'],
  ['toggle-openrouter-visibility', 'openrouter-key-input'],
  ['toggle-openai-visibility', 'openai-key-input'],
  ['toggle-anthropic-visibility', 'anthropic-key-input'],
];

const LISTS = [
  { listId: 'restricted-paths-list', key: 'restricted_paths', inputId: 'new-path-input', buttonId: 'add-path-btn', exists: 'pathExists' },
  { listId: 'forbidden-commands-list', key: 'forbidden_commands', inputId: 'new-command-input', buttonId: 'add-command-btn', exists: 'commandExists' },
];

function refillForm() {
  fillSettingsForm(state.pageSettings);
}

export function fillSettingsForm(settings) {
  for (const [id, key, placeholder] of KEY_FIELDS) {
    const input = $(id);
    input.value = typeof settings[key] === 'string' ? settings[key] : '';
    input.placeholder = placeholder;
  }
  for (const { listId, key } of LISTS) {
    const items = Array.isArray(settings[key]) ? settings[key] : [];
    renderEditableList(
      $(listId),
      items,
      (index, text) => replaceListEntry(key, index, text),
      (index) => removeListEntry(key, index),
    );
  }
  for (const provider of PROVIDERS) {
    const url = settings.provider_auth?.[provider]?.proxy_url;
    const port = nonEmpty(url) ? proxyPortFromUrl(url, null) : null;
    if (port) $(`sub-port-${provider}`).value = String(port);
  }
  setToggle($('proxy-autostart-toggle'), settings.proxy_auto_start !== false);
  refreshProviderStatus();
}

function listOf(key) {
  if (!Array.isArray(state.pageSettings[key])) state.pageSettings[key] = [];
  return state.pageSettings[key];
}

function replaceListEntry(key, index, text) {
  const list = listOf(key);
  if (list.includes(text)) {
    showSettingsStatus(TEXT.duplicateEntry, true);
  } else {
    list[index] = text;
  }
  refillForm();
}

function removeListEntry(key, index) {
  listOf(key).splice(index, 1);
  refillForm();
}

function addListEntry({ key, inputId, exists }) {
  const input = $(inputId);
  const text = input.value.trim();
  if (!text || !state.pageSettings) return;
  const list = listOf(key);
  if (list.includes(text)) {
    showSettingsStatus(TEXT[exists], true);
    return;
  }
  list.push(text);
  input.value = '';
  refillForm();
}

function renderEditableList(listEl, items, onReplace, onRemove) {
  listEl.innerHTML = '';
  items.forEach((item, index) => {
    const entry = document.createElement('li');
    const text = document.createElement('span');
    text.className = 'item-text';
    text.textContent = item;
    text.title = item;
    const actions = document.createElement('div');
    actions.className = 'item-actions';
    const edit = document.createElement('button');
    edit.className = 'btn btn-sm';
    edit.textContent = 'Edit';
    const remove = document.createElement('button');
    remove.className = 'btn btn-sm';
    remove.textContent = 'Remove';
    actions.append(edit, remove);
    entry.append(text, actions);
    listEl.appendChild(entry);

    let editor = null;
    const save = () => {
      const value = editor.value.trim();
      if (value && value !== item) onReplace(index, value);
      else refillForm();
    };
    edit.addEventListener('click', () => {
      if (editor) {
        save();
        return;
      }
      editor = document.createElement('input');
      editor.type = 'text';
      editor.className = 'inline-edit';
      editor.value = item;
      editor.addEventListener('keydown', (event) => {
        if (event.key === 'Enter') save();
        else if (event.key === 'Escape') refillForm();
      });
      text.replaceWith(editor);
      editor.focus();
      edit.textContent = 'Save';
    });
    remove.addEventListener('click', () => onRemove(index));
  });
}

function showSettingsStatus(text, isError) {
  showTransientStatus($('settings-status'), text, isError ? 'error' : '', '');
}

async function saveSettingsForm() {
  if (!state.pageSettings) return;
  // Every port is checked before anything is taken from the form.
  const ports = {};
  for (const provider of PROVIDERS) {
    ports[provider] = proxyPortField(provider);
    if (ports[provider] === null) {
      showBadPort(provider);
      showSettingsStatus(TEXT.badPort(PROVIDER_NAMES[provider]), true);
      return;
    }
  }
  for (const [id, key] of KEY_FIELDS) state.pageSettings[key] = $(id).value.trim();
  state.pageSettings.proxy_auto_start = $('proxy-autostart-toggle').dataset.on === 'true';
  if (!state.pageSettings.provider_auth) state.pageSettings.provider_auth = emptyProviderAuth();
  for (const provider of PROVIDERS) {
    const entry = state.pageSettings.provider_auth[provider] ?? {};
    entry.mode = entry.mode ?? 'api_key';
    entry.proxy_url = `http://localhost:${ports[provider]}`;
    state.pageSettings.provider_auth[provider] = entry;
  }
  try {
    await persistSettings(state.pageSettings);
    state.pageSettings = await invoke('load_settings');
  } catch (e) {
    showSettingsStatus(TEXT.saveFailed + errorText(e), true);
    return;
  }
  fillSettingsForm(state.pageSettings);
  showSettingsStatus(TEXT.settingsSaved, false);
  checkGeminiKeyChange(state.pageSettings.gemini_api_key);
  applyProviderModes(state.pageSettings);
}

async function restoreDefaults() {
  if (!(await showConfirmDialog(TEXT.restoreConfirm))) return;
  try {
    state.pageSettings = await invoke('reset_settings');
  } catch (e) {
    showSettingsStatus(TEXT.restoreFailed + errorText(e), true);
    return;
  }
  fillSettingsForm(state.pageSettings);
  showSettingsStatus(TEXT.defaultsRestored, false);
  // Start keeps its state until the next key save or provider change; the PINs
  // went with the rest, so the Away Mode card follows.
  await loadAwayModeConfig();
}

/**
 * The back end found the settings file unreadable, kept a copy and restored
 * the defaults. Said where the user looks first (the Home prompt, which the
 * defaults bring up) and on the Settings page; the line stays until replaced.
 */
export function showSettingsRestored(copyPath) {
  if (restoredShown) return;
  restoredShown = true;
  const notice = TEXT.settingsRestored(String(copyPath ?? ''));
  setStatusText($('settings-status'), notice, 'error');
  const prompt = $('api-key-prompt-text');
  prompt.textContent = `${notice} ${prompt.textContent}`;
}

export async function openSettingsPage() {
  try {
    state.pageSettings = await invoke('load_settings');
    fillSettingsForm(state.pageSettings);
  } catch {
    // The form keeps what it shows.
  }
  await loadAwayModeConfig();
}

export function wireSettings() {
  on('proxy-autostart-toggle', () => {
    const button = $('proxy-autostart-toggle');
    setToggle(button, button.dataset.on !== 'true');
  });
  for (const list of LISTS) on(list.buttonId, () => addListEntry(list));
  on('save-settings-btn', saveSettingsForm);
  on('restore-defaults-btn', restoreDefaults);
  for (const [buttonId, inputId] of KEY_TOGGLES) on(buttonId, () => toggleSecret($(inputId), $(buttonId)));
}
