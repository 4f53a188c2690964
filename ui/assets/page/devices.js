// Devices: the Devices page's list of paired devices with revocation, its
// polling, and the desktop notifications of device events.

import { $, errorText, escapeHtml, hide, ignore, nonEmpty, repeater, show, showConfirmDialog } from './helpers.js';
import { invoke, shellApi } from './shell.js';

const DEVICE_POLL_MS = 5000;

const TEXT = {
  revokeOffline: 'Server is offline. Forget the entire connection instead?\nThis will revoke all devices when the server next starts.',
  unknownDevice: 'Unknown Device',
};

// Looked up with words from the server: maps, so that a word such as
// "constructor" finds nothing rather than an object's built-in property.
const CONNECTION_PATHS = new Map([
  ['lan', 'LAN'],
  ['tailscale', 'Tailscale'],
  ['tunnel', 'Tunnel'],
]);

const DEVICE_EVENTS = new Map([
  ['connected', { title: 'Device Connected', body: (name) => `${name} connected` }],
  ['token_replaced', { title: 'Device Replaced', body: (name) => `A new pairing replaced ${name}'s access` }],
  ['revoked', { title: 'Device Revoked', body: (name) => `${name}'s access was revoked` }],
]);

let lastEventTimestamp = null;
let notificationsAllowed = false;

const devicePolling = repeater(() => pollDevices());


export function startDevicePolling() {
  devicePolling.restart(DEVICE_POLL_MS);
}

export function stopDevicePolling() {
  devicePolling.stop();
}

export async function pollDevices() {
  let path = '/api/devices';
  if (lastEventTimestamp !== null) path += `?since=${encodeURIComponent(String(lastEventTimestamp))}`;
  try {
    const answer = await invoke('proxy_get', { path });
    if (!Array.isArray(answer?.devices)) throw new Error('no device list');
    renderDevices(answer.devices);
    notifyDeviceEvents(Array.isArray(answer.events) ? answer.events : []);
  } catch (e) {
    console.debug('Device poll failed:', e);
  }
}

function formatDate(value, options) {
  if (!nonEmpty(value)) return '-';
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? String(value) : date.toLocaleString(undefined, options);
}

function deviceCardHtml(device) {
  const connected = !!device.connected;
  const state = connected ? 'connected' : 'disconnected';
  const name = nonEmpty(device.device_name) ? device.device_name : TEXT.unknownDevice;
  const pathValue = nonEmpty(device.connection_path) ? CONNECTION_PATHS.get(device.connection_path) ?? device.connection_path : '-';
  const location = nonEmpty(device.last_location) ? device.last_location : '-';
  const paired = formatDate(device.paired_at, { month: 'short', day: 'numeric', year: 'numeric' });
  const lastSeen = formatDate(device.last_seen, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
  const idAttr = nonEmpty(device.device_id) ? ` data-device-id="${escapeHtml(device.device_id)}"` : '';
  const item = (label, valueHtml) =>
    `<div class="device-meta-item"><span class="device-meta-label">${label}</span><span class="device-meta-value">${valueHtml}</span></div>`;
  return (
    '<div class="device-card">' +
    '<div class="device-card-header">' +
    `<div class="device-name"><span class="device-status-dot ${state}"></span><span>${escapeHtml(name)}</span></div>` +
    `<span class="device-status-badge ${state}">${connected ? 'Connected' : 'Disconnected'}</span>` +
    '</div>' +
    '<div class="device-meta">' +
    item('Connection', `<span class="connection-path-badge">${escapeHtml(pathValue)}</span>`) +
    item('Location', escapeHtml(location)) +
    item('Paired', escapeHtml(paired)) +
    item('Last seen', escapeHtml(lastSeen)) +
    '</div>' +
    `<div class="device-actions"><button class="btn-revoke"${idAttr}>Revoke</button></div>` +
    '</div>'
  );
}

/** The cards of a stopped server: every device shown as disconnected. */
export function markDevicesDisconnected() {
  document.querySelectorAll('#devices-list .device-card').forEach((card) => {
    card.querySelector('.device-status-dot').className = 'device-status-dot disconnected';
    const badge = card.querySelector('.device-status-badge');
    badge.className = 'device-status-badge disconnected';
    badge.textContent = 'Disconnected';
  });
}

export function renderDevices(devices) {
  const list = $('devices-list');
  if (!devices || devices.length === 0) {
    list.innerHTML = '';
    show($('devices-empty'));
    return;
  }
  hide($('devices-empty'));
  list.innerHTML = devices.map(deviceCardHtml).join('');
}

/**
 * Revokes one device. A server that cannot be reached offers to forget the
 * whole connection instead; `forgetConnection` does that on OK.
 */
async function revokeDevice(deviceId, forgetConnection) {
  const path = deviceId === null ? '/api/pair' : `/api/pair?device_id=${encodeURIComponent(deviceId)}`;
  try {
    await invoke('proxy_delete', { path });
    await pollDevices();
  } catch (e) {
    if (errorText(e).includes('Connection Failed') && (await showConfirmDialog(TEXT.revokeOffline))) {
      await forgetConnection();
    }
  }
}

function notifyDeviceEvents(events) {
  if (!events || events.length === 0) return;
  lastEventTimestamp = events[events.length - 1].timestamp ?? lastEventTimestamp;
  if (!notificationsAllowed) return;
  for (const event of events) {
    const kind = DEVICE_EVENTS.get(event.type);
    if (!kind) continue;
    const name = nonEmpty(event.device_name) ? event.device_name : TEXT.unknownDevice;
    Promise.resolve()
      .then(() => shellApi().notification.sendNotification({ title: kind.title, body: kind.body(name) }))
      .catch(ignore);
  }
}

export async function requestNotificationPermission() {
  try {
    const notification = shellApi().notification;
    let allowed = await notification.isPermissionGranted();
    if (!allowed) allowed = (await notification.requestPermission()) === 'granted';
    notificationsAllowed = allowed === true;
  } catch {
    notificationsAllowed = false;
  }
}

/** Each card's Revoke button; `forgetConnection` is the flow offered when the server is offline. */
export function wireDevices(forgetConnection) {
  $('devices-list').addEventListener('click', (event) => {
    const button = event.target.closest('.btn-revoke');
    if (button) revokeDevice(button.hasAttribute('data-device-id') ? button.dataset.deviceId : null, forgetConnection);
  });
}
