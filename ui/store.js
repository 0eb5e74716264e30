// Page script, the store and browse views.
'use strict';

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
