// Page script, the modal and where the focus goes: kept across redraws, trapped in the
// modal, wrapped at the page's ends.
'use strict';

// What had the focus when the modal opened: the element, and a selector that finds its
// redrawn twin. The focus goes back there when the modal closes.
let modalOpener = null;

function openerOf(el) {
  if (!el || el === document.body || !el.dataset) return null;
  let sel = el.id ? '#' + CSS.escape(el.id) : '';
  if (!sel && el.dataset.slot === 'act') {
    // A game's main button: its twin is the same slot, whatever kind it has become.
    sel = `[data-slot="act"][data-slug="${CSS.escape(el.dataset.slug || '')}"]`;
  } else if (!sel && el.form && el.form.id && (el.name || el.type === 'submit')) {
    // A form's field or its submit button, by its name in the form.
    sel = `#${CSS.escape(el.form.id)} ` + (el.name ? `[name="${CSS.escape(el.name)}"]` : '[type="submit"]');
  } else if (!sel && el.dataset.change) {
    sel = `[data-change="${CSS.escape(el.dataset.change)}"]`;
  } else if (!sel && el.dataset.act) {
    for (const k of ['act', 'slug', 'v', 'view', 'dir', 'tag', 'i']) {
      const v = el.dataset[k];
      if (v !== undefined) sel += `[data-${k}="${CSS.escape(v)}"]`;
    }
  }
  return { el, sel };
}

// Gives `el` the focus on the person's behalf. The ring shows: the engine shows none for a
// focus given by script after a pointer press, and the person must see where Enter acts.
function placeFocus(el) {
  if (el) el.focus({ focusVisible: true });
}

// Whether the keyboard can be given `el`: there, enabled and shown.
function focusable(el) {
  return !!el && !el.disabled && el.getClientRects().length > 0 && !el.closest('[hidden], [inert]');
}

// Whether a person sees `el`: in the document, laid out, and under no hidden or inert
// ancestor (a view no longer shown is hidden).
function shownEl(el) {
  return !!el && el.isConnected && el.getClientRects().length > 0 && !el.closest('[hidden], [inert]');
}

// The game view's own place: the shown game's main button (null while it loads).
function gameAnchor() {
  if (!S.gameSlug) return null;
  return document.querySelector(`#v-game [data-slot="act"][data-slug="${CSS.escape(S.gameSlug)}"]`);
}

// Where the keyboard goes on in the shown view: the library's chosen game's main button
// (else its chosen filter), the game view's main button (on a game that could not load, its
// Back), and elsewhere the view's first control. Null while the view has none yet.
function viewPlace() {
  const sec = $('v-' + S.view);
  if (!sec || sec.hidden) return null;
  if (S.view === 'game') {
    const main = gameAnchor();
    if (focusable(main)) return main;
    return sec.querySelector('.empty') ? tabStops(sec)[0] || null : null;
  }
  if (S.view === 'library') {
    const a = libAnchor();
    if (focusable(a)) return a;
  }
  return tabStops(sec)[0] || null;
}

// The place of what is shown on top: the open screenshot viewer's, dialog's, menu's or
// download panel's first control (or the layer itself), else the view's.
function focusPlace() {
  for (const id of ['lightbox', 'modal', 'menu', 'dlpanel']) {
    const layer = $(id);
    if (layer && !layer.hidden) return tabStops(layer)[0] || (layer.hasAttribute('tabindex') ? layer : null);
  }
  return viewPlace();
}

/* The one rule for a focus the page took away. Whatever changed what is shown (Escape,
 * Back, a header link, a deep link, a sign-in or out, a redraw, a closing dialog), when
 * the focused control is hidden, removed, or left in a view no longer shown, the keyboard
 * goes on from the shown view's own place, with its ring, so the next Tab moves on from
 * there. The code that knows a better place (a dialog's opener, a redrawn control's twin)
 * puts the focus there in the same task; this rule runs after it, once the document has
 * changed, and finds nothing to do then. A focus the person gave the page's background (a
 * press on an empty spot) is theirs: only a focus on a control that went is taken back. */
let focusWas = null; // the element that last took the focus

function focusLost() {
  const a = document.activeElement;
  if (a && a !== document.body && a !== document.documentElement) return !shownEl(a);
  return !!focusWas && !shownEl(focusWas);
}

// Applies the rule now; true when it moved the focus.
function keepFocus() {
  if (!focusLost()) return false;
  return focusOn(focusPlace());
}

function focusOn(to) {
  if (!shownEl(to)) return false;
  if (to.classList.contains('lib-item')) libFocus(to);
  else placeFocus(to);
  return true;
}

// Runs the rule after every change of the document that can hide or remove the focus.
function watchFocus() {
  document.addEventListener('focusin', (ev) => {
    focusWas = ev.target;
  }, true);
  new MutationObserver(() => keepFocus()).observe(document.body, {
    subtree: true, childList: true, attributes: true, attributeFilter: ['hidden', 'inert', 'class'],
  });
}

// Notes the focused element inside `root` before `root` is redrawn; the function returned
// gives the focus to its redrawn twin, so a keyboard user keeps their place. A game's tool
// that is gone from the redrawn row (Uninstall once the game is uninstalled) hands the
// focus to the game's main button there; a control with neither (the game itself gone from
// the list) leaves it to the rule above: the view's place. Any other control that went
// (Reset once the folder is reset) hands the focus back to the nearest control before it
// that is still there, never on to the next one: that is another action, which the next
// Enter would run unasked.
function focusKeeper(root) {
  const a = document.activeElement;
  const was = root && a && a !== root && root.contains(a) ? openerOf(a) : null;
  const slug = was && was.el.dataset ? was.el.dataset.slug : undefined;
  const before = was && slug === undefined ? controlsBefore(a, root) : [];
  return () => {
    if (!was || was.el.isConnected) return;
    const now = document.activeElement;
    if (now && now !== document.body && now.isConnected) return;
    let again = was.sel ? root.querySelector(was.sel) : null;
    if ((!again || again.disabled) && slug !== undefined) {
      again = root.querySelector(`[data-slot="act"][data-slug="${CSS.escape(slug)}"]`);
    }
    if (!focusable(again)) again = before.map((b) => b.el || root.querySelector(b.sel)).find(focusable);
    if (!focusable(again)) return;
    if (again.classList.contains('lib-item')) libFocus(again);
    else placeFocus(again);
  };
}

// The controls Tab reaches before `el`, nearest first, as they can be found once `root` is
// drawn anew: those inside `root` by the selector of their twin, those outside it as they
// are. A game's control is left out: it acts on something else than the one that went. In
// a dialog, menu, panel or viewer only the layer's own controls count.
function controlsBefore(el, root) {
  const layer = el.closest('#lightbox, #modal, #menu, #dlpanel');
  const stops = tabStops(layer || document.body);
  const i = stops.indexOf(el);
  const found = [];
  for (const stop of stops.slice(0, Math.max(i, 0)).reverse()) {
    if (stop.dataset && stop.dataset.slug !== undefined) continue;
    if (!root.contains(stop)) found.push({ el: stop });
    else {
      const o = openerOf(stop);
      if (o && o.sel) found.push({ sel: o.sel });
    }
  }
  return found;
}

// Replaces the modal's content and shows it; the opener stays the one of the first modal
// when one modal follows another.
function showModal(html) {
  const modal = $('modal');
  const opener = modal.hidden ? openerOf(document.activeElement) : modalOpener;
  modalOpener = null;
  closeModal();
  modal.innerHTML = html;
  modal.hidden = false;
  modalOpener = opener;
  return modal;
}

function closeModal() {
  signinGen += 1;
  const modal = $('modal');
  if (modal) {
    modal.hidden = true;
    modal.innerHTML = '';
  }
  if (pendingAsk) {
    const resolve = pendingAsk;
    pendingAsk = null;
    resolve(false);
  }
  const opener = modalOpener;
  modalOpener = null;
  const a = document.activeElement;
  if (opener && (!a || a === document.body)) {
    // The opener or its redrawn twin; when the view was drawn anew without it while the
    // dialog was open (as a sign-in does), the rule above gives the view's place.
    const el = opener.el.isConnected ? opener.el : opener.sel ? [...document.querySelectorAll(opener.sel)].find(focusable) : null;
    if (focusable(el)) placeFocus(el);
  }
}

// The controls of `root` that Tab can reach, in order.
function tabStops(root) {
  return [...root.querySelectorAll('a[href], button, input, select, textarea, summary, [tabindex]')].filter((el) =>
    !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0 && !el.closest('[inert]'));
}

// Tab and Shift+Tab cycle through the open modal's controls and never leave it.
function trapTab(ev, root) {
  ev.preventDefault();
  const stops = tabStops(root);
  if (!stops.length) {
    if (root.hasAttribute('tabindex')) placeFocus(root);
    return;
  }
  const i = stops.indexOf(document.activeElement);
  const next = ev.shiftKey ? (i <= 0 ? stops.length - 1 : i - 1) : (i < 0 || i === stops.length - 1 ? 0 : i + 1);
  // The engine shows no ring for a focus given by script after a pointer press; this one
  // comes from a key, so it shows.
  placeFocus(stops[next]);
}

// Past the page's last control Tab would leave the page for the window, a stop that shows
// nothing; the order wraps to the first control instead (and Shift+Tab the other way).
function wrapTab(ev) {
  const stops = tabStops(document.body);
  if (!stops.length) return;
  // A focus taken away while the view had no place yet: Tab starts from the place it has
  // now, else from the page's first control, never from where the lost control was.
  if (focusLost()) {
    ev.preventDefault();
    if (!focusOn(focusPlace())) placeFocus(stops[0]);
    return;
  }
  const i = stops.indexOf(document.activeElement);
  const to = ev.shiftKey ? (i === 0 ? stops.length - 1 : -1) : (i === stops.length - 1 ? 0 : -1);
  if (to < 0) return;
  ev.preventDefault();
  placeFocus(stops[to]);
}
