// Global script API, part 3: the URL opener and its link handling. A primary
// click the page has not handled, without Meta or Alt, on a link that targets
// "_blank" (or any link with Ctrl or Shift held) to a web, mail or phone
// address opens it with the system's default handler instead of in the window.
(() => {
  const api = window.__KESTRELWAY__;
  api.opener = {
    openUrl: (url) => api.invoke('plugin:opener|open_url', { url }),
    // Shows the file manager's view of the item's folder with the item selected.
    revealItemInDir: (path) => api.invoke('plugin:opener|reveal_item_in_dir', { path }),
  };
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find((node) => node instanceof HTMLAnchorElement && node.href);
    if (!link) return;
    const forced = event.ctrlKey || event.shiftKey;
    if (!forced && link.target !== '_blank') return;
    let url;
    try {
      url = new URL(link.href, window.location.href);
    } catch {
      return;
    }
    if (!schemes.includes(url.protocol)) return;
    event.preventDefault();
    api.opener.openUrl(url.href).catch((error) => console.error(error));
  });
})();
