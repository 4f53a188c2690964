// Page state shared by the modules; one set per page load, kept in memory only.

/** Every loop over the providers goes in this order. */
export const PROVIDERS = ['anthropic', 'gemini', 'openai'];

export const state = {
  /** The server state shown: stopped, starting, stopping, running or error (set by setServerState). */
  serverState: 'stopped',
  /** The settings document the page last loaded or saved; null until loaded. */
  pageSettings: null,
};
