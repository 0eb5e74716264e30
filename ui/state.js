// Page script, client state, constants and lookups into that state.
'use strict';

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
