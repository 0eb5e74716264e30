// Page script, page input: clicks, actions, forms and keys.
'use strict';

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
    // The keyboard comes back to Change when the chooser closes: the same button, or its
    // twin once the settings are drawn anew with the folder chosen.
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

// A key held down repeats its keydown. The first one acts; a repeat of Escape, Enter or Space
// (outside a text field, where Space types) is dropped whole, so a held key never acts on what
// its first press brought up: the view behind a closed viewer, the progress button that
// replaced Install. Tab and the arrows keep repeating: they move, they don't act.
function onHeldKey(ev) {
  if (!ev.repeat) return;
  const key = ev.key;
  const t = ev.target instanceof Element ? ev.target : null;
  const typing = !!t && !!t.closest('input:not([type="checkbox"]):not([type="radio"]):not([type="range"]), textarea, [contenteditable]');
  if (key === 'Escape' || key === 'Enter' || (key === ' ' && !typing)) {
    ev.preventDefault();
    ev.stopImmediatePropagation();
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
  window.addEventListener('click', onKeyClick, true);
  window.addEventListener('keydown', onKeyDownFirst, true);
  window.addEventListener('keypress', onKeyPart, true);
  window.addEventListener('keyup', onKeyPart, true);
  document.addEventListener('click', onClick);
  document.addEventListener('change', onChange);
  document.addEventListener('submit', onSubmit);
  document.addEventListener('input', onInput);
  window.addEventListener('keydown', onHeldKey, true);
  document.addEventListener('keydown', onKey);
  watchRest();
  watchFocus();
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
