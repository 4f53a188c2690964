// Test harness for the page tests: the browser shell in its own temporary
// HOME on free ports, and Chromium with a fresh profile.
//
// The shell runs from a temporary copy laid out as an installed program
// (<app>/kestrelway-ai-browser-shell beside <app>/resources/...), so that the
// local AI server's Python environment lives under the test's own HOME and
// every test starts from a fresh machine state.

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const BUILD_DIR = path.resolve(REPO, process.env.KW_BUILD_DIR || 'build');
export const SHELL_BINARY = path.join(BUILD_DIR, 'kestrelway-ai-browser-shell');

/**
 * Fails unless the build reads the updater's test switches (the environment's
 * feed and key), which only a build configured with
 * -DKW_TEST_SWITCHES=ON does.
 */
export function requireUpdaterTestSwitches() {
  let cache = '';
  try {
    cache = fs.readFileSync(path.join(BUILD_DIR, 'CMakeCache.txt'), 'utf8');
  } catch {
    // no cache: reported below
  }
  if (!/^KW_TEST_SWITCHES:BOOL=(ON|TRUE|YES|1)$/im.test(cache)) {
    throw new Error(`${BUILD_DIR} ignores the updater's test switches: configure it with -DKW_TEST_SWITCHES=ON`);
  }
}

const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
const SHELL_READY_TIMEOUT_MS = 20000;
const SHELL_EXIT_TIMEOUT_MS = 15000;
const READY_LINE = /shell listening on (http:\/\/127\.0\.0\.1:\d+\/)/;
const PORT_ATTEMPTS = 50;
export const PAGE_READY_MARK = 'kestrelway-startup-done';
export const STARTUP_TIMEOUT_MS = 30000;

// ---------------------------------------------------------------------------
// Ports and files
// ---------------------------------------------------------------------------

function portIsFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen({ port, host: '0.0.0.0', exclusive: true }, () => server.close(() => resolve(true)));
  });
}

async function anyFreePort() {
  const server = net.createServer();
  server.listen({ port: 0, host: '127.0.0.1', exclusive: true });
  await once(server, 'listening');
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

/** A free port P whose neighbour P + 1 is free too (the away-mode interface sits there). */
export async function freeServerPort() {
  for (let i = 0; i < PORT_ATTEMPTS; i++) {
    const port = await anyFreePort();
    if (port < 65535 && (await portIsFree(port)) && (await portIsFree(port + 1))) return port;
  }
  throw new Error('no free pair of ports found');
}

export function makeTempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export function writeFile(file, text, mode) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text, mode === undefined ? undefined : { mode });
}

/** An installed-layout copy of the shell whose resources point at the repository's stand-ins. */
function layOutApp(root, uv) {
  if (!fs.existsSync(SHELL_BINARY)) throw new Error(`${SHELL_BINARY} does not exist; build it first`);
  const app = path.join(root, 'app');
  const resources = path.join(app, 'resources');
  fs.mkdirSync(resources, { recursive: true });
  const binary = path.join(app, 'kestrelway-ai-browser-shell');
  fs.copyFileSync(SHELL_BINARY, binary);
  fs.chmodSync(binary, 0o755);
  fs.symlinkSync(path.join(REPO, 'kestrelway-ai-server'), path.join(resources, 'kestrelway-ai-server'));
  fs.symlinkSync(path.join(REPO, 'kestrelway-ai-cli-proxy'), path.join(resources, 'kestrelway-ai-cli-proxy'));
  fs.symlinkSync(uv, path.join(resources, 'uv'));
  return binary;
}

/** Marks the server's dependencies as installed, so the page skips the install overlay. */
export function markDependenciesInstalled(home) {
  writeFile(path.join(home, '.kestrelway-ai', 'server-venv', 'pyvenv.cfg'), 'home = /usr/bin\ninclude-system-site-packages = true\n');
}

// ---------------------------------------------------------------------------
// Processes that belong to one test
// ---------------------------------------------------------------------------

/** Process ids whose environment holds exactly this HOME: the shell and everything it started. */
function processesOfHome(home) {
  const wanted = `HOME=${home}`;
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      if (fs.readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0').includes(wanted)) pids.push(Number(entry));
    } catch {
      // Gone or not ours to read.
    }
  }
  return pids;
}

function killAll(pids) {
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // Already gone.
    }
  }
}

// ---------------------------------------------------------------------------
// The browser shell
// ---------------------------------------------------------------------------

/**
 * Starts the shell with its own HOME and ports.
 * options: prepareHome(home) runs before the start; env adds variables;
 * pathPrefix lists folders put in front of PATH; uv replaces the uv stand-in;
 * dependenciesInstalled false leaves the server's environment to be made.
 * Update checks go to a local port where nothing listens unless env names a feed.
 */
export async function startShell(options = {}) {
  const root = makeTempDir('kw-ui-');
  const home = path.join(root, 'home');
  fs.mkdirSync(home);
  if (options.dependenciesInstalled !== false) markDependenciesInstalled(home);
  await options.prepareHome?.(home);
  const binary = layOutApp(root, options.uv ?? path.join(REPO, 'dev', 'bin', 'uv'));
  const serverPort = options.serverPort ?? (await freeServerPort());
  const noFeed = `http://127.0.0.1:${await anyFreePort()}/latest.json`;

  const env = { ...process.env };
  delete env.DISPLAY; // sign-in consoles and notifications must not reach a real desktop
  delete env.WAYLAND_DISPLAY;
  Object.assign(env, {
    HOME: home,
    KESTRELWAY_AI_PORT: String(serverPort),
    KESTRELWAY_AI_SHELL_PORT: '0',
    PATH: [...(options.pathPrefix ?? []), path.join(REPO, 'dev', 'bin'), process.env.PATH].join(':'),
    KESTRELWAY_AI_UPDATE_ENDPOINT: noFeed,
    ...options.env,
  });

  const log = [];
  const child = spawn(binary, [], { cwd: root, env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => log.push(chunk));

  const url = await new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`shell did not start:\n${log.join('')}`)), SHELL_READY_TIMEOUT_MS);
    child.stdout.on('data', (chunk) => {
      log.push(chunk);
      seen += chunk;
      const match = READY_LINE.exec(seen);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`shell exited (${code ?? signal}) before it was ready:\n${log.join('')}`));
    });
  });

  let stopped = false;
  const shell = {
    root,
    home,
    url,
    serverPort,
    child,
    log,
    async invoke(cmd, args = {}, window = 'main') {
      const response = await fetch(new URL('invoke', url), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ cmd, args, window }),
      });
      return response.json();
    },
    async windows() {
      const response = await fetch(new URL('windows', url));
      return (await response.json()).windows;
    },
    /** Asks the shell to exit (SIGTERM), then ends whatever of this test still runs. */
    async stop() {
      if (stopped) return;
      stopped = true;
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const exited = once(child, 'exit');
        const timeout = new Promise((resolve) => setTimeout(resolve, SHELL_EXIT_TIMEOUT_MS));
        await Promise.race([exited, timeout]);
      }
      killAll(processesOfHome(home));
      if (options.keepFiles !== true) fs.rmSync(root, { recursive: true, force: true });
    },
  };
  return shell;
}

// ---------------------------------------------------------------------------
// Chromium
// ---------------------------------------------------------------------------

// Under the test runner, the tests of one file share one Chromium, started by
// the first that asks and ended after the last: each test gets a browser context
// of its own, with its own cookies, storage and cache, which to a page is a
// fresh profile. Elsewhere (the benchmarks) each launch is a Chromium of its own.
let sharedChromium = null;
if (process.env.NODE_TEST_CONTEXT) {
  after(async () => {
    if (sharedChromium) await (await sharedChromium).close().catch(() => {});
  });
}

function startChromium() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
}

function shareChromium() {
  sharedChromium ??= startChromium().then((browser) => {
    // One that went away (a crash) is started anew for the next test.
    browser.on('disconnected', () => {
      sharedChromium = null;
    });
    return browser;
  });
  sharedChromium.catch(() => {
    sharedChromium = null;
  });
  return sharedChromium;
}

/** Chromium with a fresh profile: a context of its own, in the file's shared browser under the test runner. */
export async function launchBrowser() {
  let browser;
  if (process.env.NODE_TEST_CONTEXT) {
    browser = await shareChromium();
  } else {
    browser = await startChromium();
  }
  const context = await browser.newContext({ viewport: { width: 900, height: 700 } });
  return {
    context,
    async close() {
      await (process.env.NODE_TEST_CONTEXT ? context : browser).close().catch(() => {});
    },
  };
}

/**
 * Records every command a page sends to the shell: [{cmd, args, window}].
 * Listening does not change the requests.
 */
export function recordInvokes(page) {
  const calls = [];
  page.on('request', (request) => {
    if (request.method() === 'POST' && new URL(request.url()).pathname === '/invoke') {
      try {
        calls.push(JSON.parse(request.postData()));
      } catch {
        // Not a command.
      }
    }
  });
  return calls;
}

/**
 * Runs in every page before its scripts: keeps every text that each element
 * with an id has shown (window.__textLog[id]), so that short-lived status
 * texts can be checked after they were replaced.
 */
function recordTextChanges() {
  const log = (window.__textLog = {});
  const record = (node) => {
    let el = node.nodeType === 1 ? node : node.parentElement;
    while (el && !el.id) el = el.parentElement;
    if (!el) return;
    const seen = (log[el.id] ??= []);
    const text = el.textContent;
    if (seen[seen.length - 1] !== text) seen.push(text);
  };
  new MutationObserver((mutations) => mutations.forEach((m) => record(m.target))).observe(document, {
    subtree: true,
    childList: true,
    characterData: true,
  });
}

/** Waits until the element has shown the text at some moment, however briefly. */
export async function waitForTextSeen(page, id, expected, options = {}) {
  await waitUntil(page, ([elementId, text]) => (window.__textLog?.[elementId] ?? []).includes(text), [id, expected], {
    what: `#${id} to show ${JSON.stringify(expected)}`,
    describe: () => page.evaluate((elementId) => JSON.stringify(window.__textLog?.[elementId] ?? []), id),
    ...options,
  });
}

/** Waits until the main page has finished its start-up sequence. */
export async function waitForStartup(page, timeout = STARTUP_TIMEOUT_MS) {
  await page.waitForFunction((mark) => performance.getEntriesByName(mark).length > 0 || window.__marks?.includes(mark), PAGE_READY_MARK, {
    timeout,
  });
}

/**
 * Playwright's clock, at the real time and pace until the test moves it on.
 * It replaces `performance`, whose marks then go nowhere: their names are kept
 * in window.__marks, where waitForStartup sees the page's start-up mark.
 */
async function installClock(page) {
  await page.clock.install();
  await page.addInitScript(() => {
    window.__marks = [];
    const mark = performance.mark?.bind(performance);
    performance.mark = (name, ...rest) => {
      window.__marks.push(name);
      return mark?.(name, ...rest);
    };
  });
}

/**
 * Everything one test needs: a shell, a browser and the main page open.
 * Cleans up through t.after. options: as startShell, plus waitReady (default true),
 * pagePath (default index.html), clock (Playwright's clock installed, running
 * at the real pace until the test moves it) and beforeLoad(page, shell).
 */
export async function openApp(t, options = {}) {
  const shell = await startShell(options);
  t.after(() => shell.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());
  await browser.context.addInitScript(recordTextChanges);
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  const calls = recordInvokes(page);
  if (options.clock) await installClock(page);
  await options.beforeLoad?.(page, shell);
  await page.goto(new URL(options.pagePath ?? 'index.html', shell.url).href);
  if (options.waitReady !== false) await waitForStartup(page);
  return { shell, browser, page, calls, errors };
}

/** Reads settings.json of a test HOME. */
export function readSettings(home) {
  return JSON.parse(fs.readFileSync(path.join(home, '.kestrelway-ai', 'settings.json'), 'utf8'));
}

/** Writes settings.json into a test HOME before the shell starts. */
export function writeSettings(home, settings) {
  writeFile(path.join(home, '.kestrelway-ai', 'settings.json'), JSON.stringify(settings, null, 2));
}

/** Reads the text and inline display of elements by id, for compact assertions. */
export async function texts(page, ids) {
  return page.evaluate((list) => Object.fromEntries(list.map((id) => [id, document.getElementById(id)?.textContent])), ids);
}

export async function isShown(page, id) {
  return page.evaluate((elementId) => {
    const el = document.getElementById(elementId);
    return !!el && getComputedStyle(el).display !== 'none';
  }, id);
}

// ---------------------------------------------------------------------------
// Waiting for the page
// ---------------------------------------------------------------------------

export const UI_TIMEOUT_MS = 15000;

/** Waits until fn(page state) is truthy; on time-out the error names what was last seen. */
export async function waitUntil(page, fn, arg, { timeout = UI_TIMEOUT_MS, what = 'condition', describe } = {}) {
  try {
    await page.waitForFunction(fn, arg, { timeout, polling: 50 });
  } catch (error) {
    const seen = describe ? await describe().catch((e) => `(unreadable: ${e.message})`) : '';
    throw new Error(`timed out waiting for ${what}${seen ? `; last seen: ${seen}` : ''}`, { cause: error });
  }
}

export function textOf(page, id) {
  return page.evaluate((elementId) => document.getElementById(elementId)?.textContent ?? null, id);
}

export async function waitForText(page, id, expected, options = {}) {
  await waitUntil(
    page,
    ([elementId, text]) => document.getElementById(elementId)?.textContent === text,
    [id, expected],
    { what: `#${id} to read ${JSON.stringify(expected)}`, describe: async () => JSON.stringify(await textOf(page, id)), ...options },
  );
}

export async function waitForTextStart(page, id, prefix, options = {}) {
  await waitUntil(
    page,
    ([elementId, text]) => (document.getElementById(elementId)?.textContent ?? '').startsWith(text),
    [id, prefix],
    { what: `#${id} to start with ${JSON.stringify(prefix)}`, describe: async () => JSON.stringify(await textOf(page, id)), ...options },
  );
}

export async function waitForShown(page, id, shown = true, options = {}) {
  await waitUntil(
    page,
    ([elementId, want]) => {
      const el = document.getElementById(elementId);
      return !!el && (getComputedStyle(el).display !== 'none') === want;
    },
    [id, shown],
    { what: `#${id} to be ${shown ? 'shown' : 'hidden'}`, ...options },
  );
}

/** The shell's answer to a command, as the page would get it. */
export function okOf(answer, cmd) {
  if ('error' in answer) throw new Error(`${cmd} failed: ${answer.error}`);
  return answer.ok;
}

/** Polls a condition of the test's own (not the page's) until it holds. */
export async function eventually(fn, { timeout = UI_TIMEOUT_MS, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

/** Drops the recorded texts of an element, so that a later wait sees only new ones. */
export function forgetTexts(page, id) {
  return page.evaluate((elementId) => {
    if (window.__textLog) window.__textLog[elementId] = [];
  }, id);
}
