// Loads the page scripts into a fresh vm context without a DOM, so their pure
// functions can be called directly. Optional: a stub document (enough for the
// navigation and loading flows, which only set texts and flags) and a fake bridge.
import fs from 'node:fs';
import vm from 'node:vm';

const UI = new URL('../../ui/', import.meta.url);
const read = (file) => fs.readFileSync(new URL(file, UI), 'utf8');

// The page's scripts in the order index.html runs them; they share one global scope.
const SCRIPT_TAG = /<script src="([a-z_]+\.js)" defer><\/script>/g;
export const SCRIPTS = [...read('index.html').matchAll(SCRIPT_TAG)].map((m) => m[1]);
const SOURCES = new Map(SCRIPTS.map((file) => [file, read(file)]));

// The text of every page script, in load order.
export function pageSource() {
  return [...SOURCES.values()].join('\n');
}

// Objects made inside the context have that context's prototypes; compare them as plain data.
export function plain(v) {
  return v === undefined ? undefined : JSON.parse(JSON.stringify(v));
}

// Runs `files` (by default every page script), in the page's order, in one fresh context.
// A test of one module names it with the modules it builds on.
export function loadPage(files = SCRIPTS) {
  const ctx = vm.createContext({ URL, setTimeout, clearTimeout, console, performance });
  for (const file of SCRIPTS.filter((f) => files.includes(f))) {
    vm.runInContext(SOURCES.get(file), ctx, { filename: file });
  }
  const get = (expr) => vm.runInContext(expr, ctx);
  return { ctx, get, S: get("typeof S === 'undefined' ? undefined : S") };
}

// The document ids the script looks up; every other id is absent.
const DOC_IDS = [
  'v-store', 'v-browse', 'v-game', 'v-library', 'v-settings', 'q', 'upd-count', 'banner', 'dlbar', 'dl-fill',
  'dl-text', 'dl-extra', 'dlpanel', 'dl-btn', 'menu', 'modal', 'lightbox', 'toasts', 'account',
];

function stubElement(id) {
  const classes = new Set();
  return {
    id,
    hidden: id === 'menu' || id === 'dlpanel' || id === 'modal' || id === 'lightbox',
    innerHTML: '',
    textContent: '',
    value: '',
    scrollTop: 0,
    dataset: {},
    style: {},
    appended: [],
    classList: {
      add: (c) => classes.add(c),
      remove: (c) => classes.delete(c),
      toggle: (c, on) => (on ? classes.add(c) : classes.delete(c)),
      contains: (c) => classes.has(c),
    },
    querySelector: () => null,
    querySelectorAll: () => [],
    appendChild(child) {
      this.appended.push(child);
    },
    addEventListener() {},
    setAttribute() {},
    remove() {},
    focus() {},
    select() {},
    scrollTo() {},
  };
}

// A fake bridge: `answer(name, args)` gives each command's result (a value or a promise).
// Every call is recorded in `calls`.
export function withStubs(page, answer) {
  const els = new Map(DOC_IDS.map((id) => [id, stubElement(id)]));
  const body = stubElement('body');
  const calls = [];
  page.ctx.document = {
    getElementById: (id) => els.get(id) || null,
    querySelector: () => null,
    querySelectorAll: () => [],
    createElement: () => stubElement(''),
    body,
    hidden: false,
    activeElement: null,
  };
  page.ctx.CSS = { escape: (s) => String(s) };
  page.ctx.__BRIDGE__ = {
    core: {
      invoke: (name, args) => {
        calls.push({ name, args });
        try {
          return Promise.resolve(answer ? answer(name, args) : null);
        } catch (e) {
          return Promise.reject(e);
        }
      },
    },
    event: { listen: () => Promise.resolve() },
  };
  return { el: (id) => els.get(id), body, calls };
}

// A promise with its resolve and reject at hand.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Lets every already-settled promise callback run.
export function settle() {
  return new Promise((r) => setTimeout(r, 0));
}
