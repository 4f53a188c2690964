// Helpers around the stand-ins for outside programs: the local AI server's
// phone-side routes, its files, and small fake command-line tools.

import fs from 'node:fs';
import path from 'node:path';
import { writeFile } from './harness.mjs';

export function dataDir(home) {
  return path.join(home, '.kestrelway-ai');
}

/** Pairs a device the way the mobile app does, with a token from a QR code. */
export async function registerDevice(serverPort, token, deviceName, extra = {}) {
  const response = await fetch(`http://127.0.0.1:${serverPort}/api/devices/register`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ token, device_name: deviceName, location: '', ...extra }),
  });
  const body = await response.json();
  if (!response.ok) throw new Error(`register failed (${response.status}): ${JSON.stringify(body)}`);
  return body;
}

/** The pairing tokens the server keeps, newest last. */
export function readTokens(home) {
  const file = path.join(dataDir(home), 'tokens.json');
  if (!fs.existsSync(file)) return [];
  return JSON.parse(fs.readFileSync(file, 'utf8')).tokens ?? [];
}

export function writeSkill(home, name, skillText, scripts = {}) {
  const folder = path.join(dataDir(home), 'skills', name);
  writeFile(path.join(folder, 'SKILL.md'), skillText);
  for (const [file, text] of Object.entries(scripts)) writeFile(path.join(folder, 'scripts', file), text);
  return folder;
}

/** An executable shell script standing in for a command-line tool. */
export function writeTool(file, script) {
  writeFile(file, `#!/bin/sh\n${script}\n`, 0o755);
  return file;
}

/** A cloudflared that reports a quick-tunnel address and then stays up, as the real one does. */
export function writeFakeCloudflared(binDir, host) {
  return writeTool(path.join(binDir, 'cloudflared'), `echo "INF |  https://${host}  |" >&2\nexec sleep 3600`);
}
