/* Zorvane launcher page script.
 *
 * One plain script: it renders each view as one HTML string into its section,
 * patches small per-game slots when core events arrive, and reaches the core
 * only through the bridge (`core.invoke` commands and `event.listen` events).
 * Every service text that goes into markup passes through `esc`; service HTML
 * passes through `sanitize`; images are loaded through the image scheme.
 */
'use strict';

/* ------------------------------------------------------------------------
 * Bridge
 * --------------------------------------------------------------------- */

function invoke(name, args) {
  return globalThis.__BRIDGE__.core.invoke(name, args || {});
}

function listen(name, handler) {
  return globalThis.__BRIDGE__.event.listen(name, (envelope) => handler(envelope ? envelope.payload : undefined));
}

/* ------------------------------------------------------------------------
 * Client state and constants
 * --------------------------------------------------------------------- */

const S = {
  boot: null,
  user: null,
  settings: {},
  home: null,
  library: null,
  installed: new Map(),
  downloads: new Map(),
  updates: new Map(),
  running: new Set(),
  games: new Map(),
  summaries: new Map(),
  view: 'store',
  stack: [],
  gameSlug: null,
  browse: { q: '', tag: '', platform: '', sort: 'popular', page: 1, pages: 1, total: 0, games: [], loading: false, token: 0 },
  lib: { sel: null, q: '', sort: 'recent', filter: 'all' },
  launcherUpdate: null,
  pendingLinks: [],
};

const VIEWS = ['store', 'browse', 'game', 'library', 'settings'];
const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
const OS_NAME = { windows: 'Windows', macos: 'macOS', linux: 'Linux' };
const PLATFORMS = [
  ['windows', 'Windows'], ['macos', 'macOS'], ['linux', 'Linux'],
  ['web', 'Browser'], ['gba', 'Game Boy Advance'], ['android', 'Android'],
];
const ACTIVE = new Set(['queued', 'downloading', 'verifying', 'waiting', 'installing', 'paused']);
const MAX_STACK = 50;
const IMG_BASE = 'zimg://localhost/';
const DEFAULT_ACCENT = '#ffb547';
// Deployment values shown in texts: the service's web site name and its default API base.
const SITE_NAME = 'Zorvane Games';
const DEFAULT_API = 'https://zorvane.games/api/v1';
const CODE_HOST = { name: 'GitHub', base: 'https://github.com/' };

const imgMemo = new Map();

const $ = (id) => document.getElementById(id);

/* ------------------------------------------------------------------------
 * Markup and formatting helpers
 * --------------------------------------------------------------------- */

function esc(v) {
  if (v === null || v === undefined) return '';
  return String(v).replace(/[&<>"']/g, (c) => ESC[c]);
}

// The accent colour goes into a style attribute: only a complete hex colour passes.
function safeColor(c) {
  return typeof c === 'string' && /^#[0-9a-fA-F]{3,8}$/.test(c) ? c : DEFAULT_ACCENT;
}

// A percentage for a style attribute: a finite number within 0..100.
function clampPct(v) {
  const n = Number(v);
  if (!Number.isFinite(n)) return 0;
  return Math.min(100, Math.max(0, n));
}

// An absolute http(s) address in its normalised form, or the empty text.
function safeUrl(u) {
  if (typeof u !== 'string' || !u.trim()) return '';
  try {
    const url = new URL(u.trim());
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : '';
  } catch (e) {
    return '';
  }
}

function ic(id, cls) {
  return `<svg class="${esc(cls || 'i')}" aria-hidden="true"><use href="#${esc(id)}"></use></svg>`;
}

// Sets an element's text by changing its text node in place. Replacing the node (as setting
// textContent does) under a pressed pointer makes the engine drop the click that follows.
function setText(el, text) {
  if (!el) return;
  const s = String(text);
  const n = el.firstChild;
  if (n && n.nodeType === 3 && !n.nextSibling) {
    if (n.data !== s) n.data = s;
  } else if (el.textContent !== s) {
    el.textContent = s;
  }
}

function utf8Hex(text) {
  let out = '';
  const hex = (b) => (b < 16 ? '0' : '') + b.toString(16);
  for (const ch of text) {
    let cp = ch.codePointAt(0);
    if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd; // lone surrogate
    if (cp < 0x80) out += hex(cp);
    else if (cp < 0x800) out += hex(0xc0 | (cp >> 6)) + hex(0x80 | (cp & 63));
    else if (cp < 0x10000) out += hex(0xe0 | (cp >> 12)) + hex(0x80 | ((cp >> 6) & 63)) + hex(0x80 | (cp & 63));
    else out += hex(0xf0 | (cp >> 18)) + hex(0x80 | ((cp >> 12) & 63)) + hex(0x80 | ((cp >> 6) & 63)) + hex(0x80 | (cp & 63));
  }
  return out;
}

// Image-scheme address of an image URL (memoised per URL).
function img(url) {
  if (!url) return '';
  const key = String(url);
  let addr = imgMemo.get(key);
  if (addr === undefined) {
    addr = ((S.boot && S.boot.img_base) || IMG_BASE) + utf8Hex(key);
    imgMemo.set(key, addr);
  }
  return addr;
}

function imgTag(url, extra, lazy, cls) {
  if (!url) return '';
  const lazyAttr = lazy === false ? '' : ' loading="lazy"';
  return `<img class="fade${cls ? ' ' + cls : ''}" src="${esc(img(url))}" alt="" decoding="async"${lazyAttr}${extra ? ' ' + extra : ''}>`;
}

function fmtBytes(n) {
  if (!n) return '';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = Number(n);
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u += 1;
  }
  return `${v >= 100 || u === 0 ? Math.round(v) : v.toFixed(1)} ${units[u]}`;
}

function fmtPlaytime(s) {
  if (!s) return 'Never played';
  if (s < 3600) return `${Math.max(1, Math.round(s / 60))} min`;
  const h = s / 3600;
  return `${h < 10 ? h.toFixed(1) : Math.round(h)} hrs`;
}

function parseTime(t) {
  if (!t) return 0;
  const ms = Date.parse(t);
  return Number.isFinite(ms) ? ms : 0;
}

function fmtDate(t) {
  if (!t) return '';
  const d = new Date(t);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
}

function fmtAgo(t) {
  const ms = parseTime(t);
  if (!ms) return '';
  const age = (Date.now() - ms) / 1000;
  if (age < 60) return 'just now';
  if (age < 3600) return `${Math.round(age / 60)} min ago`;
  if (age < 86400) return `${Math.round(age / 3600)} h ago`;
  if (age < 30 * 86400) return `${Math.round(age / 86400)} d ago`;
  return fmtDate(t);
}

function fmtEta(left, bps) {
  if (!(left > 0) || !(bps > 0)) return '';
  const s = left / bps;
  if (s < 60) return `${Math.ceil(s)}s left`;
  if (s < 3600) return `${Math.ceil(s / 60)} min left`;
  return `${(s / 3600).toFixed(1)} h left`;
}

function ratingInfo(r) {
  if (!r || !r.total) return { t: 'No reviews yet', c: 'muted' };
  const p = Number(r.percent) || 0;
  let t;
  if (p >= 95 && r.total >= 50) t = 'Overwhelmingly positive';
  else if (p >= 80) t = 'Very positive';
  else if (p >= 70) t = 'Mostly positive';
  else if (p >= 40) t = 'Mixed';
  else t = 'Mostly negative';
  return { t, c: p >= 70 ? 'good' : p >= 40 ? 'mixed' : 'bad' };
}

function platIcons(list, browser) {
  const have = new Set(Array.isArray(list) ? list : []);
  if (browser === true) have.add('web');
  let h = '';
  for (const [key, title] of PLATFORMS) {
    if (have.has(key)) h += `<span title="${title}">${ic('p-' + key, 'pi')}</span>`;
  }
  return `<span class="plats">${h}</span>`;
}

function debounce(fn, ms) {
  let timer = null;
  return (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => fn(...args), ms);
  };
}

function errMsg(e) {
  return (e && e.message) || (e && e.code) || String(e);
}

function remember(list) {
  if (!Array.isArray(list)) return;
  for (const g of list) if (g && g.slug) S.summaries.set(g.slug, g);
}

/* ------------------------------------------------------------------------
 * State lookups
 * --------------------------------------------------------------------- */

function libEntries() {
  return S.library && Array.isArray(S.library.games) ? S.library.games : [];
}

function libEntry(slug) {
  return libEntries().find((e) => e && e.game && e.game.slug === slug);
}

function infoFor(slug) {
  const full = S.games.get(slug);
  if (full) return full;
  const e = libEntry(slug);
  if (e) {
    const copy = Object.assign({}, e.game);
    if (e._dl !== undefined) copy._dl = e._dl;
    if (e.latest !== undefined) copy.latest = e.latest;
    return copy;
  }
  return S.summaries.get(slug) || null;
}

/* ------------------------------------------------------------------------
 * Toasts
 * --------------------------------------------------------------------- */

function toastMarkup(title, body) {
  return `<div class="tb"><b>${esc(title)}</b>${body ? `<div class="tx">${esc(body)}</div>` : ''}</div>`;
}

function toast(title, body, kind, action) {
  const box = $('toasts');
  if (!box) return;
  const el = document.createElement('div');
  el.className = 'toast' + (kind ? ' ' + kind : '');
  el.innerHTML = toastMarkup(title, body);
  if (action) {
    const b = document.createElement('button');
    b.className = 'btn sm ' + (action.cls || 'primary');
    b.textContent = action.label;
    b.addEventListener('click', () => {
      closeToast(el);
      action.fn();
    });
    el.appendChild(b);
  }
  const x = document.createElement('button');
  x.className = 'x';
  x.setAttribute('aria-label', 'Close');
  x.innerHTML = ic('i-x');
  x.addEventListener('click', () => closeToast(el));
  el.appendChild(x);
  // Where the focus came from when it entered the notice, to go back there when it closes.
  el.addEventListener('focusin', (ev) => {
    const from = ev.relatedTarget;
    if (from && !el.contains(from)) el.focusFrom = openerOf(from);
  });
  box.appendChild(el);
  setTimeout(() => closeToast(el), kind === 'err' ? 9000 : 6000);
}

// Removes a notice; one that held the focus hands it back to where it came from (its twin
// when that was redrawn meanwhile).
function closeToast(el) {
  if (!el.isConnected) return;
  const had = el.contains(document.activeElement);
  el.remove();
  const from = el.focusFrom;
  if (!had || !from) return;
  const a = document.activeElement;
  if (a && a !== document.body && a.isConnected) return;
  const back = from.el.isConnected ? from.el : from.sel ? document.querySelector(from.sel) : null;
  if (back && !back.closest('[hidden], [inert]') && back.getClientRects().length > 0) placeFocus(back);
}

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

function navEntry() {
  return { view: S.view, slug: S.gameSlug, browse: Object.assign({}, S.browse, { games: [] }) };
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
  if (!held || !opener) return;
  const back = opener.el.isConnected ? opener.el : opener.sel ? document.querySelector(opener.sel) : null;
  if (back && back.getClientRects().length > 0 && !back.closest('[hidden], [inert]')) placeFocus(back);
}

// Shows the account menu or the download panel opened from `opener`. Opened by keyboard
// (a click without a pointer), the focus moves to its first control, or onto the panel
// itself when it has none.
function showPopover(el, opener, ev) {
  el.hidden = false;
  popoverOpener = openerOf(opener);
  if (!ev || ev.detail > 0) return;
  const first = tabStops(el)[0];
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

/* ------------------------------------------------------------------------
 * Start and events
 * --------------------------------------------------------------------- */

function bySlug(list) {
  const m = new Map();
  if (Array.isArray(list)) for (const x of list) if (x && x.slug) m.set(x.slug, x);
  return m;
}

function applyBoot(b) {
  S.boot = b;
  S.user = b.user || null;
  S.settings = b.settings || {};
  const cache = b.cache || {};
  S.home = cache.home || null;
  S.library = cache.library || null;
  for (const [slug, x] of bySlug(b.installed)) S.installed.set(slug, x);
  for (const [slug, x] of bySlug(b.downloads)) S.downloads.set(slug, x);
  for (const [slug, x] of bySlug(b.updates)) S.updates.set(slug, x);
  if (Array.isArray(b.running)) for (const slug of b.running) S.running.add(slug);
  for (const e of libEntries()) if (e && e.game && e.game.slug) S.summaries.set(e.game.slug, e.game);
}

function onInstallChanged(slug) {
  refreshSlug(slug);
  updateCounts();
  if (S.view === 'library') renderLibrary();
  if (S.view === 'game' && S.gameSlug === slug) renderGame(slug, infoFor(slug), false);
}

const EVENTS = [
  ['dl://progress', (p) => onProgress(p)],
  ['game://installed', (rec) => {
    if (!rec || !rec.slug) return;
    const { kept, ...record } = rec;
    S.installed.set(rec.slug, record);
    S.updates.delete(rec.slug);
    onInstallChanged(rec.slug);
    // Sent once, by the update that displaced files of the user's: where they are now.
    const files = (n) => (n === 1 ? '1 file' : `${n} files`);
    const notes = [];
    if (kept && kept.kept && kept.kept.count > 0) {
      notes.push(`${files(kept.kept.count)} of yours that the update replaced ${kept.kept.count === 1 ? 'is' : 'are'} kept with ".old" added to the name, the first: ${kept.kept.first}`);
    }
    if (kept && kept.left && kept.left.count > 0) {
      notes.push(`${files(kept.left.count)} of yours couldn't be put back beside the game's and ${kept.left.count === 1 ? 'is' : 'are'} kept in the install folder, the first: ${kept.left.first}`);
    }
    if (notes.length) toast(`Your files in ${record.title || record.slug} were kept`, notes.join('. '));
  }],
  ['game://uninstalled', (p) => {
    const slug = p && p.slug;
    if (!slug) return;
    if (S.view === 'library' && S.lib.sel === slug) libKept = slug;
    S.installed.delete(slug);
    S.updates.delete(slug);
    onInstallChanged(slug);
  }],
  ['game://running', (p) => {
    if (!p || !p.slug) return;
    if (p.running) S.running.add(p.slug);
    else S.running.delete(p.slug);
    refreshSlug(p.slug);
  }],
  ['updates://available', (list) => {
    const before = [...S.updates.keys()];
    S.updates = bySlug(list);
    for (const slug of new Set([...before, ...S.updates.keys()])) refreshSlug(slug);
    updateCounts();
    if (S.view === 'library') renderLibrary();
  }],
  ['auth://changed', (p) => onAuthChanged(p ? p.user : null)],
  ['auth://device', (p) => onDeviceEvent(p)],
  ['library://changed', () => refreshLibrarySoon()],
  ['launcher://update', (offer) => {
    S.launcherUpdate = offer;
    showLauncherBanner(offer);
  }],
  ['launcher://progress', (p) => {
    const el = $('lu-progress');
    if (!el || !p) return;
    const tail = p.total ? `${Math.floor((p.downloaded * 100) / p.total)}%` : fmtBytes(p.downloaded);
    el.textContent = 'Downloading the update... ' + tail;
  }],
  ['deeplink', (link) => handleDeepLink(link)],
];

function onDeviceEvent(p) {
  if (p && p.done) {
    closeModal();
    return;
  }
  const card = $('signin-card');
  const modal = $('modal');
  if (!card || !modal || modal.hidden || !p || !p.error) return;
  card.innerHTML =
    `<button class="x" data-act="modal-close" aria-label="Close">${ic('i-x')}</button>` +
    `<h2>Sign-in didn't finish</h2>` +
    `<p class="sub">${esc(p.message || p.error)}</p>` +
    `<button class="btn lg primary wide" data-act="signin">Try again</button>`;
}

const refreshLibrarySoon = debounce(() => refreshLibrary(), 800);

function handleDeepLink(link) {
  if (!link) return;
  if (!S.boot) {
    S.pendingLinks.push(link);
    return;
  }
  closeModal();
  const slug = link.slug;
  switch (link.action) {
    case 'game':
      go('game', { slug });
      break;
    case 'install':
      go('game', { slug });
      if (S.installed.has(slug) && !S.updates.has(slug)) break;
      if (S.updates.has(slug)) doUpdate(slug);
      else doInstall(slug);
      break;
    case 'play':
      if (S.installed.has(slug)) doPlay(slug);
      else go('game', { slug });
      break;
    case 'library':
    case 'settings':
    case 'store':
      go(link.action);
      break;
    default:
      break;
  }
}

function startFailed(e) {
  const box = document.createElement('div');
  box.className = 'toasts';
  box.innerHTML = `<div class="toast err">${toastMarkup('Launcher failed to start', errMsg(e))}</div>`;
  document.body.appendChild(box);
}

async function start() {
  try {
    const waits = EVENTS.map(([name, handler]) => listen(name, handler));
    waits.push(invoke('bootstrap'));
    const answers = await Promise.all(waits);
    applyBoot(answers[answers.length - 1] || {});
    renderAccount();
    renderStore();
    renderDownloads();
    updateCounts();
    for (const link of Array.isArray(S.boot.deeplinks) ? S.boot.deeplinks : []) handleDeepLink(link);
    const queued = S.pendingLinks;
    S.pendingLinks = [];
    for (const link of queued) handleDeepLink(link);
    if (S.boot.fixtures) {
      requestAnimationFrame(() => {
        invoke('ui_log', { msg: `first paint ${Math.round(performance.now())}ms after navigation start` }).catch(() => {});
      });
    }
  } catch (e) {
    startFailed(e);
    return;
  }
  refreshHome();
  if (S.user) {
    refreshLibrary();
    invoke('auth_me').then((u) => {
      S.user = u;
      renderAccount();
    }, () => {});
  }
}

/* ------------------------------------------------------------------------
 * Main action, status slots and game actions
 * --------------------------------------------------------------------- */

function pctOf(d) {
  return d && d.total ? (d.downloaded * 100) / d.total : 0;
}

function phaseLabel(d) {
  const pct = Math.floor(pctOf(d));
  switch (d.phase) {
    case 'queued': return 'Queued';
    case 'paused': return `Paused ${pct}%`;
    case 'verifying': return 'Verifying...';
    case 'waiting': return 'Waiting for another launcher using this install folder';
    case 'installing': return 'Installing...';
    default: return `Downloading ${pct}%`;
  }
}

function gameAction(kind, label, cls, icon, more) {
  return Object.assign({ kind, label, cls: cls || '', icon: icon || '', sub: '', disabled: false }, more);
}

function actionFor(slug, g) {
  if (S.running.has(slug)) return gameAction('running', 'Running', 'teal', '', { disabled: true });
  const d = S.downloads.get(slug);
  if (d && ACTIVE.has(d.phase)) return gameAction('progress', phaseLabel(d), '', '', { d });
  if (S.installed.has(slug)) {
    return S.updates.has(slug)
      ? gameAction('update', 'Update', 'primary', 'i-up')
      : gameAction('play', 'Play', 'primary', 'i-play');
  }
  const platform = (S.boot && S.boot.platform) || '';
  const web = () => gameAction('web', 'Play in browser', 'teal', 'i-play');
  const android = () => gameAction('android', 'Get it on Android', '', 'i-ext');
  if (g && g._dl) {
    if (g._dl.build) return gameAction('install', 'Install', 'primary', 'i-download', { sub: fmtBytes(g._dl.build.size) });
    if (g._dl.web) return web();
    if (g._dl.android) return android();
    return gameAction('none', `Not available on ${OS_NAME[platform] || platform}`, '', '', { disabled: true });
  }
  if (g) {
    const platforms = Array.isArray(g.platforms) ? g.platforms : [];
    if (platform && platforms.includes(platform)) return gameAction('install', 'Install', 'primary', 'i-download');
    if (g.playable_in_browser === true) return web();
    if (platforms.includes('android')) return android();
  }
  return gameAction('game', 'View game');
}

function actionButton(slug, g, size) {
  const sz = size || '';
  const a = actionFor(slug, g);
  const common = `data-slot="act" data-slug="${esc(slug)}" data-size="${esc(sz)}"`;
  if (a.kind === 'progress') {
    const title = a.d.phase === 'paused' ? 'Resume' : 'Pause';
    return `<button class="btn act progress${sz ? ' ' + sz : ''}" ${common} data-kind="progress" data-act="dl-toggle" title="${title}">` +
      `<i class="fill" style="width:${clampPct(Math.floor(pctOf(a.d)))}%"></i><span class="lbl">${esc(a.label)}</span></button>`;
  }
  const cls = `btn act${a.cls ? ' ' + a.cls : ''}${sz ? ' ' + sz : ''}`;
  // A main button that cannot be pressed stays focusable (aria-disabled, not disabled): the
  // focus stays on it when Play becomes Running under the keyboard.
  return `<button class="${cls}" ${common} data-kind="${a.kind}" data-act="${a.kind}"${a.disabled ? ' aria-disabled="true"' : ''}>` +
    `${a.icon ? ic(a.icon) : ''}<span class="lbl">${esc(a.label)}</span>${a.sub ? `<small>${esc(a.sub)}</small>` : ''}</button>`;
}

function badgeInner(slug) {
  if (S.running.has(slug)) return '<span class="badge dl">Running</span>';
  const d = S.downloads.get(slug);
  if (d && ACTIVE.has(d.phase)) return `<span class="badge dl">${d.phase === 'paused' ? 'Paused' : 'Downloading'}</span>`;
  if (S.updates.has(slug)) return '<span class="badge upd">Update</span>';
  if (S.installed.has(slug)) return '<span class="badge inst">Installed</span>';
  return '';
}

function refreshSlug(slug) {
  if (!slug || typeof document === 'undefined') return;
  // Slots are patched in place and redrawn only when their content changes: progress
  // arrives several times a second, and a control redrawn between a press and its release
  // never receives the click.
  const els = document.querySelectorAll(`[data-slot][data-slug="${CSS.escape(slug)}"]`);
  for (const el of els) {
    if (!el.isConnected) continue; // inside a slot redrawn earlier in this loop
    switch (el.dataset.slot) {
      case 'act': {
        const g = infoFor(slug);
        const a = actionFor(slug, g);
        if (a.kind === 'progress' && el.dataset.kind === 'progress') {
          const fill = el.querySelector('.fill');
          const lbl = el.querySelector('.lbl');
          const width = clampPct(Math.floor(pctOf(a.d))) + '%';
          if (fill && fill.style.width !== width) fill.style.width = width;
          setText(lbl, a.label);
          const title = a.d.phase === 'paused' ? 'Resume' : 'Pause';
          if (el.title !== title) el.title = title;
        } else {
          const html = actionButton(slug, g, el.dataset.size || '');
          if (el.outerHTML === html) break;
          const focused = document.activeElement === el;
          const next = document.createElement('template');
          next.innerHTML = html;
          const button = next.content.firstElementChild;
          el.replaceWith(button);
          if (focused) placeFocus(button);
        }
        break;
      }
      case 'badge': {
        const html = badgeInner(slug);
        if (el.innerHTML !== html) el.innerHTML = html;
        break;
      }
      case 'libstatus': {
        const st = libStatus(slug);
        const cls = 'st ' + st.c;
        if (el.className !== cls) el.className = cls;
        setText(el, st.t);
        break;
      }
      case 'libtools': {
        // The main button inside is a slot of its own; the others change only with these.
        const key = libToolsKey(slug);
        if (el.dataset.tools !== key) {
          const refocus = focusKeeper(el);
          el.innerHTML = libTools(slug);
          el.dataset.tools = key;
          refocus();
        }
        break;
      }
      default:
        break;
    }
  }
}

async function doInstall(slug) {
  try {
    const r = (await invoke('install_game', { slug })) || {};
    if (r.action === 'web') {
      await invoke('play_web', { slug, title: r.title || slug, url: r.url });
    } else if (r.action === 'android') {
      if (r.url) await invoke('open_external', { url: r.url });
      toast(`${r.title} is an Android game`, 'Opened the download in your browser.');
    } else if (r.action === 'queued') {
      refreshSlug(slug);
      renderDownloads();
    }
  } catch (e) {
    toast("Can't install", errMsg(e), 'err');
  }
}

async function doWeb(slug) {
  const g = infoFor(slug);
  const url = g && g._dl && g._dl.web && g._dl.web.play_url;
  if (!url) {
    await doInstall(slug);
    return;
  }
  try {
    await invoke('play_web', { slug, title: g.title || slug, url });
  } catch (e) {
    toast("Can't open the game", errMsg(e), 'err');
  }
}

async function doPlay(slug) {
  try {
    await invoke('play_game', { slug });
  } catch (e) {
    toast("Can't start the game", errMsg(e), 'err');
  }
}

async function doUpdate(slug) {
  try {
    await invoke('update_game', { slug });
    refreshSlug(slug);
    renderDownloads();
  } catch (e) {
    toast("Can't update", errMsg(e), 'err');
  }
}

async function setOwned(slug, owned) {
  if (!S.user) {
    openSignIn();
    return;
  }
  try {
    await invoke('library_set', { slug, owned: !!owned });
  } catch (e) {
    toast("Couldn't update your library", errMsg(e), 'err');
    return;
  }
  const g = S.games.get(slug);
  if (g) g.in_library = !!owned;
  if (!owned && S.library && Array.isArray(S.library.games)) {
    S.library.games = S.library.games.filter((e) => !(e && e.game && e.game.slug === slug));
    // The refreshed library will equal the trimmed one, so draw the list now.
    if (S.view === 'library') renderLibrary();
  }
  if (S.view === 'game' && S.gameSlug === slug && g) renderGame(slug, g, false);
  toast(owned ? 'Added to your library' : 'Removed from your library', g ? g.title : '');
  refreshLibrary();
}

// A yes/no question drawn in the modal; resolves false when the modal closes otherwise.
let pendingAsk = null;

function ask(text, okLabel, okCls) {
  const modal = showModal(
    `<div class="modal-card ask-card"><p class="ask-text" style="white-space:pre-line">${esc(text)}</p>` +
    `<div class="ask-row"><button class="btn ghost" data-answer="no">Cancel</button>` +
    `<button class="btn ${okCls || 'primary'}" data-answer="yes">${esc(okLabel || 'OK')}</button></div></div>`);
  return new Promise((resolve) => {
    pendingAsk = resolve;
    for (const b of modal.querySelectorAll('[data-answer]')) {
      b.addEventListener('click', () => {
        const yes = b.dataset.answer === 'yes';
        pendingAsk = null;
        closeModal();
        resolve(yes);
      });
    }
    // Cancel takes the focus: an Enter meant for the button underneath deletes nothing.
    const cancel = modal.querySelector('[data-answer="no"]');
    if (cancel) placeFocus(cancel);
  });
}

async function doUninstall(slug) {
  const rec = S.installed.get(slug);
  if (!rec) return;
  const title = rec.title || slug;
  if (!(await ask(`Uninstall ${title}?\n\nThis deletes ${rec.dir}`, 'OK', 'danger'))) return;
  try {
    await invoke('uninstall_game', { slug });
    toast(`${title} uninstalled`);
  } catch (e) {
    toast(S.installed.has(slug) ? "Couldn't uninstall" : `${title} uninstalled`, errMsg(e), 'err');
  }
}

function verifyToast(slug, r) {
  const rec = S.installed.get(slug);
  const repairAction = { label: 'Repair', fn: () => repair(slug) };
  if (r && r.ok) return ['All files verified', `${r.checked} files match.`, ''];
  if (r && r.error) return ["Can't verify", r.error, 'warn', repairAction];
  const n = r ? r.bad_count : 0;
  return [`${n} ${n === 1 ? 'file' : 'files'} damaged or missing`, (rec && rec.title) || slug, 'warn', repairAction];
}

async function doVerify(slug, btn) {
  const slot = btn ? btn.closest('[data-slot]') : null;
  const refocus = btn ? focusKeeper(slot || btn.parentElement) : null;
  if (btn) {
    btn.disabled = true;
    btn.innerHTML = '<span class="spinner"></span>Verifying...';
  }
  try {
    const r = await invoke('verify_game', { slug });
    toast(...verifyToast(slug, r));
  } catch (e) {
    toast("Couldn't verify", errMsg(e), 'err');
  }
  if (!btn || !btn.isConnected) return;
  // The button was changed behind the slot's back: forget what the slot shows, so that
  // patching draws the row afresh.
  if (slot) delete slot.dataset.tools;
  refreshSlug(slug);
  const a = document.activeElement;
  if (!a || a === document.body) refocus();
}

async function repair(slug) {
  try {
    const r = await invoke('install_game', { slug, force: true });
    if (r && r.action === 'queued') {
      refreshSlug(slug);
      renderDownloads();
    }
  } catch (e) {
    toast("Couldn't repair", errMsg(e), 'err');
  }
}

/* ------------------------------------------------------------------------
 * Store view
 *
 * The featured carousel and the home rows. Cards and rating texts are shared
 * with the browse view.
 * --------------------------------------------------------------------- */

let heroTimer = null;
let heroIndex = 0;

function listOf(v) {
  return Array.isArray(v) ? v : [];
}

function ratingSpan(r) {
  if (!r || !r.total) return '';
  const info = ratingInfo(r);
  return `<span class="${info.c}" title="${esc(r.positive)} of ${esc(r.total)} positive">${esc(r.percent)}% ${esc(info.t.toLowerCase())}</span>`;
}

function card(g) {
  const slug = g.slug;
  return `<a class="card" tabindex="0" data-act="game" data-slug="${esc(slug)}" style="--acc:${safeColor(g.accent)}">` +
    `<div class="cv">${imgTag(g.cover_url || g.header_url)}` +
    `<span class="badge-slot" data-slot="badge" data-slug="${esc(slug)}">${badgeInner(slug)}</span></div>` +
    `<div class="ct" title="${esc(g.title)}">${esc(g.title)}</div>` +
    `<div class="cm"><span>${esc(g.creator && g.creator.display_name)}</span>${platIcons(g.platforms, g.playable_in_browser)}</div></a>`;
}

function heroSlide(g, i) {
  const slug = g.slug;
  const first = i === 0;
  const image = imgTag(g.header_url || g.cover_url, first ? 'fetchpriority="high"' : '', !first, 'bg');
  // Slides not shown are inert: out of the tab order, so keys never reach a game not on screen.
  return `<article class="slide${i === heroIndex ? ' on"' : '" inert'} style="--acc:${safeColor(g.accent)}" data-act="game" data-slug="${esc(slug)}">` +
    `${image}<div class="shade"></div><div class="hero-body">` +
    `<div class="eyebrow">Featured</div><h1>${esc(g.title)}</h1><p>${esc(g.tagline)}</p>` +
    `<div class="meta"><span>${esc(g.creator && g.creator.display_name)}</span>${ratingSpan(g.rating)}${platIcons(g.platforms, g.playable_in_browser)}</div>` +
    `<div class="hero-actions">${actionButton(slug, infoFor(slug), 'lg')}` +
    `<button class="btn lg ghost" data-act="game" data-slug="${esc(slug)}">Details</button></div></div></article>`;
}

function storeRow(title, games, sort, web) {
  if (!games.length) return '';
  const seeAll = web
    ? '<button class="link" data-act="browse-web">See all</button>'
    : `<button class="link" data-act="browse-sort" data-sort="${sort}">See all</button>`;
  return `<section class="row"><div class="row-head"><h2>${title}</h2>${seeAll}</div>` +
    // The scroll buttons show only under the pointer, so they stay out of the tab order:
    // the keyboard moves along a row card by card.
    `<div class="scroller-wrap"><button class="sc-btn l" data-act="scroll" data-dir="-1" tabindex="-1" aria-label="Scroll left">${ic('i-left')}</button>` +
    `<div class="scroller">${games.map(card).join('')}</div>` +
    `<button class="sc-btn r" data-act="scroll" data-dir="1" tabindex="-1" aria-label="Scroll right">${ic('i-right')}</button></div></section>`;
}

function featuredOf(home) {
  const featured = listOf(home.featured);
  return (featured.length ? featured : listOf(home.popular)).slice(0, 6).filter((g) => g && g.slug);
}

function renderStore() {
  const h = S.home;
  if (!h) return;
  for (const k of ['featured', 'new', 'updated', 'popular', 'browser']) remember(h[k]);
  const feat = featuredOf(h);
  if (heroIndex >= feat.length) heroIndex = 0;
  let hero = '';
  if (feat.length) {
    hero = '<div class="hero" id="hero">' + feat.map(heroSlide).join('');
    if (feat.length > 1) {
      // Previous and next show only under the pointer, so they stay out of the tab order;
      // the keyboard picks a slide with the dots.
      hero += `<button class="hero-nav prev" data-act="hero-step" data-dir="-1" tabindex="-1" aria-label="Previous">${ic('i-left')}</button>` +
        `<button class="hero-nav next" data-act="hero-step" data-dir="1" tabindex="-1" aria-label="Next">${ic('i-right')}</button>` +
        '<div class="dots">' +
        feat.map((g, i) => `<button class="${i === heroIndex ? 'on' : ''}" data-act="hero-go" data-i="${i}" aria-label="Slide ${i + 1}"></button>`).join('') +
        '</div>';
    }
    hero += '</div>';
  }
  const tags = listOf(h.tags).slice(0, 12);
  const chips = tags.length
    ? '<div class="chips">' +
      tags.map((t) => `<button class="chip" data-act="browse-tag" data-tag="${esc(t.tag)}">${esc(t.tag)} <i>${esc(t.count)}</i></button>`).join('') +
      '<button class="chip" data-act="browse-sort" data-sort="popular">All games</button></div>'
    : '';
  const sec = $('v-store');
  sec.innerHTML = '<div class="wrap">' + hero +
    (h.announcement ? `<div class="notice">${esc(h.announcement)}</div>` : '') +
    chips +
    storeRow('New &amp; noteworthy', listOf(h.new), 'new') +
    storeRow('Recently updated', listOf(h.updated), 'updated') +
    storeRow('Popular', listOf(h.popular), 'popular') +
    storeRow('Play in your browser', listOf(h.browser), 'popular', true) +
    '</div>';
  startHero(feat.length);
}

function startHero(n) {
  clearInterval(heroTimer);
  heroTimer = null;
  if (heroIndex >= n) heroIndex = 0;
  if (n < 2 || reducedMotion()) return;
  heroTimer = setInterval(() => {
    const hero = $('hero');
    if (!hero || S.view !== 'store' || heroHeld(hero) || document.hidden || resting) return;
    heroGo(heroIndex + 1);
  }, 7000);
}

// Where the pointer was last seen over the page (moved, pressed or released), or null once
// it left: the engine does not always report :hover for a pointer that came by a press.
let pointerAt = null;

function notePointer(ev) {
  if (ev.type === 'pointerleave') pointerAt = null;
  else if (typeof ev.clientX === 'number') pointerAt = { x: ev.clientX, y: ev.clientY };
}

// The carousel holds while the pointer rests over the hero, however it came there, and
// while the focus is inside it.
function heroHeld(hero) {
  if (hero.matches(':hover, :focus-within')) return true;
  if (!pointerAt) return false;
  const r = hero.getBoundingClientRect();
  return pointerAt.x >= r.left && pointerAt.x < r.right && pointerAt.y >= r.top && pointerAt.y < r.bottom;
}

function heroGo(i) {
  const slides = document.querySelectorAll('#hero .slide');
  const n = slides.length;
  if (!n) return;
  heroIndex = (((Number(i) || 0) % n) + n) % n;
  slides.forEach((s, k) => {
    s.classList.toggle('on', k === heroIndex);
    s.inert = k !== heroIndex;
  });
  document.querySelectorAll('#hero .dots button').forEach((d, k) => d.classList.toggle('on', k === heroIndex));
  for (const im of slides[heroIndex].querySelectorAll('img[loading]')) im.removeAttribute('loading');
}

/* ------------------------------------------------------------------------
 * Motion at rest
 *
 * While the window is not the active one, or is hidden or minimized, nothing on the
 * page moves by itself: the hero's zoom holds where it is, the carousel does not
 * advance, and the endless animations (the skeleton's shimmer, spinners) are held by
 * the root's `resting` class. Short transitions (fades, a toast sliding in) still end.
 * Everything goes on from where it was once the window is active again, the carousel
 * with a whole interval before its next step. Reduced motion gets no zoom (the style
 * sheet) and no automatic advance.
 * --------------------------------------------------------------------- */

let resting = false;

function reducedMotion() {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

// The hero's zoom transitions: the one motion that would otherwise keep running.
function heroZooms() {
  return document.getAnimations().filter((a) => {
    const t = a.effect && a.effect.target;
    return t && t.matches && t.matches('#hero .bg');
  });
}

function setResting(on) {
  if (on === resting) return;
  resting = on;
  document.documentElement.classList.toggle('resting', on);
  for (const a of heroZooms()) {
    if (on && a.playState === 'running') a.pause();
    else if (!on && a.playState === 'paused') a.play();
  }
  if (!on && heroTimer !== null) startHero(document.querySelectorAll('#hero .slide').length);
}

function checkResting() {
  setResting(document.hidden || !document.hasFocus());
}

function watchRest() {
  window.addEventListener('focus', checkResting);
  window.addEventListener('blur', () => setResting(true));
  document.addEventListener('visibilitychange', checkResting);
  if (typeof matchMedia === 'function') {
    matchMedia('(prefers-reduced-motion: reduce)').addEventListener('change', () => {
      startHero(document.querySelectorAll('#hero .slide').length);
    });
  }
  checkResting();
}

async function refreshHome() {
  try {
    const home = await invoke('api_home');
    const changed = JSON.stringify(home) !== JSON.stringify(S.home);
    S.home = home;
    if (changed) renderStore();
  } catch (e) {
    if (S.home) return;
    $('v-store').innerHTML = `<div class="wrap"><div class="empty"><h3>Can't reach ${SITE_NAME}</h3>` +
      `<p>${esc(errMsg(e))}</p><button class="btn" data-act="retry-home">${ic('i-refresh')}Try again</button></div></div>`;
  }
}

/* ------------------------------------------------------------------------
 * Browse view
 * --------------------------------------------------------------------- */

const SORTS = [['popular', 'Most popular'], ['new', 'Newest'], ['updated', 'Recently updated'], ['rating', 'Top rated'], ['title', 'A to Z']];
const PLATFORM_FILTERS = [['', 'All platforms'], ['windows', 'Windows'], ['macos', 'macOS'], ['linux', 'Linux'], ['web', 'Browser'], ['android', 'Android'], ['gba', 'Game Boy Advance']];

function browseTitle() {
  const b = S.browse;
  if (b.q) return `Results for \u201c${esc(b.q)}\u201d`;
  if (b.tag) return esc(b.tag.charAt(0).toUpperCase() + b.tag.slice(1)) + ' games';
  return 'All games';
}

function options(list, current) {
  return list.map(([v, label]) => `<option value="${v}"${v === current ? ' selected' : ''}>${label}</option>`).join('');
}

function renderBrowse() {
  const sec = $('v-browse');
  if (!sec) return;
  const b = S.browse;
  const tags = S.home ? listOf(S.home.tags) : [];
  let h = '<div class="wrap"><div class="browse-head">' +
    `<button class="btn sm ghost" data-act="back">${ic('i-left')}Back</button>` +
    `<h1>${browseTitle()}${b.total ? ` <span class="muted small">${esc(b.total)} ${b.total === 1 ? 'game' : 'games'}</span>` : ''}</h1>` +
    `<select class="select" data-change="browse-platform">${options(PLATFORM_FILTERS, b.platform)}</select>` +
    `<select class="select" data-change="browse-sort">${options(SORTS, b.sort)}</select></div>`;
  if (tags.length) {
    h += '<div class="chips" style="margin-top:6px">' +
      (b.tag || b.q ? '<button class="chip" data-act="browse-clear">Clear filters</button>' : '') +
      tags.slice(0, 14).map((t) => `<button class="chip${t.tag === b.tag ? ' on' : ''}" data-act="browse-tag" data-tag="${esc(t.tag)}">${esc(t.tag)}</button>`).join('') +
      '</div>';
  }
  h += '<div style="margin-top:18px">';
  if (!b.games.length && b.loading) {
    h += '<div class="grid">' + '<div><div class="sk sk-card"></div><div class="sk sk-line"></div></div>'.repeat(12) + '</div>';
  } else if (!b.games.length) {
    h += '<div class="empty"><h3>No games found</h3><p>Try a different search or tag.</p></div>';
  } else {
    h += '<div class="grid">' + b.games.filter((g) => g && g.slug).map(card).join('') + '</div>';
    if (b.page < b.pages) h += '<div class="sentinel" id="sentinel"></div>';
  }
  h += '</div></div>';
  // The grid is drawn again as each further page arrives: the focused card or select keeps
  // the focus in the new one.
  const refocus = focusKeeper(sec);
  sec.innerHTML = h;
  refocus();
  const sentinel = $('sentinel');
  if (sentinel) watchSentinel(sentinel);
}

let sentinelObserver = null;
let browseRetryAt = 0;
const BROWSE_RETRY_MS = 2000;

function browseObserver() {
  if (!sentinelObserver) {
    sentinelObserver = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) loadBrowse(false);
    }, { root: $('v-browse'), rootMargin: '600px' });
  }
  return sentinelObserver;
}

// After a failed next page the sentinel is watched again only after a pause,
// so that a sentinel that stays in view does not ask in a tight loop.
function watchSentinel(el) {
  const obs = browseObserver();
  obs.disconnect();
  const wait = browseRetryAt - Date.now();
  if (wait <= 0) {
    obs.observe(el);
    return;
  }
  setTimeout(() => {
    if (el.isConnected) obs.observe(el);
  }, wait);
}

async function loadBrowse(reset) {
  const b = S.browse;
  if (!reset && (b.loading || b.page >= b.pages)) return;
  b.token += 1;
  const token = b.token;
  const page = reset ? 1 : b.page + 1;
  const args = { q: b.q, tag: b.tag, platform: b.platform, sort: b.sort, page };
  b.loading = true;
  if (reset) {
    const sec = $('v-browse');
    if (sec) sec.scrollTop = 0;
    b.games = [];
    b.total = 0;
    let cached = null;
    try {
      cached = await invoke('api_catalog', Object.assign({}, args, { cached: true }));
    } catch (e) {
      cached = null;
    }
    if (S.browse.token !== token) return;
    if (cached && Array.isArray(cached.games)) {
      Object.assign(S.browse, { games: cached.games, page: 1, pages: cached.pages, total: cached.total });
      remember(cached.games);
    }
    renderBrowse();
  }
  try {
    const r = await invoke('api_catalog', args);
    if (S.browse.token !== token) return;
    const games = listOf(r && r.games);
    remember(games);
    S.browse.games = page === 1 ? games : S.browse.games.concat(games);
    S.browse.page = r.page;
    S.browse.pages = r.pages;
    S.browse.total = r.total;
    browseRetryAt = 0;
  } catch (e) {
    if (S.browse.token !== token) return;
    if (!S.browse.games.length) toast("Couldn't load games", errMsg(e), 'err');
    if (!reset) browseRetryAt = Date.now() + BROWSE_RETRY_MS;
  }
  S.browse.loading = false;
  renderBrowse();
}

function searchNow() {
  const box = $('q');
  S.browse.q = ((box && box.value) || '').trim();
  if (!S.browse.q && S.view !== 'browse') return;
  S.browse.tag = '';
  if (S.view === 'browse') loadBrowse(true);
  else go('browse');
}

const searchSoon = debounce(searchNow, 220);

/* ------------------------------------------------------------------------
 * Game view
 * --------------------------------------------------------------------- */

async function openGame(slug) {
  if (!slug) return;
  const same = S.view === 'game' && S.gameSlug === slug;
  S.gameSlug = slug;
  show('game');
  const sec = $('v-game');
  if (!same && sec) sec.scrollTop = 0;
  let g = S.games.get(slug) || null;
  if (!g) {
    try {
      g = await invoke('cache_get', { key: 'game-' + slug });
    } catch (e) {
      g = null;
    }
    if (!g || typeof g !== 'object') g = null;
    if (g && S.gameSlug === slug) S.games.set(slug, g);
  }
  if (S.gameSlug !== slug) return;
  renderGame(slug, g || S.summaries.get(slug) || { slug, title: '' }, !g);
  try {
    const live = await invoke('api_game', { slug });
    const changed = JSON.stringify(live) !== JSON.stringify(S.games.get(slug));
    S.games.set(slug, live);
    remember([live]);
    if (changed && S.gameSlug === slug && S.view === 'game') renderGame(slug, live, false);
  } catch (e) {
    if (S.gameSlug !== slug || S.games.has(slug)) return;
    $('v-game').innerHTML = `<div class="wrap"><button class="btn sm ghost" data-act="back">${ic('i-left')}Back</button>` +
      `<div class="empty"><h3>${e && e.status === 404 ? 'Game not found' : "Couldn't load this game"}</h3><p>${esc(errMsg(e))}</p></div></div>`;
  }
}

function libraryButton(g) {
  const slug = g && g.slug;
  const owned = (g && g.in_library === true) || !!libEntry(slug);
  if (owned) {
    return `<button class="btn lg ghost" title="Remove from library" data-act="lib-remove" data-slug="${esc(slug)}">${ic('i-check')}In library</button>`;
  }
  return `<button class="btn lg ghost" data-act="lib-add" data-slug="${esc(slug)}">${ic('i-plus')}Add to library</button>`;
}

// A repository named owner/name becomes its page on the code host; anything else gives nothing.
function repoLink(repo) {
  if (typeof repo !== 'string') return null;
  const m = /^([A-Za-z0-9](?:[A-Za-z0-9-]{0,38}))\/([A-Za-z0-9._-]{1,100})$/.exec(repo);
  if (!m || m[2] === '.' || m[2] === '..') return null;
  return { url: CODE_HOST.base + m[1] + '/' + m[2], label: `${CODE_HOST.name}/${repo}` };
}

function gameLinks(g) {
  const links = [];
  const page = safeUrl(g.url);
  if (page) links.push([page, ic('i-ext'), `View on ${SITE_NAME}`]);
  const site = safeUrl(g.website);
  if (site) links.push([site, ic('p-web', 'pi'), 'Website']);
  const repo = repoLink(g.github_repo);
  if (repo) links.push([repo.url, ic('i-ext'), repo.label]);
  return links;
}

// The version of a game that an install would bring: its build's, else the catalogue's.
function offeredVersion(g) {
  if (!g) return undefined;
  const dl = g._dl && typeof g._dl.version === 'string' && g._dl.version ? g._dl.version : '';
  return dl || g.latest_version || (g.latest && g.latest.version);
}

function factsOf(slug, g) {
  const facts = [];
  const present = (v) => v !== undefined && v !== null && v !== '';
  // The version this launcher installs (its build's), naming the catalogue's release beside
  // it when the two differ.
  const release = g.latest_version || (g.latest && g.latest.version);
  const version = offeredVersion(g);
  if (present(version)) {
    facts.push(['Version', esc(version) + (present(release) && release !== version ? ` <span class="muted">(release ${esc(release)})</span>` : '')]);
  }
  const inst = S.installed.get(slug);
  if (inst && present(inst.version)) facts.push(['Installed', esc(inst.version)]);
  if (present(g.updated_at)) facts.push(['Updated', esc(fmtDate(g.updated_at))]);
  const build = g._dl && g._dl.build;
  if (build && build.size) facts.push(['Download', esc(fmtBytes(build.size))]);
  if (typeof g.downloads === 'number') facts.push(['Downloads', esc(g.downloads.toLocaleString())]);
  facts.push(['Platforms', platIcons(g.platforms, g.playable_in_browser)]);
  if (present(g.engine)) facts.push(['Engine', esc(g.engine)]);
  if (Array.isArray(g.ai_tools) && g.ai_tools.length) facts.push(['Made with', esc(g.ai_tools.join(', '))]);
  if (g.multiplayer === true) facts.push(['Players', 'Multiplayer']);
  if (present(g.controls)) facts.push(['Controls', esc(g.controls)]);
  return facts;
}

function renderGame(slug, g, partial) {
  const sec = $('v-game');
  if (!sec) return;
  g = g || { slug, title: '' };
  const dl = g._dl || {};
  const creator = g.creator || {};
  let head = `<div class="gd-head"><h1>${esc(g.title)}</h1>`;
  if (creator.display_name) {
    head += `<div class="by">by <b>${esc(creator.display_name)}</b>` +
      (creator.verified ? `<span class="verified" title="Verified creator">${ic('i-verified', 'pi')}</span>` : '') + '</div>';
  }
  if (g.tagline) head += `<p class="tagline">${esc(g.tagline)}</p>`;
  head += `<div class="gd-actions">${actionButton(slug, g, 'lg')}` +
    (dl.build && dl.web ? `<button class="btn lg ghost" data-act="web" data-slug="${esc(slug)}">${ic('p-web', 'pi')}Play in browser</button>` : '') +
    libraryButton(Object.assign({}, g, { slug })) +
    (S.installed.has(slug) ? `<button class="btn lg ghost icon" title="Open folder" data-act="folder" data-slug="${esc(slug)}">${ic('i-folder')}</button>` : '') +
    '</div></div>';
  const hero = `<div class="gd-hero" style="--acc:${safeColor(g.accent)}">${imgTag(g.header_url || g.cover_url, '', false, 'bg')}` +
    `<div class="fadeout"></div><button class="back" data-act="back">${ic('i-left')}Back</button>${head}</div>`;

  let main = '';
  const shots = listOf(g.screenshots).filter((u) => typeof u === 'string' && u);
  if (shots.length) {
    main += `<div class="shots"><button class="main" data-act="lightbox" data-i="0" aria-label="View screenshots">${imgTag(shots[0], 'id="shot-main"', false)}</button>`;
    if (shots.length > 1) {
      main += '<div class="thumbs">' +
        shots.map((u, i) => `<button class="${i === 0 ? 'on' : ''}" data-act="shot" data-i="${i}">${imgTag(u)}</button>`).join('') + '</div>';
    }
    main += '</div>';
  }
  if (g.description_html) {
    main += `<h3 class="sec-title">About this game</h3><div class="prose" data-links>${sanitize(g.description_html)}</div>`;
  } else if (partial) {
    main += '<div class="sk sk-line" style="margin-top:30px"></div><div class="sk sk-line"></div><div class="sk sk-line" style="width:35%"></div>';
  }
  const releases = listOf(g.releases).filter((r) => r && typeof r === 'object').slice(0, 8);
  if (releases.length) {
    main += '<h3 class="sec-title">Versions</h3>' + releases.map((r, i) =>
      `<details class="release"${i === 0 ? ' open' : ''}><summary>v${esc(r.version)}` +
      (i === 0 ? '<span class="latest-tag">Latest</span>' : '') +
      (r.channel && r.channel !== 'stable' ? `<span class="tag">${esc(r.channel)}</span>` : '') +
      `<span class="muted">${esc(fmtDate(r.released_at))}</span></summary>` +
      (r.notes_html ? `<div class="prose" data-links>${sanitize(r.notes_html)}</div>` : '<p class="muted">No release notes.</p>') +
      '</details>').join('');
  }

  let side = '<div class="side-card"><h4>Reviews</h4>';
  const rating = g.rating;
  if (rating && rating.total) {
    const info = ratingInfo(rating);
    side += `<div class="rating"><span class="pct ${info.c}">${esc(rating.percent)}%</span>` +
      `<div><b class="${info.c}">${esc(info.t)}</b><div class="muted small">${esc(Number(rating.total).toLocaleString())} reviews</div></div></div>` +
      `<div class="bar"><i style="width:${clampPct(rating.percent)}%"></i></div>`;
  } else {
    side += '<p class="muted">No reviews yet</p>';
  }
  side += '</div><div class="side-card"><h4>Details</h4><dl class="facts">' +
    factsOf(slug, g).map(([k, v]) => `<dt>${k}</dt><dd>${v}</dd>`).join('') + '</dl></div>';
  const tags = listOf(g.tags);
  if (tags.length) {
    side += '<div class="side-card"><h4>Tags</h4><div class="tags">' +
      tags.map((t) => `<span class="tag" data-act="browse-tag" data-tag="${esc(t)}">${esc(t)}</span>`).join('') + '</div></div>';
  }
  const links = gameLinks(g);
  if (links.length) {
    side += '<div class="side-card"><h4>Links</h4><div class="links" style="display:grid;gap:8px">' +
      links.map(([url, icon, label]) => `<a class="btn ghost" tabindex="0" data-ext="${esc(url)}">${icon}${esc(label)}</a>`).join('') + '</div></div>';
  }
  const refocus = focusKeeper(sec);
  sec.innerHTML = hero + `<div class="gd-body"><div class="gd-main">${main}</div><aside>${side}</aside></div>`;
  refocus();
}

function openLightbox(i) {
  const g = S.games.get(S.gameSlug);
  const shots = g ? listOf(g.screenshots).filter((u) => typeof u === 'string' && u) : [];
  if (!shots.length) return;
  const n = shots.length;
  const k = (((Number(i) || 0) % n) + n) % n;
  const lb = $('lightbox');
  // Stepping redraws the buttons: a focused one hands the focus to its twin.
  const refocus = focusKeeper(lb);
  lb.dataset.i = String(k);
  lb.innerHTML = `<img src="${esc(img(shots[k]))}" alt="">` +
    (n > 1
      ? `<button class="hero-nav prev" data-act="lb-step" data-dir="-1">${ic('i-left')}</button>` +
        `<button class="hero-nav next" data-act="lb-step" data-dir="1">${ic('i-right')}</button>`
      : '') +
    `<button class="btn ghost icon x" data-act="lb-close">${ic('i-x')}</button>`;
  lb.hidden = false;
  refocus();
}

// Hides the screenshot viewer; a focus that was inside it (or lost with it) goes back to the
// large screenshot that opens it.
function closeLightbox() {
  const lb = $('lightbox');
  const a = document.activeElement;
  const lost = !a || a === document.body || lb.contains(a);
  lb.hidden = true;
  if (!lost) return;
  const shot = document.querySelector('#v-game [data-act="lightbox"]');
  if (shot && !shot.closest('[hidden], [inert]')) placeFocus(shot);
}

/* ------------------------------------------------------------------------
 * Service HTML
 *
 * Descriptions and release notes come from the service as HTML. They are
 * parsed into an inert template (nothing runs or loads) and written out again
 * from an allowlist: only plain text markup survives, with no ids, classes,
 * styles, data attributes or handlers. Links keep only absolute http(s)
 * targets (opened in the browser by the click router); images load through
 * the image scheme.
 * --------------------------------------------------------------------- */

const HTML_NS = 'http://www.w3.org/1999/xhtml';

// Elements removed together with everything inside them.
const SANITIZE_DROP = new Set([
  'script', 'style', 'iframe', 'object', 'embed', 'form', 'input', 'button', 'link', 'meta', 'base',
  'svg', 'math', 'template', 'noscript', 'textarea', 'select', 'option', 'optgroup', 'datalist', 'output',
  'video', 'audio', 'source', 'track', 'picture', 'canvas', 'map', 'area', 'frame', 'frameset', 'noframes',
  'noembed', 'applet', 'param', 'title', 'head', 'dialog', 'slot', 'xmp', 'plaintext', 'portal',
]);

// Elements kept, with the attributes each may keep besides `title`.
const SANITIZE_KEEP = {
  a: ['href'], abbr: [], b: [], blockquote: [], br: [], caption: [], cite: [], code: [], dd: [], del: [],
  details: [], div: [], dl: [], dt: [], em: [], figcaption: [], figure: [], h1: [], h2: [], h3: [], h4: [],
  h5: [], h6: [], hr: [], i: [], img: ['src', 'alt', 'width', 'height'], ins: [], kbd: [], li: [], mark: [],
  ol: ['start'], p: [], pre: [], q: [], s: [], samp: [], small: [], span: [], strong: [], sub: [], summary: [],
  sup: [], table: [], tbody: [], td: ['colspan', 'rowspan'], tfoot: [], th: ['colspan', 'rowspan'], thead: [],
  tr: [], u: [], ul: [], var: [], wbr: [],
};
const SANITIZE_VOID = new Set(['br', 'hr', 'img', 'wbr']);

function cleanAttrs(tag, el) {
  const allowed = SANITIZE_KEEP[tag];
  const kept = {};
  for (const a of Array.from(el.attributes || [])) {
    const name = String(a.name).toLowerCase();
    if (name !== 'title' && !allowed.includes(name)) continue;
    const value = String(a.value);
    if (name === 'href') {
      const url = safeUrl(value);
      if (url) kept.href = url;
    } else if (name === 'src') {
      const url = safeUrl(value);
      if (url) kept.src = img(url);
    } else if (['width', 'height', 'start', 'colspan', 'rowspan'].includes(name)) {
      if (/^\d{1,4}$/.test(value.trim())) kept[name] = value.trim();
    } else {
      kept[name] = value;
    }
  }
  if (tag === 'img') {
    if (!kept.src) return null;
    kept.loading = 'lazy';
    kept.decoding = 'async';
  }
  return Object.keys(kept).map((k) => ` ${k}="${esc(kept[k])}"`).join('');
}

function cleanNodes(nodes) {
  let out = '';
  for (const n of Array.from(nodes || [])) out += cleanNode(n);
  return out;
}

function cleanNode(n) {
  if (n.nodeType === 3) return esc(n.nodeValue);
  if (n.nodeType !== 1) return '';
  if (n.namespaceURI && n.namespaceURI !== HTML_NS) return '';
  const tag = String(n.localName || n.nodeName || '').toLowerCase();
  if (SANITIZE_DROP.has(tag)) return '';
  const inner = cleanNodes(n.childNodes);
  if (!Object.prototype.hasOwnProperty.call(SANITIZE_KEEP, tag)) return inner;
  const attrs = cleanAttrs(tag, n);
  if (attrs === null) return '';
  if (SANITIZE_VOID.has(tag)) return `<${tag}${attrs}>`;
  return `<${tag}${attrs}>${inner}</${tag}>`;
}

function sanitize(html) {
  if (html === null || html === undefined || html === '') return '';
  const t = document.createElement('template');
  t.innerHTML = String(html);
  return cleanNodes(t.content.childNodes);
}

/* ------------------------------------------------------------------------
 * Library view
 * --------------------------------------------------------------------- */

async function refreshLibrary() {
  if (!S.user) return;
  try {
    const lib = await invoke('api_library');
    const changed = JSON.stringify(lib) !== JSON.stringify(S.library);
    S.library = lib;
    for (const e of libEntries()) if (e && e.game && e.game.slug) S.summaries.set(e.game.slug, e.game);
    if (changed && S.view === 'library') renderLibrary();
  } catch (e) {
    if (e && e.status !== 401 && S.view === 'library' && S.library === null) {
      toast("Couldn't load your library", errMsg(e), 'err');
    }
  }
}

function libStatus(slug) {
  if (S.running.has(slug)) return { t: 'Running', c: 'run' };
  const d = S.downloads.get(slug);
  if (d && ACTIVE.has(d.phase)) return { t: phaseLabel(d), c: 'dl' };
  if (d && d.phase === 'error') return { t: 'Download failed', c: 'upd' };
  const inst = S.installed.get(slug);
  if (inst) {
    const u = S.updates.get(slug);
    if (u) return { t: `Update to ${u.to || 'latest'}`, c: 'upd' };
    return { t: `Installed - v${inst.version}`, c: 'inst' };
  }
  return { t: 'Not installed', c: '' };
}

function libSortKeys(item) {
  const e = item.entry;
  const inst = S.installed.get(item.slug);
  return {
    played: parseTime(e && e.last_played_at),
    added: parseTime(e && e.added_at) || parseTime(inst && inst.installed_at),
    playtime: Number(e && e.playtime_seconds) || 0,
    title: item.title === null || item.title === undefined ? '' : String(item.title),
  };
}

const LIB_SORTS = {
  recent: (a, b) => b.played - a.played || b.added - a.added,
  name: (a, b) => a.title.localeCompare(b.title),
  playtime: (a, b) => b.playtime - a.playtime,
  added: (a, b) => b.added - a.added,
};

// A game uninstalled while the library showed it stays listed, chosen, until another entry
// is chosen or the view is opened again: signed out, nothing else would list it, and its
// new main button (Install) keeps the place and the focus the Uninstall button had.
let libKept = null;

function libItems() {
  const map = new Map();
  for (const e of libEntries()) {
    if (!e || !e.game) continue;
    const slug = e.game.slug;
    map.set(slug, { slug, title: e.game.title, game: e.game, entry: e, owned: true });
  }
  for (const [slug, rec] of S.installed) {
    if (map.has(slug)) continue;
    const game = S.summaries.get(slug) || S.games.get(slug) || { slug, title: rec.title };
    map.set(slug, { slug, title: rec.title || slug, game, entry: null, owned: false });
  }
  if (libKept !== null && !map.has(libKept)) {
    const game = S.games.get(libKept) || S.summaries.get(libKept) || { slug: libKept, title: libKept };
    map.set(libKept, { slug: libKept, title: game.title || libKept, game, entry: null, owned: false });
  }
  let items = [...map.values()];
  if (S.lib.q) {
    const q = S.lib.q.toLowerCase();
    items = items.filter((i) => String(i.title === null || i.title === undefined ? '' : i.title).toLowerCase().includes(q));
  }
  if (S.lib.filter === 'installed') items = items.filter((i) => S.installed.has(i.slug));
  else if (S.lib.filter === 'updates') items = items.filter((i) => S.updates.has(i.slug));
  const cmp = LIB_SORTS[S.lib.sort] || LIB_SORTS.recent;
  return items
    .map((item) => ({ item, key: libSortKeys(item) }))
    .sort((a, b) => cmp(a.key, b.key))
    .map((x) => x.item);
}

function signinCta() {
  return '<div class="signin-cta"><img src="logo.svg" alt=""><h2>Your library lives here</h2>' +
    `<p class="muted">Sign in to sync the games you own on ${SITE_NAME}, track playtime and keep everything up to date.</p>` +
    '<button class="btn lg primary" data-act="signin">Sign in</button></div>';
}

function renderLibrary() {
  const sec = $('v-library');
  if (!sec) return;
  const items = libItems();
  if (!S.user && S.installed.size === 0 && libKept === null) {
    sec.innerHTML = signinCta();
    return;
  }
  if (S.lib.sel === null || !items.some((i) => i.slug === S.lib.sel)) S.lib.sel = items.length ? items[0].slug : null;
  const n = updateCount();
  const oldList = $('lib-list');
  const scroll = oldList ? oldList.scrollTop : 0;
  const oldFilter = $('lib-q');
  const typing = oldFilter && document.activeElement === oldFilter;
  const refocus = focusKeeper(sec);
  const seg = [['all', 'All'], ['installed', 'Installed'], ['updates', 'Updates' + (n ? ` (${n})` : '')]]
    .map(([v, label]) => `<button class="${v === S.lib.filter ? 'on' : ''}" data-act="lib-filter" data-v="${v}">${label}</button>`).join('');
  const sorts = [['recent', 'Recently played'], ['name', 'Name'], ['playtime', 'Playtime'], ['added', 'Recently added']];
  sec.innerHTML = '<div class="lib"><div class="lib-side"><div class="lib-tools">' +
    `<input id="lib-q" class="lib-filter" placeholder="Filter library" value="${esc(S.lib.q)}" spellcheck="false" autocomplete="off">` +
    `<div class="seg">${seg}</div>` +
    `<select class="select" data-change="lib-sort">${options(sorts, S.lib.sort)}</select></div>` +
    '<div class="lib-list" id="lib-list"></div></div><div class="lib-main" id="lib-main"></div></div>';
  renderLibList(items);
  $('lib-list').scrollTop = scroll;
  renderLibDetail();
  if (typing) {
    const f = $('lib-q');
    f.focus();
    f.setSelectionRange(f.value.length, f.value.length);
  } else {
    refocus();
  }
}

// The list is one tab stop (the chosen entry, else the first); the arrow keys move within it.
function renderLibList(items) {
  const list = $('lib-list');
  if (!list) return;
  items = items || libItems();
  const refocus = focusKeeper(list);
  const stop = items.some((i) => i.slug === S.lib.sel) ? S.lib.sel : items.length ? items[0].slug : null;
  let h = '';
  if (!S.user) {
    h += '<div class="notice" style="margin:6px">Showing installed games. <a tabindex="0" data-act="signin">Sign in</a> to sync your library.</div>';
  }
  for (const it of items) {
    const g = it.game || {};
    const st = libStatus(it.slug);
    const pic = g.cover_url || g.header_url;
    h += `<div class="lib-item${it.slug === S.lib.sel ? ' on' : ''}" tabindex="${it.slug === stop ? 0 : -1}" data-act="lib-select" data-slug="${esc(it.slug)}" style="--acc:${safeColor(g.accent)}">` +
      `<div class="th">${pic ? imgTag(pic) : ''}</div>` +
      `<div class="li-text"><div class="nm">${esc(it.title)}</div>` +
      `<div class="st ${st.c}" data-slot="libstatus" data-slug="${esc(it.slug)}">${esc(st.t)}</div></div></div>`;
  }
  if (!items.length) {
    const filtered = S.lib.q !== '' || S.lib.filter !== 'all';
    h += `<div class="empty-note small muted">${filtered ? 'Nothing matches.' : 'No games yet. Find something in the Store.'}</div>`;
  }
  list.innerHTML = h;
  refocus();
}

// Moves the list's tab stop to `item` and focuses it.
function libFocus(item) {
  for (const other of document.querySelectorAll('#lib-list .lib-item')) other.tabIndex = other === item ? 0 : -1;
  placeFocus(item);
}

// Arrow keys, Home and End move between the library list's entries.
function libListKey(item, key) {
  const items = [...document.querySelectorAll('#lib-list .lib-item')];
  const i = items.indexOf(item);
  const to = { ArrowDown: i + 1, ArrowUp: i - 1, Home: 0, End: items.length - 1 }[key];
  if (i < 0 || to === undefined || !items[to]) return false;
  libFocus(items[to]);
  items[to].scrollIntoView({ block: 'nearest' });
  return true;
}

// What decides the library detail's buttons besides the main one.
function libToolsKey(slug) {
  return `${S.installed.has(slug) ? 'i' : ''}${libEntry(slug) ? 'o' : ''}${S.user ? 'u' : ''}`;
}

function libTools(slug) {
  let h = actionButton(slug, infoFor(slug), 'lg');
  const s = esc(slug);
  if (S.installed.has(slug)) {
    h += `<button class="btn lg ghost icon" title="Open folder" data-act="folder" data-slug="${s}">${ic('i-folder')}</button>` +
      `<button class="btn lg ghost" title="Verify files" data-act="verify" data-slug="${s}">${ic('i-shield')}Verify files</button>` +
      `<button class="btn lg danger" data-act="uninstall" data-slug="${s}">${ic('i-trash')}Uninstall</button>`;
  }
  if (libEntry(slug)) {
    h += `<button class="btn lg ghost icon" title="Remove from library" data-act="lib-remove" data-slug="${s}">${ic('i-minus')}</button>`;
  } else if (S.user) {
    h += `<button class="btn lg ghost" data-act="lib-add" data-slug="${s}">${ic('i-plus')}Add to library</button>`;
  }
  return h;
}

function stat(label, value) {
  return `<div class="stat"><span>${label}</span><b>${value}</b></div>`;
}

function renderLibDetail() {
  const main = $('lib-main');
  if (!main) return;
  const slug = S.lib.sel;
  if (!slug) {
    main.innerHTML = '<div class="empty"><h3>No game selected</h3></div>';
    return;
  }
  const item = libItems().find((i) => i.slug === slug) ||
    { slug, game: S.summaries.get(slug) || {}, entry: libEntry(slug) || null };
  const e = item.entry;
  const g = (e && e.game) || item.game || {};
  const inst = S.installed.get(slug);
  const upd = S.updates.get(slug);
  const detail = S.games.get(slug);
  const notes = (e && e.latest && e.latest.notes_html) || (detail && detail.latest && detail.latest.notes_html);
  const title = g.title || (inst && inst.title) || slug;

  let h = `<div class="gd-hero" style="--acc:${safeColor(g.accent)}">${imgTag(g.header_url || g.cover_url, '', false, 'bg')}` +
    `<div class="fadeout"></div><div class="gd-head"><h1>${esc(title)}</h1><p class="tagline">${esc(g.tagline || '')}</p>` +
    `<div class="gd-actions" data-slot="libtools" data-slug="${esc(slug)}" data-tools="${libToolsKey(slug)}">${libTools(slug)}</div></div></div>`;

  let version = inst ? inst.version : offeredVersion(e && e._dl ? { _dl: e._dl, latest: e.latest } : detail) ||
    (e && e.latest && e.latest.version) || g.latest_version || '-';
  version = esc(version);
  if (upd) version += ` <span class="up-arrow" style="color:var(--accent)">\u2192</span> ${esc(upd.to)}`;
  h += '<div class="lib-stats">' +
    stat('Playtime', esc(fmtPlaytime(e && e.playtime_seconds))) +
    stat('Last played', esc(fmtAgo(e && e.last_played_at) || 'Never')) +
    stat('Version', version) +
    (inst ? stat('Size on disk', esc(fmtBytes(inst.size) || '-')) : '') +
    (e && e.added_at ? stat('Added', esc(fmtDate(e.added_at))) : '') +
    '</div>';

  h += '<div class="lib-body">';
  if (inst) h += `<h3 class="sec-title">Install location</h3><div class="mono muted selectable">${esc(inst.dir)}</div>`;
  if (upd) {
    if (typeof upd.notes_md === 'string' && upd.notes_md) {
      h += `<h3 class="sec-title">What's new in ${esc(upd.to)}</h3>` +
        `<div class="selectable">${esc(upd.notes_md).replace(/\r?\n/g, '<br>')}</div>`;
    }
  } else if (notes) {
    h += `<h3 class="sec-title">Latest release notes</h3><div class="prose" data-links>${sanitize(notes)}</div>`;
  }
  h += `<h3 class="sec-title">More</h3><button class="btn" data-act="game" data-slug="${esc(slug)}">View store page</button></div>`;
  main.innerHTML = h;
}

/* ------------------------------------------------------------------------
 * Settings view
 * --------------------------------------------------------------------- */

function setRow(title, desc, controls, descId) {
  return `<div class="set-row"><div class="lbl"><b>${title}</b>` +
    `<span${descId ? ` id="${descId}"` : ''}>${desc}</span></div>${controls || ''}</div>`;
}

function updatesText(n) {
  return n >= 1 ? `${n} update${n > 1 ? 's' : ''} available` : 'All installed games are up to date.';
}

function renderSettings() {
  const sec = $('v-settings');
  if (!sec) return;
  const boot = S.boot || {};
  const st = S.settings || {};
  const u = S.user;
  let account;
  if (u) {
    const role = u.role && u.role !== 'user' ? ` - ${esc(u.role)}` : '';
    account = `<div class="set-row">${avatar(u, 'lg')}<div class="lbl"><b>${esc(userName(u))}</b>` +
      `<span>@${esc(u.username)}${role}</span></div>` +
      `<button class="btn danger" data-act="signout">${ic('i-out')}Sign out</button></div>`;
  } else {
    account = setRow('Not signed in', 'Browsing works without an account. Sign in to sync your library and playtime.',
      '<button class="btn primary" data-act="signin">Sign in</button>');
  }
  const games =
    setRow('Install folder',
      `<span class="mono">${esc(boot.install_root)}</span><br>New installs go here. Games already installed stay where they are.`,
      `<button class="btn" data-act="pick-dir">${ic('i-folder')}Change</button>` +
      (st.install_dir ? '<button class="btn ghost" data-act="reset-dir">Reset</button>' : '')) +
    setRow('Update games automatically', 'Checks on startup and every 30 minutes. Running games update after you close them.',
      `<label class="switch"><input type="checkbox" data-change="auto-update"${st.auto_update_games === true ? ' checked' : ''}><span class="knob"></span></label>`) +
    setRow('Check for game updates', updatesText(S.updates.size),
      `<button class="btn" data-act="check-games">${ic('i-refresh')}Check now</button>`);
  const offer = S.launcherUpdate;
  const launcher =
    setRow(`Zorvane ${esc(boot.version)}`,
      offer ? `Version ${esc(offer.version)} is available.` : 'Checks for updates when it starts.',
      offer
        ? `<button class="btn primary" data-act="launcher-install">${ic('i-download')}Update and restart</button>`
        : `<button class="btn" data-act="launcher-check">${ic('i-refresh')}Check for updates</button>`,
      'lu-status') +
    setRow('Cache', 'Store pages and images are cached for instant loading.',
      `<button class="btn" data-act="cache-clear">${ic('i-trash')}Clear cache</button>`, 'cache-size');
  const locked = boot.api_env ? ' disabled' : '';
  const advanced =
    setRow('API server',
      (boot.api_env ? 'Set by the ZORVANE_API environment variable.' : `Leave empty for ${DEFAULT_API}.`) +
      (boot.fixtures ? ' <span class="fx-flag">FIXTURES MODE</span>' : '')) +
    '<form id="api-form" class="set-row no-border">' +
    `<input class="input mono grow" name="api" placeholder="${DEFAULT_API}" value="${esc(st.api_base || '')}" spellcheck="false" autocomplete="off"${locked}>` +
    `<button class="btn" type="submit"${locked}>Save</button></form>` +
    `<p class="muted small">Current: <span class="mono">${esc(boot.api_base)}</span> - ${esc(OS_NAME[boot.platform] || boot.platform)} ${esc(boot.arch)}</p>`;
  sec.innerHTML = '<div class="settings"><h1>Settings</h1>' +
    `<div class="card-s"><h3>Account</h3>${account}</div>` +
    `<div class="card-s"><h3>Games</h3>${games}</div>` +
    `<div class="card-s"><h3>Launcher</h3>${launcher}</div>` +
    `<div class="card-s"><h3>Advanced</h3>${advanced}</div></div>`;
  // A failure leaves the first text; the rejection goes to the error log.
  invoke('cache_info').then((bytes) => {
    const el = $('cache-size');
    if (el) el.textContent = `Using ${fmtBytes(bytes) || '0 B'}. Store pages and images are cached for instant loading.`;
  });
}

async function saveSettings(patch) {
  try {
    const r = await invoke('settings_set', { patch });
    S.settings = (r && r.settings) || {};
    if (S.boot && r) {
      S.boot.api_base = r.api_base;
      S.boot.install_root = r.install_root;
    }
    return true;
  } catch (e) {
    toast("Couldn't save settings", errMsg(e), 'err');
    return false;
  }
}

async function launcherCheck() {
  const status = $('lu-status');
  if (status) status.textContent = 'Checking...';
  try {
    const offer = await invoke('launcher_check_update');
    if (offer) {
      S.launcherUpdate = offer;
      showLauncherBanner(offer);
    } else {
      S.launcherUpdate = null;
      toast('Zorvane is up to date', `Version ${S.boot ? S.boot.version : ''}`);
    }
  } catch (e) {
    toast("Couldn't check for updates", errMsg(e), 'err');
  }
  if (S.view === 'settings') renderSettings();
}

function bannerNote(notes) {
  if (typeof notes !== 'string' || !notes) return '';
  return [...notes.split('\n')[0]].slice(0, 120).join('');
}

function showLauncherBanner(offer) {
  const b = $('banner');
  if (!b || !offer) return;
  const notes = typeof offer.notes === 'string' ? offer.notes : '';
  b.innerHTML = ic('i-up') +
    `<div class="grow">Zorvane ${esc(offer.version)} is available.${notes ? ` <span class="muted">${esc(bannerNote(notes))}</span>` : ''}</div>` +
    '<button class="btn sm primary" data-act="launcher-install">Update and restart</button>' +
    '<button class="btn sm ghost" data-act="banner-close">Later</button>';
  b.hidden = false;
}

async function launcherInstall() {
  const b = $('banner');
  b.innerHTML = '<span class="spinner"></span><div class="grow" id="lu-progress">Downloading the update...</div>';
  b.hidden = false;
  try {
    await invoke('launcher_install_update');
  } catch (e) {
    b.hidden = true;
    toast('Launcher update failed', errMsg(e), 'err');
  }
}

/* ------------------------------------------------------------------------
 * Downloads bar and panel
 * --------------------------------------------------------------------- */

function onProgress(p) {
  if (!p || !p.slug) return;
  const prev = S.downloads.get(p.slug);
  if (p.phase === 'done' || p.phase === 'cancelled') S.downloads.delete(p.slug);
  else S.downloads.set(p.slug, p);
  if (p.phase === 'done') {
    toast(p.update ? `${p.title} updated` : `${p.title} is ready to play`, `Version ${p.version}`, '',
      { label: 'Play', fn: () => doPlay(p.slug) });
    // What the installation set aside in the install folder, said once.
    if (p.error) toast('Folder set aside', p.error, '');
  }
  if (p.phase === 'error' && (!prev || prev.phase !== 'error')) {
    toast(`${p.title} download failed`, p.error || '', 'err', { label: 'Retry', fn: () => doInstall(p.slug) });
  }
  refreshSlug(p.slug);
  renderDownloads();
}

// The entry the bar follows: the first one being worked on, else the first waiting one.
function currentDownload() {
  const active = [...S.downloads.values()].filter((d) => ACTIVE.has(d.phase));
  return active.find((d) => d.phase === 'downloading' || d.phase === 'verifying' || d.phase === 'waiting' || d.phase === 'installing') || active[0] || null;
}

function speedText(d) {
  return ` - ${fmtBytes(d.bps)}/s - ${fmtEta(d.total - d.downloaded, d.bps)}`;
}

// What the bar shows: visibility, the header dot, fill width, summary and queue texts.
function dlBar() {
  const all = [...S.downloads.values()];
  const active = all.filter((d) => ACTIVE.has(d.phase));
  const cur = currentDownload();
  const bar = { show: all.length > 0, dot: active.length > 0, fill: 0, text: '', extra: '' };
  if (cur) {
    bar.fill = cur.phase === 'installing' || cur.phase === 'verifying' ? 100 : clampPct(pctOf(cur));
    bar.text = `${cur.title}: ${phaseLabel(cur)}`;
    if (cur.phase === 'downloading' && cur.bps) bar.text += speedText(cur);
  } else {
    const failed = all.find((d) => d.phase === 'error');
    bar.text = failed ? `${failed.title}: download failed` : 'Downloads';
  }
  const more = active.length - (cur ? 1 : 0);
  bar.extra = more > 0 ? `${more} more in queue` : '';
  return bar;
}

function renderDownloads() {
  const bar = dlBar();
  const dot = document.querySelector('#dl-btn .dot');
  if (dot) dot.hidden = !bar.dot;
  const el = $('dlbar');
  const panel = $('dlpanel');
  if (!bar.show) {
    hidePopover(panel);
    el.hidden = true;
    $('dl-btn').classList.remove('active');
    return;
  }
  el.hidden = false;
  $('dl-fill').style.width = bar.fill + '%';
  setText($('dl-text'), bar.text);
  setText($('dl-extra'), bar.extra);
  if (!panel.hidden) renderDlPanel();
}

const DL_CANCEL = ['Cancel', 'i-x', 'dl-cancel'];
const DL_BUTTONS = {
  error: [['Retry', 'i-refresh', 'install'], ['Dismiss', 'i-x', 'dl-dismiss']],
  paused: [['Resume', 'i-play', 'dl-resume'], DL_CANCEL],
  installing: [],
  verifying: [DL_CANCEL],
  waiting: [DL_CANCEL],
};
const DL_BUTTONS_DEFAULT = [['Pause', 'i-pause', 'dl-pause'], DL_CANCEL];

function dlButtons(phase) {
  return Object.prototype.hasOwnProperty.call(DL_BUTTONS, phase) ? DL_BUTTONS[phase] : DL_BUTTONS_DEFAULT;
}

// The status line of a panel entry: its text and whether it reports a failure.
function dlStatus(d) {
  if (d.phase === 'error') return { text: d.error || 'Failed', err: true };
  if (d.phase === 'downloading') {
    return { text: `${fmtBytes(d.downloaded)} of ${fmtBytes(d.total)}` + (d.bps ? speedText(d) : ''), err: false };
  }
  return { text: phaseLabel(d) + (d.total ? ` - ${fmtBytes(d.total)}` : ''), err: false };
}

// What a panel entry shows: its classes, texts, buttons and bar width.
function dlRow(d) {
  const st = dlStatus(d);
  return {
    cls: `dl-item ${d.phase}`,
    title: `${d.title} `,
    version: `v${d.version}`,
    buttons: dlButtons(d.phase),
    status: st.text,
    statusCls: st.err ? 's err' : 's',
    width: (d.phase === 'installing' ? 100 : clampPct(Math.floor(pctOf(d)))) + '%',
  };
}

function dlButtonMarkup(slug, [title, icon, act]) {
  return `<button class="btn sm ghost icon" title="${title}" data-act="${act}" data-slug="${esc(slug)}">${ic(icon)}</button>`;
}

// Brings one panel entry up to date without replacing its elements: the panel is patched
// at every progress event, and a button replaced between a press and its release would
// never receive the click.
function patchDlRow(row, d) {
  const r = dlRow(d);
  if (row.className !== r.cls) row.className = r.cls;
  const t = row.querySelector('.t');
  const name = t.firstChild;
  if (name && name.nodeType === 3) {
    if (name.data !== r.title) name.data = r.title;
  } else {
    t.prepend(r.title);
  }
  setText(t.querySelector('span'), r.version);
  const acts = row.querySelector('.acts');
  const buttons = acts.children;
  if (buttons.length !== r.buttons.length) {
    acts.innerHTML = r.buttons.map((b) => dlButtonMarkup(d.slug, b)).join('');
  } else {
    r.buttons.forEach(([title, icon, act], i) => {
      const b = buttons[i];
      if (b.title !== title) b.title = title;
      if (b.dataset.act !== act) b.dataset.act = act;
      if (b.dataset.slug !== d.slug) b.dataset.slug = d.slug;
      const use = b.querySelector('use');
      if (use && use.getAttribute('href') !== '#' + icon) use.setAttribute('href', '#' + icon);
    });
  }
  const st = row.querySelector('.s');
  if (st.className !== r.statusCls) st.className = r.statusCls;
  setText(st, r.status);
  const fill = row.querySelector('.bar i');
  if (fill.style.width !== r.width) fill.style.width = r.width;
}

function renderDlPanel() {
  const panel = $('dlpanel');
  const refocus = focusKeeper(panel);
  const entries = [...S.downloads.values()];
  let head = panel.firstElementChild;
  if (!head || head.tagName !== 'H3') {
    panel.innerHTML = '<h3>Downloads</h3>';
    head = panel.firstElementChild;
  }
  const note = panel.querySelector(':scope > .empty-note');
  if (entries.length && note) note.remove();
  if (!entries.length && !note) head.insertAdjacentHTML('afterend', '<div class="empty-note small muted">Nothing downloading.</div>');
  const rows = new Map();
  for (const row of panel.querySelectorAll(':scope > .dl-item')) rows.set(row.dataset.slug, row);
  let prev = head;
  for (const d of entries) {
    let row = rows.get(d.slug);
    rows.delete(d.slug);
    if (!row) {
      row = document.createElement('div');
      row.dataset.slug = d.slug;
      row.innerHTML = '<div class="t"> <span class="muted small"></span></div><div class="acts"></div>' +
        '<div class="s"></div><div class="bar"><i></i></div>';
    }
    patchDlRow(row, d);
    if (prev.nextElementSibling !== row) prev.after(row);
    prev = row;
  }
  for (const row of rows.values()) row.remove();
  refocus();
  // A focused control gone without a twin: the focus stays in the open panel.
  const a = document.activeElement;
  if (!panel.hidden && (!a || a === document.body)) placeFocus(tabStops(panel)[0] || panel);
}

/* ------------------------------------------------------------------------
 * Account and sign-in
 * --------------------------------------------------------------------- */

function userName(u) {
  return (u && (u.display_name || u.username)) || '';
}

function siteBase() {
  return (S.boot && S.boot.site_base) || '';
}

function renderAccount() {
  const el = $('account');
  if (!el) return;
  if (!S.user) {
    el.className = 'account out';
    el.textContent = 'Sign in';
    return;
  }
  el.className = 'account';
  el.innerHTML = avatar(S.user) + `<span class="nm">${esc(userName(S.user) || 'Account')}</span>`;
}

function avatar(u, cls) {
  const c = cls ? ' ' + cls : '';
  if (u && u.avatar_url) return `<span class="avatar${c}">${imgTag(u.avatar_url, '', false)}</span>`;
  const first = [...String(userName(u) || '?')][0] || '?';
  return `<span class="avatar${c}">${esc(first.toUpperCase())}</span>`;
}

function openAccountMenu(opener, ev) {
  const menu = $('menu');
  if (!menu.hidden) {
    hidePopover(menu);
    return;
  }
  const u = S.user || {};
  menu.innerHTML = `<div class="who"><b>${esc(userName(u))}</b><div class="muted small">@${esc(u.username)}</div></div>` +
    `<button data-act="ext" data-url="${esc(siteBase() + '/settings')}">${ic('i-user')}Account on ${SITE_NAME}</button>` +
    `<button data-act="nav" data-view="library">${ic('i-play')}Library</button>` +
    `<button data-act="nav" data-view="settings">${ic('i-gear')}Settings</button>` +
    `<button data-act="signout">${ic('i-out')}Sign out</button>`;
  showPopover(menu, opener || $('account'), ev);
}

// Bumped whenever the sign-in card is replaced or closed, so a late answer
// of an earlier card does not draw over the current one.
let signinGen = 0;

function signinForm() {
  return `<button class="x" data-act="modal-close" aria-label="Close">${ic('i-x')}</button>` +
    '<img class="logo" src="logo.svg" alt="">' +
    '<h2>Sign in to Zorvane</h2>' +
    `<p class="sub">Sync your library and playtime with ${SITE_NAME}</p>` +
    `<button class="btn lg primary wide" data-act="device-login">${ic('i-ext')}Sign in with browser</button>` +
    '<div class="or">or use your password</div>' +
    '<form id="login-form" autocomplete="on">' +
    '<label for="lg-login">Username or email</label>' +
    '<input id="lg-login" name="login" autocomplete="username" spellcheck="false" required>' +
    '<label for="lg-pass">Password</label>' +
    '<input id="lg-pass" name="password" type="password" autocomplete="current-password" required>' +
    '<div id="lg-err" class="err-msg"></div>' +
    '<button id="lg-submit" class="btn primary wide" type="submit">Sign in</button></form>' +
    `<p class="small muted center">New here? <a tabindex="0" data-ext="${esc(siteBase() + '/signup')}">Create an account</a></p>`;
}

function openSignIn() {
  showModal(`<div class="modal-card" id="signin-card">${signinForm()}</div>`);
  signinGen += 1;
  setTimeout(() => {
    const f = $('lg-login');
    if (f) f.focus();
  }, 30);
}

async function submitLogin(form) {
  const err = $('lg-err');
  const btn = $('lg-submit');
  if (err) err.textContent = '';
  if (btn) {
    btn.disabled = true;
    btn.innerHTML = '<span class="spinner"></span>Signing in...';
  }
  const field = (name) => {
    const el = form.elements.namedItem(name);
    return el ? el.value : '';
  };
  try {
    await invoke('auth_login', { login: field('login'), password: field('password') });
    closeModal();
  } catch (e) {
    if (err) err.textContent = errMsg(e);
    if (btn) {
      btn.disabled = false;
      btn.textContent = 'Sign in';
    }
  }
}

async function deviceLogin() {
  const card = $('signin-card');
  if (!card) return;
  signinGen += 1;
  const gen = signinGen;
  card.innerHTML = '<div class="waiting"><span class="spinner"></span>Starting...</div>';
  let info;
  try {
    info = (await invoke('auth_device_start')) || {};
  } catch (e) {
    const c = $('signin-card');
    if (!c || gen !== signinGen) return;
    c.innerHTML = `<button class="x" data-act="modal-close" aria-label="Close">${ic('i-x')}</button>` +
      `<h2>Couldn't start sign-in</h2><p class="sub">${esc(errMsg(e))}</p>` +
      '<button class="btn wide" data-act="signin">Back</button>';
    return;
  }
  const c = $('signin-card');
  if (!c || gen !== signinGen) return;
  c.innerHTML = `<button class="x" data-act="device-cancel" aria-label="Close">${ic('i-x')}</button>` +
    '<img class="logo" src="logo.svg" alt="">' +
    '<h2>Approve in your browser</h2>' +
    `<p class="sub">We opened ${SITE_NAME}. Check that it shows this code:</p>` +
    `<div class="code selectable">${esc(info.user_code)}</div>` +
    '<div class="waiting"><span class="spinner"></span>Waiting for approval...</div>' +
    '<div class="modal-row">' +
    `<button class="btn wide" data-act="ext" data-url="${esc(info.verification_uri_complete)}">${ic('i-ext')}Open browser again</button>` +
    '<button class="btn ghost" data-act="device-cancel">Cancel</button></div>';
}

// What had the focus when the modal opened: the element, and a selector that finds its
// redrawn twin. The focus goes back there when the modal closes.
let modalOpener = null;

function openerOf(el) {
  if (!el || el === document.body || !el.dataset) return null;
  let sel = el.id ? '#' + CSS.escape(el.id) : '';
  if (!sel && el.dataset.slot === 'act') {
    // A game's main button: its twin is the same slot, whatever kind it has become.
    sel = `[data-slot="act"][data-slug="${CSS.escape(el.dataset.slug || '')}"]`;
  } else if (!sel && el.dataset.change) {
    sel = `[data-change="${CSS.escape(el.dataset.change)}"]`;
  } else if (!sel && el.dataset.act) {
    for (const k of ['act', 'slug', 'v', 'view', 'dir', 'tag', 'i']) {
      const v = el.dataset[k];
      if (v !== undefined) sel += `[data-${k}="${CSS.escape(v)}"]`;
    }
  }
  return { el, sel };
}

// Gives `el` the focus on the person's behalf. The ring shows: the engine shows none for a
// focus given by script after a pointer press, and the person must see where Enter acts.
function placeFocus(el) {
  if (el) el.focus({ focusVisible: true });
}

// Notes the focused element inside `root` before `root` is redrawn; the function returned
// gives the focus to its redrawn twin, so a keyboard user keeps their place. A game's tool
// that is gone from the redrawn row (Uninstall once the game is uninstalled) hands the
// focus to the game's main button there.
function focusKeeper(root) {
  const a = document.activeElement;
  const was = root && a && a !== root && root.contains(a) ? openerOf(a) : null;
  const slug = was && was.el.dataset ? was.el.dataset.slug : undefined;
  return () => {
    if (!was || was.el.isConnected || !was.sel) return;
    const now = document.activeElement;
    if (now && now !== document.body && now.isConnected) return;
    let again = root.querySelector(was.sel);
    if ((!again || again.disabled) && slug !== undefined) {
      again = root.querySelector(`[data-slot="act"][data-slug="${CSS.escape(slug)}"]`);
    }
    if (!again || again.disabled || again.getClientRects().length === 0) return;
    if (again.classList.contains('lib-item')) libFocus(again);
    else placeFocus(again);
  };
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
  if (opener && (!a || a === document.body)) {
    const el = opener.el.isConnected ? opener.el : opener.sel ? document.querySelector(opener.sel) : null;
    if (el && !el.closest('[hidden], [inert]')) placeFocus(el);
  }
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
  const i = stops.indexOf(document.activeElement);
  const to = ev.shiftKey ? (i === 0 ? stops.length - 1 : -1) : (i === stops.length - 1 ? 0 : -1);
  if (to < 0) return;
  ev.preventDefault();
  placeFocus(stops[to]);
}

function onAuthChanged(user) {
  const wasSignedIn = !!S.user;
  S.user = user || null;
  renderAccount();
  if (!S.user) {
    S.library = null;
    for (const g of S.games.values()) if (g && typeof g === 'object') delete g.in_library;
  } else if (!wasSignedIn) {
    toast(`Signed in as ${userName(S.user)}`);
    refreshLibrary();
    S.games.delete(S.gameSlug);
  }
  if (S.view === 'library') renderLibrary();
  else if (S.view === 'settings') renderSettings();
  else if (S.view === 'game') openGame(S.gameSlug);
}

/* ------------------------------------------------------------------------
 * Page input: clicks, actions, forms and keys
 * --------------------------------------------------------------------- */

function clearSearch() {
  S.browse.tag = '';
  S.browse.q = '';
  const q = $('q');
  if (q) q.value = '';
}

function currentShots() {
  const g = S.games.get(S.gameSlug);
  return g ? listOf(g.screenshots).filter((u) => typeof u === 'string' && u) : [];
}

const ACTIONS = {
  'nav': (el) => {
    const view = el.dataset.view;
    if (view === 'store' && S.view === 'store') $('v-store').scrollTo({ top: 0, behavior: 'smooth' });
    else go(view);
  },
  'back': () => back(),
  'game': (el) => go('game', { slug: el.dataset.slug }),
  'install': (el) => doInstall(el.dataset.slug),
  'play': (el) => doPlay(el.dataset.slug),
  'update': (el) => doUpdate(el.dataset.slug),
  'web': (el) => doWeb(el.dataset.slug),
  'android': (el) => doInstall(el.dataset.slug),
  'dl-toggle': (el) => {
    const slug = el.dataset.slug;
    const d = S.downloads.get(slug);
    if (!d) return;
    if (d.phase === 'paused') invoke('dl_resume', { slug });
    else if (d.phase === 'downloading' || d.phase === 'queued') invoke('dl_pause', { slug });
  },
  'dl-pause': (el) => invoke('dl_pause', { slug: el.dataset.slug }),
  'dl-resume': (el) => invoke('dl_resume', { slug: el.dataset.slug }),
  'dl-cancel': (el) => invoke('dl_cancel', { slug: el.dataset.slug }),
  'dl-dismiss': (el) => {
    const slug = el.dataset.slug;
    invoke('dl_dismiss', { slug });
    S.downloads.delete(slug);
    renderDownloads();
    refreshSlug(slug);
  },
  'toggle-downloads': (el, ev) => {
    const panel = $('dlpanel');
    if (panel.hidden) {
      closePopovers();
      renderDlPanel();
      showPopover(panel, el, ev);
      $('dl-btn').classList.add('active');
    } else {
      closePopovers();
    }
  },
  'folder': (el) => invoke('open_game_folder', { slug: el.dataset.slug }).catch((e) => toast("Can't open folder", errMsg(e), 'err')),
  'verify': (el) => doVerify(el.dataset.slug, el),
  'uninstall': (el) => doUninstall(el.dataset.slug),
  'lib-add': (el) => setOwned(el.dataset.slug, true),
  'lib-remove': (el) => setOwned(el.dataset.slug, false),
  'lib-select': (el) => {
    const slug = el.dataset.slug;
    if (slug !== libKept) libKept = null;
    S.lib.sel = slug;
    for (const item of document.querySelectorAll('.lib-item')) {
      item.classList.toggle('on', item.dataset.slug === slug);
      item.tabIndex = item.dataset.slug === slug ? 0 : -1;
    }
    renderLibDetail();
    const main = $('lib-main');
    if (main) main.scrollTop = 0;
  },
  'lib-filter': (el) => {
    S.lib.filter = el.dataset.v;
    renderLibrary();
  },
  'browse-tag': (el) => {
    clearSearch();
    S.browse.tag = el.dataset.tag || '';
    go('browse');
  },
  'browse-sort': (el) => {
    clearSearch();
    S.browse.sort = el.dataset.sort || 'popular';
    go('browse');
  },
  'browse-web': () => {
    clearSearch();
    S.browse.platform = 'web';
    S.browse.sort = 'popular';
    go('browse');
  },
  'browse-clear': () => {
    clearSearch();
    loadBrowse(true);
  },
  'scroll': (el) => {
    const row = el.parentElement && el.parentElement.querySelector('.scroller');
    if (row) row.scrollBy({ left: Number(el.dataset.dir) * row.clientWidth * 0.85, behavior: 'smooth' });
  },
  'hero-go': (el) => heroGo(Number(el.dataset.i)),
  'hero-step': (el) => heroGo(heroIndex + Number(el.dataset.dir)),
  'shot': (el) => {
    const i = Number(el.dataset.i) || 0;
    const shots = currentShots();
    const main = $('shot-main');
    if (!main || !shots[i]) return;
    main.src = img(shots[i]);
    const frame = main.closest('.main');
    if (frame) frame.dataset.i = String(i);
    for (const b of el.parentElement.querySelectorAll('[data-act="shot"]')) b.classList.toggle('on', b === el);
  },
  'lightbox': (el) => openLightbox(Number(el.dataset.i) || 0),
  'lb-step': (el) => openLightbox(Number($('lightbox').dataset.i || 0) + Number(el.dataset.dir)),
  'lb-close': () => closeLightbox(),
  'account': (el, ev) => (S.user ? openAccountMenu(el, ev) : openSignIn()),
  'signin': () => {
    closePopovers();
    openSignIn();
  },
  'signout': async () => {
    closePopovers();
    await invoke('auth_logout');
    toast('Signed out');
  },
  'modal-close': () => closeModal(),
  'device-login': () => deviceLogin(),
  'device-cancel': () => {
    invoke('auth_device_cancel');
    closeModal();
  },
  'ext': (el) => invoke('open_external', { url: el.dataset.url || '' }).catch(() => {}),
  'pick-dir': async () => {
    const dir = await invoke('pick_folder');
    if (dir && (await saveSettings({ install_dir: dir }))) {
      renderSettings();
      toast('Install folder changed', dir);
    }
  },
  'reset-dir': async () => {
    if (await saveSettings({ install_dir: '' })) renderSettings();
  },
  'check-games': async (el) => {
    el.disabled = true;
    try {
      const list = await invoke('check_game_updates');
      const n = Array.isArray(list) ? list.length : 0;
      toast(n === 0 ? 'All games are up to date' : `${n} ${n === 1 ? 'update' : 'updates'} found`);
    } catch (e) {
      toast("Couldn't check for updates", errMsg(e), 'err');
    }
    if (S.view === 'settings') renderSettings();
  },
  'launcher-check': () => launcherCheck(),
  'launcher-install': () => launcherInstall(),
  'banner-close': () => {
    $('banner').hidden = true;
  },
  'cache-clear': async () => {
    await invoke('cache_clear');
    imgMemo.clear();
    toast('Cache cleared');
    renderSettings();
  },
  'retry-home': () => {
    $('v-store').innerHTML = '';
    refreshHome();
  },
};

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

function onClick(ev) {
  const t = targetElement(ev);
  if (!t) return;
  // Service HTML: its own attributes never route; only its web links leave, through the browser.
  const service = t.closest('[data-links]');
  const ext = t.closest('[data-ext]');
  if (ext && !(service && service.contains(ext))) {
    ev.preventDefault();
    invoke('open_external', { url: ext.getAttribute('data-ext') }).catch(() => {});
    return;
  }
  const link = t.closest('a[href]');
  if (link && service && service.contains(link)) {
    ev.preventDefault();
    const url = safeUrl(link.getAttribute('href'));
    if (url) invoke('open_external', { url }).catch((e) => toast("Can't open the link", errMsg(e), 'err'));
    return;
  }
  let el = clickedAction(t, ev);
  if (el && el.closest('[data-links]')) el = null;
  if (el && !pressedHere(el, ev)) return;
  if (!el || el.disabled || el.hasAttribute('disabled') || el.getAttribute('aria-disabled') === 'true') {
    if (!t.closest('#menu, #account, #dlpanel, #dl-btn, #dlbar')) closePopovers();
    return;
  }
  if (el.tagName === 'A') ev.preventDefault();
  const act = el.dataset.act;
  const inMenu = !!el.closest('#menu');
  if (!inMenu && !el.closest('#dlpanel') && act !== 'toggle-downloads' && act !== 'account') closePopovers();
  if (inMenu) hidePopover($('menu'));
  const handler = Object.prototype.hasOwnProperty.call(ACTIONS, act) ? ACTIONS[act] : null;
  if (handler) handler(el, ev);
}

function onChange(ev) {
  const el = ev.target;
  const name = el && el.dataset ? el.dataset.change : undefined;
  switch (name) {
    case 'browse-sort':
      S.browse.sort = el.value;
      loadBrowse(true);
      break;
    case 'browse-platform':
      S.browse.platform = el.value;
      loadBrowse(true);
      break;
    case 'lib-sort':
      S.lib.sort = el.value;
      renderLibrary();
      break;
    case 'auto-update':
      saveSettings({ auto_update_games: el.checked });
      break;
    default:
      break;
  }
}

async function saveApiServer(form) {
  const field = form.elements.namedItem('api');
  if (!(await saveSettings({ api_base: field ? field.value : '' }))) return;
  toast('API server saved', S.boot ? S.boot.api_base : '');
  S.games.clear();
  S.home = null;
  S.library = null;
  refreshHome();
  refreshLibrary();
  renderSettings();
}

function onSubmit(ev) {
  ev.preventDefault();
  const form = ev.target;
  if (form.id === 'login-form') submitLogin(form);
  else if (form.id === 'api-form') saveApiServer(form);
}

function onInput(ev) {
  const t = ev.target;
  if (t.id === 'q') {
    searchSoon();
  } else if (t.id === 'lib-q') {
    S.lib.q = t.value;
    renderLibList();
  }
}

function onKey(ev) {
  const t = ev.target;
  const field = !!t && ['INPUT', 'TEXTAREA', 'SELECT'].includes(t.tagName);
  const lb = $('lightbox');
  const q = $('q');
  const key = ev.key;
  // Shift+Tab can arrive with the key "Unidentified"; the physical key still says Tab.
  if ((key === 'Tab' || ev.code === 'Tab') && !lb.hidden) {
    trapTab(ev, lb);
    return;
  }
  if ((key === 'Tab' || ev.code === 'Tab') && !$('modal').hidden) {
    trapTab(ev, $('modal'));
    return;
  }
  if ((key === 'Tab' || ev.code === 'Tab') && !$('menu').hidden) {
    trapTab(ev, $('menu'));
    return;
  }
  if ((key === 'Tab' || ev.code === 'Tab') && !$('dlpanel').hidden) {
    trapTab(ev, $('dlpanel'));
    return;
  }
  if ((key === 'Tab' || ev.code === 'Tab') && !ev.altKey && !ev.ctrlKey && !ev.metaKey) {
    wrapTab(ev);
    return;
  }
  if (key === 'Escape') {
    const modal = $('modal');
    if (!lb.hidden) {
      closeLightbox();
    } else if (!modal.hidden) {
      invoke('auth_device_cancel');
      closeModal();
    } else if (!$('menu').hidden || !$('dlpanel').hidden) {
      closePopovers();
    } else if (q.value && document.activeElement === q) {
      ev.preventDefault(); // keeps the field's own clearing, and its input event, from searching
      q.value = '';
    } else if (!field && S.view !== 'store') {
      back();
    }
    return;
  }
  if (key === 'Enter' && t === q) {
    searchNow();
    return;
  }
  if ((ev.ctrlKey || ev.metaKey) && (key === 'f' || key === 'k')) {
    ev.preventDefault();
    q.focus();
    q.select();
    return;
  }
  if (ev.altKey && key === 'ArrowLeft') {
    ev.preventDefault();
    back();
    return;
  }
  if (!lb.hidden && (key === 'ArrowLeft' || key === 'ArrowRight')) {
    openLightbox(Number(lb.dataset.i || 0) + (key === 'ArrowLeft' ? -1 : 1));
    return;
  }
  if (key === 'Enter' && !field && t && t.classList && t.classList.contains('card')) {
    go('game', { slug: t.dataset.slug });
    return;
  }
  // Links drawn without an address (they act through the click handler) answer Enter too.
  if (key === 'Enter' && !field && t && t.tagName === 'A' && !t.hasAttribute('href') &&
      (t.dataset.act || t.dataset.ext)) {
    ev.preventDefault();
    t.click();
    return;
  }
  if (t && t.classList && t.classList.contains('lib-item') && !ev.altKey && !ev.ctrlKey && !ev.metaKey) {
    if (key === 'Enter' || key === ' ') {
      ev.preventDefault();
      ACTIONS['lib-select'](t, ev);
    } else if (libListKey(t, key)) {
      ev.preventDefault();
    }
  }
}

function wire() {
  window.addEventListener('pointerdown', onPointerDown, true);
  for (const part of ['mousedown', 'pointerup', 'mouseup']) window.addEventListener(part, onPressPart, true);
  document.addEventListener('pointermove', onPointerMove, true);
  document.documentElement.addEventListener('pointerleave', onPointerLeave);
  for (const type of ['pointermove', 'pointerdown', 'pointerup']) window.addEventListener(type, notePointer, { capture: true, passive: true });
  document.documentElement.addEventListener('pointerleave', notePointer);
  new MutationObserver(watchSpot).observe(document.body, {
    subtree: true, childList: true, attributes: true, attributeFilter: ['data-act', 'data-kind', 'title', 'hidden', 'class', 'disabled'],
  });
  document.addEventListener('scroll', watchSpot, { capture: true, passive: true });
  // A control that slides or fades in reaches the pointer when its animation ends.
  document.addEventListener('animationend', watchSpot, true);
  document.addEventListener('transitionend', watchSpot, true);
  window.addEventListener('click', onClickGuard, true);
  document.addEventListener('click', onClick);
  document.addEventListener('change', onChange);
  document.addEventListener('submit', onSubmit);
  document.addEventListener('input', onInput);
  document.addEventListener('keydown', onKey);
  watchRest();
  window.addEventListener('mouseup', (ev) => {
    if (ev.button !== 3) return;
    ev.preventDefault();
    back();
  });
  document.addEventListener('contextmenu', (ev) => {
    const t = ev.target instanceof Element ? ev.target : null;
    if (t && t.closest('input, textarea, .selectable, .prose')) return;
    ev.preventDefault();
  });
  document.addEventListener('load', (ev) => {
    if (ev.target && ev.target.tagName === 'IMG') ev.target.classList.add('ld');
  }, true);
  document.addEventListener('error', (ev) => {
    if (ev.target && ev.target.tagName === 'IMG') ev.target.classList.add('broken');
  }, true);
  window.addEventListener('error', (ev) => {
    if (!ev || ev.message === undefined) return;
    invoke('ui_log', { msg: `${ev.message} @ ${ev.filename}:${ev.lineno}:${ev.colno}` }).catch(() => {});
  });
  window.addEventListener('unhandledrejection', (ev) => {
    const r = ev.reason;
    const text = (r && r.message) || (r && r.code) || r;
    invoke('ui_log', { msg: 'unhandled rejection: ' + text }).catch(() => {});
  });
}

if (typeof document !== 'undefined') {
  wire();
  start();
}
