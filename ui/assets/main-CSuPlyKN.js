// Entry module of the main window: starts the page once its document has been
// parsed. Each concern lives in a module of its own under page/.

import { startPage } from './page/startup.js';

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startPage);
else startPage();
