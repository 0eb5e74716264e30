// Where the focus goes when the page redraws what held it, under a real X keyboard and
// pointer (xdotool, press and release apart) on a display of its own with a window manager,
// where the engine shows a focus ring only in the active window.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, afterEach, before, describe, test } from "node:test";

import { Launcher, waitFor } from "./lib/launcher.mjs";
import { personAt } from "./lib/person.mjs";
import { XDisplay } from "./lib/x_display.mjs";

// Where the focus goes when what held it is drawn anew: a sign-in from each of its buttons
// (the dialog closes and the view behind it is redrawn), an uninstall that takes a game out
// of the library's "Installed" list, and the install-folder chooser closing. The focus is
// then on a control a person sees, with its ring, and Tab goes on from there.
describe("the focus after the page redraws what held it", () => {
  let x;
  let app;
  let p;
  const js = (script, args) => app.session.executeScript(script, args);

  before(async () => {
    x = await XDisplay.start();
    app = await Launcher.start({ env: { DISPLAY: x.display } });
    await waitFor(() => js("return typeof S === 'object' && !!S.boot && !!document.getElementById('hero')"), { what: "the store" });
    p = await personAt(x, app);
  });
  after(async () => {
    await app?.close();
    await x?.close();
  });
  afterEach(async () => {
    await js(`if (!document.getElementById('modal').hidden) closeModal();
      document.querySelectorAll('#toasts .toast').forEach((t) => t.remove());`);
  });

  // The focused control is shown, with its ring, and one Tab moves to another shown control
  // with its ring. Returns where the focus was.
  async function focusHoldsAndMoves(what) {
    const f = await p.focus();
    assert.ok(f?.shown && f.ring && !f.inModal, `${what}: the focus is on a shown control with its ring: ${JSON.stringify(f)}`);
    await p.key("Tab");
    const next = await p.focus();
    assert.ok(next?.shown && next.ring, `${what}: Tab moves to a shown control with its ring: ${JSON.stringify(next)}`);
    assert.notDeepEqual(next, f, `${what}: Tab moves`);
    return f;
  }

  // The Sign in buttons: where they show, and how Tab knows them.
  const SIGN_INS = {
    library: { view: "library", css: '#v-library .signin-cta [data-act="signin"]', is: (f) => f.act === "signin" && f.view === "v-library" },
    settings: { view: "settings", css: "#set-account", is: (f) => f.id === "set-account" },
    account: { view: "library", css: "#account", is: (f) => f.id === "account" },
  };
  const inLibrary = (f) => /^H[1-4]$/.test(f.tag) && f.view === "v-library";
  const signInCases = [
    // [the Sign in pressed, how, which way of signing in, where the focus is after]
    ["library", "the keyboard", "a password", inLibrary],
    ["library", "a pointer press", "a password", inLibrary],
    ["library", "the keyboard", "a device code", inLibrary],
    ["library", "a pointer press", "a device code", inLibrary],
    ["settings", "the keyboard", "a password", (f) => f.tag === "H3" && f.label === "Account"],
    ["account", "the keyboard", "a device code", (f) => f.id === "account"],
  ];

  test("after a sign-in from each of its buttons the focus is on a shown control with its ring, and Tab moves from there", async () => {
    for (const [button, how, way, lands] of signInCases) {
      const { view, css, is } = SIGN_INS[button];
      const what = `the ${button} Sign in pressed by ${how}, signed in with ${way}`;
      if (await js("return !!S.user")) {
        assert.equal((await app.invoke("auth_logout", {})).ok, true);
        await p.waitJs("return !S.user && document.getElementById('account').textContent === 'Sign in'", "the sign-out");
      }
      await js(`go('${view}')`);
      await p.waitJs(`return S.view === '${view}' && !!document.querySelector('${css}')`, `${what}: the view`);
      if (how === "a pointer press") {
        await p.pointerPress(css);
      } else {
        await p.tabTo(is, css);
        await p.key("Return");
      }
      await p.waitJs("return document.activeElement?.id === 'lg-login'", `${what}: the sign-in dialog`);
      if (way === "a password") {
        await p.type("rowan_t");
        await p.key("Tab");
        await p.type("secret");
        await p.key("Return");
      } else {
        await p.key("shift+Tab");
        assert.equal((await p.focus())?.act, "device-login", `${what}: Shift+Tab reaches Sign in with browser`);
        await p.key("Return");
      }
      // The service approves a device code at its third poll, two seconds apart.
      await p.waitJs("return !!S.user && document.getElementById('modal').hidden", `${what}: the sign-in`, 60000);
      await p.waitJs("return !document.querySelector('#toasts .toast')", `${what}: the Signed in notice to go`);
      const f = await focusHoldsAndMoves(what);
      assert.ok(lands(f), `${what}: the focus lands on ${JSON.stringify(f)}`);
    }
  });

  test("an uninstall in the library's Installed view leaves the focus on the detail's heading, never on a game's button", async () => {
    const GAMES = ["copper-warren", "velvet-cartographer"];
    for (const slug of GAMES) await js("doInstall(arguments[0])", [slug]);
    await p.waitJs(`return ${JSON.stringify(GAMES)}.every((s) => S.installed.has(s))`, "the installs", 60000);
    await js("S.lib.filter = 'installed'; go('library')");
    await p.waitJs(`return ${JSON.stringify(GAMES)}.every((s) => !!document.querySelector('#lib-list .lib-item[data-slug="' + s + '"]'))`,
      "the Installed list");
    // By keyboard, then by pointer presses: the chosen game goes, the next one is chosen and
    // the heading of its detail has the focus; after the last, the empty detail's heading.
    for (const how of ["the keyboard", "a pointer press"]) {
      const slug = await js("return S.lib.sel");
      const uninstall = `#lib-main [data-act="uninstall"][data-slug="${slug}"]`;
      await p.waitJs(`return !!document.querySelector('${uninstall}')`, `${slug}'s Uninstall`);
      if (how === "the keyboard") {
        await p.tabTo((f) => f.act === "uninstall" && f.slug === slug, "Uninstall");
        await p.key("Return");
        await p.waitJs("return document.activeElement?.dataset.answer === 'no'", "the question");
        await p.key("Tab");
        await p.key("Return");
      } else {
        await p.pointerPress(uninstall);
        await p.waitJs("return !!document.querySelector('#modal [data-answer=\"yes\"]')", "the question");
        await p.pointerPress('#modal [data-answer="yes"]');
      }
      await p.waitJs(`return !S.installed.has('${slug}') && !document.querySelector('#lib-list .lib-item[data-slug="${slug}"]')`,
        `${slug} to leave the list`, 60000);
      const next = await js("return S.lib.sel");
      const what = `${slug} uninstalled by ${how}`;
      const f = await focusHoldsAndMoves(what);
      assert.ok(/^H[1-4]$/.test(f.tag) && f.view === "v-library", `${what}: the focus on the detail's heading: ${JSON.stringify(f)}`);
      if (!next) assert.equal(f.label, "No game selected", `${what}: the empty detail's heading`);
    }
    await js("S.lib.filter = 'all'");
  });

  test("the install folder chooser closes with the focus back on Change, with its ring", async () => {
    const folder = await mkdtemp(path.join(os.tmpdir(), "zv-e2e-folder-"));
    after(() => rm(folder, { recursive: true, force: true }));
    for (const [how, answer] of [["the keyboard", "a folder"], ["a pointer press", "a folder"], ["the keyboard", "Cancel"]]) {
      const what = `Change pressed by ${how}, the chooser closed with ${answer}`;
      await js("go('settings')");
      await p.waitJs("return S.view === 'settings' && !!document.querySelector('#v-settings [data-act=\"pick-dir\"]')", "the settings");
      if (how === "a pointer press") {
        await p.pointerPress('#v-settings [data-act="pick-dir"]');
      } else {
        await p.tabTo((f) => f.act === "pick-dir", "Change");
        await p.key("Return", { released: false });
      }
      const { stdout } = await x.xdotool("search", "--sync", "--onlyvisible", "--name", "^Choose install folder$");
      const chooser = stdout.trim().split("\n")[0];
      await x.xdotool("windowactivate", "--sync", chooser);
      if (answer === "Cancel") {
        await x.xdotool("key", "Escape");
      } else {
        // A path typed into the chooser opens its location field; Open chooses that folder.
        await x.xdotool("type", "--delay", "40", folder);
        await x.xdotool("key", "alt+o");
        await p.waitJs(`return S.boot.install_root === ${JSON.stringify(folder)}`, `${what}: the new install folder`);
      }
      await waitFor(async () => {
        const { stdout: left } = await x.xdotool("search", "--onlyvisible", "--name", "^Choose install folder$").catch(() => ({ stdout: "" }));
        return !left.trim();
      }, { what: `${what}: the chooser to close` });
      await p.waitJs("return document.hasFocus()", `${what}: the launcher's window active again`);
      const f = await focusHoldsAndMoves(what);
      assert.equal(f.act, "pick-dir", `${what}: the focus back on Change`);
    }
  });
});
