/* Zorvane launcher page script.
 *
 * Plain classic scripts, loaded in a fixed order by index.html and sharing the page's one
 * global scope (no framework, no build step). Each holds one view or concern; this last one
 * starts the page once all are loaded. The script renders each view as one HTML string into
 * its section, patches small per-game slots when core events arrive, and reaches the core
 * only through the bridge (`core.invoke` commands and `event.listen` events).
 * Every service text that goes into markup passes through `esc`; service HTML
 * passes through `sanitize`; images are loaded through the image scheme.
 */
'use strict';

if (typeof document !== 'undefined') {
  wire();
  start();
}
