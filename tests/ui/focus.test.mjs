// Where the focus goes when the page redraws or closes what held it: a redrawn control's
// twin (or its game's main button, or the view's own place), a closing notice's way back,
// and the view's place after a dialog whose opener went with a redraw. Run on a small tree
// of stand-in elements with a document that tracks the focus.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, withStubs } from './page.mjs';

// Matches the selectors the focus rules build: "#id", "[data-k="v"]..." and the
// "[hidden], [inert]" test of closest (a stand-in is hidden or inert when built or set so).
function matches(el, sel) {
  // A form's control: "#form [name="n"]" or "#form [type="submit"]".
  const inForm = /^#(\S+) \[(name|type)="([^"]*)"\]$/.exec(sel);
  if (inForm) return !!el.form && el.form.id === inForm[1] && el[inForm[2]] === inForm[3];
  if (sel.split(', ').every((one) => one.startsWith('#'))) return sel.split(', ').some((one) => el.id === one.slice(1));
  if (sel.startsWith('#')) return el.id === sel.slice(1);
  if (sel === '[hidden], [inert]') return el.hiddenHere || el.inertHere;
  if (sel === '[inert]') return el.inertHere;
  // The controls Tab reaches: a stand-in is one when given a tab index.
  if (sel.startsWith('a[href], button')) return el.tabIndex >= 0;
  if (sel === '.empty') return false;
  const parts = [...sel.matchAll(/\[data-([a-z]+)="([^"]*)"\]/g)];
  if (!parts.length || parts.map((m) => m[0]).join('') !== sel) throw new Error(`no stand-in for the selector ${sel}`);
  return parts.every(([, key, value]) => el.dataset[key] === value);
}

// A page of stand-ins: `el(data, { id, hidden })` makes an element, `put(parent, ...kids)`
// attaches, `remove` detaches (the focus inside falls to the body, as the engine does).
function focusPage() {
  const page = loadPage();
  withStubs(page);
  const doc = page.ctx.document;
  // What the page's focusin listener notes: the element that last took the focus.
  const noteFocus = page.get('(e) => { focusWas = e; }');
  const all = [];
  const connected = (e) => {
    for (let x = e; x; x = x.parent) if (x === doc.body) return true;
    return false;
  };
  const el = (data = {}, { id = '', hidden = false } = {}) => {
    const e = {
      id, dataset: data, hiddenHere: hidden, inertHere: false, disabled: false, parent: null, kids: [], ring: false, tabIndex: -1,
      classList: { contains: () => false },
      get isConnected() {
        return connected(e);
      },
      contains(o) {
        for (let x = o; x; x = x.parent) if (x === e) return true;
        return false;
      },
      closest(sel) {
        for (let x = e; x && x !== doc.body; x = x.parent) if (matches(x, sel)) return x;
        return null;
      },
      // An inert part is still laid out; a hidden one is not.
      getClientRects: () => (e.closest('[hidden], [inert]') && !e.closest('[inert]') ? [] : [{}]),
      querySelectorAll(sel) {
        const found = [];
        const walk = (x) => {
          for (const k of x.kids) {
            if (matches(k, sel)) found.push(k);
            walk(k);
          }
        };
        walk(e);
        return found;
      },
      querySelector(sel) {
        return e.querySelectorAll(sel)[0] || null;
      },
      focus(options) {
        doc.activeElement = e;
        noteFocus(e);
        e.ring = !!(options && options.focusVisible);
      },
      remove() {
        if (e.contains(doc.activeElement)) doc.activeElement = doc.body;
        if (e.parent) e.parent.kids = e.parent.kids.filter((k) => k !== e);
        e.parent = null;
      },
    };
    all.push(e);
    return e;
  };
  const body = el();
  doc.body = body;
  doc.activeElement = body;
  // A selector of the view's place is scoped ("#v-game [data-slot=...]").
  doc.querySelector = (sel) => {
    const [scope, rest] = sel.includes(' ') ? sel.split(' ') : [null, sel];
    return (scope ? doc.querySelector(scope) : body)?.querySelector(rest) ?? null;
  };
  doc.querySelectorAll = (sel) => body.querySelectorAll(sel);
  const put = (parent, ...kids) => {
    for (const k of kids) {
      k.parent = parent;
      parent.kids.push(k);
    }
    return parent;
  };
  return { ctx: page.ctx, S: page.S, doc, el, put, body };
}

test('a control drawn again gives the focus to its twin or its game\'s main button, and else leaves it to the rule', () => {
  const cases = [
    // [what, the focused control's data, what the redraw puts in the row, the data of what
    //  has the focus after (null: nothing yet; the rule of the view's place takes it)]
    ['the same tool drawn again', { act: 'verify', slug: 'g' }, [{ act: 'verify', slug: 'g' }, { slot: 'act', slug: 'g', act: 'play' }],
      { act: 'verify', slug: 'g' }],
    ['Uninstall gone: the game\'s main button, whatever it became', { act: 'uninstall', slug: 'g' },
      [{ slot: 'act', slug: 'g', act: 'install' }, { act: 'lib-add', slug: 'g' }], { slot: 'act', slug: 'g', act: 'install' }],
    ['the main button redrawn under another action', { slot: 'act', slug: 'g', act: 'play' }, [{ slot: 'act', slug: 'g', act: 'running' }],
      { slot: 'act', slug: 'g', act: 'running' }],
    ['the game gone from the row', { act: 'uninstall', slug: 'g' }, [{ slot: 'act', slug: 'h', act: 'play' }], null],
    ['a control without a twin', { act: 'signin' }, [{ act: 'lib-filter', v: 'all' }], null],
  ];
  for (const [what, focusedData, redrawn, after] of cases) {
    const p = focusPage();
    const row = p.el();
    p.put(p.body, row);
    const focused = p.el(focusedData);
    p.put(row, focused, p.el({ act: 'folder', slug: focusedData.slug || 'g' }));
    focused.focus();
    const refocus = p.ctx.focusKeeper(row);
    for (const k of [...row.kids]) k.remove();
    p.put(row, ...redrawn.map((data) => p.el(data)));
    refocus();
    const now = p.doc.activeElement === p.body ? null : p.doc.activeElement;
    assert.deepEqual(now && { ...now.dataset }, after, what);
    if (now) assert.equal(now.ring, true, `${what}: with its ring`);
  }

  // A focus the person moved elsewhere meanwhile stays there.
  const p = focusPage();
  const row = p.el();
  const other = p.el({ act: 'nav', view: 'store' });
  p.put(p.body, row, other);
  const uninstall = p.el({ act: 'uninstall', slug: 'g' });
  p.put(row, uninstall);
  uninstall.focus();
  const refocus = p.ctx.focusKeeper(row);
  uninstall.remove();
  p.put(row, p.el({ slot: 'act', slug: 'g', act: 'install' }));
  other.focus();
  refocus();
  assert.equal(p.doc.activeElement, other);
});

test('a control gone in a redraw gives the focus to its twin, else back to the control before it, never on to the next', () => {
  // A control is a stand-in Tab reaches; `focused` marks the one with the focus.
  const cases = [
    // [what, the controls before the redrawn part, the part's controls before the redraw,
    //  after it, the data (or id) of what has the focus after (null: left to the rule)]
    ['Reset in the settings: Change, not Sign out after it', [{ act: 'nav', view: 'settings' }],
      [{ id: 'set-account', act: 'signout' }, { act: 'pick-dir' }, { act: 'reset-dir', focused: true }, { act: 'check-games' }],
      [{ id: 'set-account', act: 'signout' }, { act: 'pick-dir' }, { act: 'check-games' }], { act: 'pick-dir' }],
    ['the part\'s first control: the control before the part', [{ id: 'account', act: 'account' }],
      [{ act: 'launcher-install', focused: true }, { act: 'banner-close' }], [], { id: 'account', act: 'account' }],
    ['a game\'s control before it is another action: passed over', [{ act: 'nav', view: 'store' }],
      [{ act: 'game', slug: 'g' }, { act: 'browse-clear', focused: true }, { act: 'browse-tag', tag: 'rpg' }],
      [{ act: 'game', slug: 'g' }, { act: 'browse-tag', tag: 'rpg' }], { act: 'nav', view: 'store' }],
    ['a game\'s own control with no twin: left to the rule, as before', [{ act: 'nav', view: 'library' }],
      [{ act: 'lib-filter', v: 'all' }, { act: 'uninstall', slug: 'g', focused: true }],
      [{ act: 'lib-filter', v: 'all' }], null],
    ['a form\'s Save drawn again: its twin, not Clear cache before it', [{ act: 'nav', view: 'settings' }],
      [{ act: 'cache-clear' }, { form: 'api-form', name: 'api', k: 'field' }, { form: 'api-form', type: 'submit', k: 'save', focused: true }],
      [{ act: 'cache-clear' }, { form: 'api-form', name: 'api', k: 'field' }, { form: 'api-form', type: 'submit', k: 'save' }], { k: 'save' }],
  ];
  for (const [what, outside, was, redrawn, after] of cases) {
    const p = focusPage();
    const control = ({ id, focused, form, name, type, ...data }) =>
      Object.assign(p.el(data, { id }), { tabIndex: 0, focusedHere: !!focused, form: form && { id: form }, name, type });
    const part = p.el();
    p.put(p.body, ...outside.map(control), part);
    const kids = was.map(control);
    p.put(part, ...kids);
    kids.find((k) => k.focusedHere).focus();
    const refocus = p.ctx.focusKeeper(part);
    for (const k of [...part.kids]) k.remove();
    p.put(part, ...redrawn.map(control));
    refocus();
    const now = p.doc.activeElement === p.body ? null : p.doc.activeElement;
    assert.deepEqual(now && { ...(now.id ? { id: now.id } : {}), ...now.dataset }, after, what);
  }
});

test('a closing notice gives the focus back only when it still held it', () => {
  // [what, where the focus is when the notice closes, where it is after]
  const cases = [
    ['the focus in the notice', 'notice', 'opener'],
    ['the focus in the notice, its opener drawn again meanwhile', 'notice, opener redrawn', 'twin'],
    ['the person moved on to another control', 'other', 'other'],
    ['the person moved on, and that control went with a redraw', 'other, gone', 'body'],
  ];
  for (const [what, where, after] of cases) {
    const p = focusPage();
    const opener = p.el({ act: 'cache-clear' });
    const other = p.el({ act: 'check-games' });
    const notice = p.el();
    const close = p.el({ answer: 'close' });
    p.put(p.body, opener, other, notice);
    p.put(notice, close);
    close.focus();
    notice.focusFrom = p.ctx.openerOf(opener);
    const twin = p.el({ act: 'cache-clear' });
    if (where === 'notice, opener redrawn') {
      opener.remove();
      p.put(p.body, twin);
    }
    if (where.startsWith('other')) other.focus();
    if (where === 'other, gone') other.remove();
    p.ctx.closeToast(notice);
    assert.equal(notice.isConnected, false, `${what}: the notice is gone`);
    const expected = { opener, twin, other, body: p.body }[after];
    assert.equal(p.doc.activeElement, expected, `${what}: the focus on ${after}`);
  }
});

test('a dialog closing after its opener went with a redraw leaves the focus on the view\'s place, by the rule', () => {
  const cases = [
    // [what, the view, the opener drawn again as (null: gone), the focus after]
    ['the opener still there', 'library', 'same', 'opener'],
    ['the opener drawn again as its twin', 'library', 'twin', 'twin'],
    ['the library\'s Sign in gone: the chosen game\'s main button', 'library', null, 'main'],
    ['the opener gone on the game\'s page: its main button', 'game', null, 'game-main'],
    ['the opener gone in the store: nothing to take it', 'store', null, 'body'],
  ];
  for (const [what, view, redrawn, after] of cases) {
    const p = focusPage();
    p.ctx.CSS = { escape: (s) => String(s) };
    const modal = Object.assign(p.el({}, { id: 'modal' }), { hidden: true });
    const lib = p.el({}, { id: 'v-library', hidden: view !== 'library' });
    const libMain = p.el({}, { id: 'lib-main' });
    const game = p.el({}, { id: 'v-game', hidden: view !== 'game' });
    p.put(p.body, lib, game, modal);
    p.put(lib, libMain);
    const opener = p.el({ act: 'signin' });
    p.put(lib, opener);
    const main = p.el({ slot: 'act', slug: 'a', act: 'play' });
    const gameMain = p.el({ slot: 'act', slug: 'b', act: 'install' });
    p.put(libMain, main);
    p.put(game, gameMain);
    Object.assign(p.S, { view, gameSlug: 'b' });
    p.S.lib.sel = 'a';
    p.doc.getElementById = (id) => p.body.querySelector(`#${id}`);
    opener.focus();
    p.ctx.showModal('<div class="modal-card"></div>');
    const field = p.el();
    p.put(modal, field);
    field.focus();
    const twin = p.el({ act: 'signin' });
    if (redrawn !== 'same') opener.remove();
    if (redrawn === 'twin') p.put(lib, twin);
    // The dialog's content goes with it.
    field.remove();
    p.ctx.closeModal();
    // The rule runs once the document has changed.
    p.ctx.keepFocus();
    const expected = { opener, twin, main, 'game-main': gameMain, body: p.body }[after];
    assert.equal(p.doc.activeElement, expected, what);
  }
});

test('a focus left on a control the person can no longer reach goes on from the view\'s place', () => {
  const cases = [
    // [what, how the control is taken away, how the rule is met]
    ['a control in a part made inert (a slide no longer shown)', 'inert', 'change'],
    ['a control in a view now hidden', 'view hidden', 'change'],
    ['a dialog closing while its opener is in a part made inert', 'inert', 'dialog'],
    ['Tab from a control removed before the view had its place', 'removed', 'tab'],
    ['the library\'s chosen game\'s main button in a part made inert: the view\'s first control', 'anchor inert', 'change'],
  ];
  for (const [what, how, met] of cases) {
    const p = focusPage();
    p.ctx.CSS = { escape: (s) => String(s) };
    const header = Object.assign(p.el({ act: 'nav', view: 'library' }), { tabIndex: 0 });
    const store = p.el({}, { id: 'v-store' });
    const lib = p.el({}, { id: 'v-library' });
    const modal = Object.assign(p.el({}, { id: 'modal' }), { hidden: true });
    p.put(p.body, header, store, lib, modal);
    const first = Object.assign(p.el({ act: 'browse' }), { tabIndex: 0 });
    const slide = p.el();
    const slideButton = Object.assign(p.el({ act: 'open', slug: 'a' }), { tabIndex: 0 });
    const libButton = Object.assign(p.el({ act: 'lib-filter', v: 'all' }), { tabIndex: 0 });
    p.put(store, first, slide);
    p.put(slide, slideButton);
    p.put(lib, libButton);
    const libMain = p.el({}, { id: 'lib-main' });
    const main = Object.assign(p.el({ slot: 'act', slug: 'a', act: 'play' }), { tabIndex: 0 });
    const other = Object.assign(p.el({ act: 'lib-sort' }), { tabIndex: 0 });
    p.put(lib, libMain, other);
    p.put(libMain, main);
    p.S.lib.sel = 'a';
    p.doc.getElementById = (id) => p.body.querySelector(`#${id}`);
    const inLibrary = how === 'view hidden' || how === 'anchor inert';
    Object.assign(p.S, { view: inLibrary ? 'library' : 'store' });
    const held = how === 'view hidden' ? first : how === 'anchor inert' ? other : slideButton;
    held.focus();
    if (met === 'dialog') {
      p.ctx.showModal('<div class="modal-card"></div>');
      const field = p.el();
      p.put(modal, field);
      field.focus();
      field.remove();
    }
    if (how === 'inert') slide.inertHere = true;
    if (how === 'view hidden') store.hiddenHere = true;
    if (how === 'removed') slideButton.remove();
    if (how === 'anchor inert') {
      libMain.inertHere = true;
      other.remove();
    }
    let prevented = false;
    if (met === 'dialog') p.ctx.closeModal();
    if (met === 'tab') p.ctx.wrapTab({ shiftKey: false, preventDefault: () => { prevented = true; } });
    else p.ctx.keepFocus();
    const place = inLibrary ? (how === 'view hidden' ? main : libButton) : first;
    assert.equal(p.doc.activeElement, place, `${what}: the focus on the view's place`);
    assert.equal(place.ring, true, `${what}: with its ring`);
    if (met === 'tab') assert.equal(prevented, true, `${what}: the engine's Tab does not move on from the lost control`);
  }
});

test('hiding a view, making a part inert or taking a control away runs the rule at once', () => {
  // An observer that, as the engine does, reports an attribute's change only when the
  // attribute is among those it was asked to watch.
  const changes = [
    // [what, the change]
    ['the view hidden by its attribute', (p) => Object.assign(p.store, { hiddenHere: true, changed: 'hidden' })],
    ['a part made inert', (p) => Object.assign(p.slide, { inertHere: true, changed: 'inert' })],
    ['the control removed', (p) => p.slideButton.remove()],
  ];
  for (const [what, change] of changes) {
    const p = focusPage();
    let watch = null;
    p.ctx.MutationObserver = class {
      constructor(callback) {
        this.callback = callback;
      }
      observe(target, options) {
        watch = { callback: this.callback, options };
      }
    };
    p.doc.addEventListener = () => {};
    p.ctx.watchFocus();
    const store = p.el({}, { id: 'v-store' });
    const settings = p.el({}, { id: 'v-settings' });
    const first = Object.assign(p.el({ act: 'browse' }), { tabIndex: 0 });
    const settingsButton = Object.assign(p.el({ act: 'cache-clear' }), { tabIndex: 0 });
    const slide = p.el();
    const slideButton = Object.assign(p.el({ act: 'open', slug: 'a' }), { tabIndex: 0 });
    p.put(p.body, store, settings);
    p.put(store, first, slide);
    p.put(slide, slideButton);
    p.put(settings, settingsButton);
    p.doc.getElementById = (id) => p.body.querySelector(`#${id}`);
    Object.assign(p.S, { view: 'store' });
    slideButton.focus();
    Object.assign(p, { store, slide, slideButton });
    const changed = change(p);
    if (changed === p.store) p.S.view = 'settings';
    const record = changed && changed.changed ? { type: 'attributes', attributeName: changed.changed } : { type: 'childList' };
    const seen = record.type === 'childList' ? watch.options.childList : watch.options.attributeFilter.includes(record.attributeName);
    if (seen) watch.callback([record]);
    const place = changed === p.store ? settingsButton : first;
    assert.equal(p.doc.activeElement, place, `${what}: the focus on the view's place`);
  }
});
