// Page script, the main action of a game, its status slots and its actions.
'use strict';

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
    case 'waiting': return 'Waiting for another program using this install folder';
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
  // A main button that cannot be pressed stays focusable (aria-disabled, not disabled).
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
          // A focused button keeps the focus in its new form only while it does the same.
          const was = document.activeElement === el ? openerOf(el) : null;
          const next = document.createElement('template');
          next.innerHTML = html;
          el.replaceWith(next.content.firstElementChild);
          if (was) focusBack(was);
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
