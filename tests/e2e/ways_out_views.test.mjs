// The keyboard after leaving a view, every way it can be left: the store, a game, the
// library in each filter and the settings, each entered from a known place, a control inside
// it reached by Tab, then left by Escape, Alt+Left, its Back button, a header link pressed
// with the pointer, a deep link from a second launch, or a sign-out that draws it anew. Real
// X keys and pointer (xdotool, press and release apart) on a display of the test's own with
// a window manager, where the engine shows a focus ring only in the active window.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { Launcher, waitFor } from "./lib/launcher.mjs";
import { personAt } from "./lib/person.mjs";
import { wayOutWalker } from "./lib/ways_out.mjs";
import { XDisplay } from "./lib/x_display.mjs";

const GAME = "brass-courier";

describe("the keyboard after leaving a view", () => {
  let x;
  let app;
  let p;
  let walker;
  const js = (script, args) => app.session.executeScript(script, args);

  before(async () => {
    x = await XDisplay.start();
    app = await Launcher.start({ env: { DISPLAY: x.display } });
    await waitFor(() => js("return typeof S === 'object' && !!S.boot && !!document.getElementById('hero')"), { what: "the store" });
    p = await personAt(x, app);
    walker = wayOutWalker(p);
  });
  after(async () => {
    await app?.close();
    await x?.close();
  });

  // Signed in, nothing open over the page, no notices.
  async function reset() {
    await js(`document.getElementById('lightbox').hidden = true;
      if (!document.getElementById('modal').hidden) closeModal();
      closePopovers();
      document.querySelectorAll('#toasts .toast').forEach((t) => t.remove());`);
    if (!(await js("return !!S.user"))) {
      assert.equal((await app.invoke("auth_login", { login: "rowan_t", password: "secret" })).ok, true);
      await p.waitJs("return !!S.user", "the sign-in");
      await js("document.querySelectorAll('#toasts .toast').forEach((t) => t.remove())");
    }
  }

  // Opens `view` (a script: go(...)) with `from` as the place before it, and waits for `ready`.
  const opener = (from, go, ready) => async () => {
    await js(`S.stack = []; ${from}; ${go}`);
    await p.waitJs(`return ${ready}`, "the view");
  };
  const shown = (view, extra = "true") =>
    `S.view === '${view}' && document.getElementById('modal').hidden && document.getElementById('menu').hidden && (${extra})`;
  const gameReady = `!!document.querySelector('#v-game [data-slot="act"][data-slug="${GAME}"]')`;
  const inView = (view, more = () => true) => (f) => f.view === `v-${view}` && !f.inModal && !f.inMenu && !f.inPanel && more(f);

  // The ways out, by what the person does.
  const press = (css) => () => p.pointerPress(css);
  // A way out by a pointer press: the pressed control keeps the focus, without a ring.
  const pressing = (css, settled) => ({ leave: press(css), settled, pointer: true });
  const keys = (name) => () => p.key(name);
  const deepLink = (url) => async () => {
    const second = await app.secondLaunch([url]);
    assert.equal(second.code, 0, second.stderr);
  };
  const tab = (css) => `header [data-tab="${css}"]`;
  // Back on the game page: Shift+Tab from the main button up to the page's Back, then Enter.
  const pageBack = async () => {
    for (let i = 0; i < 8 && (await p.focus())?.act !== "back"; ++i) await p.key("shift+Tab");
    await p.key("Return");
  };

  const LIBRARY_FILTERS = ["all", "installed", "updates"];
  const rows = () => [
    {
      name: "the store",
      open: opener("go('library')", "go('store')", `${shown("store")} && !!document.querySelector('#v-store [data-act]')`),
      inside: { from: "#v-store", probe: inView("store") },
      ways: {
        "the Library tab": pressing(tab("library"), shown("library")),
        "the Settings icon": pressing(tab("settings"), shown("settings")),
        "a deep link to a game": { leave: deepLink(`zorvane://game/${GAME}`), settled: shown("game", gameReady) },
      },
    },
    {
      name: "a game",
      open: opener("go('library')", `go('game', { slug: '${GAME}' })`, shown("game", gameReady)),
      inside: { from: "#v-game", probe: inView("game", (f) => f.slot === "act") },
      ways: {
        Escape: { leave: keys("Escape"), settled: shown("library") },
        "Alt+Left": { leave: keys("alt+Left"), settled: shown("library") },
        "its Back button": { leave: pageBack, settled: shown("library") },
        "the Store tab": pressing(tab("store"), shown("store")),
      },
    },
    ...LIBRARY_FILTERS.map((filter) => ({
      name: `the library's "${filter}" filter`,
      open: opener("go('store')", `S.lib.filter = '${filter}'; go('library')`,
        shown("library", `!!document.querySelector('#v-library [data-act="lib-filter"].on[data-v="${filter}"]')`)),
      inside: { from: "#v-library", probe: inView("library", (f) => f.act === "lib-filter" && f.v === filter) },
      ways: {
        Escape: { leave: keys("Escape"), settled: shown("store") },
        "the Store tab": pressing(tab("store"), shown("store")),
        "the Settings icon": pressing(tab("settings"), shown("settings")),
      },
    })),
    {
      name: "the settings",
      open: opener("S.lib.filter = 'installed'; go('library')", "go('settings')", `${shown("settings")} && !!document.getElementById('set-account')`),
      inside: { from: "#v-settings", probe: (f) => f.id === "set-account" },
      ways: {
        Escape: { leave: keys("Escape"), settled: shown("library") },
        "Alt+Left": { leave: keys("alt+Left"), settled: shown("library") },
        "the Store tab": pressing(tab("store"), shown("store")),
        "a deep link to the library": { leave: deepLink("zorvane://library"), settled: shown("library") },
        // The view drawn anew: its account button becomes Sign in.
        "signing out": {
          leave: keys("Return"),
          settled: shown("settings", "!S.user && document.getElementById('set-account')?.dataset.act === 'signin'"),
        },
        // The view drawn anew under the focus: it stays on the redrawn button.
        "Clear cache, the view drawn anew": {
          inside: { from: "#v-settings", probe: (f) => f.act === "cache-clear" },
          leave: keys("Return"),
          settled: shown("settings", "[...document.querySelectorAll('#toasts .toast')].some((t) => t.innerText.includes('Cache cleared'))"),
          lands: (f) => f.act === "cache-clear",
        },
      },
    },
  ];

  test("after every way out of every view the focus is on a shown control with its ring, and Tab moves on", async () => {
    await walker.walk(rows(), { reset });
  });
});
