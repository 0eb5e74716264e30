// Page script, the library view.
'use strict';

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
    '<div class="lib-list" id="lib-list" aria-label="Your games"></div></div><div class="lib-main" id="lib-main"></div></div>';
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

// Arrow keys, Home and End move between the library list's entries.
function libListKey(item, key) {
  const items = [...document.querySelectorAll('#lib-list .lib-item')];
  const i = items.indexOf(item);
  const to = { ArrowDown: i + 1, ArrowUp: i - 1, Home: 0, End: items.length - 1 }[key];
  if (i < 0 || to === undefined || !items[to]) return false;
  placeFocus(items[to]);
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
