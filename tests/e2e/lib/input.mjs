// A person's mouse and keyboard through WebDriver Actions: a click is a move to the
// element's centre, a press, a human pause and a release, so a page that redraws the
// control between the press and the release loses the click as it would for a person;
// keys go down and up one after the other on whatever has the focus.

// Key values of the WebDriver keyboard.
export const Key = {
  TAB: "\uE004",
  ENTER: "\uE007",
  SHIFT: "\uE008",
  ESCAPE: "\uE00C",
  SPACE: " ",
  HOME: "\uE011",
  END: "\uE010",
  UP: "\uE013",
  DOWN: "\uE015",
};

const MOUSE = { type: "pointer", id: "mouse", parameters: { pointerType: "mouse" } };

// The centre of the first element matching `css`, in viewport pixels; it must lie in the window.
async function centreOf(session, css) {
  const point = await session.executeScript(
    `const el = document.querySelector(arguments[0]);
     if (!el) return { missing: true };
     const r = el.getBoundingClientRect();
     return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2), w: r.width, h: r.height,
              inside: r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight };`,
    [css],
  );
  if (point.missing) throw new Error(`no element ${css} to click`);
  if (!point.inside) throw new Error(`${css} is not inside the window: ${JSON.stringify(point)}`);
  return point;
}

// Presses the mouse on the centre of `css` and releases it `holdMs` later. `whilePressed`,
// when given, runs between the press and the release (the button stays down meanwhile).
export async function humanClick(session, css, { holdMs = 100, whilePressed } = {}) {
  const { x, y } = await centreOf(session, css);
  await session.performActions([{
    ...MOUSE,
    // Two moves: the page sees the pointer arrive on the control even when it already
    // rested there (a person moves onto what they press).
    actions: [
      { type: "pointerMove", duration: 0, origin: "viewport", x: x - 1, y },
      { type: "pointerMove", duration: 0, origin: "viewport", x, y },
      { type: "pointerDown", button: 0 },
    ],
  }]);
  try {
    if (whilePressed) await whilePressed();
  } finally {
    await session.performActions([{ ...MOUSE, actions: [{ type: "pause", duration: holdMs }, { type: "pointerUp", button: 0 }] }]);
  }
}

// Presses each key of `keys` in turn (down, then up), with `modifiers` held throughout.
export async function pressKeys(session, keys, modifiers = []) {
  const actions = modifiers.map((value) => ({ type: "keyDown", value }));
  for (const value of keys) actions.push({ type: "keyDown", value }, { type: "keyUp", value });
  for (const value of [...modifiers].reverse()) actions.push({ type: "keyUp", value });
  await session.performActions([{ type: "key", id: "keyboard", actions }]);
}

// Describes the focused element for assertions: what it is, where it is, and whether a
// person can see it (inside the window, no hidden or inert ancestor, not transparent).
export function focused(session) {
  return session.executeScript(
    `const el = document.activeElement;
     if (!el || el === document.body || el === document.documentElement) return null;
     const r = el.getBoundingClientRect();
     let opacity = 1;
     for (let a = el; a && a.nodeType === 1; a = a.parentElement) opacity *= Number(getComputedStyle(a).opacity);
     const label = (el.getAttribute('aria-label') || el.title || el.textContent || el.placeholder || '').trim().replace(/\\s+/g, ' ').slice(0, 60);
     return {
       tag: el.tagName, id: el.id || null, act: el.dataset.act || null, slug: el.dataset.slug || null, label,
       inWindow: r.width > 0 && r.height > 0 && r.right > 0 && r.bottom > 0 && r.left < innerWidth && r.top < innerHeight,
       hiddenAncestor: !!el.closest('[hidden]') || el.getClientRects().length === 0,
       inertAncestor: !!el.closest('[inert]'),
       opacity,
       inModal: !!el.closest('#modal'),
     };`,
  );
}

// Records, from now on, the name of every command the page sends to the core.
export function recordCommands(session) {
  return session.executeScript(
    `window.__sent = [];
     if (!window.__sendRecorded) {
       window.__sendRecorded = true;
       const send = invoke;
       invoke = (name, args) => { window.__sent.push(name); return send(name, args); };
     }`,
  );
}

// The commands recorded since recordCommands that act on something: the page's own reads
// (service data, the image cache, its error log) are left out, as the page sends them
// whenever it draws.
export async function sentCommands(session) {
  const sent = await session.executeScript("return window.__sent ?? []");
  return sent.filter((name) => !/^(api_|cache_get$|cache_info$|auth_me$|ui_log$)/.test(name));
}

// The focus ring the page draws on every stop the keyboard reaches: this outline, opaque.
export const RING = { style: "solid", width: 2, color: "rgb(255, 181, 71)" };

// What the focused control shows, once its transitions have ended: its name, and `ring`
// true when it (or, for a switch's hidden box, its knob) draws the page's ring, matches
// :focus-visible, and no ancestor that clips its overflow without scrolling cuts the ring off. `detail` says
// what was seen otherwise.
export async function ringOfFocused(session) {
  for (let i = 0; i < 100; ++i) {
    const settled = await session.executeScript(
      `const el = document.activeElement;
       return !el || el.getAnimations().every((a) => !(a instanceof CSSTransition) || a.playState !== 'running');`);
    if (settled) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  return session.executeScript(
    `const RING = arguments[0];
     const el = document.activeElement;
     if (!el || el === document.body || el === document.documentElement) return null;
     const shown = el.matches('.switch input') ? el.nextElementSibling : el;
     const cs = getComputedStyle(shown);
     const width = parseFloat(cs.outlineWidth);
     const grow = Math.max(0, width + parseFloat(cs.outlineOffset || '0'));
     const r = shown.getBoundingClientRect();
     const ring = { left: r.left - grow, top: r.top - grow, right: r.right + grow, bottom: r.bottom + grow };
     let clippedBy = null;
     for (let a = shown.parentElement; a && a !== document.body && !clippedBy; a = a.parentElement) {
       const s = getComputedStyle(a);
       const b = a.getBoundingClientRect();
       const left = b.left + a.clientLeft;
       const top = b.top + a.clientTop;
       // A box that clips without scrolling (a scroller shows the ring once it scrolls there).
       const clips = (o) => o === 'hidden' || o === 'clip';
       const cutX = clips(s.overflowX) && (ring.left < left - 0.5 || ring.right > left + a.clientWidth + 0.5);
       const cutY = clips(s.overflowY) && (ring.top < top - 0.5 || ring.bottom > top + a.clientHeight + 0.5);
       if (cutX || cutY) clippedBy = a.id || a.className || a.tagName;
       // Past a scroller, what clips is the scroller's box, not the ring.
       if (/auto|scroll/.test(s.overflowX + s.overflowY)) break;
     }
     const drawn = cs.outlineStyle === RING.style && width >= RING.width && cs.outlineColor === RING.color;
     const name = el.id || [el.tagName, el.dataset.act || el.dataset.answer || el.dataset.change, el.dataset.slug, el.dataset.dir, el.dataset.i, el.dataset.tag,
       (el.getAttribute('aria-label') || el.title || el.textContent || el.placeholder || '').trim().replace(/\\s+/g, ' ').slice(0, 30)]
       .filter(Boolean).join(' ');
     return {
       name,
       ring: drawn && el.matches(':focus-visible') && !clippedBy,
       detail: [cs.outlineStyle, cs.outlineWidth, cs.outlineColor, el.matches(':focus-visible') ? 'visible' : 'no :focus-visible',
         clippedBy ? 'cut by ' + clippedBy : '', document.hasFocus() ? 'active' : 'inactive'].join(' '),
     };`,
    [RING],
  );
}
