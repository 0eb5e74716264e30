// Motion at rest: what the page holds while its window is not the active one (hidden or
// minimized included), what it resumes, and the carousel under reduced motion. Driven by
// the window's focus and blur events and the document's visibilitychange, on a stub window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, withStubs } from './page.mjs';

// An animation as document.getAnimations() lists it, on an element matching `selector`.
function animation(selector, playState = 'running') {
  return {
    playState,
    effect: { target: { matches: (s) => s === selector } },
    pause() {
      this.playState = 'paused';
    },
    play() {
      this.playState = 'running';
    },
  };
}

// A page with `slides` hero slides, a stub window whose listeners can be fired, fake
// interval timers and a reduced-motion setting that can change.
function setup({ slides = 3, reduced = false } = {}) {
  const page = loadPage();
  withStubs(page);
  const { ctx } = page;
  const listeners = new Map();
  const on = (target) => (name, fn) => listeners.set(`${target}:${name}`, fn);
  const rootClasses = new Set();
  const win = { focused: true, fire: (name) => listeners.get(`window:${name}`)() };
  const fireDocument = (name) => listeners.get(`document:${name}`)();
  const doc = ctx.document;
  doc.hidden = false;
  doc.hasFocus = () => win.focused;
  doc.addEventListener = on('document');
  doc.documentElement = { classList: { toggle: (c, v) => (v ? rootClasses.add(c) : rootClasses.delete(c)) } };
  const animations = [];
  doc.getAnimations = () => animations;
  const slideEls = Array.from({ length: slides }, () => ({ classList: { toggle() {} }, querySelectorAll: () => [] }));
  doc.querySelectorAll = (css) => (css === '#hero .slide' ? slideEls : []);
  const hero = { hover: '', matches: (css) => (hero.hover ? css.includes(hero.hover) : false), getBoundingClientRect: () => ({ left: 0, top: 60, right: 800, bottom: 420 }) };
  const byId = doc.getElementById;
  doc.getElementById = (id) => (id === 'hero' ? hero : byId(id));
  ctx.window = { addEventListener: on('window') };
  const media = { matches: reduced, change: null };
  ctx.matchMedia = () => ({
    get matches() {
      return media.matches;
    },
    addEventListener: (name, fn) => (media.change = fn),
  });
  // Interval timers that run only when told to.
  const timers = new Map();
  let nextTimer = 1;
  ctx.setInterval = (fn) => {
    timers.set(nextTimer, fn);
    return nextTimer++;
  };
  ctx.clearInterval = (id) => timers.delete(id);
  const tick = () => [...timers.values()].forEach((fn) => fn());
  page.S.view = 'store';
  ctx.watchRest();
  return { page, win, doc, fireDocument, rootClasses, animations, timers, tick, media, hero };
}

test('the window at rest holds the zoom and the endless animations; they go on when it is active again', () => {
  const { page, win, doc, fireDocument, rootClasses, animations } = setup();
  const zoom = animation('#hero .bg');
  const fade = animation('img.fade');
  animations.push(zoom, fade);
  const resting = () => page.get('resting');
  // [what happens, focused, hidden, event, at rest afterwards]
  const steps = [
    ['another window is activated', false, false, 'blur', true],
    ['it is activated again', true, false, 'focus', false],
    ['minimized', false, true, 'visibilitychange', true],
    ['shown again, not yet active', false, false, 'visibilitychange', true],
    ['active again', true, false, 'focus', false],
    ['hidden while still holding the focus', true, true, 'visibilitychange', true],
    ['shown', true, false, 'visibilitychange', false],
  ];
  for (const [what, focused, hidden, event, atRest] of steps) {
    win.focused = focused;
    doc.hidden = hidden;
    if (event === 'visibilitychange') fireDocument(event);
    else win.fire(event);
    assert.equal(resting(), atRest, what);
    assert.equal(rootClasses.has('resting'), atRest, what);
    assert.equal(zoom.playState, atRest ? 'paused' : 'running', what);
    assert.equal(fade.playState, 'running', `${what}: a short transition ends as it would`);
  }

  // A zoom that ended meanwhile stays ended.
  win.focused = false;
  win.fire('blur');
  const ended = animation('#hero .bg', 'finished');
  animations.push(ended);
  win.focused = true;
  win.fire('focus');
  assert.equal(ended.playState, 'finished');
});

test('the carousel does not advance at rest, and waits a whole interval once the window is active', () => {
  const { page, win, timers, tick } = setup();
  page.get('startHero')(3);
  const index = () => page.get('heroIndex');
  tick();
  assert.equal(index(), 1);
  win.focused = false;
  win.fire('blur');
  tick();
  tick();
  assert.equal(index(), 1, 'no advance at rest');
  const before = [...timers.keys()];
  win.focused = true;
  win.fire('focus');
  assert.equal(timers.size, 1);
  assert.notDeepEqual([...timers.keys()], before, 'the interval starts afresh');
  tick();
  assert.equal(index(), 2);
});

test('reduced motion gets no automatic advance, and gets it back when the setting changes', () => {
  const { page, timers, tick, media } = setup({ reduced: true });
  page.get('startHero')(3);
  assert.equal(timers.size, 0);
  assert.equal(page.get('heroTimer'), null);
  tick();
  assert.equal(page.get('heroIndex'), 0);

  media.matches = false;
  media.change();
  assert.equal(timers.size, 1);
  tick();
  assert.equal(page.get('heroIndex'), 1);
  media.matches = true;
  media.change();
  assert.equal(timers.size, 0);
});

test('the carousel holds while the pointer rests over the hero, however it came there, and while the focus is inside', () => {
  const { page, tick, hero } = setup();
  const { ctx } = page;
  page.get('startHero')(3);
  const index = () => page.get('heroIndex');
  // [what, the hero's own :hover or :focus-within, the pointer event, advances]
  const steps = [
    ['a press on a dot, no hover reported', '', { type: 'pointerdown', clientX: 400, clientY: 400 }, false],
    ['released there', '', { type: 'pointerup', clientX: 400, clientY: 400 }, false],
    ['moved below the hero', '', { type: 'pointermove', clientX: 400, clientY: 420 }, true],
    ['moved back over it', '', { type: 'pointermove', clientX: 10, clientY: 60 }, false],
    ['left the window', '', { type: 'pointerleave' }, true],
    ['the focus inside, the pointer away', ':focus-within', null, false],
    ['hovered as the engine reports it', ':hover', null, false],
  ];
  for (const [what, state, ev, advances] of steps) {
    hero.hover = state;
    if (ev) ctx.notePointer(ev);
    const before = index();
    tick();
    assert.equal(index() !== before, advances, what);
  }
});
