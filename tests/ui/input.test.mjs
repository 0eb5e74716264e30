// What keeps controls usable under a real mouse and keyboard: texts changed in their
// existing text node, the downloads panel's entries as data to patch in, hidden hero
// slides inert, and Tab cycling inside an open modal.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, plain, settle, withStubs } from './page.mjs';

test('setText changes the text node in place, and writes nothing when the text is the same', () => {
  const { ctx } = loadPage();
  const node = { nodeType: 3, data: 'Downloading 4%', nextSibling: null };
  const el = { firstChild: node, textContent: 'Downloading 4%' };
  ctx.setText(el, 'Downloading 5%');
  assert.equal(el.firstChild, node, 'the same text node');
  assert.equal(node.data, 'Downloading 5%');

  let writes = 0;
  const watched = { nodeType: 3, nextSibling: null, get data() { return 'Paused'; }, set data(v) { writes += 1; } };
  ctx.setText({ firstChild: watched }, 'Paused');
  assert.equal(writes, 0);

  // An element without a single text node (empty, or holding more) gets its text set whole.
  for (const firstChild of [null, { nodeType: 1, nextSibling: null }, { nodeType: 3, data: 'a', nextSibling: {} }]) {
    const other = { firstChild, textContent: 'old' };
    ctx.setText(other, 7);
    assert.equal(other.textContent, '7');
  }
  ctx.setText(null, 'x'); // a missing element is no error
});

test('a panel entry by phase: classes, buttons, status and bar', () => {
  const { ctx } = loadPage();
  const MB = 1024 * 1024;
  const base = { slug: 'g', title: 'Game', version: '1.2', downloaded: MB, total: 4 * MB, bps: 0, error: null };
  const acts = (row) => row.buttons.map((b) => b[2]);
  const cases = [
    ['downloading', {}, ['dl-pause', 'dl-cancel'], 's', '25%'],
    ['queued', {}, ['dl-pause', 'dl-cancel'], 's', '25%'],
    ['paused', {}, ['dl-resume', 'dl-cancel'], 's', '25%'],
    ['verifying', {}, ['dl-cancel'], 's', '25%'],
    ['installing', {}, [], 's', '100%'],
    ['error', { error: 'Disk full' }, ['install', 'dl-dismiss'], 's err', '25%'],
  ];
  for (const [phase, more, buttons, statusCls, width] of cases) {
    const row = plain(ctx.dlRow(Object.assign({}, base, { phase }, more)));
    assert.equal(row.cls, `dl-item ${phase}`, phase);
    assert.equal(row.title, 'Game ', phase);
    assert.equal(row.version, 'v1.2', phase);
    assert.deepEqual(acts(row), buttons, phase);
    assert.equal(row.statusCls, statusCls, phase);
    assert.equal(row.width, width, phase);
  }
  assert.equal(ctx.dlRow(Object.assign({}, base, { phase: 'error', error: 'Disk full' })).status, 'Disk full');
  // Pause and Resume take the same place, so switching patches one button instead of redrawing the row.
  assert.equal(ctx.dlRow(Object.assign({}, base, { phase: 'paused' })).buttons.length,
    ctx.dlRow(Object.assign({}, base, { phase: 'downloading' })).buttons.length);
  // The bar is cut to the width of the panel even when the counts run over.
  assert.equal(ctx.dlRow(Object.assign({}, base, { phase: 'downloading', downloaded: 9 * MB })).width, '100%');
});

test('only the shown hero slide is reachable: the others are inert', () => {
  const page = loadPage();
  page.S.boot = { platform: 'linux' };
  const games = ['a', 'b', 'c'].map((slug) => ({ slug, title: slug.toUpperCase(), platforms: ['linux'] }));
  const slides = games.map((g, i) => page.ctx.heroSlide(g, i));
  assert.deepEqual(slides.map((h) => /^<article class="slide on"/.test(h)), [true, false, false]);
  assert.deepEqual(slides.map((h) => /^<article class="slide" inert /.test(h)), [false, true, true]);
  // The buttons that show only under the pointer stay out of the tab order: the rows' scroll
  // buttons and the hero's previous and next.
  const { el } = withStubs(page);
  page.ctx.setInterval = () => 0;
  page.ctx.clearInterval = () => {};
  page.S.home = { featured: games, new: games };
  page.ctx.renderStore();
  const html = el('v-store').innerHTML;
  assert.equal((html.match(/<button class="sc-btn [lr]"[^>]* tabindex="-1"/g) || []).length, 2);
  assert.equal((html.match(/<button class="hero-nav (prev|next)"[^>]* tabindex="-1"/g) || []).length, 2);
  assert.equal((html.match(/<article class="slide" inert /g) || []).length, 2);
});

// A control of the modal for trapTab: `hidden` draws no box, `inert` sits under an inert element.
function control(name, { disabled = false, tabIndex = 0, hidden = false, inert = false } = {}) {
  return {
    name,
    disabled,
    tabIndex,
    getClientRects: () => (hidden ? [] : [{}]),
    closest: (sel) => (sel === '[inert]' && inert ? {} : null),
    focus() {
      control.focused = this;
    },
  };
}

test('Tab and Shift+Tab cycle through the modal and never leave it', () => {
  const page = loadPage();
  withStubs(page);
  const list = [
    control('close'),
    control('browser'),
    control('off', { disabled: true }),
    control('gone', { hidden: true }),
    control('dead', { inert: true }),
    control('skip', { tabIndex: -1 }),
    control('login'),
    control('submit'),
  ];
  const root = { querySelectorAll: () => list };
  const outside = { name: 'page behind' };
  const cases = [
    // [focused before, shift, focused after]
    ['close', false, 'browser'],
    ['browser', false, 'login'],
    ['submit', false, 'close'],
    ['close', true, 'submit'],
    ['login', true, 'browser'],
    [null, false, 'close'],
    [null, true, 'submit'],
  ];
  for (const [from, shift, to] of cases) {
    page.ctx.document.activeElement = from ? list.find((c) => c.name === from) : outside;
    let prevented = false;
    control.focused = null;
    page.ctx.trapTab({ shiftKey: shift, preventDefault: () => (prevented = true) }, root);
    assert.equal(control.focused && control.focused.name, to, `${from} ${shift ? 'Shift+Tab' : 'Tab'}`);
    assert.ok(prevented, 'the page never moves the focus on its own');
  }
  // A modal without controls keeps the focus where it is.
  let prevented = false;
  page.ctx.trapTab({ shiftKey: false, preventDefault: () => (prevented = true) }, { querySelectorAll: () => [], hasAttribute: () => false });
  assert.ok(prevented);
});

test("a pointer's click acts only on the action and game its press began on", async () => {
  const page = loadPage();
  const { calls } = withStubs(page);
  class Element {}
  page.ctx.Element = Element;
  page.S.downloads.set('g', { slug: 'g', phase: 'downloading', downloaded: 1, total: 2 });
  page.S.installed.set('g', { slug: 'g', title: 'G' });
  // An action element: a button of `act` for game `slug` (no slug: none).
  const button = (act, slug, title = '') => {
    const el = Object.assign(new Element(), {
      tagName: 'BUTTON',
      title,
      disabled: false,
      dataset: slug ? { act, slug } : { act },
      hasAttribute: () => false,
      getAttribute: () => null,
      closest: (sel) => (sel === '[data-act]' ? el : null),
    });
    return el;
  };
  const cases = [
    // [what, pressed (null: nothing with an action), clicked, click's detail, command sent]
    ['press and release on Play', ['play', 'g'], ['play', 'g'], 1, 'play_game'],
    ['the progress button became Play under the held button', ['dl-toggle', 'g'], ['play', 'g'], 1, null],
    ["another game's button", ['play', 'h'], ['play', 'g'], 1, null],
    ['Pause patched into Resume under the held button', ['dl-pause', 'g'], ['dl-resume', 'g'], 1, null],
    ["the progress button's Pause patched into Resume", ['dl-toggle', 'g', 'Pause'], ['dl-toggle', 'g', 'Resume'], 1, null],
    ['the progress button as it was pressed', ['dl-toggle', 'g', 'Pause'], ['dl-toggle', 'g', 'Pause'], 1, 'dl_pause'],
    ['a press on nothing with an action', null, ['play', 'g'], 1, null],
    ['a key (no pointer), whatever was pressed before', ['dl-toggle', 'g'], ['play', 'g'], 0, 'play_game'],
  ];
  for (const [what, press, click, detail, sent] of cases) {
    calls.length = 0;
    page.ctx.onPointerDown({ button: 0, target: press ? button(...press) : Object.assign(new Element(), { closest: () => null }) });
    page.ctx.onClick({ target: button(...click), detail, preventDefault() {} });
    await settle();
    assert.deepEqual(calls.map((c) => c.name).filter((n) => n !== 'ui_log'), sent ? [sent] : [], what);
  }
  // A press is used once: a second pointer click without a new press does nothing.
  page.ctx.onPointerDown({ button: 0, target: button('play', 'g') });
  calls.length = 0;
  for (let i = 0; i < 2; ++i) page.ctx.onClick({ target: button('play', 'g'), detail: 1, preventDefault() {} });
  await settle();
  assert.deepEqual(calls.map((c) => c.name), ['play_game']);
  // A press of another mouse button does not replace the primary button's press.
  page.ctx.onPointerDown({ button: 0, target: button('play', 'g') });
  page.ctx.onPointerDown({ button: 2, target: button('dl-toggle', 'g') });
  calls.length = 0;
  page.ctx.onClick({ target: button('play', 'g'), detail: 1, preventDefault() {} });
  await settle();
  assert.deepEqual(calls.map((c) => c.name), ['play_game']);
});

// A control as the guard reads it: `closest` finds the element itself.
function guardControl(tag, data = {}, { title = '', text = '', label = null } = {}) {
  const el = {
    tagName: tag, dataset: data, title, textContent: text,
    getAttribute: (name) => (name === 'aria-label' ? label : null),
  };
  el.closest = () => el;
  return el;
}

test('a pointer press on a control that just appeared under a still pointer waits until it has been seen', () => {
  const { ctx } = loadPage();
  const key = (el) => ctx.controlKey(el);
  const pause = guardControl('BUTTON', { act: 'dl-toggle', slug: 'g', kind: 'progress' }, { title: 'Pause', text: 'Downloading 41%' });
  const play = guardControl('BUTTON', { act: 'play', slug: 'g', kind: 'play' }, { text: 'Play' });
  const toastPlay = guardControl('BUTTON', {}, { text: 'Play' });

  // Progress texts are not part of what the control does; its title is.
  assert.equal(key(pause), key(guardControl('BUTTON', { act: 'dl-toggle', slug: 'g', kind: 'progress' }, { title: 'Pause', text: 'Downloading 97%' })));
  assert.notEqual(key(pause), key(guardControl('BUTTON', { act: 'dl-toggle', slug: 'g', kind: 'progress' }, { title: 'Resume' })));
  assert.notEqual(key(pause), key(play));
  assert.notEqual(key(play), key(toastPlay), 'a notice\'s Play is another control than the main button');
  assert.equal(ctx.controlKey(null), null);

  const cases = [
    // [what happens before the press, [pressed control, press time, where the pointer rests], too soon]
    ['moved onto Pause, pressed at once', [['move', pause, 0]], [pause, 10, true], false],
    ['Pause became Play under the pointer, pressed 100 ms later', [['move', pause, 0], ['change', play, 1000]], [play, 1100, true], true],
    ['... pressed 499 ms later', [['move', pause, 0], ['change', play, 1000]], [play, 1499, true], true],
    ['... pressed 500 ms later', [['move', pause, 0], ['change', play, 1000]], [play, 1500, true], false],
    ['the panel closed and a notice put Play there', [['move', pause, 0], ['change', toastPlay, 2000]], [toastPlay, 2200, true], true],
    ['redrawn the same under the pointer', [['move', pause, 0], ['change', pause, 1000]], [pause, 1010, true], false],
    ['moved onto the new Play', [['move', pause, 0], ['change', play, 1000], ['move', play, 1100]], [play, 1150, true], false],
    ['a press on no control', [['move', pause, 0], ['change', null, 1000]], [null, 1001, true], false],
    // Nothing reported it, and the pointer had not moved: it came there unnoticed, and
    // counts from the press.
    ['found only at the press, under a still pointer', [['move', pause, 0]], [play, 5000, true], true],
    ['... pressed again 500 ms later', [], [play, 5500, true], false],
    // A press from elsewhere than where the pointer rests (a synthetic one, without a
    // move) acts, even on the control that just changed under the resting pointer.
    ['Play changed under the pointer, pressed from elsewhere', [['move', pause, 0], ['change', play, 1000]], [play, 1100, false], false],
  ];
  for (const [name, steps, [at, now, still], tooSoon] of cases) {
    for (const [kind, el, t] of steps) {
      if (kind === 'move') ctx.spotMoved(key(el));
      else ctx.spotChanged(key(el), t);
    }
    assert.equal(ctx.spotPressTooSoon(key(at), now, still), tooSoon, name);
  }
});

test('a move event where the pointer already rests is a change there, not a move onto it', () => {
  const { ctx, get } = loadPage();
  ctx.Element = Object;  // every stand-in counts as an element
  const pause = guardControl('BUTTON', { act: 'dl-toggle', slug: 'g', kind: 'progress' }, { title: 'Pause' });
  const toastPlay = guardControl('BUTTON', {}, { text: 'Play' });
  get('clock').now = () => 1000;
  ctx.onPointerMove({ clientX: 40, clientY: 30, target: pause });
  // The notice's Play comes under the resting pointer; the engine sends a move event there.
  get('clock').now = () => 2000;
  ctx.onPointerMove({ clientX: 40, clientY: 30, target: toastPlay });
  assert.equal(ctx.spotPressTooSoon(ctx.controlKey(toastPlay), 2100, true), true, 'pressed 100 ms after it showed');
  assert.equal(ctx.spotPressTooSoon(ctx.controlKey(toastPlay), 2500, true), false, 'pressed 500 ms after it showed');
  // A real move onto it counts as seen.
  ctx.onPointerMove({ clientX: 41, clientY: 30, target: toastPlay });
  assert.equal(ctx.spotPressTooSoon(ctx.controlKey(toastPlay), 2501, true), false);
});

// The guard through its listeners, on stand-in elements and events: the page's clock is
// injected, and each event carries its own time stamp.
function pressPage() {
  const page = loadPage();
  const { calls } = withStubs(page, () => null);
  const { ctx, get } = page;
  ctx.Element = Object; // every stand-in counts as an element
  const clock = get('clock');
  let under = null;
  ctx.document.elementFromPoint = () => under;
  const at = (t) => {
    clock.now = () => t;
  };
  // A control: `act` and `slug` route it; `closest` finds it for every control selector.
  const control = (act, slug, title = '') => {
    const el = {
      tagName: 'BUTTON', dataset: { act, slug }, title, textContent: '', isConnected: true, disabled: false,
      getAttribute: () => null, hasAttribute: () => false, contains: (o) => o === el,
    };
    el.closest = (sel) => (sel === '[data-act]' || sel.startsWith('[data-act], button') ? el : null);
    return el;
  };
  // An event of `type` at the resting spot (40, 30), stamped `timeStamp`; notes what was done to it.
  const event = (type, target, timeStamp, more = {}) => ({
    type, target, timeStamp, clientX: 40, clientY: 30, button: 0, detail: type === 'click' ? 1 : 0,
    prevented: false, stopped: false,
    preventDefault() {
      this.prevented = true;
    },
    stopImmediatePropagation() {
      this.stopped = true;
    },
    ...more,
  });
  // A whole press of the pointer at the resting spot: down, mouse down, up, mouse up, then the
  // click (to `clickOn`, default the target) as the page's listeners get it, in their order.
  const press = (target, timeStamp, { clickOn = target } = {}) => {
    const parts = ['pointerdown', 'mousedown', 'pointerup', 'mouseup'].map((type) => event(type, target, timeStamp));
    ctx.onPointerDown(parts[0]);
    for (const p of parts.slice(1)) ctx.onPressPart(p);
    const click = event('click', clickOn, timeStamp);
    ctx.onClickGuard(click);
    if (!click.stopped) ctx.onClick(click);
    return { parts, click };
  };
  // The pointer comes to rest at (40, 30) on `el` at time `t`.
  const rest = (el, t) => {
    at(t);
    under = el;
    ctx.onPointerMove(event('pointermove', el, t, { clientX: 40, clientY: 30 }));
  };
  // The document changes under the resting pointer at time `t`: `el` lies there now.
  const change = (el, t) => {
    at(t);
    under = el;
    ctx.watchSpot([]);
  };
  const sent = () => calls.map((c) => c.name);
  return { ctx, at, control, press, rest, change, sent, calls };
}

test('a press is judged by its own time stamp against the time of the change, however late its listener runs', async () => {
  const cases = [
    // [what, press stamp, when its listener runs, acts]
    ['pressed 100 ms after Play showed, seen at once', 1100, 1100, false],
    ['pressed 100 ms after Play showed, seen 2 s later (a busy page)', 1100, 3100, false],
    ['pressed before Play showed (on Pause), seen after it showed', 900, 3100, false],
    ['pressed 499 ms after', 1499, 1499, false],
    ['pressed 500 ms after, seen 2 s later', 1500, 3500, true],
    ['pressed 2 s after', 3000, 3000, true],
    // A stamp from another clock (later than now) counts as the listener's time.
    ['a stamp later than now, seen 100 ms after', 9e12, 1100, false],
  ];
  for (const [what, stamp, listener, acts] of cases) {
    const p = pressPage();
    const pause = p.control('dl-toggle', 'g', 'Pause');
    const play = p.control('play', 'g');
    p.rest(pause, 0);
    p.change(play, 1000);
    p.at(listener);
    const { parts, click } = p.press(play, stamp);
    await settle();
    assert.deepEqual(p.sent(), acts ? ['play_game'] : [], what);
    // Dropped whole: no default of any part, no handler of the page sees its mouse events or
    // its click. Accepted: every part goes on untouched and the click acts.
    assert.deepEqual(parts.map((e) => e.prevented), [!acts, !acts, !acts, !acts], `${what}: defaults`);
    assert.deepEqual(parts.map((e) => e.stopped), [false, !acts, false, !acts], `${what}: propagation`);
    assert.equal(click.stopped, !acts, `${what}: the click`);
  }
});

test('the watch of the document under a still pointer: what appears there counts from its change', async () => {
  const p = pressPage();
  const play = p.control('play', 'g');
  const running = p.control('running', 'g');
  p.rest(play, 0);
  // Play becomes Running and then Play again under the resting pointer: a press 100 ms after
  // it came back is too soon, although the same control lay there when the pointer came.
  p.change(running, 1000);
  p.change(play, 2000);
  p.at(2100);
  p.press(play, 2100);
  await settle();
  assert.deepEqual(p.sent(), [], 'Play pressed 100 ms after it came back');
  // A control that appeared under the pointer and has stood there 600 ms acts on the first
  // press, and on every press after.
  const q = pressPage();
  const pause = q.control('dl-toggle', 'g', 'Pause');
  const play2 = q.control('play', 'g');
  q.rest(pause, 0);
  q.change(play2, 1000);
  q.at(1600);
  q.press(play2, 1600);
  q.at(1700);
  q.press(play2, 1700);
  await settle();
  assert.deepEqual(q.sent(), ['play_game', 'play_game'], 'Play pressed 600 and 700 ms after it showed');
});

test('an accepted press on a control redrawn under the held button acts on its twin, and only on its twin', async () => {
  const p = pressPage();
  const card = p.control('game', 'a');
  p.rest(card, 0);
  // The grid is drawn again between the press and the release: the release lands on the
  // new card, and the engine sends the click to an element around both.
  const twin = p.control('game', 'a');
  const other = p.control('game', 'b');
  const around = { closest: () => null, contains: (o) => o === twin || o === other, dataset: {} };
  p.at(5000);
  p.ctx.onPointerDown({ type: 'pointerdown', target: card, timeStamp: 5000, clientX: 40, clientY: 30, button: 0, preventDefault() {} });
  p.ctx.onPressPart({ type: 'pointerup', target: twin, button: 0, preventDefault() {} });
  let opened = null;
  p.ctx.go = (view, opts) => {
    opened = `${view}:${opts.slug}`;
  };
  p.ctx.onClick({ type: 'click', target: around, detail: 1, preventDefault() {} });
  assert.equal(opened, 'game:a');
  // Released on another game's card: nothing opens.
  opened = null;
  p.ctx.onPointerDown({ type: 'pointerdown', target: card, timeStamp: 6000, clientX: 40, clientY: 30, button: 0, preventDefault() {} });
  p.ctx.onPressPart({ type: 'pointerup', target: other, button: 0, preventDefault() {} });
  p.ctx.onClick({ type: 'click', target: around, detail: 1, preventDefault() {} });
  assert.equal(opened, null);
});

test('a change reported by an event counts from the event\'s own stamp, however late its listener runs', async () => {
  const cases = [
    // [what, how the change is reported, press stamp, acts]
    ['a transition ended under the pointer at 1000, pressed at 1600', 'transitionend', 1600, true],
    ['... pressed at 1100', 'transitionend', 1100, false],
    ['the engine\'s move event where the pointer rests, stamped 1000, pressed at 1600', 'pointermove', 1600, true],
    ['... pressed at 1100', 'pointermove', 1100, false],
  ];
  for (const [what, report, stamp, acts] of cases) {
    const p = pressPage();
    const pause = p.control('dl-toggle', 'g', 'Pause');
    const play = p.control('play', 'g');
    p.rest(pause, 0);
    // The change happened at 1000; the busy page's listener gets its event at 3000, and the
    // press made at `stamp` after that.
    p.at(3000);
    if (report === 'transitionend') {
      p.ctx.document.elementFromPoint = () => play;
      p.ctx.watchSpot({ type: 'transitionend', timeStamp: 1000 });
    } else {
      p.ctx.onPointerMove({ type: 'pointermove', target: play, timeStamp: 1000, clientX: 40, clientY: 30 });
    }
    p.press(play, stamp);
    await settle();
    assert.deepEqual(p.sent(), acts ? ['play_game'] : [], what);
  }
});

test('a held key\'s repeats of Escape, Enter and Space are dropped whole; moving keys and typing repeat', () => {
  const { ctx } = loadPage();
  ctx.Element = Object; // every stand-in counts as an element
  const button = { closest: () => null };
  const field = { closest: (sel) => (sel.startsWith('input') ? field : null) };
  const cases = [
    // [key, repeat, target, dropped]
    ['Enter', true, button, true],
    ['Escape', true, button, true],
    [' ', true, button, true],
    ['Escape', true, field, true],
    [' ', true, field, false], // typing a run of spaces
    ['a', true, field, false],
    ['Tab', true, button, false],
    ['ArrowDown', true, button, false],
    [' ', false, button, false], // the first press acts
    ['Enter', false, button, false],
  ];
  for (const [key, repeat, target, dropped] of cases) {
    const ev = {
      key, repeat, target, prevented: false, stopped: false,
      preventDefault() {
        this.prevented = true;
      },
      stopImmediatePropagation() {
        this.stopped = true;
      },
    };
    ctx.onHeldKey(ev);
    const name = `${JSON.stringify(key)} ${repeat ? 'repeated' : 'first'} in ${target === field ? 'a text field' : 'a button'}`;
    assert.deepEqual([ev.prevented, ev.stopped], [dropped, dropped], name);
  }
});
