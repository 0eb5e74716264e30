// Page script, the game view.
'use strict';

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
