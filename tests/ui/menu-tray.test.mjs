// Menus and tray icons exist only in the desktop shell: in the browser shell
// the page's calls are refused with a clear text, through the global script API.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openApp } from './lib/harness.mjs';

test('menus and tray icons are refused in the browser shell with a clear text', async (t) => {
  const { page } = await openApp(t);
  const outcomes = await page.evaluate(async () => {
    const api = window.__KESTRELWAY__;
    const attempts = {
      menu: () => api.menu.Menu.new({ items: [] }),
      item: () => api.menu.MenuItem.new({ text: 'Open' }),
      defaultMenu: () => api.menu.Menu.default(),
      tray: () => api.tray.TrayIcon.new({ id: 'main' }),
      trayById: () => api.tray.TrayIcon.getById('main'),
    };
    const out = {};
    for (const [name, attempt] of Object.entries(attempts)) {
      try {
        out[name] = { answered: await attempt() };
      } catch (error) {
        out[name] = { refused: error };
      }
    }
    return out;
  });
  assert.deepEqual(outcomes, {
    menu: { refused: 'plugin:menu|new is not available in the browser shell' },
    item: { refused: 'plugin:menu|new is not available in the browser shell' },
    defaultMenu: { refused: 'plugin:menu|create_default is not available in the browser shell' },
    tray: { refused: 'plugin:tray|new is not available in the browser shell' },
    trayById: { refused: 'plugin:tray|get_by_id is not available in the browser shell' },
  });
});
