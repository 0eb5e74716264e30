// The page under a person's mouse and keyboard (WebDriver Actions, never element.click()),
// in fixtures mode: clicks at human speed on the controls of a download whose progress keeps
// redrawing them; forty Tabs through the store that only ever land on visible controls of
// the shown hero slide; library entries chosen and played by keyboard; modal dialogs
// that keep the focus, close on Escape and give the focus back; a focus ring on every
// control of every dialog, however it was opened; and a focus that follows the main
// button and the tool row as they are drawn again.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { cp, readFile, writeFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { after, afterEach, before, describe, test } from "node:test";

import { Launcher, makeHome, waitFor } from "./lib/launcher.mjs";
import { Key, focused, humanClick, pressKeys, recordCommands, ringOfFocused as ringOf, sentCommands } from "./lib/input.mjs";
import { XDisplay } from "./lib/x_display.mjs";

const FIXTURES = path.join(process.env.ZV_SOURCE_DIR, "dev-fixtures");
const HOME_PAGE = JSON.parse(readFileSync(path.join(FIXTURES, "home.json"), "utf8"));

function pageHelpers(app) {
  const js = (script, args) => app.session.executeScript(script, args);
  const waitJs = (script, what, timeoutMs = 30000) => waitFor(() => js(script), { what, timeoutMs });
  const press = (...keys) => pressKeys(app.session, keys);
  const shiftTab = () => pressKeys(app.session, [Key.TAB], [Key.SHIFT]);
  // Tabs until `probe(focused element)` holds, at most `max` times; returns that element.
  const tabTo = async (probe, what, max = 60) => {
    for (let i = 0; i < max; ++i) {
      await press(Key.TAB);
      const f = await focused(app.session);
      if (f && probe(f)) return f;
    }
    throw new Error(`${max} Tabs never reached ${what}`);
  };
  // Puts the focus at the start of the document (on a marker outside the tab order), as a
  // fresh page has it, with the views scrolled to their tops.
  const focusTop = () =>
    js(`let mark = document.getElementById('e2e-top');
        if (!mark) {
          mark = document.createElement('span');
          mark.id = 'e2e-top';
          mark.tabIndex = -1;
          document.body.prepend(mark);
        }
        for (const v of document.querySelectorAll('.view')) v.scrollTop = 0;
        mark.focus();`);
  return { js, waitJs, press, shiftTab, tabTo, focusTop };
}

// A build served over loopback a piece at a time: progress events keep coming for as long
// as a test needs (the full file takes well over a minute, longer than a round of clicks
// takes on a loaded machine), and ranges are honoured for resumes.
async function trickleServer(size) {
  const piece = Buffer.alloc(16 * 1024, 0x5a);
  const server = http.createServer((req, res) => {
    const range = /^bytes=(\d+)-$/.exec(req.headers.range ?? "");
    const from = range ? Math.min(Number(range[1]), size) : 0;
    const headers = { "Content-Type": "application/octet-stream", "Content-Length": size - from };
    if (range) headers["Content-Range"] = `bytes ${from}-${size - 1}/${size}`;
    res.writeHead(range ? 206 : 200, headers);
    let at = from;
    const timer = setInterval(() => {
      if (at >= size || res.destroyed) {
        clearInterval(timer);
        res.end();
        return;
      }
      const n = Math.min(piece.length, size - at);
      res.write(piece.subarray(0, n));
      at += n;
    }, 20);
    res.on("close", () => clearInterval(timer));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return server;
}

describe("clicks at human speed while a download's progress streams", () => {
  const SLUG = "brass-sprout";
  const SIZE = 64 * 1024 * 1024;
  let app;
  let server;
  let page;

  before(async () => {
    server = await trickleServer(SIZE);
    const home = await makeHome();
    const fixtures = path.join(home, "fixtures-src");
    await cp(FIXTURES, fixtures, { recursive: true });
    const gameFile = path.join(fixtures, "games", `${SLUG}.json`);
    const game = JSON.parse(await readFile(gameFile, "utf8"));
    const builds = game.latest.builds;
    const build = builds.find((b) => b.platform === "linux" && b.arch === "x64") ?? builds.find((b) => b.platform === "linux");
    Object.assign(build, { download_url: `http://127.0.0.1:${server.address().port}/slow.AppImage`, size: SIZE, sha256: "0".repeat(64) });
    delete build.url;
    await writeFile(gameFile, JSON.stringify(game));
    app = await Launcher.start({ home, env: { ZORVANE_FIXTURES_DIR: fixtures } });
    page = pageHelpers(app);
    await page.waitJs("return typeof S === 'object' && !!S.boot", "the page to start");
    await page.js("go('game', { slug: arguments[0] })", [SLUG]);
    await page.waitJs(`return !!document.querySelector('#v-game [data-slot="act"][data-kind="install"]')`, "the game page's Install button");
  });
  after(async () => {
    await app?.close();
    server?.closeAllConnections();
    server?.close();
  });

  const phase = () => page.js("return S.downloads.get(arguments[0])?.phase ?? null", [SLUG]);

  // A fresh download of the game, its progress streaming.
  async function startStreaming() {
    if (await phase()) {
      await app.invoke("dl_cancel", { slug: SLUG });
      await waitFor(async () => (await phase()) === null, { what: "the previous download to end" });
    }
    await page.js("doInstall(arguments[0])", [SLUG]);
    await waitFor(async () => (await phase()) === "downloading", { what: "the download to start" });
    await page.js("document.querySelectorAll('#toasts .toast').forEach((t) => t.remove())");
  }

  // Clicks `target` with the mouse; `scope` is what progress redraws. Progress has redrawn
  // the scope twice before the press, and at least once more while the button is down.
  async function clickWhileStreaming(target, scope) {
    await page.js(
      `window.__redrawWatch?.disconnect();
       window.__redraws = 0;
       window.__redrawWatch = new MutationObserver((records) => { window.__redraws += records.length; });
       window.__redrawWatch.observe(document.querySelector(arguments[0]), { subtree: true, childList: true, characterData: true, attributes: true });`,
      [scope],
    );
    await page.waitJs("return window.__redraws >= 2", `progress to redraw ${scope}`);
    await humanClick(app.session, target, {
      whilePressed: async () => {
        const before = await page.js("return window.__redraws");
        await waitFor(async () => (await page.js("return window.__redraws")) > before, { what: `a redraw of ${scope} while the button is down` });
      },
    });
  }

  test("the game page's progress button pauses, three times out of three", async () => {
    const button = `#v-game [data-slot="act"][data-slug="${SLUG}"][data-kind="progress"]`;
    for (let round = 1; round <= 3; ++round) {
      await startStreaming();
      await page.waitJs(`return !!document.querySelector('${button}')`, "the progress button");
      await clickWhileStreaming(button, button);
      await waitFor(async () => (await phase()) === "paused", { what: `the pause of round ${round}`, timeoutMs: 30000 });
      assert.equal(await page.js(`return document.querySelector('${button}').title`), "Resume");
    }
  });

  test("the downloads panel's Pause and Cancel work, three times each", async () => {
    const button = (act) => `#dlpanel [data-act="${act}"][data-slug="${SLUG}"]`;
    // The panel closes with the bar when the last entry leaves: opened again for each round.
    const openPanel = async () => {
      if (!(await page.js("return document.getElementById('dlpanel').hidden"))) return;
      await humanClick(app.session, "#dl-btn");
      await page.waitJs(`return !document.getElementById('dlpanel').hidden && !!document.querySelector('${button("dl-cancel")}')`, "the open panel");
    };
    for (let round = 1; round <= 3; ++round) {
      await startStreaming();
      await openPanel();
      await clickWhileStreaming(button("dl-pause"), "#dlpanel");
      await waitFor(async () => (await phase()) === "paused", { what: `the pause of round ${round}`, timeoutMs: 30000 });
      // The paused entry offers Resume where Pause was.
      assert.equal(await page.js(`return document.querySelector('${button("dl-resume")}')?.title`), "Resume");
      assert.equal(await page.js("return document.getElementById('dlpanel').hidden"), false, "the panel stays open");
    }
    for (let round = 1; round <= 3; ++round) {
      await startStreaming();
      await openPanel();
      await clickWhileStreaming(button("dl-cancel"), "#dlpanel");
      await waitFor(async () => (await phase()) === null, { what: `the cancel of round ${round}`, timeoutMs: 30000 });
      // With nothing left to show, the bar and the panel close.
      await page.waitJs("return document.getElementById('dlpanel').hidden && document.getElementById('dlbar').hidden", "the panel to close");
    }
  });
});

// A launcher showing the store (with the further environment `env`), and the helpers on its page.
async function launchAtStore(env = {}) {
  const app = await Launcher.start({ env });
  const page = pageHelpers(app);
  await page.waitJs("return !!document.getElementById('hero') && document.querySelectorAll('#v-store .row').length === 4", "the store");
  return { app, page };
}

describe("the keyboard", () => {
  let app;
  let page;
  before(async () => {
    ({ app, page } = await launchAtStore());
  });
  after(async () => {
    await app?.close();
  });
  // A failed test leaves no dialog open over the next one.
  afterEach(async () => {
    await page.js("if (!document.getElementById('modal').hidden) closeModal();");
  });

  test("forty Tabs through the store land only on visible controls, and the hero's belong to the shown slide", async () => {
    await page.focusTop();
    const seen = [];
    for (let i = 1; i <= 40; ++i) {
      await page.press(Key.TAB);
      const f = await focused(app.session);
      assert.ok(f, `Tab ${i} focused nothing`);
      seen.push(`${f.tag}:${f.act ?? ""}:${f.label}`);
      assert.ok(f.inWindow, `Tab ${i} focused ${JSON.stringify(f)} outside the window`);
      assert.ok(!f.hiddenAncestor && !f.inertAncestor, `Tab ${i} focused ${JSON.stringify(f)} under a hidden or inert element`);
      // Controls shown only under the pointer must show while they have the focus (they fade in).
      const opacity = await waitFor(async () => {
        const now = await focused(app.session);
        return now && now.opacity > 0.9 ? now.opacity : null;
      }, { what: `Tab ${i}'s ${JSON.stringify(f)} to be visible`, timeoutMs: 10000 }).catch(() => 0);
      assert.ok(opacity > 0.9, `Tab ${i} focused the invisible ${JSON.stringify(f)}`);
      const inHero = await page.js(
        "const s = document.activeElement.closest('#hero .slide'); return s ? [s.classList.contains('on'), s.dataset.slug] : null",
      );
      if (inHero) assert.deepEqual(inHero, [true, f.slug ?? inHero[1]], `Tab ${i} focused a control of a slide not shown`);
    }
    assert.ok(seen.some((s) => s.startsWith("A:game")), `the Tabs reach the cards: ${seen.join(" | ")}`);
  });

  test("Enter on the hero's main button acts on the slide shown", async () => {
    // "Café Nocturne" shown: the first control Tab reaches in the hero belongs to it.
    // The slides change only where this test says.
    await page.js("clearInterval(heroTimer)");
    const cafe = HOME_PAGE.featured.findIndex((g) => g.slug === "cafe-nocturne");
    await page.js("heroGo(arguments[0])", [cafe]);
    await page.focusTop();
    let f = await page.tabTo((x) => x.slug && x.act !== null && x.act !== "hero-go" && x.act !== "hero-step" &&
      HOME_PAGE.featured.some((g) => g.slug === x.slug), "the hero's controls");
    assert.equal(f.slug, "cafe-nocturne");
    assert.equal(f.act, "web");

    // The first slide shown: Enter on its Install starts that game's download and no other.
    const first = HOME_PAGE.featured[0].slug;
    await page.js("heroGo(0)");
    await page.focusTop();
    f = await page.tabTo((x) => x.act === "install", "the hero's Install button");
    assert.equal(f.slug, first);
    await page.press(Key.ENTER);
    await page.waitJs(`return S.downloads.has('${first}')`, "the download of the shown game");
    assert.deepEqual(await page.js("return [...S.downloads.keys()]"), [first]);
    await app.invoke("dl_cancel", { slug: first });
    await page.waitJs("return S.downloads.size === 0", "the cancel");
  });

  test("the sign-in dialog keeps the focus, closes on Escape and gives the focus back", async () => {
    await page.focusTop();
    await page.tabTo((x) => x.id === "account", "the account button");
    await page.press(Key.ENTER);
    await page.waitJs("return document.activeElement?.id === 'lg-login'", "the focus in the login field");
    const stops = new Set();
    for (let i = 1; i <= 12; ++i) {
      await page.press(Key.TAB);
      const f = await focused(app.session);
      assert.ok(f?.inModal, `Tab ${i} left the dialog for ${JSON.stringify(f)}`);
      stops.add(f.id ?? f.label);
    }
    assert.ok(stops.size >= 4, `Tab cycles through the dialog's controls: ${[...stops].join(", ")}`);
    for (let i = 1; i <= 7; ++i) {
      await page.shiftTab();
      const f = await focused(app.session);
      assert.ok(f?.inModal, `Shift+Tab ${i} left the dialog for ${JSON.stringify(f)}`);
    }
    await page.press(Key.ESCAPE);
    await page.waitJs("return document.getElementById('modal').hidden", "the dialog to close");
    assert.equal((await focused(app.session))?.id, "account", "the focus is back on the account button");
  });

  test("the screenshot viewer keeps the focus until Escape closes it", async () => {
    await page.js("go('game', { slug: 'brass-courier' })");
    await page.waitJs("return !!document.querySelector('#v-game .shots .main img')", "the game's screenshots");
    await page.js("document.querySelector('#v-game .shots .main').scrollIntoView({ block: 'center' })");
    await humanClick(app.session, "#v-game .shots .main");
    await page.waitJs("return !document.getElementById('lightbox').hidden", "the viewer");
    const stops = new Set();
    for (let i = 1; i <= 6; ++i) {
      await (i % 3 ? page.press(Key.TAB) : page.shiftTab());
      const f = await focused(app.session);
      assert.ok(["lb-step", "lb-close"].includes(f?.act), `key ${i} left the viewer for ${JSON.stringify(f)}`);
      stops.add(f.act);
    }
    assert.ok(stops.has("lb-close"), "the close button is among the stops");
    await page.press(Key.ESCAPE);
    await page.waitJs("return document.getElementById('lightbox').hidden", "the viewer to close");
  });

  test("library entries are reached, chosen and played by keyboard; the uninstall question keeps the focus", async () => {
    const GAMES = ["copper-warren", "velvet-cartographer"];
    assert.equal((await app.invoke("auth_login", { login: "rowan_t", password: "secret" })).ok, true);
    await app.listen("game://running");
    for (const slug of GAMES) await page.js("doInstall(arguments[0])", [slug]);
    await page.waitJs(`return ${JSON.stringify(GAMES)}.every((s) => S.installed.has(s))`, "the installs", 60000);
    await page.js("go('library')");
    await page.waitJs(`return ${JSON.stringify(GAMES)}.every((s) => !!document.querySelector('#lib-list .lib-item[data-slug="' + s + '"]'))`, "the library list");

    // From an entry of the list, Home and then the down arrow until `slug` has the focus
    // (the list may be redrawn meanwhile: a play changes its order).
    const arrowTo = async (slug) => {
      await page.press(Key.HOME);
      for (let i = 0; i < 20; ++i) {
        const f = await focused(app.session);
        assert.equal(f?.act, "lib-select", "the arrows stay in the list");
        if (f.slug === slug) return;
        await page.press(Key.DOWN);
      }
      assert.fail(`the arrows never reached ${slug}`);
    };
    const started = async (slug) => (await app.events("game://running")).some((e) => e.payload.slug === slug && e.payload.running);
    // Each game: Tab into the list, arrows to its entry, Enter (or Space) chooses it, Tab to Play, Enter plays.
    for (const [slug, choose] of [[GAMES[1], Key.ENTER], [GAMES[0], Key.SPACE]]) {
      await page.focusTop();
      await page.tabTo((x) => x.act === "lib-select", "the library list");
      await arrowTo(slug);
      await page.press(choose);
      await page.waitJs(`return S.lib.sel === '${slug}' && document.querySelector('#lib-main .gd-actions')?.dataset.slug === '${slug}'`, `${slug} chosen`);
      assert.equal((await focused(app.session)).slug, slug, "the chosen entry keeps the focus");
      const f = await page.tabTo((x) => x.act === "play", "the Play button", 10);
      assert.equal(f.slug, slug);
      await page.press(Key.ENTER);
      await waitFor(() => started(slug), { what: `${slug} to run` });
    }

    // The uninstall question: the focus stays in it, Escape answers no and returns the focus.
    const slug = GAMES[1];
    await page.focusTop();
    await page.tabTo((x) => x.act === "lib-select", "the library list");
    await arrowTo(slug);
    await page.press(Key.ENTER);
    await page.waitJs(`return S.lib.sel === '${slug}'`, `${slug} chosen`);
    await page.tabTo((x) => x.act === "uninstall", "the Uninstall button", 10);
    await page.press(Key.ENTER);
    await page.waitJs("return !document.getElementById('modal').hidden && !!document.querySelector('#modal [data-answer]')", "the question");
    for (let i = 1; i <= 5; ++i) {
      await (i % 2 ? page.press(Key.TAB) : page.shiftTab());
      const f = await focused(app.session);
      assert.ok(f?.inModal, `key ${i} left the question for ${JSON.stringify(f)}`);
    }
    await page.press(Key.ESCAPE);
    await page.waitJs("return document.getElementById('modal').hidden", "the question to close");
    const back = await focused(app.session);
    assert.deepEqual([back?.act, back?.slug], ["uninstall", slug], "the focus is back on Uninstall");
    assert.equal(await page.js(`return S.installed.has('${slug}')`), true, "Escape answered no");

    // Signed out, the list's notice offers a Sign in link: Tab reaches it and Enter follows it.
    assert.equal((await app.invoke("auth_logout", {})).ok, true);
    await page.js("go('library')");
    await page.waitJs("return !!document.querySelector('#lib-list .notice a[data-act=\"signin\"]')", "the signed-out notice");
    await page.focusTop();
    await page.tabTo((x) => x.act === "signin" && x.tag === "A", "the notice's Sign in link");
    await page.press(Key.ENTER);
    await page.waitJs("return !document.getElementById('modal').hidden && document.activeElement?.id === 'lg-login'", "the sign-in dialog");
  });
});

describe("the focus in dialogs and on redrawn buttons", () => {
  const SLUG = "copper-warren";
  let x;
  let app;
  let page;
  before(async () => {
    // The engine matches :focus-visible only in the active window: a display of its own,
    // where no other test's window takes the activation.
    x = await XDisplay.start();
    ({ app, page } = await launchAtStore({ DISPLAY: x.display }));
    await page.js("doInstall(arguments[0])", [SLUG]);
    await page.waitJs(`return S.installed.has('${SLUG}')`, "the install", 60000);
  });
  after(async () => {
    await app?.close();
    await x?.close();
  });
  afterEach(async () => {
    await page.js(`document.getElementById('lightbox').hidden = true;
      if (!document.getElementById('modal').hidden) closeModal();
      document.querySelectorAll('#toasts .toast').forEach((t) => t.remove());`);
  });

  // The library showing the installed game, its entry chosen.
  async function showLibrary() {
    await page.js("go('library')");
    await page.waitJs(`return S.lib.sel === '${SLUG}' && !!document.querySelector('#lib-main [data-act="verify"]')`, "the library detail");
  }
  // Puts the keyboard's focus on the library entry, then Tabs to `act` in the detail.
  async function tabToTool(act) {
    await page.js(`placeFocus(document.querySelector('#lib-list .lib-item[data-slug="${SLUG}"]'))`);
    return page.tabTo((x) => x.act === act && x.slug === SLUG, `the ${act} button`, 12);
  }

  // What the focused control shows once its transitions have ended: the page's one ring,
  // uncut.
  const ringOfFocused = async () => {
    const r = await ringOf(app.session);
    return r && { name: r.name, ring: r.ring, outline: r.detail };
  };

  // Presses a control: by a pointer press on `opener`, or by keyboard, Enter on the control
  // `reach` gave the focus.
  const openBy = async (how, opener, reach) => {
    if (how === "a pointer press") {
      await humanClick(app.session, opener);
    } else {
      await reach();
      await page.press(Key.ENTER);
    }
  };
  const signIn = {
    name: "the sign-in dialog",
    root: "#modal",
    prepare: async () => {},
    opener: "#account",
    reach: async () => {
      await page.focusTop();
      await page.tabTo((x) => x.id === "account", "the account button");
    },
    shown: () => page.waitJs("return document.activeElement?.id === 'lg-login'", "the sign-in dialog"),
  };
  const DIALOGS = [
    signIn,
    {
      name: "the device-code dialog",
      root: "#modal",
      // From the sign-in dialog, opened the same way.
      prepare: async (how) => {
        await openBy(how, signIn.opener, signIn.reach);
        await signIn.shown();
      },
      opener: '#modal [data-act="device-login"]',
      reach: () => page.tabTo((x) => x.act === "device-login", "Sign in with browser", 10),
      // The code shown, the core stops polling: the dialog stays however long the test takes.
      shown: async () => {
        await page.waitJs("return !!document.querySelector('#modal .code')", "the device code");
        assert.equal((await app.invoke("auth_device_cancel", {})).ok, true);
      },
    },
    {
      name: "the uninstall question",
      root: "#modal",
      prepare: showLibrary,
      opener: '#lib-main [data-act="uninstall"]',
      reach: () => tabToTool("uninstall"),
      shown: () => page.waitJs("return !!document.querySelector('#modal [data-answer]')", "the question"),
    },
    {
      name: "the screenshot viewer",
      root: "#lightbox",
      prepare: async () => {
        await page.js("go('game', { slug: 'brass-courier' })");
        await page.waitJs("return !!document.querySelector('#v-game .shots .main img')", "the game's screenshots");
        await page.js("document.querySelector('#v-game .shots .main').scrollIntoView({ block: 'center' })");
      },
      opener: "#v-game .shots .main",
      reach: async () => {
        await page.focusTop();
        await page.tabTo((x) => x.act === "lightbox", "the screenshot", 60);
      },
      shown: () => page.waitJs("return !document.getElementById('lightbox').hidden", "the viewer"),
    },
  ];

  test("every control of every dialog shows a focus ring under Tab, opened by a pointer press or by keyboard", async () => {
    const missing = [];
    for (const { name, root, prepare, opener, reach, shown } of DIALOGS) {
      for (const how of ["a pointer press", "the keyboard"]) {
        await prepare(how);
        await openBy(how, opener, reach);
        await shown();
        const stops = await page.js(`return tabStops(document.querySelector('${root}')).length`);
        assert.ok(stops >= 2, `${name} has controls to Tab through`);
        const seen = new Set();
        // Once round, and once more onto the first control again.
        for (let i = 0; i <= stops; ++i) {
          await page.press(Key.TAB);
          const r = await ringOfFocused();
          assert.ok(r, `Tab ${i + 1} in ${name} focused nothing`);
          seen.add(r.name);
          if (!r.ring) missing.push(`${name} opened by ${how}: ${r.name} (${r.outline})`);
        }
        assert.equal(seen.size, stops, `Tab reaches every control of ${name}: ${[...seen].join(", ")}`);
        await page.press(Key.ESCAPE);
        await page.waitJs(`return document.querySelector('${root}').hidden`, `${name} to close`);
        // The focus goes back where the dialog was opened from, with its ring when a key
        // closed it (Sign in after the device-code dialog included).
        const back = await ringOfFocused();
        if (!back || !back.ring) missing.push(`after Escape from ${name} opened by ${how}: ${back ? `${back.name} (${back.outline})` : "nothing focused"}`);
      }
    }
    assert.deepEqual(missing, [], "controls without a focus ring");
  });

  test("Tab through each view and the account menu: the ring shows on every stop", async () => {
    const VIEWS = [
      // [name, how it is opened, what shows once it is ready, the root Tab goes round]
      ["the store", "go('store')", "return S.view === 'store' && !!document.querySelector('#hero .slide.on') && !!document.querySelector('#v-store .card')", "body"],
      ["the browse view", "go('browse')", "return S.view === 'browse' && !S.browse.loading && !!document.querySelector('#v-browse .card')", "body"],
      ["a game with screenshots", "go('game', { slug: 'brass-courier' })", "return S.view === 'game' && !!document.querySelector('#v-game .thumbs button') && !!S.games.get('brass-courier')", "body"],
      ["the library", "go('library')", `return S.view === 'library' && !!document.querySelector('#lib-main [data-slot="libtools"]')`, "body"],
      ["the settings", "go('settings')", "return S.view === 'settings' && !!document.querySelector('#v-settings .switch input')", "body"],
      ["the account menu", null, "return !document.getElementById('menu').hidden", "#menu"],
    ];
    assert.equal((await app.invoke("auth_login", { login: "rowan_t", password: "secret" })).ok, true);
    await page.waitJs("return !!S.user", "the sign-in");
    const missing = [];
    try {
      for (const [name, open, ready, root] of VIEWS) {
        if (open) {
          await page.js(open);
          await page.focusTop();
        } else {
          await page.js("go('store')");
          await page.focusTop();
          await page.tabTo((f) => f.id === "account", "the account button");
          await page.press(Key.ENTER);
        }
        await page.waitJs(ready, name);
        const stops = await page.js(`return tabStops(document.querySelector('${root}')).length`);
        assert.ok(stops >= 2, `${name} has controls to Tab through`);
        const seen = new Set();
        for (let i = 0; i <= stops; ++i) {
          await page.press(Key.TAB);
          const r = await ringOf(app.session);
          assert.ok(r, `Tab ${i + 1} of ${stops} in ${name} focused nothing`);
          seen.add(r.name);
          if (!r.ring) missing.push(`${name}: ${r.name} (${r.detail})`);
        }
        assert.ok(seen.size >= Math.min(stops, 2), `Tab moves through ${name}`);
        if (!open) await page.press(Key.ESCAPE);
      }
    } finally {
      await app.invoke("auth_logout", {});
      await page.waitJs("return !S.user", "the sign-out");
    }
    assert.deepEqual(missing, [], "stops without the page's ring");
  });

  test("an uninstall by keyboard while signed out leaves the game chosen, the focus and its ring on its heading, not on Install", async () => {
    await showLibrary();
    assert.equal(await page.js("return S.user"), null);
    await tabToTool("uninstall");
    await page.press(Key.ENTER);
    await page.waitJs("return document.activeElement?.dataset.answer === 'no'", "the question");
    await page.press(Key.TAB);
    await page.press(Key.ENTER);
    await page.waitJs(`return !S.installed.has('${SLUG}')`, "the uninstall", 60000);
    const heading = "document.activeElement === document.querySelector('#lib-main .gd-head h1')";
    await page.waitJs(`return ${heading}`, "the focus on the detail's heading", 10000).catch(() => {});
    assert.equal(await page.js(`return ${heading}`), true, `the focus after the uninstall: ${JSON.stringify(await focused(app.session))}`);
    assert.equal(await page.js(`return S.lib.sel === '${SLUG}' && !!document.querySelector('#lib-list .lib-item[data-slug="${SLUG}"].on')`), true,
      "the game stays listed and chosen");
    const r = await ringOf(app.session);
    assert.ok(r?.ring, `the heading shows the ring: ${JSON.stringify(r)}`);
  });

  test("Install by keyboard on the game page: as Install turns into the progress the focus goes to the game's heading, never to Play", async () => {
    if (await page.js(`return S.installed.has('${SLUG}')`)) {
      assert.equal((await app.invoke("uninstall_game", { slug: SLUG })).ok, true);
      await page.waitJs(`return !S.installed.has('${SLUG}')`, "the uninstall");
    }
    await page.js(`go('game', { slug: '${SLUG}' })`);
    const main = `#v-game [data-slot="act"][data-slug="${SLUG}"]`;
    await page.waitJs(`return document.querySelector('${main}')?.dataset.kind === 'install' && !!S.games.get('${SLUG}')`, "Install");
    await page.focusTop();
    await page.tabTo((f) => f.act === "install" && f.slug === SLUG, "Install");
    // Each kind the main button takes, and whether it held the focus then.
    // (Disconnected at the end: a later test reuses window.__kinds.)
    await page.js(`window.__kinds = [];
      (window.__kindsWatch = new MutationObserver(() => {
        const b = document.querySelector('${main}');
        const k = b && [b.dataset.kind, document.activeElement === b];
        if (k && JSON.stringify(k) !== JSON.stringify(window.__kinds.at(-1))) window.__kinds.push(k);
      })).observe(document.getElementById('v-game'), { subtree: true, childList: true, attributes: true });`);
    await page.press(Key.ENTER);
    let kinds;
    try {
      await page.waitJs(`return S.installed.has('${SLUG}') && document.querySelector('${main}')?.dataset.kind === 'play'`, "Play", 60000);
      kinds = await page.js("return window.__kinds");
    } finally {
      await page.js("window.__kindsWatch.disconnect()");
    }
    assert.ok(kinds.every(([, focused]) => !focused), `no button Install turned into took the focus: ${JSON.stringify(kinds)}`);
    assert.equal(await page.js("return document.activeElement === document.querySelector('#v-game .gd-head h1')"), true);
    const r = await ringOf(app.session);
    assert.ok(r?.ring, `the heading shows the ring: ${JSON.stringify(r)}`);
  });

  test("a notice reached by Shift+Tab hands the focus back when its time is up", async () => {
    await page.js("go('settings')");
    await page.waitJs("return S.view === 'settings'", "the settings");
    await page.focusTop();
    await page.press(Key.TAB);
    const first = await focused(app.session);
    await page.js("toast('Cache cleared')");
    await page.shiftTab();
    assert.equal(await page.js("return !!document.activeElement.closest('#toasts')"), true, "Shift+Tab from the first stop reaches the notice");
    await page.waitJs("return !document.querySelector('#toasts .toast')", "the notice to go", 15000);
    const back = await focused(app.session);
    assert.deepEqual([back?.id, back?.act, back?.label], [first.id, first.act, first.label], "the focus is back where it came from");
    const r = await ringOf(app.session);
    assert.ok(r?.ring, `with its ring: ${JSON.stringify(r)}`);
  });

  test("the uninstall question opens on Cancel: Enter deletes nothing, and OK is one Tab away", async () => {
    await showLibrary();
    await recordCommands(app.session);
    const question = DIALOGS.find((d) => d.name === "the uninstall question");
    for (const how of ["the keyboard", "a pointer press"]) {
      await openBy(how, question.opener, question.reach);
      await question.shown();
      const first = await page.js("return document.activeElement?.dataset.answer ?? null");
      assert.equal(first, "no", `opened by ${how}, the question focuses Cancel`);
      await page.press(Key.TAB);
      assert.deepEqual(await page.js("const a = document.activeElement; return [a?.dataset.answer, a?.className, a?.textContent]"),
        ["yes", "btn danger", "OK"], "OK is the next stop and keeps its look");
      await page.shiftTab();
      await page.press(Key.ENTER);
      await page.waitJs("return document.getElementById('modal').hidden", "the question to close");
      assert.deepEqual(await sentCommands(app.session), [], "Enter on Cancel sends nothing");
      assert.equal(await page.js(`return S.installed.has('${SLUG}')`), true);
    }
  });

  test("Verify finishes on screen: the tool row is drawn afresh, by a pointer press or by keyboard", async () => {
    await showLibrary();
    const verifyButton = `#lib-main [data-act="verify"][data-slug="${SLUG}"]`;
    const finished = () => page.waitJs(
      "return [...document.querySelectorAll('#toasts .toast b')].some((b) => /verified|damaged|verify/i.test(b.textContent))",
      "the verify result");
    const buttonState = () => page.js(
      `const b = document.querySelector('${verifyButton}');
       return b && [b.disabled, b.textContent.trim(), !!b.querySelector('.spinner'), document.activeElement === b];`);
    for (const how of ["a pointer press", "the keyboard"]) {
      await page.js("document.querySelectorAll('#toasts .toast').forEach((t) => t.remove())");
      await openBy(how, verifyButton, () => tabToTool("verify"));
      await finished();
      const state = await waitFor(async () => {
        const s = await buttonState();
        return s && !s[0] && s[1] === "Verify files" ? s : null;
      }, { what: `the Verify button back after ${how}`, timeoutMs: 10000 }).catch(async () => buttonState());
      assert.deepEqual(state.slice(0, 3), [false, "Verify files", false], `after ${how}`);
      // Verify turned into the disabled Verifying: the keyboard's focus went to the detail's heading.
      if (how === "the keyboard") {
        assert.equal(await page.js("return document.activeElement === document.querySelector('#lib-main .gd-head h1')"), true,
          "the keyboard's focus on the detail's heading");
      }
    }
  });

  test("as Play turns into Running the focus goes to the detail's heading, and Play coming back does not take it", async () => {
    await showLibrary();
    await app.listen("game://running");
    // Each redraw of the game's main button: its kind, and whether it has the focus.
    await page.js(
      `window.__kinds = [];
       (window.__kindsWatch = new MutationObserver(() => {
         const b = document.querySelector('#lib-main [data-slot="act"][data-slug="${SLUG}"]');
         const k = b && [b.dataset.kind, document.activeElement === b];
         if (k && JSON.stringify(k) !== JSON.stringify(window.__kinds.at(-1))) window.__kinds.push(k);
       })).observe(document.getElementById('lib-main'), { subtree: true, childList: true });`);
    await tabToTool("play");
    await page.press(Key.ENTER);
    const ran = async () => (await app.events("game://running")).filter((e) => e.payload.slug === SLUG).map((e) => e.payload.running);
    await waitFor(async () => (await ran()).join() === "true,false", { what: "the game to run and end", timeoutMs: 60000 });
    await page.waitJs(`return document.querySelector('#lib-main [data-slot="act"][data-slug="${SLUG}"]')?.dataset.kind === 'play'`, "Play again");
    const kinds = await page.js("window.__kindsWatch.disconnect(); return window.__kinds");
    assert.deepEqual(kinds, [["running", false], ["play", false]], "no new button takes the focus");
    assert.equal(await page.js("return document.activeElement === document.querySelector('#lib-main .gd-head h1')"), true);
  });
});
