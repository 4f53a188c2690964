// The Skills page against the local AI server's skills folder.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { eventually, openApp, textOf, waitForShown, waitForText, waitUntil, writeSettings } from './lib/harness.mjs';
import { dataDir, writeSkill } from './lib/standins.mjs';

const ALPHA = '---\ndescription: Writes <a> daily report & sends it\nconflicts_with: beta\n---\n# Alpha\nBody.\n';
const BETA = '# Beta\nRuns the nightly scripts.\n';

function prepare(home) {
  writeSettings(home, { version: 1, gemini_api_key: 'test-key', restricted_paths: [], forbidden_commands: [] });
  writeSkill(home, 'alpha', ALPHA);
  writeSkill(home, 'beta', BETA, { 'run.py': 'print("hi")\n', 'flow.yaml': 'steps:\n  - open\n' });
  fs.writeFileSync(path.join(dataDir(home), 'skills-state.json'), JSON.stringify({ disabled: ['beta'] }));
}

async function openSkills(page) {
  await page.click('.nav-item[data-page="skills"]');
  await waitUntil(page, () => document.querySelectorAll('#skills-list .skill-card').length > 0, null, { what: 'the skill cards' });
}

const card = (page, name) =>
  page.evaluate((skill) => {
    const box = [...document.querySelectorAll('#skills-list .skill-card')].find((c) => c.querySelector('.skill-name').textContent === skill);
    const badge = box.querySelector('.skill-type-badge');
    return {
      badge: [badge.className, badge.textContent],
      description: box.querySelector('.skill-description').textContent,
      checked: box.querySelector('input[type="checkbox"]').checked,
      label: box.querySelector('.skill-toggle-label').textContent,
      view: box.querySelector('.skill-view-btn').textContent,
      tabs: [...document.getElementById(`skill-editor-${skill}`).querySelectorAll('.skill-tab')].map((tab) => tab.textContent),
      warning: [getComputedStyle(box.querySelector('.skill-conflict-warning')).display, box.querySelector('.skill-conflict-warning').textContent],
    };
  }, name);

function waitForSwitchLabel(page, name, label) {
  return waitUntil(
    page,
    ([skill, text]) => document.querySelector(`.skill-card:has([data-skill="${skill}"]) .skill-toggle-label`)?.textContent === text,
    [name, label],
    { what: `${name} to read ${label}` },
  );
}

test('without the server the Skills page says so', async (t) => {
  const { page } = await openApp(t, { prepareHome: prepare });
  await page.click('.nav-item[data-page="skills"]');
  await waitForText(page, 'skills-list', 'Could not load skills. Is the server running?');
  assert.equal(await page.isHidden('#skills-empty'), true);
  assert.equal(await page.isHidden('#skill-restart-banner'), true);
});

test('the Skills page lists, shows, edits and switches skills', async (t) => {
  const { page, shell } = await openApp(t, { prepareHome: prepare });
  await page.click('#start-btn');
  await waitForText(page, 'status-text', 'Running', { timeout: 60000 });
  await openSkills(page);

  assert.deepEqual(await card(page, 'alpha'), {
    badge: ['skill-type-badge badge-prompt', 'prompt'],
    description: 'Writes <a> daily report & sends it',
    checked: true,
    label: 'Enabled',
    view: 'View',
    tabs: ['SKILL.md'],
    warning: ['none', ''],
  });
  assert.deepEqual(await card(page, 'beta'), {
    badge: ['skill-type-badge badge-mixed', 'mixed'],
    description: 'Runs the nightly scripts.',
    checked: false,
    label: 'Disabled',
    view: 'View',
    tabs: ['SKILL.md', 'Scripts'],
    warning: ['none', ''],
  });

  // View and edit SKILL.md.
  const view = page.locator('.skill-view-btn[data-skill="alpha"]');
  await view.click();
  await waitForShown(page, 'skill-editor-alpha');
  assert.equal(await view.textContent(), 'Hide');
  assert.equal(await page.inputValue('#skill-textarea-alpha'), ALPHA);
  assert.equal(await page.getAttribute('#skill-textarea-alpha', 'rows'), '12');
  const edited = `${ALPHA}More.\n`;
  await page.fill('#skill-textarea-alpha', edited);
  await page.click('[data-skill-save="alpha"]');
  await waitForText(page, 'skill-status-alpha', 'Saved');
  assert.equal(await page.getAttribute('#skill-status-alpha', 'class'), 'skill-editor-status saved');
  assert.equal(fs.readFileSync(path.join(dataDir(shell.home), 'skills', 'alpha', 'SKILL.md'), 'utf8'), edited);
  await waitForText(page, 'skill-status-alpha', '', { timeout: 4000 });
  await page.locator('[data-skill-close="alpha"]').first().click();
  await waitForShown(page, 'skill-editor-alpha', false);
  assert.equal(await view.textContent(), 'View');

  // The scripts tab of beta.
  await page.click('.skill-view-btn[data-skill="beta"]');
  await waitForShown(page, 'skill-editor-beta');
  await page.click('[data-skill-tab="beta"][data-tab="scripts"]');
  await waitUntil(page, () => document.querySelectorAll('#skill-scripts-beta .workflow-item').length === 2, null, { what: 'the scripts' });
  const scripts = await page.evaluate(() =>
    [...document.querySelectorAll('#skill-scripts-beta .workflow-item')].map((item) => [
      item.querySelector('.workflow-name').textContent,
      item.querySelector('.workflow-filename').textContent,
      item.querySelector('.workflow-yaml').textContent,
    ]),
  );
  assert.deepEqual(scripts, [
    ['flow', 'yaml — flow.yaml', 'steps:\n  - open\n'],
    ['run', 'python — run.py', 'print("hi")\n'],
  ]);
  assert.equal(await page.isHidden('#skill-tab-md-beta'), true);
  assert.equal(await page.getAttribute('[data-skill-tab="beta"][data-tab="scripts"]', 'class'), 'skill-tab active');
  await page.click('[data-skill-tab="beta"][data-tab="md"]');
  await waitForShown(page, 'skill-tab-md-beta');
  assert.equal(await page.isHidden('#skill-tab-scripts-beta'), true);

  // Switching: beta on warns about alpha; alpha off; both stored; the banner asks for a restart.
  assert.equal(await page.isHidden('#skill-restart-banner'), true);
  await page.click('.skill-card:has([data-skill="beta"]) .skill-toggle');
  await waitForSwitchLabel(page, 'beta', 'Enabled');
  const beta = await card(page, 'beta');
  assert.deepEqual(beta.warning, ['block', "Conflicts with enabled skill 'alpha'"]);
  await waitForShown(page, 'skill-restart-banner');
  assert.equal(await textOf(page, 'skill-restart-banner'), 'Skill changes require a server restart to take effect. Restart the server to apply.');

  await page.click('.skill-card:has([data-skill="alpha"]) .skill-toggle');
  await waitForSwitchLabel(page, 'alpha', 'Disabled');
  const state = JSON.parse(fs.readFileSync(path.join(dataDir(shell.home), 'skills-state.json'), 'utf8'));
  assert.deepEqual(state.disabled, ['alpha']);

  // A new visit rebuilds the list from the server.
  await openSkills(page);
  assert.equal((await card(page, 'alpha')).checked, false);
  assert.equal((await card(page, 'beta')).checked, true);
});

test('every skill card but the last is followed by a divider', async (t) => {
  const { page } = await openApp(t, { prepareHome: prepare });
  await startAndOpenSkills(page);
  // Each card is followed by its (hidden) editor, so the last card is not the list's last child.
  const dividers = await page.evaluate(() =>
    [...document.querySelectorAll('#skills-list .skill-card')].map((c) => getComputedStyle(c).borderBottomStyle),
  );
  assert.ok(dividers.length >= 2, 'at least two cards');
  assert.deepEqual(dividers, [...Array(dividers.length - 1).fill('solid'), 'none']);
});

async function startAndOpenSkills(page) {
  await page.click('#start-btn');
  await waitForText(page, 'status-text', 'Running', { timeout: 60000 });
  await openSkills(page);
}

const editorState = (page, name) =>
  page.evaluate((skill) => {
    const area = document.getElementById(`skill-textarea-${skill}`);
    const status = document.getElementById(`skill-status-${skill}`);
    return {
      shown: getComputedStyle(document.getElementById(`skill-editor-${skill}`)).display !== 'none',
      text: area.value,
      readOnly: area.readOnly,
      saveDisabled: document.querySelector(`[data-skill-save="${skill}"]`).disabled,
      status: [status.textContent, status.className],
      view: document.querySelector(`.skill-view-btn[data-skill="${skill}"]`).textContent,
    };
  }, name);

test('a skill whose text failed to load cannot be saved over', async (t) => {
  const { page, shell, calls } = await openApp(t, { prepareHome: prepare });
  await startAndOpenSkills(page);
  // The skill goes away after the list was shown, so loading its text fails.
  const folder = path.join(dataDir(shell.home), 'skills', 'alpha');
  fs.rmSync(folder, { recursive: true, force: true });
  const view = page.locator('.skill-view-btn[data-skill="alpha"]');
  await view.click();
  await waitForShown(page, 'skill-editor-alpha');
  await waitForText(page, 'skill-status-alpha', 'Failed to load skill content.');
  assert.deepEqual(await editorState(page, 'alpha'), {
    shown: true,
    text: '',
    readOnly: true,
    saveDisabled: true,
    status: ['Failed to load skill content.', 'skill-editor-status error'],
    view: 'View',
  });
  await page.click('[data-skill-save="alpha"]', { force: true });
  await page.waitForTimeout(500);
  assert.deepEqual(calls.filter((c) => c.cmd === 'proxy_put'), [], 'Save sends nothing');
  assert.equal(fs.existsSync(folder), false, 'nothing was written');

  // Once the text loads, the editor takes edits and Save again.
  writeSkill(shell.home, 'alpha', ALPHA);
  await view.click();
  await waitForShown(page, 'skill-editor-alpha', false);
  await view.click();
  await waitForText(page, 'skill-status-alpha', '');
  assert.deepEqual(await editorState(page, 'alpha'), {
    shown: true,
    text: ALPHA,
    readOnly: false,
    saveDisabled: false,
    status: ['', 'skill-editor-status'],
    view: 'Hide',
  });
});

test('a skill name with spaces and URL punctuation reaches its own routes', async (t) => {
  const name = 'Team notes? #1 100%';
  const { page, shell, calls } = await openApp(t, {
    prepareHome: (home) => {
      prepare(home);
      writeSkill(home, name, '# Team\n', { 'run.py': 'print(1)\n' });
    },
  });
  await startAndOpenSkills(page);
  const encoded = `/api/skills/${encodeURIComponent(name)}`;

  await page.locator(`.skill-view-btn[data-skill="${name}"]`).click();
  await waitUntil(page, (skill) => document.getElementById(`skill-textarea-${skill}`).value === '# Team\n', name, { what: 'the skill text' });
  await page.locator(`[id="skill-textarea-${name}"]`).fill('# Team, edited\n');
  await page.locator(`[data-skill-save="${name}"]`).click();
  await waitForText(page, `skill-status-${name}`, 'Saved');
  const folder = path.join(dataDir(shell.home), 'skills', name);
  assert.equal(fs.readFileSync(path.join(folder, 'SKILL.md'), 'utf8'), '# Team, edited\n');

  await page.locator(`[data-skill-tab="${name}"][data-tab="scripts"]`).click();
  await waitUntil(page, (skill) => document.getElementById(`skill-scripts-${skill}`).querySelectorAll('.workflow-item').length === 1, name, {
    what: 'the scripts',
  });

  await page.locator(`.skill-card:has([data-skill="${name}"]) .skill-toggle`).click();
  await waitForSwitchLabel(page, name, 'Disabled');
  const state = JSON.parse(fs.readFileSync(path.join(dataDir(shell.home), 'skills-state.json'), 'utf8'));
  assert.ok(state.disabled.includes(name));

  const paths = calls.filter((c) => c.cmd.startsWith('proxy_') && c.args.path?.startsWith('/api/skills/')).map((c) => [c.cmd, c.args.path]);
  assert.deepEqual(paths, [
    ['proxy_get', encoded],
    ['proxy_put', encoded],
    ['proxy_get', `${encoded}/workflows`],
    ['proxy_post', `${encoded}/disable`],
  ]);
});

test('an empty skills folder shows the empty state', async (t) => {
  const { page, shell } = await openApp(t, {
    prepareHome: (home) => writeSettings(home, { version: 1, gemini_api_key: 'k', restricted_paths: [], forbidden_commands: [] }),
  });
  await page.click('#start-btn');
  await waitForText(page, 'status-text', 'Running', { timeout: 60000 });
  // The first-launch setup installs the bundled skills; once it is done, clear them for this case.
  await eventually(() => fs.existsSync(path.join(dataDir(shell.home), 'setup_status.json')), { timeout: 30000, what: 'the setup to finish' });
  fs.rmSync(path.join(dataDir(shell.home), 'skills'), { recursive: true, force: true });
  await page.click('.nav-item[data-page="skills"]');
  await waitForShown(page, 'skills-empty');
  assert.equal(await textOf(page, 'skills-empty'), 'No skills installed. Add skills to ~/.kestrelway-ai/skills/');
  assert.equal(await textOf(page, 'skills-list'), '');
});
