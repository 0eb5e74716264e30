// Where the focus goes when the page, not the person, takes it away: the control acted on
// while it does the same thing, else the heading of its part, never another control that acts
// at once; back to what opened a dialog or a view; and one key press acting once. Run on a
// small document (mini_dom.mjs) with the page's own markup shapes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { miniPage } from './mini_dom.mjs';

// The page's frame: the header, the five views (the store shown) and the layers.
function frame(p) {
  const { h } = p;
  const header = h('header', h('button#account', { 'data-act': 'account' }, 'Sign in'),
    h('button', { 'data-act': 'nav', 'data-view': 'library' }, 'Library'));
  const views = ['store', 'browse', 'game', 'library', 'settings'].map((v) => h(`section#v-${v}.view`, v === 'store' ? {} : { hidden: '' }));
  const layers = ['modal', 'menu', 'dlpanel', 'lightbox'].map((id) => h(`div#${id}`, { hidden: '' }));
  const banner = h('div#banner.banner', { hidden: '' });
  p.body.append(header, banner, ...views, ...layers, h('div#toasts'));
  return Object.fromEntries([banner, ...views, ...layers].map((e) => [e.id, e]));
}

function showView(p, v, view) {
  for (const id of Object.keys(v)) if (id.startsWith('v-')) v[id].hidden = id !== 'v-' + view;
  p.S.view = view;
}

// The markup of the parts the rows use, in the page's shapes.
const MARKUP = {
  settings: (h, { user = false, reset = false } = {}) => h('div.settings', h('h1', 'Settings'),
    h('div.card-s', h('h3', 'Account'), h('button#set-account', { 'data-act': user ? 'signout' : 'signin' }, user ? 'Sign out' : 'Sign in')),
    h('div.card-s', h('h3', 'Games'), h('button', { 'data-act': 'pick-dir' }, 'Change'),
      ...(reset ? [h('button', { 'data-act': 'reset-dir' }, 'Reset')] : []), h('button', { 'data-act': 'check-games' }, 'Check now')),
    h('div.card-s', h('h3', 'Launcher'), h('button', { 'data-act': 'cache-clear' }, 'Clear cache')),
    h('div.card-s', h('h3', 'Advanced'), h('form#api-form', h('input', { name: 'api' }), h('button', { type: 'submit' }, 'Save')))),
  game: (h, { kind = 'install' } = {}) => h('div.gd-hero', h('button.back', { 'data-act': 'back' }, 'Back'),
    h('div.gd-head', h('h1', 'Copper Warren'), h('div.gd-actions',
      h('button', { 'data-slot': 'act', 'data-slug': 'g', 'data-kind': kind, 'data-act': kind }, kind),
      h('button', { 'data-act': 'lib-add', 'data-slug': 'g' }, 'Add to library')))),
  library: (h, { user = false, installed = true } = {}) => h('div.lib',
    h('div.lib-side', h('input#lib-q'), h('div#lib-list', { 'aria-label': 'Your games' },
      ...(user ? [] : [h('div.notice', h('a', { tabindex: '0', 'data-act': 'signin' }, 'Sign in'))]),
      h('div.lib-item', { tabindex: '0', 'data-act': 'lib-select', 'data-slug': 'g' }, 'Copper Warren'))),
    h('div#lib-main.lib-main', h('div.gd-head', h('h1', 'Copper Warren'), h('div.gd-actions', { 'data-slot': 'libtools', 'data-slug': 'g' },
      h('button', { 'data-slot': 'act', 'data-slug': 'g', 'data-kind': installed ? 'play' : 'install', 'data-act': installed ? 'play' : 'install' }, 'Main'),
      ...(installed ? [h('button', { 'data-act': 'uninstall', 'data-slug': 'g' }, 'Uninstall')] : []))))),
  store: (h) => h('div.wrap', h('div#hero.hero', h('article.slide.on', { 'data-act': 'game', 'data-slug': 'g' }, h('h1', 'Copper Warren'),
    h('button', { 'data-slot': 'act', 'data-slug': 'g', 'data-kind': 'play', 'data-act': 'play' }, 'Play'),
    h('button', { 'data-act': 'game', 'data-slug': 'g' }, 'Details'))),
    h('section.row', h('div.row-head', h('h2', 'Recently updated')), h('a.card', { tabindex: '0', 'data-act': 'game', 'data-slug': 'g' }, 'Copper Warren'))),
  signinFailed: (h) => h('div.modal-card#signin-card', h('button.x', { 'data-act': 'modal-close' }, 'Close'),
    h('h2', "Sign-in didn't finish"), h('button', { 'data-act': 'signin' }, 'Try again')),
  signinForm: (h) => h('div.modal-card#signin-card', h('button.x', { 'data-act': 'modal-close' }, 'Close'),
    h('h2', 'Sign in to Zorvane'), h('button', { 'data-act': 'device-login' }, 'Sign in with browser')),
};

// A control as the assertions name it: its tag and its action, id or text.
function named(el) {
  if (!el) return 'nothing';
  return `${el.tagName.toLowerCase()} ${el.dataset.act || el.dataset.answer || el.id || el.textContent}`;
}

test('the page keeps the focus on the control acted on while it does the same, else on its part\'s heading, never on another control that acts', () => {
  // [what, the view and the markup drawn first, the control focused, what the page does, the
  //  control that has the focus after]
  const rows = [
    ['Sign in turned into Sign out under one id', 'settings', ['settings', {}], '#set-account',
      { redraw: ['settings', { user: true }] }, 'h3 Account'],
    ['Reset gone once the folder is reset (not Change, not Check now)', 'settings', ['settings', { user: true, reset: true }],
      '[data-act="reset-dir"]', { redraw: ['settings', { user: true }] }, 'h3 Games'],
    ['Check now disabled while it checks', 'settings', ['settings', { user: true }], '[data-act="check-games"]',
      { disable: '[data-act="check-games"]' }, 'h3 Games'],
    ['Clear cache drawn again', 'settings', ['settings', { user: true }], '[data-act="cache-clear"]',
      { redraw: ['settings', { user: true }] }, 'button cache-clear'],
    ['the API form\'s Save drawn again', 'settings', ['settings', {}], '#api-form [type="submit"]',
      { redraw: ['settings', {}] }, 'button Save'],
    ['Install turned into Play on the game\'s page', 'game', ['game', { kind: 'install' }], '[data-slot="act"]',
      { redraw: ['game', { kind: 'play' }] }, 'h1 Copper Warren'],
    ['the game\'s main button drawn again as it was', 'game', ['game', { kind: 'install' }], '[data-slot="act"]',
      { redraw: ['game', { kind: 'install' }] }, 'button install'],
    ['Uninstall gone from the library\'s detail (not Install)', 'library', ['library', { user: true }], '[data-act="uninstall"]',
      { redraw: ['library', { user: true, installed: false }] }, 'h1 Copper Warren'],
    ['the library\'s Sign in link gone with the sign-in (not Play)', 'library', ['library', {}], '#lib-list [data-act="signin"]',
      { redraw: ['library', { user: true }] }, 'div lib-list'],
    ['the main button of the rotating banner\'s slide made inert', 'store', ['store'], '#hero [data-slot="act"]',
      { inert: '.slide' }, 'h2 Recently updated'],
    ['a store card whose view was left for the game\'s page', 'store', ['store'], '.card',
      { show: 'game' }, 'h1 Copper Warren'],
  ];
  for (const [what, view, [part, state], focusSel, change, after] of rows) {
    const p = miniPage();
    const v = frame(p);
    showView(p, v, view);
    const sec = v['v-' + view];
    sec.append(MARKUP[part](p.h, state));
    if (change.show) v['v-' + change.show].append(MARKUP[change.show](p.h, {}));
    sec.querySelector(focusSel).focus();
    if (change.redraw) {
      const refocus = p.ctx.focusKeeper(sec);
      sec.replaceChildren(MARKUP[change.redraw[0]](p.h, change.redraw[1]));
      refocus();
    }
    if (change.disable) sec.querySelector(change.disable).disabled = true;
    if (change.inert) sec.querySelector(change.inert).setAttribute('inert', '');
    if (change.show) showView(p, v, change.show);
    // The rule also runs on every change of the document, as its observer does.
    p.ctx.keepFocus();
    const now = p.focused();
    assert.equal(named(now), after, what);
    assert.equal(now.ring, true, `${what}: with its ring`);
    if (/^h\d|^div/.test(after)) assert.equal(now.getAttribute('tabindex'), '-1', `${what}: the heading takes the focus out of the tab order`);
  }

  // The banner's Update and restart drawn away as the update starts: the banner itself, not the
  // settings' button of the same action behind it.
  {
    const p = miniPage();
    const v = frame(p);
    showView(p, v, 'settings');
    v['v-settings'].append(MARKUP.settings(p.h, {}), p.h('button', { 'data-act': 'launcher-install' }, 'Update and restart'));
    v.banner.hidden = false;
    v.banner.append(p.h('button', { 'data-act': 'launcher-install' }, 'Update and restart'));
    v.banner.querySelector('button').focus();
    const refocus = p.ctx.focusKeeper(v.banner);
    v.banner.replaceChildren(p.h('div#lu-progress', 'Downloading the update...'));
    refocus();
    assert.equal(named(p.focused()), 'div banner', 'the banner\'s Update and restart drawn away');
  }

  // A focus the person moved meanwhile stays where they put it.
  const p = miniPage();
  const v = frame(p);
  showView(p, v, 'settings');
  v['v-settings'].append(MARKUP.settings(p.h, { reset: true }));
  v['v-settings'].querySelector('[data-act="reset-dir"]').focus();
  const refocus = p.ctx.focusKeeper(v['v-settings']);
  v['v-settings'].replaceChildren(MARKUP.settings(p.h, {}));
  const tab = p.body.querySelector('[data-view="library"]');
  tab.focus();
  refocus();
  assert.equal(p.focused(), tab);
});

test('inside an open dialog the focus is handed only to the dialog\'s own controls and headings', () => {
  // The failure card's Try again (a sign-in) goes as the card turns into the form; the library
  // behind the dialog has a Sign in link of the same action.
  const p = miniPage();
  const v = frame(p);
  showView(p, v, 'library');
  v['v-library'].append(MARKUP.library(p.h, {}));
  v.modal.hidden = false;
  v.modal.append(MARKUP.signinFailed(p.h));
  v.modal.querySelector('[data-act="signin"]').focus();
  const refocus = p.ctx.focusKeeper(v.modal);
  v.modal.replaceChildren(MARKUP.signinForm(p.h));
  refocus();
  assert.equal(named(p.focused()), 'h2 Sign in to Zorvane');
  assert.ok(v.modal.contains(p.focused()), 'the focus stays in the dialog');
});

test('closing a dialog or leaving a view gives the focus back to what opened it, by the same rule', () => {
  // [what, how the opener is drawn meanwhile, the control that has the focus after]
  const dialogs = [
    ['the opener still there', null, 'button signin'],
    ['the opener drawn again as its twin', {}, 'button signin'],
    ['the opener drawn again as Sign out by the sign-in', { user: true }, 'h3 Account'],
  ];
  for (const [what, redrawn, after] of dialogs) {
    const p = miniPage();
    const v = frame(p);
    showView(p, v, 'settings');
    v['v-settings'].append(MARKUP.settings(p.h, {}));
    v['v-settings'].querySelector('#set-account').focus();
    p.ctx.showModal('');
    v.modal.append(MARKUP.signinForm(p.h));
    v.modal.querySelector('[data-act="device-login"]').focus();
    if (redrawn) v['v-settings'].replaceChildren(MARKUP.settings(p.h, redrawn));
    p.ctx.closeModal();
    assert.equal(named(p.focused()), after, `a dialog closed, ${what}`);
    assert.equal(p.focused().ring, true, `a dialog closed, ${what}: with its ring`);
  }

  // Back from a game's page: the card that opened it; the view drawn again later (a search
  // asks again) gets the card back once it is there; a card gone leaves the view's heading.
  const views = [
    ['the store as it was', false, false, 'a game'],
    ['the results drawn again after going back', true, false, 'a game'],
    ['the card gone from the results', true, true, 'h1 Results'],
  ];
  for (const [what, later, gone, after] of views) {
    const p = miniPage();
    const v = frame(p);
    const results = (card) => p.h('div.wrap', p.h('h1', 'Results'), ...(card ? [p.h('a.card', { tabindex: '0', 'data-act': 'game', 'data-slug': 'g' }, 'Copper Warren')] : []));
    showView(p, v, 'browse');
    v['v-browse'].append(results(true));
    v['v-browse'].querySelector('.card').focus();
    const from = p.ctx.openerOf(p.doc.activeElement);
    showView(p, v, 'game');
    v['v-game'].append(MARKUP.game(p.h));
    v['v-game'].querySelector('.back').focus();
    showView(p, v, 'browse');
    if (later) v['v-browse'].replaceChildren(results(false));
    p.ctx.returnFocus(from, 'browse');
    if (later) {
      assert.equal(named(p.focused()), 'h1 Results', `${what}: the view's heading while the results load`);
      v['v-browse'].replaceChildren(results(!gone));
      p.ctx.keepFocus();
    }
    assert.equal(named(p.focused()), after, what);
  }
});

test('a closing notice gives the focus back only when it still held it', () => {
  // [what, where the focus is when the notice closes, where it is after]
  const cases = [
    ['the focus in the notice', 'notice', 'button cache-clear'],
    ['the focus in the notice, its opener drawn again meanwhile', 'notice, opener redrawn', 'button cache-clear'],
    ['the person moved on to another control', 'other', 'button check-games'],
    ['the person moved on, and that control went with a redraw', 'other, gone', 'nothing'],
  ];
  for (const [what, where, after] of cases) {
    const p = miniPage();
    const v = frame(p);
    showView(p, v, 'settings');
    v['v-settings'].append(MARKUP.settings(p.h, { user: true }));
    const opener = v['v-settings'].querySelector('[data-act="cache-clear"]');
    const notice = p.h('div.toast', p.h('button.x', 'Close'));
    p.body.querySelector('#toasts').append(notice);
    opener.focus();
    notice.focusFrom = p.ctx.openerOf(opener);
    notice.querySelector('.x').focus();
    if (where === 'notice, opener redrawn') v['v-settings'].replaceChildren(MARKUP.settings(p.h, { user: true }));
    if (where.startsWith('other')) v['v-settings'].querySelector('[data-act="check-games"]').focus();
    if (where === 'other, gone') v['v-settings'].replaceChildren();
    p.ctx.closeToast(notice);
    assert.equal(notice.isConnected, false, `${what}: the notice is gone`);
    assert.equal(named(p.focused()), after, what);
  }
});

test('the rule runs on every change that can take the focus away', () => {
  // An observer that, as the engine does, reports an attribute's change only when asked to.
  const p = miniPage();
  let options = null;
  p.ctx.MutationObserver = class {
    observe(target, o) {
      options = o;
    }
  };
  p.ctx.watchFocus();
  assert.equal(options.childList && options.subtree, true, 'a control removed');
  for (const attribute of ['hidden', 'inert', 'disabled', 'aria-disabled', 'data-act', 'data-kind']) {
    assert.ok(options.attributeFilter.includes(attribute), `the attribute ${attribute}`);
  }
});

test('one key press is one action: its keypress, keyup and click reach only where its keydown did', () => {
  const p = miniPage();
  const { h } = p;
  const card = h('a.card', { tabindex: '0', 'data-act': 'game', 'data-slug': 'g' });
  const install = h('button', { 'data-act': 'install', 'data-slug': 'g' });
  const field = h('input', { name: 'login' });
  const submit = h('button', { type: 'submit' });
  const other = h('button', { type: 'submit' });
  p.body.append(card, install, h('form#login-form', field, submit), h('form#api-form', other));
  const send = (type, key, target, detail = 0) => {
    let dropped = false;
    const ev = { type, key, target, detail, repeat: false, preventDefault: () => (dropped = true), stopImmediatePropagation: () => {} };
    if (type === 'keydown') p.ctx.onKeyDownFirst(ev);
    else if (type === 'click') p.ctx.onKeyClick(ev);
    else p.ctx.onKeyPart(ev);
    return dropped;
  };
  // [what, the key, the keydown's target, the later parts as [type, target, detail], whether
  //  each is dropped]
  const rows = [
    ['Enter on a card that drew the game\'s page: its Install takes none of the press', 'Enter', card,
      [['keypress', install], ['click', install], ['keyup', install]], [true, true, true]],
    ['Enter on a button: the button takes its own press', 'Enter', install,
      [['keypress', install], ['click', install], ['keyup', install]], [false, false, false]],
    ['Space on a button: its keyup and click', ' ', install, [['keyup', install], ['click', install]], [false, false]],
    ['Enter in a form\'s field: that form\'s submit button, not another form\'s', 'Enter', field,
      [['keypress', field], ['click', submit], ['click', other]], [false, false, true]],
    ['a pointer\'s click is not a key\'s', 'Enter', card, [['click', install, 1]], [false]],
    ['a keyup whose keydown went to another window: nothing to take from', null, null, [['keyup', install]], [false]],
  ];
  for (const [what, key, target, parts, dropped] of rows) {
    if (key) send('keydown', key, target);
    const seen = parts.map(([type, t, detail]) => send(type, key ?? 'Enter', t, detail));
    assert.deepEqual(seen, dropped, what);
    p.get('keyPress = null');
  }
});
