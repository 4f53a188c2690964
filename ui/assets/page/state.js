// Page state shared by the modules; one set per page load, kept in memory only.

export const state = {
  /** The server state shown: stopped, starting, stopping, running or error (set by setServerState). */
  serverState: 'stopped',
  /** A Gemini key is known or some provider is in mode "cli_proxy". */
  canStart: false,
  /** The settings document the page last loaded or saved; null until loaded. */
  pageSettings: null,
  /** The start-up has applied the Start rule to the loaded settings. */
  settingsEvaluated: false,
  /** Start stays off until the dependency installation answers. */
  dependenciesPending: false,
};
