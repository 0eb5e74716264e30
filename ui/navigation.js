// Page script, views, the back stack and the popovers.
'use strict';

/* ------------------------------------------------------------------------
 * Navigation
 * --------------------------------------------------------------------- */

function show(view) {
  S.view = view;
  for (const v of VIEWS) {
    const sec = $('v-' + v);
    if (sec) sec.hidden = v !== view;
  }
  const tab = view === 'library' ? 'library' : view === 'settings' ? 'settings' : 'store';
  for (const el of document.querySelectorAll('[data-tab]')) el.classList.toggle('active', el.dataset.tab === tab);
  closePopovers();
}

// A place on the back stack; `from` is what had the focus when the person left it (the card,
// library entry or search result that opened the next view), where going back returns it.
function navEntry() {
  return { view: S.view, slug: S.gameSlug, browse: Object.assign({}, S.browse, { games: [] }), from: openerOf(document.activeElement) };
}

// Pushes the current place unless the top entry already is it and the target is it too.
function pushPlace(view, slug) {
  const top = S.stack[S.stack.length - 1];
  const same = top && top.view === S.view && top.slug === S.gameSlug &&
    slug !== undefined && slug !== null && view === S.view && slug === S.gameSlug;
  if (same) return;
  S.stack.push(navEntry());
  if (S.stack.length > MAX_STACK) S.stack.shift();
}

function go(view, opts, push) {
  const slug = opts ? opts.slug : undefined;
  if (push !== false) pushPlace(view, slug);
  if (view === 'game') {
    openGame(slug);
  } else if (view === 'browse') {
    show('browse');
    loadBrowse(true);
  } else if (view === 'library') {
    libKept = null;
    show('library');
    renderLibrary();
    refreshLibrary();
  } else if (view === 'settings') {
    show('settings');
    renderSettings();
  } else {
    show('store');
  }
}

function back() {
  const e = S.stack.pop();
  if (!e) {
    go('store', {}, false);
    return;
  }
  if (e.view === 'browse' && e.browse) {
    const token = S.browse.token;
    S.browse = Object.assign({}, e.browse, { games: [], token });
    const q = $('q');
    if (q) q.value = S.browse.q || '';
  }
  if (e.view === 'game' && S.view === 'game' && e.slug === S.gameSlug) {
    back();
    return;
  }
  go(e.view, { slug: e.slug }, false);
  returnFocus(e.from, e.view);
}

// The button that opened the account menu or the download panel: the focus goes back to it
// when the open one closes while holding the focus.
let popoverOpener = null;

function hidePopover(el) {
  if (!el || el.hidden) return;
  const a = document.activeElement;
  const held = !!a && el.contains(a);
  el.hidden = true;
  if (el.id === 'dlpanel') {
    const btn = $('dl-btn');
    if (btn) btn.classList.remove('active');
  }
  const opener = popoverOpener;
  popoverOpener = null;
  if (held && opener) focusBack(opener);
}

// Shows the account menu or the download panel opened from `opener`. Opened by keyboard
// (a click without a pointer), the focus moves to its first control, or onto the panel
// itself when it has none.
function showPopover(el, opener, ev) {
  el.hidden = false;
  popoverOpener = openerOf(opener);
  if (!ev || ev.detail > 0) return;
  const first = tabStops(el).find(handable);
  placeFocus(first || el);
}

function closePopovers() {
  hidePopover($('menu'));
  hidePopover($('dlpanel'));
  const btn = $('dl-btn');
  if (btn) btn.classList.remove('active');
}

function updateCount() {
  let n = 0;
  for (const slug of S.updates.keys()) if (S.installed.has(slug)) n += 1;
  return n;
}

function updateCounts() {
  const pill = $('upd-count');
  if (!pill) return;
  const n = updateCount();
  pill.hidden = n === 0;
  pill.textContent = n ? String(n) : '';
}
