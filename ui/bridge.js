// Page script, the bridge to the core: commands and events.
'use strict';

/* ------------------------------------------------------------------------
 * Bridge
 * --------------------------------------------------------------------- */

function invoke(name, args) {
  return globalThis.__BRIDGE__.core.invoke(name, args || {});
}

function listen(name, handler) {
  return globalThis.__BRIDGE__.event.listen(name, (envelope) => handler(envelope ? envelope.payload : undefined));
}
