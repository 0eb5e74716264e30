// Page script, the settings view.
'use strict';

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
      `<button id="set-account" class="btn danger" data-act="signout">${ic('i-out')}Sign out</button></div>`;
  } else {
    account = setRow('Not signed in', 'Browsing works without an account. Sign in to sync your library and playtime.',
      '<button id="set-account" class="btn primary" data-act="signin">Sign in</button>');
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
  // The focused control gets its redrawn twin back: "Change" after the folder chooser, the
  // account row's button (one id for Sign in and Sign out) after a sign-in or out.
  const refocus = focusKeeper(sec);
  sec.innerHTML = '<div class="settings"><h1>Settings</h1>' +
    `<div class="card-s"><h3>Account</h3>${account}</div>` +
    `<div class="card-s"><h3>Games</h3>${games}</div>` +
    `<div class="card-s"><h3>Launcher</h3>${launcher}</div>` +
    `<div class="card-s"><h3>Advanced</h3>${advanced}</div></div>`;
  refocus();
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
  // The banner's buttons go: the focus on one of them goes back to the control before it.
  const refocus = focusKeeper(b);
  b.innerHTML = '<span class="spinner"></span><div class="grow" id="lu-progress">Downloading the update...</div>';
  b.hidden = false;
  refocus();
  try {
    await invoke('launcher_install_update');
  } catch (e) {
    b.hidden = true;
    toast('Launcher update failed', errMsg(e), 'err');
  }
}
