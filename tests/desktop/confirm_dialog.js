// Page script for tests and benchmarks: opens the main page's confirm dialog
// as the page builds it.
const confirmOverlay = document.createElement('div');
confirmOverlay.className = 'confirm-overlay';
confirmOverlay.innerHTML =
  '<div class="confirm-card"><p class="confirm-message">Forget this device?</p>' +
  '<div class="confirm-actions"><button class="confirm-btn confirm-cancel">Cancel</button>' +
  '<button class="confirm-btn confirm-ok">OK</button></div></div>';
document.body.appendChild(confirmOverlay);
