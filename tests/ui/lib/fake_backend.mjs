// Answers chosen commands inside the page, in place of the shell, so that the
// page's timers can run under Playwright's controlled clock: every faked answer
// settles in microtasks, with no network turn between a timer and its answer.
// Commands without a fake go to the real shell as usual.

import { PAGE_READY_MARK, STARTUP_TIMEOUT_MS, openApp } from './harness.mjs';

/** A fixed start time for the controlled clock (a Monday, 10:00 UTC). */
export const CLOCK_START = Date.UTC(2026, 0, 5, 10, 0, 0);

/**
 * Runs in the page before its scripts. `makeHandlers(fake)` (serialised into
 * the page, so it may only use its argument) answers {command: (args, fake) =>
 * value | Promise}; a thrown text becomes the command's error text.
 * window.__fake keeps every faked call as {cmd, args, at} (at: the page's clock).
 */
function installFake(makeHandlers, state) {
  const fake = (window.__fake = { calls: [], state, pending: [] });
  /** A promise the test settles later through settlePending(). */
  fake.hold = (value) =>
    new Promise((resolve, reject) => fake.pending.push({ resolve: () => resolve(value), reject }));
  fake.handlers = makeHandlers(fake);
  // The controlled clock replaces `performance`, whose marks then go nowhere;
  // keep the names so that the test sees the page's start-up mark.
  fake.marks = [];
  const mark = performance.mark?.bind(performance);
  performance.mark = (name, ...rest) => {
    fake.marks.push(name);
    return mark?.(name, ...rest);
  };
  let ipc;
  Object.defineProperty(window, '__KESTRELWAY_IPC__', {
    configurable: true,
    get: () => ipc,
    set(value) {
      ipc = value;
      const real = value.invoke.bind(value);
      value.invoke = (cmd, args) => {
        const handler = fake.handlers[cmd];
        if (!handler) return real(cmd, args);
        fake.calls.push({ cmd, args: args ?? {}, at: Date.now() });
        try {
          return Promise.resolve(handler(args ?? {}, fake));
        } catch (error) {
          return Promise.reject(error);
        }
      };
    },
  });
}

/**
 * A shell for serving the pages, Chromium with the controlled clock installed
 * at CLOCK_START, and `pagePath` opened with the fake back end in place.
 * options: state (the in-page scenario's starting window.__fake.state),
 * pagePath (default index.html), waitReady (default true, main page only),
 * and those of startShell. Once the page is ready the clock is paused, so that
 * only the test moves it.
 */
export async function openWithFakeBackend(t, handlers, options = {}) {
  const pagePath = options.pagePath ?? 'index.html';
  const opened = await openApp(t, {
    ...options,
    waitReady: false,
    async beforeLoad(page) {
      await page.clock.install({ time: options.clockStart ?? CLOCK_START });
      await page.addInitScript({ content: `(${installFake})(${handlers}, ${JSON.stringify(options.state ?? {})});` });
    },
  });
  const { page } = opened;
  if (options.waitReady !== false && pagePath === 'index.html') {
    await page.waitForFunction((name) => window.__fake.marks.includes(name), PAGE_READY_MARK, { timeout: STARTUP_TIMEOUT_MS });
  }
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  return { ...opened, fake: fakeControl(page) };
}

/** The test's side of window.__fake. */
function fakeControl(page) {
  return {
    /** Faked calls so far, optionally of one command: [{cmd, args, at}]. */
    calls: (cmd) => page.evaluate((name) => window.__fake.calls.filter((c) => !name || c.cmd === name), cmd),
    /** Sets fields of the in-page scenario state. */
    set: (fields) => page.evaluate((f) => Object.assign(window.__fake.state, f), fields),
    /** Settles every held answer (resolved, or rejected with `error`). */
    settlePending: (error) =>
      page.evaluate((e) => {
        const held = window.__fake.pending.splice(0);
        for (const p of held) e === undefined ? p.resolve() : p.reject(e);
        return held.length;
      }, error),
  };
}
