// Entry module of the main window: starts the page once its document has been
// parsed. Each concern lives in a module of its own under page/; the shell's
// command invocation is exported from here for the modules loaded on demand.

import { startPage } from './page/startup.js';

export { invoke } from './page/shell.js';

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startPage);
else startPage();
