// Where the focus goes when a press takes the pressed control away, under a real X keyboard
// and pointer (xdotool, press and release apart) on a display of its own with a window
// manager: Reset in the settings, the banner's Update and restart, a download's Retry and
// Dismiss in the panel, and Install as it becomes Play. Each is pressed by keyboard and by
// a pointer press; the focus then stays on the control while it does the same (Save), else
// lands on the heading of its part, with its ring, and the next Enter acts only there.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { launchWithHeldBuild } from "./lib/held_build.mjs";
import { personAt } from "./lib/person.mjs";
import { XDisplay } from "./lib/x_display.mjs";

const FAILED = "brass-sprout";
const INSTALL = "copper-warren";
// The commands the page sends that would act beyond the page: recorded, and never answered.
// The core has no download for the rows the test draws, and the page's own state is what is
// under test; Install, Reset and the sign-in go to the core.
const HELD = ["pick_folder", "launcher_install_update", "dl_pause", "dl_resume", "dl_cancel", "dl_dismiss", "install_game", "play_game"];

describe("the focus after a press takes the pressed control away", () => {
  let x;
  let app;
  let held;
  let p;
  let folder;
  const js = (script, args) => app.session.executeScript(script, args);

  before(async () => {
    folder = await mkdtemp(path.join(os.tmpdir(), "zv-e2e-folder-"));
    x = await XDisplay.start();
    ({ app, held } = await launchWithHeldBuild(x));
    assert.equal((await app.invoke("auth_login", { login: "rowan_t", password: "secret" })).ok, true);
    p = await personAt(x, app);
    await p.waitJs("return !!S.user", "the sign-in");
    await js(`window.__sent = [];
      window.__held = new Set(arguments[0]);
      const send = invoke;
      invoke = (name, args) => {
        window.__sent.push([name, (args && args.slug) || null]);
        return window.__held.has(name) ? new Promise(() => {}) : send(name, args);
      };`, [HELD]);
  });
  after(async () => {
    await app?.close();
    await x?.close();
    held?.close();
    if (folder) await rm(folder, { recursive: true, force: true });
  });

  // Download rows drawn as the core's progress events would draw them: a failed one between
  // two paused ones of other games, the panel open.
  const row = (slug, phase, extra = {}) => ({ slug, title: slug, version: "1.0.0", phase, downloaded: 25, total: 100, ...extra });
  const failedRows = `closePopovers();
    for (const d of arguments[0]) onProgress(d);
    document.querySelectorAll('#toasts .toast').forEach((t) => t.remove());
    document.getElementById('dl-btn').click();`;
  const rows = [row("velvet-cartographer", "paused"), row(FAILED, "error", { error: "Couldn't write the build: the disk is full" }),
    row("lantern-keeper", "paused")];
  const inPanel = `#dlpanel .dl-item[data-slug="${FAILED}"]`;

  const showRows = async () => {
    await js(failedRows, [rows]);
    await p.waitJs(`return !document.getElementById('dlpanel').hidden && !!document.querySelector('${inPanel}')`, "the panel");
  };

  // Each control: `setup` shows it; `css` finds it; `answer`, when given, plays the core's
  // answer to the press; `settled` is the page once the press is done; `lands` where the
  // focus must be then (over `el`); `enter` what the next Enter sends.
  const CASES = [
    {
      name: "Reset in the settings",
      setup: async () => {
        await js("saveSettings({ install_dir: arguments[0] }).then(() => go('settings'))", [folder]);
        await p.waitJs("return S.view === 'settings' && !!document.querySelector('#v-settings [data-act=\"reset-dir\"]')", "Reset");
      },
      css: '#v-settings [data-act="reset-dir"]',
      settled: "!document.querySelector('#v-settings [data-act=\"reset-dir\"]') && !S.settings.install_dir",
      lands: "el.tagName === 'H3' && el.textContent === 'Games'",
      enter: [],
    },
    {
      name: "the API server's Save",
      setup: async () => {
        await js("go('settings')");
        await p.waitJs("return S.view === 'settings' && !!document.querySelector('#api-form [type=\"submit\"]')", "Save");
      },
      css: '#api-form [type="submit"]',
      settled: "[...document.querySelectorAll('#toasts .toast b')].some((b) => b.textContent === 'API server saved')",
      lands: "el.form?.id === 'api-form' && el.type === 'submit'",
      enter: [["settings_set", null]],
    },
    {
      name: "the banner's Update and restart, over the settings",
      setup: async () => {
        await js("S.launcherUpdate = { version: '9.9.9', notes: '' }; go('settings'); showLauncherBanner(S.launcherUpdate);");
        await p.waitJs("return !document.getElementById('banner').hidden && S.view === 'settings'", "the banner");
      },
      css: '#banner [data-act="launcher-install"]',
      settled: "!!document.getElementById('lu-progress')",
      lands: "el.id === 'banner'",
      enter: [],
    },
    {
      name: "a failed download's Dismiss",
      setup: showRows,
      css: `#dlpanel [data-act="dl-dismiss"][data-slug="${FAILED}"]`,
      settled: `!document.querySelector('${inPanel}')`,
      lands: "el.tagName === 'H3' && !!el.closest('#dlpanel')",
      enter: [],
    },
    {
      name: "a failed download's Retry",
      setup: showRows,
      css: `#dlpanel [data-act="install"][data-slug="${FAILED}"]`,
      // The core queues the download again.
      answer: async () => {
        await p.waitJs("return window.__sent.some(([n]) => n === 'install_game')", "the retry");
        await js("onProgress(arguments[0])", [row(FAILED, "queued")]);
      },
      settled: `document.querySelector('${inPanel}').classList.contains('queued')`,
      lands: "el.tagName === 'H3' && !!el.closest('#dlpanel')",
      enter: [],
    },
    {
      name: "Install as it becomes Play",
      setup: async () => {
        if (await js(`return S.installed.has('${INSTALL}')`)) {
          assert.equal((await app.invoke("uninstall_game", { slug: INSTALL })).ok, true);
        }
        await js(`window.__held.delete('install_game'); go('game', { slug: '${INSTALL}' })`);
        await p.waitJs(`return !!document.querySelector('#v-game [data-slot="act"][data-slug="${INSTALL}"][data-kind="install"]')`, "Install");
      },
      css: `#v-game [data-slot="act"][data-slug="${INSTALL}"]`,
      settled: `S.installed.has('${INSTALL}') && !!document.querySelector('#v-game [data-slot="act"][data-slug="${INSTALL}"][data-kind="play"]')`,
      lands: "el.tagName === 'H1' && !!el.closest('#v-game .gd-head')",
      enter: [],
    },
  ];

  // The commands sent since the last reset that act on something: the page's own reads
  // (service data, the image cache, its error log) are left out.
  const ACTING = "window.__sent.filter(([n]) => !/^(api_|cache_|auth_me$|ui_log$)/.test(n))";

  // Tabs from the top of the document until `css` has the focus.
  async function tabToCss(css, what, max = 60) {
    await js(`let mark = document.getElementById('e2e-top');
      if (!mark) { mark = document.createElement('span'); mark.id = 'e2e-top'; mark.tabIndex = -1; document.body.prepend(mark); }
      mark.focus();`);
    for (let i = 0; i < max; ++i) {
      await p.key("Tab");
      if (await js("return document.activeElement === document.querySelector(arguments[0])", [css])) return;
    }
    throw new Error(`${what}: ${max} Tabs never reached the control`);
  }

  // Nothing open, no notices, no downloads, no banner; the commands held as at the start.
  async function reset() {
    await js(`document.getElementById('lightbox').hidden = true;
      if (!document.getElementById('modal').hidden) closeModal();
      closePopovers();
      document.querySelectorAll('#toasts .toast').forEach((t) => t.remove());
      S.downloads.clear();
      renderDownloads();
      S.launcherUpdate = null;
      document.getElementById('banner').hidden = true;
      window.__held = new Set(arguments[0]);
      window.__sent = [];`, [HELD]);
    if (!(await js("return !!S.user"))) {
      assert.equal((await app.invoke("auth_login", { login: "rowan_t", password: "secret" })).ok, true);
      await p.waitJs("return !!S.user", "the sign-in again");
    }
  }

  test("the focus stays on the pressed control while it does the same, else lands on its part's heading, and Enter acts only there", async () => {
    const failures = [];
    for (const { name, setup, css, answer, settled, lands, enter } of CASES) {
      for (const how of ["the keyboard", "a pointer press"]) {
        const what = `${name}, pressed by ${how}`;
        try {
          await reset();
          await setup();
          await js("window.__pressed = document.querySelector(arguments[0])", [css]);
          if (how === "the keyboard") {
            await tabToCss(css, what);
            await p.key("Return");
          } else {
            await p.pointerPress(css);
          }
          if (answer) await answer();
          await p.waitJs(`return ${settled}`, `${what}: the page after the press`, 60000);
          const f = await p.focus();
          // The engine shows no ring on a control a pointer pressed until a key moves the
          // focus; a control the page gave the focus to shows it.
          const pressedKeeps = how === "a pointer press" && (await js("return document.activeElement === window.__pressed"));
          assert.ok(f?.shown && (f.ring || pressedKeeps), `${what}: the focus is on a shown control with its ring: ${JSON.stringify(f)}`);
          assert.ok(await js(`const el = document.activeElement; return ${lands};`), `${what}: the focus landed on ${JSON.stringify(f)}`);
          await js("window.__sent = []");
          await p.key("Return");
          // The Enter's own command, if any, goes out in the task of the key.
          await p.waitJs(`return ${ACTING}.length >= ${enter.length}`, `${what}: the Enter's command`);
          assert.deepEqual(await js(`return ${ACTING}`), enter,
            `${what}: what the next Enter sent`);
          assert.equal(await js("return !!S.user"), true, `${what}: still signed in`);
        } catch (error) {
          const first = error.message.split("\n")[0];
          failures.push(first.includes(what) ? first : `${what}: ${first}`);
        }
      }
    }
    assert.deepEqual(failures, [], `presses after which the focus went astray:\n${failures.join("\n")}`);
  });
});
