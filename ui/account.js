// Page script, the account menu and the sign-in dialogs.
'use strict';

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
