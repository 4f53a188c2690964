// The shell's plugin groups as a page in a browser reaches them through the
// global script API: application information, paths, images and their
// resources, events and the queries of its virtual windows; menus, tray and
// developer tools answer that the browser shell has none.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { REPO, makeTempDir, openApp, writeFile } from './lib/harness.mjs';

/** Runs `body(api, arg)` in the page; a rejected call comes back as {error}. */
function inPage(page, body, arg) {
  return page.evaluate(
    ([source, value]) => {
      const api = window.__KESTRELWAY__;
      // eslint-disable-next-line no-new-func
      return Promise.resolve(new Function('api', 'arg', `return (${source})(api, arg);`)(api, value)).catch(
        (error) => ({ error: String(error) }),
      );
    },
    [body.toString(), arg],
  );
}

test('application information names the program', async (t) => {
  const { page } = await openApp(t);
  const info = await inPage(page, async (api) => ({
    name: await api.app.getName(),
    version: await api.app.getVersion(),
    identifier: await api.app.getIdentifier(),
    bundle: await api.app.getBundleType(),
    shell: await api.app.getShellVersion(),
  }));
  assert.deepEqual(info, {
    name: 'Kestrelway AI Desktop',
    version: '0.1.0-alpha.4',
    identifier: 'com.kestrelway.ai.desktop',
    bundle: null,
    shell: '0.1.0-alpha.4',
  });
});

test('paths are joined, split and resolved to the user\'s directories', async (t) => {
  const config = makeTempDir('kw-xdg-');
  t.after(() => fs.rmSync(config, { recursive: true, force: true }));
  writeFile(path.join(config, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Fetched"\n');
  const { page, shell } = await openApp(t, { env: { XDG_CONFIG_HOME: config } });
  const answers = await inPage(page, async (api) => ({
    join: await api.path.join('a', '..', 'b', 'c.txt'),
    normalize: await api.path.normalize('/x//y/./z/..'),
    basename: await api.path.basename('/a/b.tar.gz', '.gz'),
    dirname: await api.path.dirname('/a/b/c'),
    extname: await api.path.extname('/a/b.tar.gz'),
    absolute: await api.path.isAbsolute('relative/path'),
    home: await api.path.resolveDirectory('home'),
    data: await api.path.resolveDirectory('app_data', 'skills'),
    config: await api.path.resolveDirectory('config'),
    unknown: await api.path.resolveDirectory('nowhere').catch((error) => error),
    escape: await api.path.resolveDirectory('home', '/etc').catch((error) => error),
    wrongType: await api.invoke('plugin:path|join', { paths: 'a' }).catch((error) => error),
  }));
  assert.deepEqual(answers, {
    join: 'b/c.txt',
    normalize: '/x/y',
    basename: 'b.tar',
    dirname: '/a/b',
    extname: '.gz',
    absolute: false,
    home: shell.home,
    data: path.join(shell.home, '.kestrelway-ai', 'skills'),
    config,
    unknown:
      'unknown directory `nowhere`: expected home, config, data, cache, desktop, document, download, music, picture, public, template, video, temp, resource or app_data',
    escape: 'path `/etc` must be relative to the directory',
    wrongType: 'argument `paths` must be an array of texts',
  });
  assert.equal(await inPage(page, (api) => api.path.resolveDirectory('download')), path.join(shell.home, 'Fetched'));
});

test('images decode to their size and pixels, are closed once, and go with a reload', async (t) => {
  const { page } = await openApp(t);
  const png = [...fs.readFileSync(path.join(REPO, 'icons', '32x32.png'))];
  const made = await inPage(
    page,
    async (api, bytes) => {
      const image = await api.image.fromBytes(bytes);
      const rgba = await image.rgba();
      const raw = await api.image.new([255, 0, 0, 255, 0, 255, 0, 128], 2, 1);
      return {
        rid: image.rid,
        size: await image.size(),
        pixels: rgba.length,
        raw: Array.from(await raw.rgba()),
        closed: await image.close(),
        again: await image.size().catch((error) => error),
        unknown: await api.image.fromBytes([1, 2, 3, 4]).catch((error) => error),
        mismatch: await api.image.new([1, 2, 3], 1, 1).catch((error) => error),
        kept: raw.rid,
      };
    },
    png,
  );
  assert.deepEqual(made.size, { width: 32, height: 32 });
  assert.equal(made.pixels, 32 * 32 * 4);
  assert.deepEqual(made.raw, [255, 0, 0, 255, 0, 255, 0, 128]);
  assert.equal(made.closed, null);
  assert.equal(made.again, `resource id ${made.rid} not found`);
  assert.equal(made.unknown, 'unknown image format: expected PNG, ICO or JPEG');
  assert.equal(made.mismatch, 'rgba must hold width × height × 4 bytes (4 expected)');

  await page.reload();
  await page.waitForFunction(() => window.__KESTRELWAY__?.image);
  const afterReload = await inPage(page, (api, rid) => api.invoke('plugin:image|size', { rid }), made.kept);
  assert.deepEqual(afterReload, { error: `resource id ${made.kept} not found` });
});

test('events reach the listening page, by emit and by emit_to', async (t) => {
  const { page } = await openApp(t);
  const heard = await inPage(page, async (api) => {
    const got = [];
    const stop = await api.event.listen('plugin-test', (event) => got.push(event.payload));
    await api.event.emit('plugin-test', { n: 1 });
    await api.event.emitTo('main', 'plugin-test', { n: 2 });
    await api.event.emitTo({ label: 'main' }, 'plugin-test', { n: 3 });
    const deadline = Date.now() + 5000;
    while (got.length < 3 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
    stop();
    return {
      got,
      noWindow: await api.event.emitTo('nowhere', 'plugin-test', 1).catch((error) => error),
      badName: await api.event.emit('bad name', 1).catch((error) => error),
    };
  });
  assert.deepEqual(heard.got, [{ n: 1 }, { n: 2 }, { n: 3 }]);
  assert.equal(heard.noWindow, 'window `nowhere` not found');
  assert.equal(heard.badName, 'invalid event name `bad name`: use letters, digits, "-", "/", ":" and "_"');
});

test('window queries answer for the virtual main window', async (t) => {
  const { page } = await openApp(t);
  const answers = await inPage(page, async (api) => {
    const before = await api.window.isMaximized();
    await api.window.toggleMaximize();
    return {
      all: await api.window.getAll(),
      title: await api.window.title(),
      size: await api.window.innerSize(),
      scale: await api.window.scaleFactor(),
      focused: await api.window.isFocused(),
      resizable: await api.window.isResizable(),
      before,
      after: await api.window.isMaximized(),
      webviews: await api.invoke('plugin:webview|get_all_webviews').catch((error) => error),
    };
  });
  assert.deepEqual(answers, {
    all: ['main'],
    title: 'Kestrelway AI Desktop',
    size: { width: 900, height: 700 },
    scale: 1,
    focused: true,
    resizable: true,
    before: false,
    after: true,
    webviews: 'plugin:webview|get_all_webviews is not available in the browser shell',
  });
});

test('menus, tray, developer tools, monitors and the cursor are not in the browser shell', async (t) => {
  const { page, shell } = await openApp(t);
  for (const cmd of ['plugin:menu|new', 'plugin:tray|new', 'plugin:webview|toggle_devtools', 'plugin:window|cursor_position', 'plugin:window|primary_monitor']) {
    assert.equal(await inPage(page, (api, name) => api.invoke(name).catch((error) => error), cmd), `${cmd} is not available in the browser shell`);
  }
  assert.deepEqual(await shell.invoke('plugin:app|name', {}, 'away-overlay'), {
    error: 'plugin:app|name not allowed on window "away-overlay"',
  });
});
