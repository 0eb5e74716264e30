// The one focus rule, over every action the page offers the keyboard, by real keys (xdotool on
// the program's window, press and release apart): after the action, the focus is on the
// control acted on while it still does the same thing, else on a heading, never on another
// control that acts at once; its ring shows; and one more Enter there sends no command the
// person did not aim at. Each row of the table is one action; a run reports every row that
// breaks the rule, not only the first.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { launchWithHeldBuild } from "./lib/held_build.mjs";
import { waitFor } from "./lib/launcher.mjs";
import { personAt } from "./lib/person.mjs";
import { XDisplay } from "./lib/x_display.mjs";

const GAME = "copper-warren"; // installed before the table runs
const HELD = "brass-sprout"; // its download waits on its server after a mebibyte
const SEEN = "brass-courier"; // a game of the store's rows, not installed

// Commands that act on something the person may not have aimed at: a sign-out, a game
// command for any game, a page of the outside world or another window, and the settings'
// destructive ones.
const UNASKED = /^(auth_logout|open_external|pick_folder|install_game|play_game|play_web|update_game|uninstall_game|verify_game|dl_|library_set|open_game_folder|cache_clear|launcher_install_update)$/;

// Controls the page must never hand the focus to by itself (a game's main button, a control
// that signs out, removes, clears or leaves for the browser, anything in the rotating banner).
const UNHANDABLE = `const el = arguments[0];
  const acts = ['signout', 'install', 'play', 'update', 'web', 'android', 'uninstall', 'lib-add', 'lib-remove', 'verify', 'folder',
    'dl-toggle', 'dl-pause', 'dl-resume', 'dl-cancel', 'dl-dismiss', 'cache-clear', 'reset-dir', 'launcher-install', 'ext'];
  return !!el.closest('#hero') || el.dataset.slot === 'act' || el.dataset.ext !== undefined || acts.includes(el.dataset.act);`;

const SIGNED_IN = "if (!S.user) await invoke('auth_login', { login: 'rowan_t', password: 'secret' });";
const SIGNED_OUT = "if (S.user) await invoke('auth_logout');";
const SIGNED_OUT_DONE = "!S.user";
const SIGNED_IN_DONE = "!!S.user && document.getElementById('modal').hidden";
// Signing in with the password form, from the control that opens the sign-in dialog.
const PASSWORD = ["Return", { wait: "document.activeElement?.id === 'lg-login'" }, { type: "rowan_t" }, "Tab", { type: "secret" }, "Return"];
const DEVICE = ["Return", { wait: "document.activeElement?.id === 'lg-login'" }, "shift+Tab",
  { wait: "document.activeElement?.dataset.act === 'device-login'" }, "Return"];
const toast = (re) => `[...document.querySelectorAll('#toasts .toast b')].some((b) => ${re}.test(b.textContent))`;
const shown = (view) => `S.view === '${view}' && !document.getElementById('v-${view}').hidden`;
const gameShown = (slug) => `${shown("game")} && S.gameSlug === '${slug}' && !!document.querySelector('#v-game .gd-head h1')?.textContent`;

// One row per action: the scene (`at`, page script run before, awaited), what it waits for
// (`ready`), the control acted on (`on`), the keys of the action (Enter unless told), the
// commands the action itself aims at (`sends`), the state that shows it done (`done`), and,
// where the rule names one place, where the focus must be (`expect`, on the focused control).
const ROWS = [
  { name: "Check now in the settings, signed in", at: `${SIGNED_IN} go('settings');`, ready: shown("settings"),
    on: '[data-act="check-games"]', sends: ["check_game_updates"], done: toast("/up to date|found/") },
  { name: "Sign in from the settings with the password form", at: `${SIGNED_OUT} go('settings');`,
    ready: `${shown("settings")} && document.getElementById('set-account')?.dataset.act === 'signin'`,
    on: "#set-account", keys: PASSWORD, sends: ["auth_login"], done: SIGNED_IN_DONE },
  { name: "Sign in from the settings with a code confirmed in the browser", at: `${SIGNED_OUT} go('settings');`,
    ready: `${shown("settings")} && document.getElementById('set-account')?.dataset.act === 'signin'`,
    on: "#set-account", keys: DEVICE, sends: ["auth_device_start"], done: SIGNED_IN_DONE, timeoutMs: 60000 },
  { name: "Sign in from the library's link, a game installed", at: `${SIGNED_OUT} go('library');`,
    ready: `${shown("library")} && !!document.querySelector('#lib-list [data-act="signin"]')`,
    on: '#lib-list [data-act="signin"]', keys: PASSWORD, sends: ["auth_login"], done: SIGNED_IN_DONE },
  { name: "Escape from the sign-in dialog", at: `${SIGNED_OUT} go('settings');`,
    ready: `${shown("settings")} && document.getElementById('set-account')?.dataset.act === 'signin'`,
    on: "#set-account", keys: ["Return", { wait: "document.activeElement?.id === 'lg-login'" }, "Escape"],
    sends: ["auth_device_cancel"], done: "document.getElementById('modal').hidden", expect: { id: "set-account", act: "signin" } },
  { name: "Enter on a store card of a game seen before", at: `go('game', { slug: '${SEEN}' }); go('store');`,
    ready: `${shown("store")} && S.games.has('${SEEN}')`, on: `#v-store .row .card[data-slug="${SEEN}"]`, sends: [], done: gameShown(SEEN) },
  { name: "Escape from a game page opened from the store", at: "go('store');", ready: shown("store"),
    on: `#v-store .row .card[data-slug="${GAME}"]`, keys: ["Return", { wait: gameShown(GAME) }, "Escape"], sends: [],
    done: shown("store"), expect: { act: "game", slug: GAME, view: "v-store" } },
  { name: "Back from a game page opened from the store", at: "go('store');", ready: shown("store"),
    on: `#v-store .row .card[data-slug="${GAME}"]`,
    keys: ["Return", { wait: gameShown(GAME) }, { focus: '#v-game [data-act="back"]' }, "Return"], sends: [],
    done: shown("store"), expect: { act: "game", slug: GAME, view: "v-store" } },
  { name: "Escape from a game page opened from the library", at: `${SIGNED_IN} S.lib.sel = '${GAME}'; go('library');`,
    ready: `${shown("library")} && !!document.querySelector('#lib-main [data-act="game"][data-slug="${GAME}"]')`,
    on: `#lib-main [data-act="game"][data-slug="${GAME}"]`, keys: ["Return", { wait: gameShown(GAME) }, "Escape"], sends: [],
    done: shown("library"), expect: { act: "game", slug: GAME, view: "v-library" } },
  { name: "Escape from a game page opened from a search result",
    at: "go('store'); document.getElementById('q').value = 'copper'; searchNow();",
    ready: `${shown("browse")} && !!document.querySelector('#v-browse .card[data-slug="${GAME}"]')`,
    on: `#v-browse .card[data-slug="${GAME}"]`, keys: ["Return", { wait: gameShown(GAME) }, "Escape"], sends: [],
    done: `${shown("browse")} && !!document.querySelector('#v-browse .card[data-slug="${GAME}"]')`,
    expect: { act: "game", slug: GAME, view: "v-browse" } },
  { name: "Reset the install folder in the settings", at: `${SIGNED_IN} await saveSettings({ install_dir: S.boot.install_root }); go('settings');`,
    ready: `${shown("settings")} && !!document.querySelector('[data-act="reset-dir"]')`,
    on: '[data-act="reset-dir"]', sends: ["settings_set"], done: "!document.querySelector('[data-act=\"reset-dir\"]')" },
  { name: "Clear cache in the settings", at: "go('settings');", ready: shown("settings"),
    on: '[data-act="cache-clear"]', sends: ["cache_clear"], done: toast("/Cache cleared/") },
  { name: "Save the API server in the settings", at: "go('settings');", ready: shown("settings"),
    on: '#api-form [type="submit"]', sends: ["settings_set"], done: toast("/API server saved/") },
  { name: "Check for launcher updates in the settings", at: "go('settings');", ready: shown("settings"),
    on: '[data-act="launcher-check"]', sends: ["launcher_check_update"], done: toast("/up to date|update/i") },
  { name: "Later on the launcher's update offer", at: "S.launcherUpdate = { version: '99.0.0', notes: '' }; showLauncherBanner(S.launcherUpdate); go('store');",
    ready: "!document.getElementById('banner').hidden", on: '#banner [data-act="banner-close"]', sends: [],
    done: "document.getElementById('banner').hidden" },
  { name: "Install on a game's page", at: `go('game', { slug: '${HELD}' });`,
    ready: `${gameShown(HELD)} && document.querySelector('#v-game [data-slot="act"]')?.dataset.kind === 'install'`,
    on: `#v-game [data-slot="act"][data-slug="${HELD}"]`, sends: ["install_game"],
    done: `S.downloads.get('${HELD}')?.phase === 'downloading'`, timeoutMs: 60000 },
  { name: "Pause on a game's page", at: `go('game', { slug: '${HELD}' });`,
    ready: `${gameShown(HELD)} && document.querySelector('#v-game [data-slot="act"]')?.dataset.kind === 'progress'`,
    on: `#v-game [data-slot="act"][data-slug="${HELD}"]`, sends: ["dl_pause", "dl_resume"],
    done: `S.downloads.get('${HELD}')?.phase === 'paused'` },
  { name: "the download button opens the panel", at: "go('store');", ready: shown("store"), on: "#dl-btn", sends: [],
    done: "!document.getElementById('dlpanel').hidden" },
  { name: "Retry in the download panel",
    at: "S.downloads.set('no-such-game', { slug: 'no-such-game', title: 'Gone', phase: 'error', error: 'failed', downloaded: 0, total: 0 }); document.getElementById('dl-btn').click();",
    ready: "!!document.querySelector('#dlpanel [data-act=\"install\"][data-slug=\"no-such-game\"]')",
    on: '#dlpanel [data-act="install"][data-slug="no-such-game"]', sends: ["install_game"], done: toast("/Can't|Couldn't/") },
  { name: "Dismiss in the download panel",
    at: "S.downloads.set('no-such-game', { slug: 'no-such-game', title: 'Gone', phase: 'error', error: 'failed', downloaded: 0, total: 0 }); if (document.getElementById('dlpanel').hidden) document.getElementById('dl-btn').click(); else renderDlPanel();",
    ready: "!!document.querySelector('#dlpanel [data-act=\"dl-dismiss\"][data-slug=\"no-such-game\"]')",
    on: '#dlpanel [data-act="dl-dismiss"][data-slug="no-such-game"]', sends: ["dl_dismiss"], done: "!S.downloads.has('no-such-game')" },
  { name: "the account button opens the menu", at: `${SIGNED_IN} go('store');`, ready: "!!S.user", on: "#account", sends: [],
    done: "!document.getElementById('menu').hidden" },
  { name: "Sign out from the account menu", at: `${SIGNED_IN} go('store'); openAccountMenu(document.getElementById('account'));`,
    ready: "!document.getElementById('menu').hidden", on: '#menu [data-act="signout"]', sends: ["auth_logout"], done: SIGNED_OUT_DONE },
  { name: "a header tab", at: "go('store');", ready: shown("store"), on: '.tabs [data-view="library"]', sends: [],
    done: shown("library"), expect: { act: "nav" } },
  { name: "a tag on the store page", at: "go('store');", ready: `${shown("store")} && !!document.querySelector('#v-store [data-act="browse-tag"]')`,
    on: '#v-store [data-act="browse-tag"]', sends: [], done: shown("browse") },
  { name: "a filter of the library", at: `${SIGNED_IN} S.lib.filter = 'all'; go('library');`,
    ready: `${shown("library")} && !!document.querySelector('[data-act="lib-filter"][data-v="installed"]')`,
    on: '[data-act="lib-filter"][data-v="installed"]', sends: [], done: "S.lib.filter === 'installed'", expect: { act: "lib-filter" } },
  { name: "Update on a game with an update offered",
    at: `S.updates.set('${GAME}', { slug: '${GAME}', from: '1.0.0', to: '9.9.9' }); S.lib.filter = 'all'; S.lib.sel = '${GAME}'; go('library');`,
    ready: `${shown("library")} && document.querySelector('#lib-main [data-slot="act"]')?.dataset.kind === 'update'`,
    on: `#lib-main [data-slot="act"][data-slug="${GAME}"]`, sends: ["update_game"],
    done: `document.querySelector('#lib-main [data-slot="act"]')?.dataset.kind !== 'update' || ${toast("/./")}` },
  { name: "Uninstall, then Cancel in the question", at: `S.updates.delete('${GAME}'); S.lib.sel = '${GAME}'; go('library');`,
    ready: `${shown("library")} && !!document.querySelector('#lib-main [data-act="uninstall"]')`,
    on: `#lib-main [data-act="uninstall"][data-slug="${GAME}"]`,
    keys: ["Return", { wait: "document.activeElement?.dataset.answer === 'no'" }, "Return"], sends: [],
    done: "document.getElementById('modal').hidden", expect: { act: "uninstall" } },
  { name: "Uninstall, then OK in the question", at: `S.lib.sel = '${GAME}'; go('library');`,
    ready: `${shown("library")} && !!document.querySelector('#lib-main [data-act="uninstall"]')`,
    on: `#lib-main [data-act="uninstall"][data-slug="${GAME}"]`,
    keys: ["Return", { wait: "document.activeElement?.dataset.answer === 'no'" }, "Tab", "Return"], sends: ["uninstall_game"],
    done: `!S.installed.has('${GAME}')`, timeoutMs: 60000 },
];

// Records, from now on, every command the page sends; one of UNASKED that the step does not
// aim at (`allowed`) is recorded and never sent, so a stray Enter starts no game, signs no one
// out and opens no browser, and the rows after it find the page as they expect.
function recordCommands(session, allowed) {
  return session.executeScript(
    `window.__sent = [];
     window.__hold = (name) => ${UNASKED}.test(name) && !arguments[0].includes(name);
     if (!window.__holdRecorded) {
       window.__holdRecorded = true;
       const send = invoke;
       invoke = (name, args) => {
         window.__sent.push(name);
         return window.__hold(name) ? new Promise(() => {}) : send(name, args);
       };
     }`, [allowed]);
}

describe("the focus after every action by keyboard", () => {
  let x;
  let app;
  let held;
  let person;
  const js = (script, args) => app.session.executeScript(script, args);
  const waitJs = (script, what, timeoutMs = 30000) => waitFor(() => js(`return ${script}`), { what, timeoutMs });

  before(async () => {
    x = await XDisplay.start();
    ({ app, held } = await launchWithHeldBuild(x));
    person = await personAt(x, app);
    await app.invoke("install_game", { slug: GAME });
    await waitJs(`S.installed.has('${GAME}')`, "the game's install", 120000);
  });
  after(async () => {
    await app?.close();
    await x?.close();
    held?.close();
  });

  // The row's action, as keys; a step that waits, types or moves the focus to a control a
  // person would Tab to.
  async function act(row) {
    for (const step of row.keys ?? ["Return"]) {
      if (typeof step === "string") await person.key(step);
      else if (step.type) await person.type(step.type);
      else if (step.wait) await waitJs(step.wait, `${row.name}: ${step.wait}`, row.timeoutMs);
      else if (step.focus) await js("document.querySelector(arguments[0]).focus({ focusVisible: true })", [step.focus]);
    }
  }

  // Where the focus is now and what one more Enter sends: the breaks of the rule, in words.
  async function check(row, acted) {
    const broken = [];
    // The page moves the focus when it redraws; the place must hold once the page rests.
    await waitJs("document.activeElement && document.activeElement !== document.body", `${row.name}: a focus`, 5000).catch(() => {});
    await js("return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
    const f = await person.focus();
    const same = !!f && f.act === acted.act && f.slug === acted.slug && f.id === acted.id;
    if (!f) broken.push("the focus is on nothing");
    else {
      if (!f.ring) broken.push(`no ring on ${f.tag} ${f.act ?? f.id ?? f.label}`);
      if (!same && (await js(`return (() => { ${UNHANDABLE} })()`.replace("arguments[0]", "document.activeElement")))) {
        broken.push(`the focus was handed to ${f.act ?? f.id} ${f.slug ?? ""} "${f.label}"`);
      }
      for (const [k, v] of Object.entries(row.expect ?? {})) if (f[k] !== v) broken.push(`focus ${k} is ${f[k]}, not ${v}`);
    }
    await recordCommands(app.session, same ? row.sends : []);
    await person.key("Return");
    await js("return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
    const sent = (await js("return window.__sent")).filter((c) => UNASKED.test(c) && !(same && row.sends.includes(c)));
    if (sent.length) broken.push(`one more Enter sent ${sent.join(", ")}`);
    return broken;
  }

  test("the focus stays where the person acted or goes to a heading, and one Enter acts only where aimed", async () => {
    const failed = [];
    for (const row of ROWS) {
      await js(`window.__hold = () => false;
        if (!document.getElementById('modal').hidden) closeModal(); closePopovers();
        document.getElementById('lightbox').hidden = true;
        document.querySelectorAll('#toasts .toast').forEach((t) => t.remove());`);
      await js(`return (async () => { ${row.at} })()`);
      await waitJs(row.ready, `${row.name}: the scene`, row.timeoutMs);
      await js("document.querySelector(arguments[0]).focus({ focusVisible: true })", [row.on]);
      const acted = await person.focus();
      await recordCommands(app.session, row.sends);
      const broken = [];
      try {
        await act(row);
        await waitJs(row.done, `${row.name}: the action done`, row.timeoutMs);
        const own = (await js("return window.__sent")).filter((c) => UNASKED.test(c) && !row.sends.includes(c));
        if (own.length) broken.push(`the action's own keys sent ${own.join(", ")}`);
        broken.push(...(await check(row, acted)));
      } catch (error) {
        // What the page shows then: where the focus is, which layers are open, what was sent.
        const state = await js(`const a = document.activeElement;
          return [a?.id || a?.dataset?.act || a?.tagName, ...['modal', 'menu', 'dlpanel'].map((id) => id + (document.getElementById(id).hidden ? ' hidden' : ' open')),
            'sent ' + window.__sent.join(' ')].join('; ')`).catch(() => "");
        broken.push(`${error.message.split("\n")[0]} (${state})`);
      }
      console.log(`${broken.length ? "BROKEN" : "ok    "} ${row.name}${broken.length ? ": " + broken.join("; ") : ""}`);
      if (broken.length) failed.push(`${row.name}: ${broken.join("; ")}`);
    }
    assert.deepEqual(failed, [], `${failed.length} of ${ROWS.length} actions broke the rule`);
  });
});
