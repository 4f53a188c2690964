// The connection card: the addresses and client count the server reports,
// the remote-access hint, the token's expiry, and the manual connection
// details with their copy button.

import { $, hide, nonEmpty, on, setStatusText, show } from './helpers.js';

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
  manualShow: "Can't scan? Enter manually",
  manualHide: 'Hide manual details',
  copied: 'Copied!',
  copy: 'Copy',
};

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

/** Fills the card from a connection-information answer; `clients` is its client count. */
export function showConnectionCard(info, clients) {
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
}

/** After a forget the revoked token is neither shown nor copied; the next refresh shows the new one. */
export function clearManualToken() {
  $('manual-token').textContent = '-';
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

export function wireConnectionCard() {
  on('manual-details-toggle', onManualDetailsToggle);
  on('copy-token-btn', onCopyToken);
}
