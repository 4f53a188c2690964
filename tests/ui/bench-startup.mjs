#!/usr/bin/env node
// Benchmark: how long the main page takes in Chromium from navigation to the
// end of its start-up sequence (listeners, setup calls, update check, wiring,
// settings, the health check). Prints the median of several page loads.
//
// Usage: node tests/ui/bench-startup.mjs [BUILD_DIR] [RUNS]

import path from 'node:path';

const DEFAULT_RUNS = 9;
const WARM_UP_RUNS = 1;

const [buildArg, runsArg] = process.argv.slice(2);
if (buildArg) process.env.KW_BUILD_DIR = path.resolve(buildArg);
const runs = Number(runsArg) > 0 ? Number(runsArg) : DEFAULT_RUNS;

// The harness reads the build directory when it loads.
const { PAGE_READY_MARK, launchBrowser, startShell, waitForStartup } = await import('./lib/harness.mjs');

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

const shell = await startShell();
const browser = await launchBrowser();
try {
  const url = new URL('index.html', shell.url).href;
  const samples = [];
  for (let i = 0; i < WARM_UP_RUNS + runs; i++) {
    const page = await browser.context.newPage();
    await page.goto(url);
    await waitForStartup(page);
    // The mark's time is measured from the navigation's start.
    const ms = await page.evaluate((mark) => performance.getEntriesByName(mark)[0].startTime, PAGE_READY_MARK);
    await page.close();
    if (i >= WARM_UP_RUNS) samples.push(ms);
  }
  console.log(`page start-up samples (ms): ${samples.map((ms) => ms.toFixed(1)).join(' ')}`);
  console.log(`page start-up median: ${median(samples).toFixed(1)} ms over ${runs} loads`);
} finally {
  await browser.close();
  await shell.stop();
}
