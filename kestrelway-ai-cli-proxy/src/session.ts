// Whether the provider's CLI holds a signed-in session: its credential file exists.

import { statSync } from "node:fs";
import { homedir } from "node:os";
import { join } from "node:path";

const CREDENTIAL_FILES: Record<string, readonly string[]> = {
  claude: [".claude", ".credentials.json"],
  anthropic: [".claude", ".credentials.json"],
  codex: [".codex", "auth.json"],
  openai: [".codex", "auth.json"],
  gemini: [".gemini", "oauth_creds.json"],
};

export function credentialFile(provider: string): string | undefined {
  const parts = Object.hasOwn(CREDENTIAL_FILES, provider) ? CREDENTIAL_FILES[provider] : undefined;
  return parts === undefined ? undefined : join(homedir(), ...parts);
}

// Looked up at every call, so a sign-in made while the proxy runs is seen at once.
export function sessionActive(provider: string): boolean {
  const file = credentialFile(provider);
  if (file === undefined) return false;
  try {
    return statSync(file).isFile();
  } catch {
    return false;
  }
}
