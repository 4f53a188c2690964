// The settings document: the page's copy (state.pageSettings) and every write
// of it back to the settings file.

import { ignore } from './helpers.js';
import { invoke } from './shell.js';
import { PROVIDERS, state } from './state.js';

export function emptyProviderAuth() {
  return Object.fromEntries(PROVIDERS.map((p) => [p, { mode: 'api_key', proxy_url: '' }]));
}

/**
 * Writes a settings document back. Away mode is changed by its own commands
 * meanwhile, so the file's current "away_mode" is kept rather than the copy
 * the page loaded earlier.
 */
export async function persistSettings(settings) {
  try {
    const current = await invoke('load_settings');
    if (current && typeof current === 'object' && 'away_mode' in current) settings.away_mode = current.away_mode;
    else delete settings.away_mode;
  } catch {
    // Nothing newer to keep; the save below reports its own failure.
  }
  await invoke('save_settings', { settings });
}

/** Stores the Gemini key from the API-key prompt into the file's current settings, which become the page's. */
export async function saveGeminiKey(key) {
  const settings = await invoke('load_settings');
  settings.gemini_api_key = key;
  await invoke('save_settings', { settings });
  state.pageSettings = settings;
}

/** A provider's proxy was started from its row: the provider now runs as a CLI proxy. Not awaited; failures ignored. */
export function recordProxyStarted(provider, proxyUrl) {
  const settings = state.pageSettings;
  if (!settings) return;
  if (!settings.provider_auth) settings.provider_auth = emptyProviderAuth();
  settings.provider_auth[provider] = { mode: 'cli_proxy', proxy_url: proxyUrl };
  persistSettings(settings).catch(ignore);
}

/** A provider's proxy was stopped from its row: the provider goes back to its API key. Not awaited; failures ignored. */
export function recordProxyStopped(provider) {
  const settings = state.pageSettings;
  if (!settings?.provider_auth) return;
  const entry = settings.provider_auth[provider] ?? { proxy_url: '' };
  entry.mode = 'api_key';
  settings.provider_auth[provider] = entry;
  persistSettings(settings).catch(ignore);
}
