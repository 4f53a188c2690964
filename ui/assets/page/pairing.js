// Pairing: the pairing QR code in its permanent and temporary forms, the
// paired state, forgetting the pairing, and the connection refresh that keeps
// them and the connection card current.

import { clearManualToken, showConnectionCard, wireConnectionCard } from './connection.js';
import { renderDevices, pollDevices, wireDevices } from './devices.js';
import { $, errorText, hide, ignore, on, repeater, show, showConfirmDialog } from './helpers.js';
import { invoke } from './shell.js';

export const CONNECTION_REFRESH_MS = 5000;
export const CONNECTION_REFRESH_REGEN_MS = 1000;
const CONNECTION_REFRESH_TEMP_MS = 2000;

const TEXT = {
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
};

let qrObjectUrl = null;
let regenerateQrOnStart = false;
let tempQrMode = false;
let tempDeviceConnected = false;
let tempBaselineClients = 0;
let lastClientCount = 0;
let permanentPairSeen = false;
let hadActiveToken = null;
/** The connection refresh under way, if any. */
let refreshInFlight = null;
/** The notice holds the reason a temporary QR failed: the paired state leaves it on screen. */
let noticeKept = false;

const connectionRefresh = repeater(() => refreshConnectionInfo());

// ---------------------------------------------------------------------------
// QR code, temporary QR, forgetting
// ---------------------------------------------------------------------------

export function showNotice(text, { keep = false } = {}) {
  const notice = $('qr-notice');
  notice.textContent = text;
  show(notice);
  noticeKept = keep;
}

function hideNotice() {
  hide($('qr-notice'));
  noticeKept = false;
}

/** Shows the QR image of qrObjectUrl in place of the placeholder. */
function showQrImage() {
  const img = $('qr-image');
  img.src = qrObjectUrl;
  show(img, 'block');
  hide($('qr-placeholder'));
}

/** The QR image hidden and the placeholder telling why. */
export function showQrWaiting(text) {
  const img = $('qr-image');
  hide(img);
  const placeholder = $('qr-placeholder');
  placeholder.textContent = text;
  show(placeholder);
  hideNotice();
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

function leaveTempMode() {
  tempQrMode = false;
  tempDeviceConnected = false;
  tempBaselineClients = 0;
}

/** One refresh at a time: while one is under way, another returns at once. */
function refreshConnectionInfo() {
  if (!refreshInFlight) {
    refreshInFlight = fetchConnectionInfo().finally(() => {
      refreshInFlight = null;
    });
  }
  return refreshInFlight;
}

async function fetchConnectionInfo() {
  let info;
  try {
    info = await invoke('fetch_connection_info');
  } catch {
    return;
  }
  applyConnectionInfo(info);
}

/** A refresh that reads the connection as it is now: one already under way may hold what just changed. */
async function refreshConnectionInfoNow() {
  await refreshInFlight?.catch(ignore);
  await (refreshInFlight ?? refreshConnectionInfo()).catch(ignore);
}

function applyConnectionInfo(info) {
  const clients = Number(info.connected_clients) || 0;
  showConnectionCard(info, clients);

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
      if (!noticeKept) hideNotice();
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
    showQrImage();
  } catch (e) {
    placeholder.textContent = TEXT.qrFailed + errorText(e);
    show(placeholder);
    throw e;
  }
}

async function onTempQr() {
  const button = $('temp-qr-btn');
  if (tempQrMode && qrObjectUrl) {
    showQrImage();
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
    showNotice(TEXT.tempQrFailed + errorText(e), { keep: true });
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
  hideNotice();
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
  clearManualToken();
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
  await refreshConnectionInfoNow();
  await pollDevices();
  showNotice(TEXT.forgotten);
}

async function onForgetConnection() {
  if (await showConfirmDialog(TEXT.forgetConfirm)) await forgetConnectionFlow();
}

export function wirePairing() {
  on('forget-connection-btn', onForgetConnection);
  on('temp-qr-btn', onTempQr);
  on('cancel-temp-qr-btn', onCancelTempQr);
  wireConnectionCard();
  wireDevices(forgetConnectionFlow);
}
