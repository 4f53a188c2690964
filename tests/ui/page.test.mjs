// The main page as it loads: its controls and texts, navigation, layout at the
// smallest window, local fonts, and the external links.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { eventually, openApp, waitUntil, writeSettings } from './lib/harness.mjs';

test('the page opens on Home, stopped, with every control as at load', async (t) => {
  const { page, errors } = await openApp(t);
  assert.equal(await page.title(), 'Kestrelway AI');

  const state = await page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => getComputedStyle($(id)).display !== 'none';
    return {
      statusText: $('status-text').textContent,
      sidebarText: $('sidebar-status-text').textContent,
      dot: getComputedStyle($('status-dot')).backgroundColor,
      start: [$('start-btn').textContent, $('start-btn').disabled],
      stop: [$('stop-btn').textContent, $('stop-btn').disabled],
      restart: [$('restart-btn').textContent, $('restart-btn').disabled],
      prompt: [shown('api-key-prompt'), $('api-key-prompt-text').textContent, $('prompt-key-input').placeholder],
      hiddenAtLoad: ['startup-timer', 'startup-detail', 'connection-info', 'paired-status', 'qr-image', 'qr-notice', 'temp-qr-btn',
        'cancel-temp-qr-btn', 'forget-connection-btn', 'manual-details-toggle', 'manual-details', 'setup-overlay', 'update-toast']
        .filter(shown),
      placeholder: $('qr-placeholder').textContent,
      activePage: [...document.querySelectorAll('.page.active')].map((p) => p.id),
      activeNav: [...document.querySelectorAll('.nav-item.active')].map((n) => n.dataset.page),
      navLabels: [...document.querySelectorAll('.nav-item')].map((n) => [n.dataset.page, n.textContent.trim()]),
      proxyDots: ['gemini', 'openai', 'anthropic'].map((p) => [$(`proxy-dot-${p}`).className, $(`proxy-dot-${p}`).title]),
      proxyStops: ['gemini', 'openai', 'anthropic'].map((p) => $(`sub-stop-${p}`).disabled),
      ports: ['gemini', 'openai', 'anthropic'].map((p) => $(`sub-port-${p}`).value),
      autostart: [$('proxy-autostart-toggle').dataset.on, $('proxy-autostart-toggle').textContent],
      away: [$('away-enabled-toggle').textContent, $('away-idle-toggle').textContent, $('away-idle-minutes').value, $('engage-away-btn').disabled],
      manual: [$('manual-token').textContent, $('manual-host').textContent, $('manual-port').textContent],
    };
  });

  assert.equal(state.statusText, 'Stopped');
  assert.equal(state.sidebarText, 'Server stopped');
  assert.equal(state.dot, 'rgb(107, 114, 128)');
  assert.deepEqual(state.start, ['Start Server', true], 'no key and no subscription: Start is off');
  assert.deepEqual(state.stop, ['Stop Server', true]);
  assert.deepEqual(state.restart, ['Restart', true]);
  assert.deepEqual(state.prompt, [true, 'A Gemini API key is required before starting the server.', 'Paste your Gemini API key']);
  assert.deepEqual(state.hiddenAtLoad, []);
  assert.equal(state.placeholder, 'Start the server to generate a pairing QR code');
  assert.deepEqual(state.activePage, ['page-home']);
  assert.deepEqual(state.activeNav, ['home']);
  assert.deepEqual(state.navLabels, [['home', 'Home'], ['setup', 'Setup'], ['skills', 'Skills'], ['devices', 'Devices'], ['settings', 'Settings']]);
  assert.deepEqual(state.proxyDots, Array(3).fill(['proxy-dot stopped', 'Stopped']));
  assert.deepEqual(state.proxyStops, [true, true, true]);
  assert.deepEqual(state.ports, ['3457', '3458', '3456']);
  assert.deepEqual(state.autostart, ['true', 'On']);
  assert.deepEqual(state.away, ['Off', 'Off', '5', true]);
  assert.deepEqual(state.manual, ['-', '-', '-']);
  assert.deepEqual(errors, []);
});

test('navigation shows exactly one page and marks its button', async (t) => {
  const { page } = await openApp(t);
  const headings = { home: 'Home', setup: 'Setup', skills: 'Skills', devices: 'Paired Devices', settings: 'Settings' };
  for (const [name, heading] of Object.entries(headings)) {
    await page.click(`.nav-item[data-page="${name}"]`);
    const seen = await page.evaluate(() => ({
      visible: [...document.querySelectorAll('.page')].filter((p) => getComputedStyle(p).display !== 'none').map((p) => p.id),
      active: [...document.querySelectorAll('.nav-item.active')].map((n) => n.dataset.page),
      heading: document.querySelector('.page.active h1').textContent,
    }));
    assert.deepEqual(seen, { visible: [`page-${name}`], active: [name], heading });
  }
});

test('a page chosen in the sidebar opens at its top, wherever the last one was scrolled to', async (t) => {
  const { page } = await openApp(t);
  await page.setViewportSize({ width: 800, height: 600 });
  await page.click('.nav-item[data-page="settings"]');
  const scrolled = await page.evaluate(() => {
    const content = document.getElementById('content');
    content.scrollTop = content.scrollHeight;
    return content.scrollTop;
  });
  assert.ok(scrolled > 0, 'the Settings page scrolls at this size');
  for (const name of ['home', 'settings']) {
    await page.click(`.nav-item[data-page="${name}"]`);
    const top = await page.evaluate(() => document.getElementById('content').scrollTop);
    assert.equal(top, 0, `page ${name}`);
    await page.evaluate(() => {
      const content = document.getElementById('content');
      content.scrollTop = content.scrollHeight;
    });
  }
});

test('at the smallest window the sidebar keeps 220 px and nothing scrolls sideways', async (t) => {
  const longPath = `/very/long/${'directory/'.repeat(30)}end`;
  const { page } = await openApp(t, {
    prepareHome: (home) =>
      writeSettings(home, { version: 1, restricted_paths: [longPath, ...Array.from({ length: 12 }, (_, i) => `/p${i}`)], forbidden_commands: [] }),
  });
  await page.setViewportSize({ width: 800, height: 600 });
  for (const name of ['home', 'setup', 'skills', 'devices', 'settings']) {
    await page.click(`.nav-item[data-page="${name}"]`);
    const box = await page.evaluate(() => {
      const content = document.getElementById('content');
      return {
        sidebar: document.getElementById('sidebar').getBoundingClientRect().width,
        content: content.getBoundingClientRect().width,
        sideways: content.scrollWidth - content.clientWidth,
        page: document.scrollingElement.scrollWidth - window.innerWidth,
      };
    });
    assert.deepEqual(box, { sidebar: 220, content: 580, sideways: 0, page: 0 }, `page ${name}`);
  }
  // The Settings page is taller than the window: it scrolls inside the content area only.
  const scroll = await page.evaluate(() => {
    const content = document.getElementById('content');
    content.scrollTop = 400;
    return { content: content.scrollTop, sidebarTop: document.getElementById('sidebar').getBoundingClientRect().top };
  });
  assert.ok(scroll.content > 0);
  assert.equal(scroll.sidebarTop, 0);

  await waitUntil(page, (text) => [...document.querySelectorAll('#restricted-paths-list .item-text')].some((el) => el.textContent === text), longPath, {
    what: 'the long path in the list',
  });
  const list = await page.evaluate((text) => {
    const listEl = document.getElementById('restricted-paths-list');
    const item = [...listEl.querySelectorAll('.item-text')].find((el) => el.textContent === text);
    const style = getComputedStyle(item);
    return {
      cut: item.scrollWidth > item.clientWidth,
      ellipsis: style.textOverflow,
      oneLine: style.whiteSpace,
      listScrolls: listEl.scrollHeight > listEl.clientHeight,
      listHeight: listEl.getBoundingClientRect().height,
    };
  }, longPath);
  assert.deepEqual(list, { cut: true, ellipsis: 'ellipsis', oneLine: 'nowrap', listScrolls: true, listHeight: 180 });
});

test('the page uses the local IBM Plex fonts and requests nothing from elsewhere', async (t) => {
  const requests = [];
  const { page, shell } = await openApp(t, { beforeLoad: (p) => p.on('request', (r) => requests.push(r.url())) });
  const fonts = await page.evaluate(async () => {
    await document.fonts.ready;
    const probe = (font) => document.fonts.load(font).then((faces) => faces.length);
    return {
      sans: await probe('400 15px "IBM Plex Sans"'),
      sansBold: await probe('600 15px "IBM Plex Sans"'),
      mono: await probe('400 13px "IBM Plex Mono"'),
      body: getComputedStyle(document.body).fontFamily,
    };
  });
  assert.ok(fonts.sans > 0 && fonts.sansBold > 0 && fonts.mono > 0, JSON.stringify(fonts));
  assert.match(fonts.body, /^"IBM Plex Sans", sans-serif$/);
  const origin = new URL(shell.url).origin;
  const foreign = requests.filter((url) => !url.startsWith(origin) && !url.startsWith('blob:') && !url.startsWith('data:'));
  assert.deepEqual(foreign, []);
  assert.ok(requests.some((url) => url.endsWith('/assets/fonts/ibm-plex-sans-latin-400-normal.woff2')));
});

test('the Setup page links open through the shell, with the helper module loaded on first use', async (t) => {
  const opened = [];
  const modules = [];
  const { page } = await openApp(t, {
    beforeLoad: async (p) => {
      p.on('request', (r) => modules.push(new URL(r.url()).pathname));
      // The shell would hand the address to the desktop's browser; here the request is only recorded.
      await p.route('**/invoke', async (route) => {
        const body = JSON.parse(route.request().postData());
        if (body.cmd !== 'plugin:shell|open') return route.continue();
        opened.push(body.args);
        return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: null }) });
      });
    },
  });
  assert.ok(!modules.includes('/assets/index-kJmyun7d.js'), 'not loaded before a link is used');
  await page.click('.nav-item[data-page="setup"]');
  const labels = await page.evaluate(() =>
    ['tailscale-signup-link', 'tailscale-download-link', 'docker-download-link'].map((id) => document.getElementById(id).textContent),
  );
  assert.deepEqual(labels, ['Open tailscale.com →', 'Download Tailscale →', 'Download Docker Desktop →']);
  for (const id of ['tailscale-signup-link', 'tailscale-download-link', 'docker-download-link']) await page.click(`#${id}`);
  await eventually(() => opened.length === 3, { what: 'three open requests' });
  for (const { path } of opened) assert.match(path, /^https:\/\/[a-z.]*(tailscale\.com|docker\.com)\//);
  assert.match(opened[0].path, /tailscale\.com/);
  assert.match(opened[2].path, /docker\.com/);
  assert.equal(modules.filter((m) => m === '/assets/index-kJmyun7d.js').length, 1, 'loaded once');
});
