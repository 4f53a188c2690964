// Pairing and devices: the connection card, the pairing QR code in its
// permanent and temporary forms, forgetting the pairing, the manual connection
// details, and the paired-device list with revocation and notifications.

import { $, errorText, hide, ignore, nonEmpty, on, repeater, setStatusText, show, showConfirmDialog, escapeHtml } from './helpers.js';
import { invoke, shellApi } from './shell.js';

export const CONNECTION_REFRESH_MS = 5000;
export const CONNECTION_REFRESH_REGEN_MS = 1000;
const CONNECTION_REFRESH_TEMP_MS = 2000;
const DEVICE_POLL_MS = 5000;
const COPY_FEEDBACK_MS = 1500;
const DAY_MS = 86400000;
const TOKEN_EXPIRING_DAYS = 3;

const TEXT = {
  tailscaleMissing: 'Not installed',
  tunnelInactive: 'Not active',
  hintGreen: 'Remote access ready — clients can connect from anywhere',
  hintAmber: 'Remote access via Cloudflare tunnel (limited reconnection). Install Tailscale for stable remote access.',
  hintGray: 'LAN only — clients must be on the same Wi-Fi network',
  tokenExpired: 'Token expired — new QR code generated',
  tempConnected: 'Temp device connected.',
  tokenVanished: 'Connection was forgotten — scan the new QR code to pair.',
  qrFailed: 'Failed to load QR code: ',
  tempQrNotice: 'Temp QR code — expires in 4 hours. Scan from any device for a temporary session.',
  tempQrFailed: 'Failed to generate temp QR: ',
  generateTempQr: 'Generate Temp QR',
  showQr: 'Show QR',
  startingTunnel: 'Starting tunnel...',
  generatingQr: 'Generating QR...',
  forgetConfirm: 'Forget the paired device? The mobile app will need to scan a new QR code.',
  forgotten: 'Connection forgotten — scan the new QR code to pair.',
  forgottenOffline: 'Connection forgotten locally. New QR will appear when the server starts.',
  qrOffline: 'Server offline — QR will regenerate on start.',
  manualShow: "Can't scan? Enter manually",
  manualHide: 'Hide manual details',
  copied: 'Copied!',
  copy: 'Copy',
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

let qrObjectUrl = null;
let regenerateQrOnStart = false;
let tempQrMode = false;
let tempDeviceConnected = false;
let tempBaselineClients = 0;
let lastClientCount = 0;
let permanentPairSeen = false;
let hadActiveToken = null;
let lastEventTimestamp = null;
let notificationsAllowed = false;
let connectionRefreshBusy = false;

const connectionRefresh = repeater(() => refreshConnectionInfo());
const devicePolling = repeater(() => pollDevices());

// ---------------------------------------------------------------------------
// Connection card, QR code, temporary QR, forgetting
// ---------------------------------------------------------------------------

export function showNotice(text) {
  const notice = $('qr-notice');
  notice.textContent = text;
  show(notice);
}

/** The QR image hidden and the placeholder telling why. */
export function showQrWaiting(text) {
  const img = $('qr-image');
  hide(img);
  const placeholder = $('qr-placeholder');
  placeholder.textContent = text;
  show(placeholder);
  hide($('qr-notice'));
}

/** Drops the QR image the server stopped serving. */
export function resetQrCode() {
  if (qrObjectUrl) URL.revokeObjectURL(qrObjectUrl);
  qrObjectUrl = null;
  $('qr-image').removeAttribute('src');
}

/** Whether a connection was forgotten while the server was offline; clears the mark. */
export function takeRegenerateQrOnStart() {
  const regenerate = regenerateQrOnStart;
  regenerateQrOnStart = false;
  return regenerate;
}

export function restartConnectionRefresh(period = CONNECTION_REFRESH_MS) {
  connectionRefresh.restart(period);
}

export function stopConnectionRefresh() {
  connectionRefresh.stop();
}

function tunnelHost(url) {
  return url.replace('https://', '').split('/')[0];
}

function showTokenExpiry(info) {
  const badge = $('token-expiry');
  if (!info.has_active_token || !nonEmpty(info.token_expires_at)) {
    hide(badge);
    return;
  }
  const expiry = new Date(info.token_expires_at);
  const days = Math.ceil((expiry.getTime() - Date.now()) / DAY_MS);
  if (days <= 0) {
    setStatusText(badge, TEXT.tokenExpired, 'info-badge expired');
  } else if (days <= TOKEN_EXPIRING_DAYS) {
    setStatusText(badge, `Token expires in ${days} day${days === 1 ? '' : 's'}`, 'info-badge expiring');
  } else {
    setStatusText(badge, `Expires ${expiry.toLocaleDateString()}`, 'info-badge');
  }
  show(badge);
}

function leaveTempMode() {
  tempQrMode = false;
  tempDeviceConnected = false;
  tempBaselineClients = 0;
}

async function refreshConnectionInfo() {
  if (connectionRefreshBusy) return;
  connectionRefreshBusy = true;
  try {
    let info;
    try {
      info = await invoke('fetch_connection_info');
    } catch {
      return;
    }
    await applyConnectionInfo(info);
  } finally {
    connectionRefreshBusy = false;
  }
}

async function applyConnectionInfo(info) {
  const clients = Number(info.connected_clients) || 0;
  $('info-lan-ip').textContent = info.lan_ip ?? '-';

  const tsBadge = $('info-tailscale-badge');
  if (info.tailscale_available && nonEmpty(info.tailscale_ip)) {
    $('info-tailscale').textContent = info.tailscale_ip;
    setStatusText(tsBadge, 'Active', 'info-badge');
    show(tsBadge);
  } else {
    $('info-tailscale').textContent = TEXT.tailscaleMissing;
    hide(tsBadge);
  }

  const tunnelBadge = $('info-tunnel-badge');
  if (info.tunnel_active && nonEmpty(info.tunnel_url)) {
    $('info-tunnel').textContent = tunnelHost(String(info.tunnel_url));
    tunnelBadge.textContent = 'Active';
    show(tunnelBadge);
  } else {
    $('info-tunnel').textContent = TEXT.tunnelInactive;
    hide(tunnelBadge);
  }

  $('info-clients').textContent = String(clients);

  const hint = $('connection-hint');
  if (info.tailscale_available) setStatusText(hint, TEXT.hintGreen, 'connection-hint hint-green');
  else if (info.tunnel_active) setStatusText(hint, TEXT.hintAmber, 'connection-hint hint-amber');
  else setStatusText(hint, TEXT.hintGray, 'connection-hint hint-gray');

  showTokenExpiry(info);

  if (info.has_active_token && nonEmpty(info.active_token)) {
    show($('manual-details-toggle'));
    $('manual-token').textContent = info.active_token;
    $('manual-host').textContent = info.lan_ip ?? '-';
    $('manual-port').textContent = String(info.server_port ?? '-');
  } else {
    hide($('manual-details-toggle'));
    hide($('manual-details'));
  }

  const permanent = !!info.has_active_token && info.token_connection_type === 'permanent';
  if (permanent && clients > 0) permanentPairSeen = true;
  lastClientCount = clients;

  const tempBtn = $('temp-qr-btn');
  if (tempQrMode) {
    if (tempDeviceConnected) {
      if (clients === 0) {
        tempQrMode = false;
        tempDeviceConnected = false;
        tempBtn.textContent = TEXT.generateTempQr;
        tempBtn.disabled = false;
        hide($('cancel-temp-qr-btn'));
        restartConnectionRefresh(CONNECTION_REFRESH_MS);
      }
    } else {
      tempBaselineClients = Math.min(tempBaselineClients, clients);
      if (clients > tempBaselineClients) {
        tempDeviceConnected = true;
        hide($('qr-image'));
        hide($('qr-placeholder'));
        showNotice(TEXT.tempConnected);
        tempBtn.textContent = TEXT.showQr;
        tempBtn.disabled = false;
        show(tempBtn);
        hide($('cancel-temp-qr-btn'));
        show($('forget-connection-btn'));
        hide($('paired-status'));
        restartConnectionRefresh(CONNECTION_REFRESH_MS);
      }
    }
  }

  if (!tempQrMode) {
    hide($('cancel-temp-qr-btn'));
    if (permanent && permanentPairSeen) {
      show($('paired-status'));
      hide($('qr-image'));
      hide($('qr-placeholder'));
      hide($('qr-notice'));
      show($('forget-connection-btn'));
      show(tempBtn);
    } else {
      hide($('paired-status'));
      hide($('forget-connection-btn'));
      show(tempBtn);
    }
  }

  if (hadActiveToken === true && !info.has_active_token) {
    leaveTempMode();
    permanentPairSeen = false;
    loadQrCode()
      .then(() => showNotice(TEXT.tokenVanished))
      .catch(ignore);
  }
  hadActiveToken = !!info.has_active_token;
}

export async function loadQrCode(connectionType) {
  const placeholder = $('qr-placeholder');
  try {
    const bytes = await invoke('fetch_qr_code', connectionType ? { connectionType } : {});
    const blob = new Blob([new Uint8Array(bytes)], { type: 'image/png' });
    if (qrObjectUrl) URL.revokeObjectURL(qrObjectUrl);
    qrObjectUrl = URL.createObjectURL(blob);
    const img = $('qr-image');
    img.src = qrObjectUrl;
    show(img, 'block');
    hide(placeholder);
  } catch (e) {
    placeholder.textContent = TEXT.qrFailed + errorText(e);
    show(placeholder);
    throw e;
  }
}

async function onTempQr() {
  const button = $('temp-qr-btn');
  if (tempQrMode && qrObjectUrl) {
    const img = $('qr-image');
    img.src = qrObjectUrl;
    show(img, 'block');
    hide($('qr-placeholder'));
    hide($('paired-status'));
    hide(button);
    show($('cancel-temp-qr-btn'));
    showNotice(TEXT.tempQrNotice);
    return;
  }
  tempQrMode = true;
  tempBaselineClients = lastClientCount;
  tempDeviceConnected = false;
  button.disabled = true;
  button.textContent = TEXT.startingTunnel;
  hide($('paired-status'));
  try {
    await invoke('start_tunnel');
    button.textContent = TEXT.generatingQr;
    await loadQrCode('temp');
  } catch (e) {
    tempQrMode = false;
    button.disabled = false;
    button.textContent = TEXT.generateTempQr;
    showNotice(TEXT.tempQrFailed + errorText(e));
    return;
  }
  hide(button);
  show($('cancel-temp-qr-btn'));
  showNotice(TEXT.tempQrNotice);
  restartConnectionRefresh(CONNECTION_REFRESH_TEMP_MS);
}

function onCancelTempQr() {
  leaveTempMode();
  hide($('cancel-temp-qr-btn'));
  const button = $('temp-qr-btn');
  button.textContent = TEXT.generateTempQr;
  button.disabled = false;
  show(button);
  hide($('qr-notice'));
  loadQrCode().catch(ignore);
  restartConnectionRefresh(CONNECTION_REFRESH_MS);
}

export async function forgetConnectionFlow() {
  await invoke('forget_connection').catch(ignore);
  hadActiveToken = false;
  leaveTempMode();
  permanentPairSeen = false;
  for (const id of ['paired-status', 'forget-connection-btn', 'temp-qr-btn', 'cancel-temp-qr-btn', 'token-expiry']) hide($(id));
  renderDevices([]);
  try {
    await loadQrCode();
  } catch {
    regenerateQrOnStart = true;
    showNotice(TEXT.forgottenOffline);
    hide($('qr-image'));
    const placeholder = $('qr-placeholder');
    placeholder.textContent = TEXT.qrOffline;
    show(placeholder);
    return;
  }
  await pollDevices();
  showNotice(TEXT.forgotten);
}

async function onForgetConnection() {
  if (await showConfirmDialog(TEXT.forgetConfirm)) await forgetConnectionFlow();
}

function onManualDetailsToggle() {
  const details = $('manual-details');
  const button = $('manual-details-toggle');
  if (details.style.display === 'none') {
    show(details, 'block');
    button.textContent = TEXT.manualHide;
  } else {
    hide(details);
    button.textContent = TEXT.manualShow;
  }
}

async function writeClipboard(text) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Older webviews: copy through a selected, off-screen text field.
    const field = document.createElement('textarea');
    field.value = text;
    field.style.position = 'fixed';
    field.style.left = '-9999px';
    document.body.appendChild(field);
    field.select();
    document.execCommand('copy');
    field.remove();
  }
}

async function onCopyToken() {
  const token = $('manual-token').textContent;
  if (!token || token === '-') return;
  await writeClipboard(token);
  const button = $('copy-token-btn');
  button.textContent = TEXT.copied;
  setTimeout(() => {
    button.textContent = TEXT.copy;
  }, COPY_FEEDBACK_MS);
}

// ---------------------------------------------------------------------------
// Devices and their notifications
// ---------------------------------------------------------------------------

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

function renderDevices(devices) {
  const list = $('devices-list');
  if (!devices || devices.length === 0) {
    list.innerHTML = '';
    show($('devices-empty'));
    return;
  }
  hide($('devices-empty'));
  list.innerHTML = devices.map(deviceCardHtml).join('');
}

async function revokeDevice(deviceId) {
  const path = deviceId === null ? '/api/pair' : `/api/pair?device_id=${encodeURIComponent(deviceId)}`;
  try {
    await invoke('proxy_delete', { path });
    await pollDevices();
  } catch (e) {
    if (errorText(e).includes('Connection Failed') && (await showConfirmDialog(TEXT.revokeOffline))) {
      await forgetConnectionFlow();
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

export function wirePairing() {
  on('forget-connection-btn', onForgetConnection);
  on('temp-qr-btn', onTempQr);
  on('cancel-temp-qr-btn', onCancelTempQr);
  on('manual-details-toggle', onManualDetailsToggle);
  on('copy-token-btn', onCopyToken);
  $('devices-list').addEventListener('click', (event) => {
    const button = event.target.closest('.btn-revoke');
    if (button) revokeDevice(button.hasAttribute('data-device-id') ? button.dataset.deviceId : null);
  });
}
