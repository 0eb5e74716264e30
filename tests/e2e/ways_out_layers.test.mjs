// The keyboard after leaving what opens over a view, every way it can be left: the sign-in
// dialog, the account menu, the download panel, the screenshot viewer and the uninstall
// question, each opened by keyboard, a control inside it reached by Tab, then left by
// Escape, the control that closes it, a header link pressed with the pointer, or a deep link
// from a second launch. Real X keys and pointer (xdotool, press and release apart) on a
// display of the test's own with a window manager.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { launchWithHeldBuild } from "./lib/held_build.mjs";
import { personAt } from "./lib/person.mjs";
import { wayOutWalker } from "./lib/ways_out.mjs";
import { XDisplay } from "./lib/x_display.mjs";

const SHOTS = "brass-courier";
const INSTALLED = "copper-warren";
const HELD = "brass-sprout";

describe("the keyboard after leaving a dialog, menu, panel or viewer", () => {
  let x;
  let app;
  let held;
  let p;
  let walker;
  const js = (script, args) => app.session.executeScript(script, args);

  before(async () => {
    x = await XDisplay.start();
    ({ app, held } = await launchWithHeldBuild(x));
    p = await personAt(x, app);
    walker = wayOutWalker(p);
  });
  after(async () => {
    await app?.close();
    await x?.close();
    held?.close();
  });

  // Nothing open over the page, no notices, signed in or out as asked.
  const resetTo = (signedIn) => async () => {
    await js(`document.getElementById('lightbox').hidden = true;
      if (!document.getElementById('modal').hidden) closeModal();
      closePopovers();
      document.querySelectorAll('#toasts .toast').forEach((t) => t.remove());`);
    if ((await js("return !!S.user")) === signedIn) return;
    const answer = signedIn ? await app.invoke("auth_login", { login: "rowan_t", password: "secret" }) : await app.invoke("auth_logout", {});
    assert.equal(answer.ok, true);
    await p.waitJs(`return ${signedIn ? "!!S.user" : "!S.user"}`, "the sign-in or out");
  };

  const closed = (id, extra = "true") => `document.getElementById('${id}').hidden && (${extra})`;
  // Opens the layer from the control `css` (reached by one Tab from just before it, Enter),
  // on `view` entered by the script `go`, and waits for `open`.
  const openFrom = (go, ready, css, probe, open) => async () => {
    await js(`S.stack = []; ${go}`);
    await p.waitJs(`return ${ready}`, "the view");
    await walker.tabInto({ from: css, probe }, `the way to ${css}`);
    await p.key("Return");
    await p.waitJs(`return ${open}`, "the layer");
  };
  const press = (css) => () => p.pointerPress(css);
  // A way out by a pointer press: the pressed control keeps the focus, without a ring.
  const pressing = (css, settled) => ({ leave: press(css), settled, pointer: true });
  const keys = (name) => () => p.key(name);
  const deepLink = (url) => async () => {
    const second = await app.secondLaunch([url]);
    assert.equal(second.code, 0, second.stderr);
  };
  // Tab (or Shift+Tab) inside the open layer up to the control `probe` tells, then Enter.
  const pressInside = (probe, back = false) => async () => {
    for (let i = 0; i < 10 && !probe((await p.focus()) ?? {}); ++i) await p.key(back ? "shift+Tab" : "Tab");
    await p.key("Return");
  };
  const libTab = 'header [data-tab="library"]';

  const SIGNED_OUT = [
    {
      name: "the sign-in dialog",
      open: openFrom("go('store')", "S.view === 'store'", "#account", (f) => f.id === "account",
        "!document.getElementById('modal').hidden && document.activeElement?.id === 'lg-login'"),
      inside: { from: null, probe: (f) => f.inModal && f.id === "lg-pass" },
      ways: {
        Escape: { leave: keys("Escape"), settled: closed("modal") },
        "its close button": { leave: pressInside((f) => f.inModal && f.label === "Close", true), settled: closed("modal") },
        "a deep link to the settings": { leave: deepLink("zorvane://settings"), settled: closed("modal", "S.view === 'settings'") },
      },
    },
  ];

  const SIGNED_IN = [
    {
      name: "the account menu",
      open: openFrom("go('store')", "S.view === 'store'", "#account", (f) => f.id === "account",
        "!document.getElementById('menu').hidden && !!document.activeElement?.closest('#menu')"),
      inside: { from: null, probe: (f) => f.inMenu && f.act === "nav" },
      ways: {
        Escape: { leave: keys("Escape"), settled: closed("menu") },
        "its Settings item": { leave: pressInside((f) => f.inMenu && f.label === "Settings"), settled: closed("menu", "S.view === 'settings'") },
        "the Library tab": pressing(libTab, closed("menu", "S.view === 'library'")),
      },
    },
    {
      name: "the download panel",
      open: openFrom("go('store')", "S.view === 'store'", "#dl-btn", (f) => f.id === "dl-btn",
        "!document.getElementById('dlpanel').hidden && !!document.activeElement?.closest('#dlpanel')"),
      inside: { from: null, probe: (f) => f.inPanel && f.act === "dl-cancel" },
      ways: {
        Escape: { leave: keys("Escape"), settled: closed("dlpanel") },
        "its button": pressing("#dl-btn", closed("dlpanel")),
        "the Library tab": pressing(libTab, closed("dlpanel", "S.view === 'library'")),
      },
    },
    {
      name: "the screenshot viewer",
      open: openFrom(`go('game', { slug: '${SHOTS}' })`, "!!document.querySelector('#v-game .shots .main img')",
        "#v-game .shots .main", (f) => f.act === "lightbox", "!document.getElementById('lightbox').hidden"),
      inside: { from: null, probe: (f) => f.act === "lb-step" || f.act === "lb-close" },
      ways: {
        Escape: { leave: keys("Escape"), settled: closed("lightbox") },
        "its close button": { leave: pressInside((f) => f.act === "lb-close"), settled: closed("lightbox") },
      },
    },
    {
      name: "the uninstall question",
      open: openFrom(`S.lib.filter = 'all'; S.lib.sel = '${INSTALLED}'; go('library')`,
        `!!document.querySelector('#lib-main [data-act="uninstall"][data-slug="${INSTALLED}"]')`,
        `#lib-main [data-act="uninstall"][data-slug="${INSTALLED}"]`, (f) => f.act === "uninstall",
        "document.activeElement?.dataset.answer === 'no'"),
      inside: { from: null, probe: (f) => f.answer === "yes" },
      ways: {
        Escape: { leave: keys("Escape"), settled: closed("modal", `S.installed.has('${INSTALLED}')`) },
        Cancel: { leave: pressInside((f) => f.answer === "no", true), settled: closed("modal", `S.installed.has('${INSTALLED}')`) },
      },
    },
  ];

  test("signed out: after every way out of the sign-in dialog the focus is on a shown control with its ring, and Tab moves on", async () => {
    await walker.walk(SIGNED_OUT, { reset: resetTo(false) });
  });

  test("signed in: after every way out of the menu, the panel, the viewer and the question the same holds", async () => {
    await resetTo(true)();
    await js("doInstall(arguments[0])", [INSTALLED]);
    await p.waitJs(`return S.installed.has('${INSTALLED}')`, "the install", 60000);
    // A download held at its server: the panel shows its Pause and Cancel.
    await app.invoke("install_game", { slug: HELD });
    await p.waitJs(`const d = S.downloads.get('${HELD}'); return d?.phase === 'downloading' && d.downloaded > 0`, "the download", 60000);
    await walker.walk(SIGNED_IN, { reset: resetTo(true) });
    await app.invoke("dl_cancel", { slug: HELD });
  });
});
