// Skills: the Skills page lists the local AI server's skills, switches them on
// and off, and shows and edits their SKILL.md and scripts.

import { $, errorText, escapeHtml, hide, setStatusText, show } from './helpers.js';
import { invoke } from './shell.js';

const SKILL_SAVED_CLEAR_MS = 2000;

const TEXT = {
  skillsUnavailable: 'Could not load skills. Is the server running?',
  noScripts: 'No scripts found.',
  scriptsFailed: 'Failed to load scripts.',
  loadingScripts: 'Loading scripts...',
  skillContentFailed: 'Failed to load skill content.',
  skillSaved: 'Saved',
};

const SKILL_BADGES = new Set(['prompt', 'workflow', 'python', 'mixed']);

/** A skill's path on the server; the name is one path segment, whatever it holds. */
function skillPath(name, rest = '') {
  return `/api/skills/${encodeURIComponent(name)}${rest}`;
}

function skillCardHtml(skill) {
  const name = escapeHtml(skill.name);
  const type = String(skill.skill_type ?? '');
  const badgeClass = SKILL_BADGES.has(type) ? ` badge-${type}` : '';
  const scriptsTab = skill.has_scripts
    ? `<button class="skill-tab" data-skill-tab="${name}" data-tab="scripts">Scripts</button>`
    : '';
  return (
    '<div class="skill-card">' +
    '<div class="skill-info">' +
    `<div class="skill-header"><span class="skill-name">${name}</span>` +
    `<span class="skill-type-badge${badgeClass}">${escapeHtml(type)}</span></div>` +
    `<p class="skill-description">${escapeHtml(skill.description)}</p>` +
    '</div>' +
    '<div class="skill-actions">' +
    `<button class="btn btn-sm skill-view-btn" data-skill="${name}">View</button>` +
    '<label class="skill-toggle">' +
    `<input type="checkbox" data-skill="${name}"${skill.enabled ? ' checked' : ''} />` +
    '<span class="toggle-track"></span>' +
    `<span class="skill-toggle-label">${skill.enabled ? 'Enabled' : 'Disabled'}</span>` +
    '</label>' +
    '</div>' +
    '<div class="skill-conflict-warning" style="display: none"></div>' +
    '</div>' +
    `<div class="skill-editor" id="skill-editor-${name}" style="display: none">` +
    '<div class="skill-editor-tabs">' +
    `<button class="skill-tab active" data-skill-tab="${name}" data-tab="md">SKILL.md</button>` +
    scriptsTab +
    '</div>' +
    `<div class="skill-tab-content" id="skill-tab-md-${name}">` +
    `<textarea class="skill-editor-textarea" id="skill-textarea-${name}" rows="12"></textarea>` +
    '<div class="skill-editor-controls">' +
    `<span class="skill-editor-status" id="skill-status-${name}"></span>` +
    `<button class="btn btn-sm" data-skill-close="${name}">Close</button>` +
    // Save stays off until the skill's text has loaded into the editor.
    `<button class="btn btn-sm btn-accent" data-skill-save="${name}" disabled>Save</button>` +
    '</div>' +
    '</div>' +
    `<div class="skill-tab-content" id="skill-tab-scripts-${name}" style="display: none">` +
    `<div class="skill-scripts-list" id="skill-scripts-${name}">${TEXT.loadingScripts}</div>` +
    '<div class="skill-editor-controls">' +
    `<button class="btn btn-sm" data-skill-close="${name}">Close</button>` +
    '</div>' +
    '</div>' +
    '</div>'
  );
}

function workflowHtml(workflow) {
  const filename = String(workflow.filename ?? '');
  const kind = filename.endsWith('.py') ? 'python' : 'yaml';
  return (
    '<div class="workflow-item">' +
    '<div class="workflow-header">' +
    `<span class="workflow-name">${escapeHtml(workflow.name)}</span>` +
    `<span class="workflow-filename">${kind} — ${escapeHtml(filename)}</span>` +
    '</div>' +
    `<pre class="workflow-yaml">${escapeHtml(workflow.content)}</pre>` +
    '</div>'
  );
}

export async function renderSkills() {
  const list = $('skills-list');
  const empty = $('skills-empty');
  if (!list || !empty) return;
  let skills;
  try {
    skills = await invoke('proxy_get', { path: '/api/skills' });
  } catch {
    list.innerHTML = `<p class="skill-description">${TEXT.skillsUnavailable}</p>`;
    hide(empty);
    return;
  }
  if (!Array.isArray(skills) || skills.length === 0) {
    list.innerHTML = '';
    show(empty, 'block');
    return;
  }
  hide(empty);
  list.innerHTML = skills.map(skillCardHtml).join('');
}

function skillViewButton(name) {
  return [...document.querySelectorAll('#skills-list .skill-view-btn')].find((b) => b.dataset.skill === name);
}

async function onSkillToggle(checkbox) {
  const name = checkbox.dataset.skill;
  const enabled = checkbox.checked;
  let answer;
  try {
    answer = await invoke('proxy_post', { path: skillPath(name, `/${enabled ? 'enable' : 'disable'}`) });
  } catch {
    checkbox.checked = !enabled;
    return;
  }
  const card = checkbox.closest('.skill-card');
  card.querySelector('.skill-toggle-label').textContent = enabled ? 'Enabled' : 'Disabled';
  $('skill-restart-banner').classList.add('visible');
  const warning = card.querySelector('.skill-conflict-warning');
  const warnings = Array.isArray(answer?.warnings) ? answer.warnings : [];
  if (warnings.length > 0) {
    warning.innerHTML = warnings.map((w) => `<p>${escapeHtml(w)}</p>`).join('');
    show(warning, 'block');
  } else {
    warning.innerHTML = '';
    hide(warning);
  }
}

async function onSkillTab(tab) {
  const name = tab.dataset.skillTab;
  const editor = $(`skill-editor-${name}`);
  editor.querySelectorAll('.skill-tab').forEach((t) => t.classList.remove('active'));
  tab.classList.add('active');
  const mdPanel = $(`skill-tab-md-${name}`);
  const scriptsPanel = $(`skill-tab-scripts-${name}`);
  if (tab.dataset.tab !== 'scripts') {
    hide(scriptsPanel);
    show(mdPanel, 'block');
    return;
  }
  const scripts = $(`skill-scripts-${name}`);
  if (scripts.textContent === TEXT.loadingScripts) {
    try {
      const answer = await invoke('proxy_get', { path: skillPath(name, '/workflows') });
      const workflows = Array.isArray(answer?.workflows) ? answer.workflows : [];
      scripts.innerHTML =
        workflows.length === 0 ? `<p class="skill-description">${TEXT.noScripts}</p>` : workflows.map(workflowHtml).join('');
    } catch {
      scripts.innerHTML = `<p class="skill-description">${TEXT.scriptsFailed}</p>`;
    }
  }
  hide(mdPanel);
  show(scriptsPanel, 'block');
}

async function onSkillView(button) {
  const name = button.dataset.skill;
  const editor = $(`skill-editor-${name}`);
  if (editor.style.display !== 'none') {
    hide(editor);
    button.textContent = 'View';
    return;
  }
  const textarea = $(`skill-textarea-${name}`);
  const save = editor.querySelector('[data-skill-save]');
  const status = $(`skill-status-${name}`);
  try {
    const answer = await invoke('proxy_get', { path: skillPath(name) });
    if (textarea.readOnly) setStatusText(status, '', 'skill-editor-status');
    textarea.value = answer?.content ?? '';
    textarea.readOnly = false;
    save.disabled = false;
    show(editor, 'block');
    button.textContent = 'Hide';
  } catch {
    // The failure is told beside the buttons, never put into the text: Save
    // would otherwise write the message over the skill's file.
    textarea.value = '';
    textarea.readOnly = true;
    save.disabled = true;
    setStatusText(status, TEXT.skillContentFailed, 'skill-editor-status error');
    show(editor, 'block');
  }
}

function onSkillClose(name) {
  hide($(`skill-editor-${name}`));
  const view = skillViewButton(name);
  if (view) view.textContent = 'View';
}

async function onSkillSave(name) {
  const status = $(`skill-status-${name}`);
  const textarea = $(`skill-textarea-${name}`);
  if (textarea.readOnly) return; // no text loaded to save
  try {
    await invoke('proxy_put', { path: skillPath(name), body: { content: textarea.value } });
  } catch (e) {
    setStatusText(status, `Error: ${errorText(e)}`, 'skill-editor-status error');
    return;
  }
  setStatusText(status, TEXT.skillSaved, 'skill-editor-status saved');
  setTimeout(() => {
    status.textContent = '';
  }, SKILL_SAVED_CLEAR_MS);
}

export function wireSkills() {
  const list = $('skills-list');
  list.addEventListener('click', (event) => {
    const target = event.target.closest('button');
    if (!target || !list.contains(target)) return;
    if (target.classList.contains('skill-view-btn')) onSkillView(target);
    else if (target.dataset.skillTab !== undefined) onSkillTab(target);
    else if (target.dataset.skillClose !== undefined) onSkillClose(target.dataset.skillClose);
    else if (target.dataset.skillSave !== undefined) onSkillSave(target.dataset.skillSave);
  });
  list.addEventListener('change', (event) => {
    const target = event.target;
    if (target.matches('input[type="checkbox"][data-skill]')) onSkillToggle(target);
  });
}

