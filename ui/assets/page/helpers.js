// Small helpers shared by the page modules: element lookup and visibility,
// texts of failed calls, repeating jobs, escaping, navigation and the
// confirm dialog.

const PAGES = ['home', 'setup', 'skills', 'devices', 'settings'];

export const $ = (id) => document.getElementById(id);

export function show(el, display = '') {
  if (el) el.style.display = display;
}

export function hide(el) {
  if (el) el.style.display = 'none';
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** The text of a failed call: the shell rejects with the command's error text. */
export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

export function ignore() {}

/** A job run at once and then every period; a restart replaces the running timer. */
export function repeater(job) {
  let timer = null;
  return {
    restart(period) {
      this.stop();
      job();
      timer = setInterval(job, period);
    },
    stop() {
      clearInterval(timer);
      timer = null;
    },
  };
}

export function escapeHtml(text) {
  return String(text ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#039;');
}

export function nonEmpty(value) {
  return value !== undefined && value !== null && value !== '';
}

/** The part of an error text after its last colon, trimmed; the fallback when that is empty. */
export function lastErrorPart(e, fallback) {
  const text = errorText(e);
  const part = text.slice(text.lastIndexOf(':') + 1).trim();
  return part || fallback;
}

/** The leading decimal number of a field's text, or NaN. */
export function leadingNumber(text) {
  const match = /^\s*(\d+)/.exec(String(text));
  return match ? Number(match[1]) : NaN;
}

export function setToggle(button, on) {
  button.dataset.on = on ? 'true' : 'false';
  button.textContent = on ? 'On' : 'Off';
}

export function setStatusText(el, text, className) {
  el.textContent = text;
  el.className = className;
}

const STATUS_CLEAR_MS = 3000;

/**
 * A status line's message: a non-empty text is cleared, and the line given its
 * resting class again, 3 s later. Earlier clearings are not cancelled.
 */
export function showTransientStatus(el, text, className, restingClassName) {
  setStatusText(el, text, className);
  if (text) setTimeout(() => setStatusText(el, '', restingClassName), STATUS_CLEAR_MS);
}

/** Switches a secret field between hidden and readable; the button names the next step. */
export function toggleSecret(input, button) {
  const reveal = input.type === 'password';
  input.type = reveal ? 'text' : 'password';
  button.textContent = reveal ? 'Hide' : 'Show';
}

export function on(id, handler, event = 'click') {
  $(id).addEventListener(event, handler);
}

export function showPage(name) {
  if (!PAGES.includes(name)) return;
  document.querySelectorAll('.page').forEach((p) => p.classList.remove('active'));
  document.querySelectorAll('.nav-item').forEach((n) => n.classList.remove('active'));
  $(`page-${name}`).classList.add('active');
  document.querySelector(`.nav-item[data-page="${name}"]`).classList.add('active');
  // The pages share one scrolling area: a page opens at its top, not where the last one was left.
  $('content').scrollTop = 0;
}

export function showConfirmDialog(message) {
  return new Promise((resolve) => {
    const overlay = document.createElement('div');
    overlay.className = 'confirm-overlay';
    overlay.innerHTML =
      `<div class="confirm-card"><p class="confirm-message">${escapeHtml(message)}</p>` +
      '<div class="confirm-actions"><button class="confirm-btn confirm-cancel">Cancel</button>' +
      '<button class="confirm-btn confirm-ok">OK</button></div></div>';
    const close = (answer) => {
      overlay.remove();
      resolve(answer);
    };
    overlay.querySelector('.confirm-cancel').addEventListener('click', () => close(false));
    overlay.querySelector('.confirm-ok').addEventListener('click', () => close(true));
    document.body.appendChild(overlay);
  });
}
