// Run in the main page by tests/desktop/wayland.sh: writes every key press that
// reaches the page to the console, where the test counts them.
document.addEventListener('keydown', (event) => console.log(`kw-key ${event.key}`), true);
console.log('kw-keys-ready');
