// A small document for the page's focus code: elements with tags, ids, classes and
// attributes, hidden and inert parts, forms, a focus that falls to the body when its element
// leaves, and the selectors the page uses (lists, compound parts and descendants).
// `h('button#id.cls', { 'data-act': 'x' }, ...kids)` builds; text kids become textContent.
import { loadPage, withStubs } from './page.mjs';

function parseCompound(text) {
  const re = /^([a-z0-9*]+)|#([\w-]+)|\.([\w-]+)|\[([\w-]+)(?:="([^"]*)")?\]|:not\(([^)]*)\)/gy;
  const part = { tag: null, id: null, classes: [], attrs: [], not: [] };
  let m;
  while (re.lastIndex < text.length && (m = re.exec(text))) {
    if (m[1]) part.tag = m[1] === '*' ? null : m[1].toUpperCase();
    else if (m[2]) part.id = m[2];
    else if (m[3]) part.classes.push(m[3]);
    else if (m[4]) part.attrs.push([m[4], m[5]]);
    else if (m[6]) part.not.push(m[6]);
  }
  if (re.lastIndex !== text.length) throw new Error(`no stand-in for the selector ${text}`);
  return part;
}

function matchesCompound(el, part) {
  if (part.tag && el.tagName !== part.tag) return false;
  if (part.id && el.id !== part.id) return false;
  if (!part.classes.every((c) => el.classes.has(c))) return false;
  for (const [k, v] of part.attrs) {
    const have = el.getAttribute(k);
    if (have === null || (v !== undefined && have !== v)) return false;
  }
  return part.not.every((n) => !el.matches(n));
}

function matchesOne(el, sel) {
  const parts = sel.trim().split(/\s+/).map(parseCompound);
  if (!matchesCompound(el, parts.at(-1))) return false;
  let i = parts.length - 2;
  for (let a = el.parentElement; a && i >= 0; a = a.parentElement) if (matchesCompound(a, parts[i])) i -= 1;
  return i < 0;
}

export function miniPage() {
  const page = loadPage();
  withStubs(page);
  const doc = page.ctx.document;
  const listeners = new Map();

  class El {
    constructor(tag) {
      this.tagName = tag.toUpperCase();
      this.attrs = new Map();
      this.classes = new Set();
      this.kids = [];
      this.parentElement = null;
      this.text = '';
      this.disabled = false;
      this.form = null;
      this.name = '';
      this.type = '';
      this.ring = false;
      const self = this;
      this.classList = { contains: (c) => self.classes.has(c), add: (c) => self.classes.add(c), remove: (c) => self.classes.delete(c) };
      this.dataset = new Proxy({}, {
        get: (t, k) => (typeof k === 'string' ? self.attrs.get('data-' + k) ?? undefined : undefined),
        set: (t, k, v) => {
          self.attrs.set('data-' + k, String(v));
          return true;
        },
        ownKeys: () => [...self.attrs.keys()].filter((k) => k.startsWith('data-')).map((k) => k.slice(5)),
        getOwnPropertyDescriptor: (t, k) => ({ enumerable: true, configurable: true, value: self.attrs.get('data-' + k) }),
      });
    }
    get id() {
      return this.attrs.get('id') ?? '';
    }
    get hidden() {
      return this.attrs.has('hidden');
    }
    set hidden(v) {
      if (v) this.attrs.set('hidden', '');
      else this.attrs.delete('hidden');
    }
    get tabIndex() {
      const t = this.attrs.get('tabindex');
      if (t !== undefined) return Number(t);
      return ['BUTTON', 'A', 'INPUT', 'SELECT', 'TEXTAREA'].includes(this.tagName) ? 0 : -1;
    }
    set tabIndex(v) {
      this.attrs.set('tabindex', String(v));
    }
    // Only emptying is drawn; markup set as text is left out of the tree.
    set innerHTML(html) {
      if (html === '') this.replaceChildren();
    }
    get textContent() {
      return this.text + this.kids.map((k) => k.textContent).join('');
    }
    getAttribute(k) {
      if (k === 'disabled') return this.disabled ? '' : null;
      return this.attrs.has(k) ? this.attrs.get(k) : null;
    }
    hasAttribute(k) {
      return this.getAttribute(k) !== null;
    }
    setAttribute(k, v) {
      this.attrs.set(k, String(v));
    }
    get isConnected() {
      let x = this;
      while (x.parentElement) x = x.parentElement;
      return x === doc.documentElement;
    }
    contains(o) {
      for (let x = o; x; x = x.parentElement) if (x === this) return true;
      return false;
    }
    matches(sel) {
      return sel.split(',').some((one) => matchesOne(this, one));
    }
    closest(sel) {
      for (let x = this; x; x = x.parentElement) if (x.matches(sel)) return x;
      return null;
    }
    querySelectorAll(sel) {
      const found = [];
      const walk = (x) => {
        for (const k of x.kids) {
          if (k.matches(sel)) found.push(k);
          walk(k);
        }
      };
      walk(this);
      return found;
    }
    querySelector(sel) {
      return this.querySelectorAll(sel)[0] ?? null;
    }
    // Laid out unless under a hidden element (an inert part is still laid out).
    getClientRects() {
      return this.isConnected && !this.closest('[hidden]') ? [{}] : [];
    }
    append(...kids) {
      for (const k of kids) {
        k.remove();
        k.parentElement = this;
        this.kids.push(k);
      }
    }
    replaceChildren(...kids) {
      for (const k of [...this.kids]) k.remove();
      this.append(...kids);
    }
    remove() {
      const p = this.parentElement;
      if (!p) return;
      const had = this.contains(doc.activeElement);
      p.kids = p.kids.filter((k) => k !== this);
      this.parentElement = null;
      if (had) doc.activeElement = doc.body;
    }
    focus(options) {
      doc.activeElement = this;
      this.ring = !!(options && options.focusVisible);
      for (const fn of listeners.get('focusin') ?? []) fn({ target: this });
    }
  }

  const h = (spec, attrs = {}, ...kids) => {
    if (typeof attrs === 'string' || attrs instanceof El) {
      kids.unshift(attrs);
      attrs = {};
    }
    const [, tag, rest] = /^([a-z0-9]+)(.*)$/.exec(spec);
    const e = new El(tag);
    for (const [, mark, name] of rest.matchAll(/([#.])([\w-]+)/g)) {
      if (mark === '#') e.setAttribute('id', name);
      else e.classes.add(name);
    }
    for (const [k, v] of Object.entries(attrs)) {
      if (k === 'disabled') e.disabled = v;
      else if (k === 'name' || k === 'type') {
        e[k] = v;
        e.setAttribute(k, v);
      } else e.setAttribute(k, v);
    }
    for (const k of kids) {
      if (typeof k === 'string') e.text += k;
      else e.append(k);
    }
    // A form's controls know their form.
    if (e.tagName === 'FORM') for (const c of e.querySelectorAll('input, button')) c.form = e;
    return e;
  };

  doc.documentElement = new El('html');
  doc.body = new El('body');
  doc.documentElement.append(doc.body);
  doc.activeElement = doc.body;
  doc.getElementById = (id) => doc.body.querySelector('#' + id);
  doc.querySelector = (sel) => doc.body.querySelector(sel);
  doc.querySelectorAll = (sel) => doc.body.querySelectorAll(sel);
  doc.addEventListener = (type, fn) => listeners.set(type, [...(listeners.get(type) ?? []), fn]);
  page.ctx.CSS = { escape: (s) => String(s) };
  page.ctx.Element = El;
  // The page's focusin listener.
  page.ctx.MutationObserver = class {
    observe() {}
  };
  page.ctx.watchFocus();
  const focused = () => (doc.activeElement === doc.body ? null : doc.activeElement);
  return { ctx: page.ctx, S: page.S, get: page.get, doc, h, body: doc.body, focused };
}
