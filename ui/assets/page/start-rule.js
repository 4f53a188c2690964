// The rule that decides whether the server may be started: a Gemini key is
// known or some provider runs as a CLI proxy. Start also stays off while the
// dependency installation of the page start-up is out. This module alone sets
// the Start button from the rule and shows or hides the API-key prompt.

import { $, hide, nonEmpty, show } from './helpers.js';
import { PROVIDERS, state } from './state.js';

let allowed = false;
/** The rule has been applied to loaded (or unreadable) settings. */
let evaluated = false;
/** Start waits for the dependency installation to answer. */
let dependenciesPending = false;

export function canStart() {
  return allowed;
}

/** Applies the rule with the Gemini key given; Start follows it unless the installation is out. */
export function evaluateCanStart(geminiKey) {
  const auth = state.pageSettings?.provider_auth;
  const cliProxy = !!auth && PROVIDERS.some((p) => auth[p]?.mode === 'cli_proxy');
  allowed = nonEmpty(geminiKey) || cliProxy;
  evaluated = true;
  if (allowed) hide($('api-key-prompt'));
  else show($('api-key-prompt'));
  $('start-btn').disabled = !allowed || dependenciesPending;
}

/** Start as the rule has it, whatever else the flows did to the button. */
export function startFollowsRule() {
  $('start-btn').disabled = !allowed;
}

export function holdStartForDependencies() {
  dependenciesPending = true;
  $('start-btn').disabled = true;
}

/**
 * The installation has answered: Start is free; once the settings have been
 * read, their rule decides instead of a blanket enable.
 */
export function releaseStartAfterDependencies() {
  dependenciesPending = false;
  $('start-btn').disabled = evaluated ? !allowed : false;
}
