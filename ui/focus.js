// Page script, the modal and where the focus goes: one rule for every focus the page moves
// by itself, the modal's trap, and the page's ends.
'use strict';

/* Where the focus goes when the page, not the person, takes it from where it was (an action's
 * answer, an event, a redraw, a view or layer closing):
 *  1. the control the person was on, while it is there and still does the same thing: the same
 *     element, or its twin drawn anew (same action, same subject, same state);
 *  2. else the heading of the part it was in (a settings card, a row, a game's head, a
 *     dialog), else that part's landmark, else the heading of the view or layer now shown:
 *     a heading takes the focus with tabindex -1, so Enter there does nothing and Tab goes on
 *     in order;
 *  3. never, by itself, onto a control that acts at once on something that cannot be taken
 *     back (signs out, installs, plays, updates, uninstalls, removes, clears, restarts, leaves
 *     for the browser), nor onto anything in the store's rotating banner.
 * Inside an open dialog, menu, panel or viewer only its own controls and headings count. */

// What had the focus when the modal opened; the focus goes back there, by the rule, when the
// modal closes.
let modalOpener = null;

// Actions the page never hands the focus to by itself: every command on a game, and those that
// sign out, clear, reset, restart or leave for the browser.
const UNASKED = new Set(['signout', 'install', 'play', 'update', 'web', 'android', 'uninstall', 'verify', 'folder', 'lib-add',
  'lib-remove', 'dl-toggle', 'dl-pause', 'dl-resume', 'dl-cancel', 'dl-dismiss', 'cache-clear', 'reset-dir', 'launcher-install', 'ext']);
// The layers shown over the page; a focus inside one stays inside it.
const LAYERS = '#lightbox, #modal, #menu, #dlpanel';
// The parts a control belongs to, nearest first: their heading (or they themselves, as a
// landmark) takes the focus when the control goes.
const PARTS = '.card-s, .row, .side-card, .gd-head, #lib-list, .lib-main, .toast, #banner, .view, #lightbox, #modal, #menu, #dlpanel';
const HEADINGS = 'h1, h2, h3, h4';

// Whether the page may hand the focus to `el` by itself.
function handable(el) {
  if (!el || !el.dataset) return false;
  if (el.closest('#hero')) return false;
  if (el.dataset.ext !== undefined || UNASKED.has(el.dataset.act)) return false;
  return el.dataset.slot !== 'act';
}

// A heading or landmark the focus goes to: focusable without joining the tab order.
function landmark(el) {
  if (el && !el.hasAttribute('tabindex')) el.setAttribute('tabindex', '-1');
  return el;
}

// What a control does, as the person sees it: its action and subject, and whether it acts
// now. A twin must match it to take over the focus: Sign in redrawn as Sign out under the
// same id, Check now turned into a disabled Checking, Install turned into Play do not.
function meaningOf(el) {
  const d = el.dataset || {};
  const keys = ['act', 'kind', 'slug', 'view', 'v', 'dir', 'tag', 'i', 'sort', 'change', 'answer', 'ext', 'url'];
  const form = el.form && el.form.id ? `${el.form.id}/${el.name || ''}/${el.type || ''}` : '';
  const off = el.disabled || (el.getAttribute && el.getAttribute('aria-disabled') === 'true');
  return [el.id || '', form, off ? 'off' : 'on', ...keys.map((k) => d[k] || '')].join('|');
}

// A selector that finds `el`'s twin once it is drawn anew (empty for a control without one).
function twinSelector(el) {
  const d = el.dataset || {};
  if (el.id) return '#' + CSS.escape(el.id);
  if (d.slot === 'act') return `[data-slot="act"][data-slug="${CSS.escape(d.slug || '')}"]`;
  if (el.form && el.form.id && (el.name || el.type === 'submit')) {
    return `#${CSS.escape(el.form.id)} ` + (el.name ? `[name="${CSS.escape(el.name)}"]` : '[type="submit"]');
  }
  if (d.change) return `[data-change="${CSS.escape(d.change)}"]`;
  let sel = '';
  if (d.act || d.answer) {
    for (const k of ['act', 'answer', 'slug', 'view', 'v', 'dir', 'tag', 'i', 'sort']) {
      if (d[k] !== undefined) sel += `[data-${k}="${CSS.escape(d[k])}"]`;
    }
  }
  return sel;
}

// The view, layer or bar `el` lies in: its id, or '' for the header. A twin is looked for
// there only: the banner's Update and restart is not the settings' one.
function scopeOf(el) {
  const s = el.closest(LAYERS) || el.closest('.view, #banner, #dlbar, #toasts');
  return s ? s.id : '';
}

// The heading that stands for the part `el` lies in, as it can be found after a redraw: the
// text of the nearest part's heading, or the id of the nearest part that has one; the
// rotating banner is passed over.
function homeOf(el) {
  const scope = scopeOf(el);
  if (el.matches && el.matches(HEADINGS)) return { scope, text: el.textContent, id: '' };
  let from = el.closest('#hero') ? el.closest('#hero').parentElement : el;
  for (let p = from && from.closest(PARTS); p; p = p.parentElement && p.parentElement.closest(PARTS)) {
    const h = [...p.querySelectorAll(HEADINGS)].find((x) => !x.closest('#hero'));
    if (h) return { scope, text: h.textContent, id: '' };
    if (p.id) return { scope, text: null, id: p.id };
    if (p.id === scope) break;
  }
  return { scope, text: null, id: '' };
}

// What is noted of a focused control to put the focus back later: the element, the selector
// of its twin, what it does, and the heading of its part.
function openerOf(el) {
  if (!el || el === document.body || !el.dataset) return null;
  return { el, sel: twinSelector(el), meaning: meaningOf(el), home: homeOf(el) };
}

// Gives `el` the focus on the person's behalf. The ring shows: the engine shows none for a
// focus given by script after a pointer press, and the person must see where Enter acts.
function placeFocus(el) {
  if (!el) return;
  if (el.matches && !el.matches('a[href], button, input, select, textarea, summary')) landmark(el);
  if (el.classList && el.classList.contains('lib-item')) {
    for (const other of document.querySelectorAll('#lib-list .lib-item')) other.tabIndex = other === el ? 0 : -1;
  }
  el.focus({ focusVisible: true });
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

// The open layer shown on top (viewer, dialog, menu, panel), else the shown view.
function topScope() {
  for (const id of ['lightbox', 'modal', 'menu', 'dlpanel']) {
    const layer = $(id);
    if (layer && !layer.hidden) return layer;
  }
  const sec = $('v-' + S.view);
  return sec && !sec.hidden ? sec : null;
}

// The heading of `scope` (a view or layer): its first shown heading outside the rotating
// banner, else the scope itself as a landmark.
function headingOf(scope) {
  if (!scope) return null;
  const h = [...scope.querySelectorAll(HEADINGS)].find((x) => shownEl(x) && !x.closest('#hero'));
  return landmark(h || (shownEl(scope) ? scope : null));
}

// Where a noted control's focus goes now, by the rule: the control or its twin while it does
// the same thing, else its part's heading, else the heading of what is shown on top. Inside a
// layer still open the search stays in it. Null when nothing is shown yet.
function placeFor(note) {
  const top = topScope();
  if (note) {
    const scope = note.home.scope ? $(note.home.scope) : null;
    const open = scope && shownEl(scope) ? scope : null;
    // Only in the part still shown, and never from a view into a layer over it.
    const within = open || (note.home.scope ? null : document.body);
    if (within && (!top || !top.matches(LAYERS) || within === top || top.contains(within))) {
      const same = (el) => focusable(el) && meaningOf(el) === note.meaning && !el.closest('#hero');
      if (note.el.isConnected && within.contains(note.el) && same(note.el)) return note.el;
      const twin = note.sel ? [...within.querySelectorAll(note.sel)].find(same) : null;
      if (twin) return twin;
      const { text, id } = note.home;
      const h = text !== null
        ? [...within.querySelectorAll(HEADINGS)].find((x) => x.textContent === text && shownEl(x) && !x.closest('#hero'))
        : id ? within.querySelector('#' + CSS.escape(id)) : null;
      if (shownEl(h)) return landmark(h);
      if (open) return headingOf(open);
    }
  }
  return headingOf(top);
}

// Puts the focus where `note`'s control hands it (see placeFor); true when it moved.
function focusBack(note) {
  const to = placeFor(note);
  if (!to || to === document.activeElement) return false;
  placeFocus(to);
  return true;
}

/* The rule for a focus the page took away: whatever changed what is shown (Escape, Back, a
 * header link, a sign-in or out, a redraw, a closing dialog, a control disabled or turned into
 * another), when the focused control is hidden, removed, left in a view no longer shown, or
 * now does something else, the focus goes where the rule says. A focus the person gave the
 * page's background (a press on an empty spot) is theirs: only a focus on a control that went
 * is taken back. */
let focusWas = null; // what was noted of the element that last took the focus

function focusLost() {
  const a = document.activeElement;
  if (a && a !== document.body && a !== document.documentElement) {
    if (!shownEl(a)) return true;
    return !!focusWas && focusWas.el === a && a.dataset !== undefined && meaningOf(a) !== focusWas.meaning;
  }
  return !!focusWas && (!shownEl(focusWas.el) || meaningOf(focusWas.el) !== focusWas.meaning);
}

// Applies the rule now; true when it moved the focus.
function keepFocus() {
  if (returning) settleReturn();
  if (!focusLost()) return false;
  return focusBack(focusWas);
}

// Runs the rule after every change of the document that can hide, remove or change the focus.
function watchFocus() {
  document.addEventListener('focusin', (ev) => {
    focusWas = openerOf(ev.target);
    if (returning && ev.target !== returning.at) returning = null;
  }, true);
  new MutationObserver(() => keepFocus()).observe(document.body, {
    subtree: true, childList: true, attributes: true,
    attributeFilter: ['hidden', 'inert', 'class', 'disabled', 'aria-disabled', 'data-act', 'data-kind'],
  });
}

// Notes the focused element inside `root` before `root` is drawn anew; the function returned
// puts the focus where the rule says once it is drawn, unless the focus moved elsewhere
// meanwhile.
function focusKeeper(root) {
  const a = document.activeElement;
  const was = root && a && a !== root && root.contains(a) ? openerOf(a) : null;
  return () => {
    if (!was) return;
    const now = document.activeElement;
    if (now && now !== document.body && now !== was.el && now.isConnected) return;
    if (now === was.el && was.el.isConnected && meaningOf(was.el) === was.meaning) return;
    focusBack(was);
  };
}

/* Leaving a view gives the focus back to what opened it: the card, library entry or search
 * result a game's page was opened from. That view may be drawn again a moment later (a search
 * asks again): the focus waits on the view's heading until the control's twin is drawn, as
 * long as the person leaves it there. */
let returning = null; // { note, view, at }: the control to return to, and where the focus waits

function returnFocus(note, view) {
  returning = null;
  const to = placeFor(note);
  if (to) placeFocus(to);
  if (note && to && to !== note.el && !(note.sel && to.matches(note.sel))) returning = { note, view, at: to };
}

function settleReturn() {
  const r = returning;
  const a = document.activeElement;
  if (S.view !== r.view || (shownEl(r.at) && a !== r.at)) {
    returning = null;
    return;
  }
  const to = placeFor(r.note);
  if (!to || to === a) return;
  r.at = to;
  if (r.note.sel && to.matches(r.note.sel)) returning = null;
  placeFocus(to);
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
  // Back to the opener while it does what it did (a Sign in that became Sign out does not),
  // else to the heading of its part.
  if (opener && (!a || a === document.body || !shownEl(a))) focusBack(opener);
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
    placeFocus(placeFor(focusWas) || stops[0]);
    return;
  }
  const i = stops.indexOf(document.activeElement);
  const to = ev.shiftKey ? (i === 0 ? stops.length - 1 : -1) : (i === stops.length - 1 ? 0 : -1);
  if (to < 0) return;
  ev.preventDefault();
  placeFocus(stops[to]);
}
