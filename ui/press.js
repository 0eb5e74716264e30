// Page script, the press rules: a pointer's click acts only on what was pressed, and not
// on a control that has just appeared under it.
'use strict';

// The action under the pointer when its button went down, and the action element under it
// when it came up. A click of the pointer acts only on what was pressed: the control under
// a held button can be redrawn or patched into another one (a progress button becomes Play
// as its download ends, Pause becomes Resume as the download pauses), and the release must
// not run what nobody pressed. A control redrawn as its own twin (a list drawn again with the
// same card) still takes the click: the engine then sends it to an element around both.
let pressed = null;
let released = null;

function targetElement(ev) {
  return ev.target instanceof Element ? ev.target : ev.target && ev.target.parentElement;
}

// An action as the person saw it: its name, its game, and its title (the progress
// button's one action name reads Pause or Resume).
function actionOf(el) {
  return el ? { act: el.dataset.act, slug: el.dataset.slug, title: el.title } : null;
}

function sameAction(a, b) {
  return !!a && !!b && a.act === b.act && a.slug === b.slug && a.title === b.title;
}

/* A control that has just appeared under a still pointer, or just changed its action there
 * (Pause becoming Play as a download ends, a notice's button over the closing panel), does
 * not act on a pointer press until a person has had time to see it. Keys always act. The
 * page keeps what is under the pointer and since when; it looks again only when the
 * pointer moves or the document changes, so a page at rest does nothing.
 *
 * Both times are taken where they happen, never when a listener gets round to looking: a
 * change counts from when the page made it (or from the engine's own stamp on the event
 * that reported it), a press from the stamp the input event carries. A busy page runs its
 * listeners late; a press made before the change it lands on comes too soon however late
 * its listener runs. A press the guard turns down is dropped whole: its down, its up and
 * its click reach no handler and do nothing by default. */
const PRESS_GUARD_MS = 500;
// The guard's clock: `now` for a change the page makes, `stamp` for the time an event carries
// (never later than now: a stamp from another clock counts as now).
const clock = {
  now: () => performance.now(),
  stamp: (ev) => {
    const now = clock.now();
    const t = ev ? Number(ev.timeStamp) : NaN;
    return t > 0 && t <= now ? t : now;
  },
};
const spot = { x: -1, y: -1, key: null, since: -Infinity };
// Whether the press under way was turned down; it stays so until the next press.
let pressDropped = false;

// What a control under the pointer does, as the person sees it: its action, game and title
// (the progress button's one action reads Pause or Resume), or for a control without an
// action its kind and label. Progress texts are not part of it. Null outside any control.
function controlKey(t) {
  const el = t && t.closest ? t.closest('[data-act], button, a, input, select, summary, label') : null;
  if (!el) return null;
  const d = el.dataset || {};
  if (d.act) return `${d.act}|${d.slug || ''}|${el.title || ''}|${d.kind || ''}`;
  const label = el.getAttribute('aria-label') || el.title || (el.textContent || '').trim().slice(0, 40);
  return `${el.tagName}|${d.answer || ''}|${label}`;
}

// The pointer moved onto `key`: the person sees what they move onto.
function spotMoved(key) {
  spot.key = key;
  spot.since = -Infinity;
}

// The document changed under a still pointer at time `at`: a new control there counts from then.
function spotChanged(key, at) {
  if (key === spot.key) return;
  spot.key = key;
  spot.since = at;
}

// Whether a press made at time `at` on `key` comes too soon after the control appeared there:
// within the guard's time of the change, or before it (the press was meant for what was
// there before). Only a press where the pointer rests (`still`: where it last moved to) can
// be: a person's press always is, and a press from elsewhere (a synthetic one, without a
// move) acts. There, a control that no change reported came under the pointer unnoticed (a
// notice ending its slide-in) and counts from the press.
function spotPressTooSoon(key, at, still) {
  if (!still) {
    spotMoved(key);
    return false;
  }
  if (key !== spot.key) spotChanged(key, at);
  return key !== null && at - spot.since < PRESS_GUARD_MS;
}

// Turns down a part of a dropped press: no default runs (no focus, no mouse event after the
// pointer's), and no handler of the page sees it (the page has none of its own for the
// pointer's down and up; probes that count presses still may).
function dropEvent(ev) {
  ev.preventDefault();
  if (ev.type !== 'pointerdown' && ev.type !== 'pointerup') ev.stopImmediatePropagation();
}

// Runs first of all pointer-down listeners: decides the press.
function onPointerDown(ev) {
  pressDropped = false;
  released = null;
  if (ev.button !== 0) return;
  const t = targetElement(ev);
  pressed = actionOf(t ? t.closest('[data-act]') : null);
  const still = spot.x >= 0 && ev.clientX === spot.x && ev.clientY === spot.y;
  if (spotPressTooSoon(controlKey(t), clock.stamp(ev), still)) {
    pressDropped = true;
    pressed = null;
    dropEvent(ev);
  }
}

// The rest of a press (mouse down and up, pointer up): dropped with it, or noted.
function onPressPart(ev) {
  if (pressDropped) {
    dropEvent(ev);
    return;
  }
  if (ev.type === 'pointerup' && ev.button === 0) {
    const t = targetElement(ev);
    released = t ? t.closest('[data-act]') : null;
  }
}

function onPointerMove(ev) {
  // A move event where the pointer already was (the engine sends one as the page changes
  // under a still pointer) is a change there, not the person moving.
  const key = controlKey(targetElement(ev));
  if (ev.clientX === spot.x && ev.clientY === spot.y) {
    spotChanged(key, clock.stamp(ev));
    return;
  }
  spot.x = ev.clientX;
  spot.y = ev.clientY;
  spotMoved(key);
}

function onPointerLeave() {
  spot.x = -1;
  spot.y = -1;
  spotMoved(null);
}

// The document changed, or scrolled, under the pointer: what lies there now, since the
// change (a mutation is seen in the task that made it; an event carries its own stamp).
function watchSpot(ev) {
  if (spot.x < 0) return;
  const at = ev && typeof ev.timeStamp === 'number' ? clock.stamp(ev) : clock.now();
  spotChanged(controlKey(document.elementFromPoint(spot.x, spot.y)), at);
}

// Runs first of all click listeners: a pointer's click of a dropped press is dropped whole
// (no action, no default), a key's click never is.
function onClickGuard(ev) {
  if (!(ev.detail > 0) || !pressDropped) return;
  pressDropped = false;
  dropEvent(ev);
  pressed = null;
}

// Whether a click on action element `el` may act: keyboard clicks (no pointer, detail 0)
// always may; a pointer's click only when its press began on the same action.
function pressedHere(el, ev) {
  if (!(ev.detail > 0)) return true;
  const was = pressed;
  pressed = null;
  return sameAction(was, actionOf(el));
}

// The action element a pointer's click acts on: the one it reached, or, when the pressed
// control was redrawn under the held button, its twin where the button came up.
function clickedAction(t, ev) {
  const el = t.closest('[data-act]');
  if (el || !(ev.detail > 0) || !released || !released.isConnected || !t.contains(released)) return el;
  return sameAction(pressed, actionOf(released)) ? released : null;
}

/* One key press is one action. The Enter or Space whose keydown opened a view, closed a dialog
 * or sent a form is spent there: its keypress, its keyup and the click the key makes reach
 * only the control its keydown reached (or, for Enter in a form's field, that form's submit
 * button), never a control that took the focus meanwhile, however fast the new view was drawn
 * and the focus moved. */
let keyPress = null; // { key, target }: the Enter or Space under way

function activates(key) {
  return key === 'Enter' || key === ' ';
}

// Whether `el` may take a part of the key press under way.
function keyReaches(el) {
  const p = keyPress;
  if (!p || !el) return false;
  if (p.target === el || (p.target.contains && p.target.contains(el))) return true;
  const form = p.target.form;
  return !!form && el.form === form && el.type === 'submit';
}

// Runs first of all keydown listeners.
function onKeyDownFirst(ev) {
  if (activates(ev.key) && !ev.repeat) keyPress = { key: ev.key, target: ev.target };
}

// Runs first of all keypress and keyup listeners: a part of a press that lands elsewhere does
// nothing by default (the engine activates a button on Enter's keypress and Space's keyup);
// the page itself acts on keydown and click only. The press ends after its keyup, once the
// click that keyup makes has run.
function onKeyPart(ev) {
  if (!activates(ev.key)) return;
  if (keyPress && (keyPress.key !== ev.key || !keyReaches(targetElement(ev)))) ev.preventDefault();
  if (ev.type === 'keyup') {
    const p = keyPress;
    setTimeout(() => {
      if (keyPress === p) keyPress = null;
    }, 0);
  }
}

// The click a key makes (no pointer: detail 0) acts only where its press began.
function onKeyClick(ev) {
  if (ev.detail > 0 || !keyPress || keyReaches(targetElement(ev))) return;
  ev.preventDefault();
  ev.stopImmediatePropagation();
}
