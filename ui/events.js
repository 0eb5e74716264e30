// Page script, start-up and the core's events.
'use strict';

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

// Where an update (or the start-up recovery of one) kept the user's files that its build
// displaced: {kept: {count, first}, left: {count, first}}.
function toastKept(game, kept) {
  const files = (n) => (n === 1 ? '1 file' : `${n} files`);
  const notes = [];
  if (kept && kept.kept && kept.kept.count > 0) {
    notes.push(`${files(kept.kept.count)} of yours that the update replaced ${kept.kept.count === 1 ? 'is' : 'are'} kept with ".old" added to the name, the first: ${kept.kept.first}`);
  }
  if (kept && kept.left && kept.left.count > 0) {
    notes.push(`${files(kept.left.count)} of yours couldn't be put back beside the game's and ${kept.left.count === 1 ? 'is' : 'are'} kept in the install folder, the first: ${kept.left.first}`);
  }
  if (notes.length) toast(`Your files in ${game.title || game.slug} were kept`, notes.join('. '));
}

// What the core tells once at start: files of the user's it did not use, and files a
// recovery kept.
function showNotices(notices) {
  for (const n of Array.isArray(notices) ? notices : []) {
    if (!n) continue;
    if (n.kept) toastKept(n, n.kept);
    else if (n.title) toast(n.title, n.text || '', n.stay ? 'stay' : '');
  }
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
    toastKept(record, kept);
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
    // Sent at every play of a browser game that keeps nothing: why.
    if (p.notice) showNotices([p.notice]);
  }],
  ['updates://available', (list) => {
    const before = [...S.updates.keys()];
    S.updates = bySlug(list);
    for (const slug of new Set([...before, ...S.updates.keys()])) refreshSlug(slug);
    updateCounts();
    if (S.view === 'library') renderLibrary();
  }],
  ['auth://changed', (p) => {
    onAuthChanged(p ? p.user : null);
    // Sent once, by a sign-in that can't be saved: why.
    if (p && p.notice) showNotices([p.notice]);
  }],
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
    showNotices(S.boot.notices);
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
