// Where the focus goes when the page moves it for the person, under a real X mouse and
// keyboard (xdotool, press and release apart) on a display of its own with a window
// manager, where the engine shows a focus ring only in the active window: the screenshot
// viewer, the uninstall question, an uninstall by keyboard, the account menu and the
// download panel, each opened by a pointer press and by keyboard.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { after, afterEach, before, describe, test } from "node:test";

import { serveBuild } from "./lib/build_server.mjs";
import { homeWithBuildAt, launchWithHeldBuild } from "./lib/held_build.mjs";
import { recordCommands, sentCommands } from "./lib/input.mjs";
import { Launcher, sleep, waitFor } from "./lib/launcher.mjs";
import { personAt } from "./lib/person.mjs";
import { XDisplay } from "./lib/x_display.mjs";

const SLUG = "copper-warren";

describe("the focus the page places", () => {
  let x;
  let app;
  let held;
  let person;
  const js = (script, args) => app.session.executeScript(script, args);
  const waitJs = (script, what, timeoutMs = 30000) => waitFor(() => js(script), { what, timeoutMs });
  const key = (name) => person.key(name);
  const pointerPress = (css) => person.pointerPress(css);
  const focus = () => person.focus();
  const tabTo = (probe, what, max) => person.tabTo(probe, what, max);

  before(async () => {
    x = await XDisplay.start();
    ({ app, held } = await launchWithHeldBuild(x));
    assert.equal((await app.invoke("auth_login", { login: "rowan_t", password: "secret" })).ok, true);
    await waitJs("return !!S.user", "the sign-in");
    person = await personAt(x, app);
  });
  after(async () => {
    await app?.close();
    await x?.close();
    held?.close();
  });
  afterEach(async () => {
    await js(`document.getElementById('lightbox').hidden = true;
      if (!document.getElementById('modal').hidden) closeModal();
      closePopovers();
      document.querySelectorAll('#toasts .toast').forEach((t) => t.remove());`);
  });

  const HOW = ["a pointer press", "the keyboard"];

  test("closing the screenshot viewer gives the focus back to the screenshot, with its ring", async () => {
    await js("go('game', { slug: 'brass-courier' })");
    await waitJs("return !!document.querySelector('#v-game .shots .main img')", "the game's screenshots");
    for (const how of HOW) {
      for (const close of ["the close button", "Escape"]) {
        if (how === "a pointer press") {
          await pointerPress("#v-game .shots .main");
        } else {
          await tabTo((f) => f.act === "lightbox", "the screenshot");
          await key("Return");
        }
        await waitJs("return !document.getElementById('lightbox').hidden", "the viewer");
        if (close === "Escape") {
          await key("Tab");
          await key("Escape");
        } else if (how === "a pointer press") {
          await pointerPress('#lightbox [data-act="lb-close"]');
        } else {
          for (let i = 0; i < 4 && (await focus())?.act !== "lb-close"; ++i) await key("Tab");
          await key("Return");
        }
        await waitJs("return document.getElementById('lightbox').hidden", "the viewer to close");
        const f = await focus();
        assert.deepEqual([f?.act, f?.ring], ["lightbox", true], `opened by ${how}, closed by ${close}`);
        // Tab goes on from there, into the page.
        await key("Tab");
        assert.ok(await focus(), `opened by ${how}, closed by ${close}: Tab focuses a control`);
      }
    }
  });

  test("the uninstall question shows the ring on Cancel and on Uninstall after it; an uninstall leaves the focus on the detail's heading", async () => {
    await js("doInstall(arguments[0])", [SLUG]);
    await waitJs(`return S.installed.has('${SLUG}')`, "the install", 60000);
    const showLibrary = async () => {
      await js(`S.lib.sel = '${SLUG}'; go('library')`);
      await waitJs(`return S.lib.sel === '${SLUG}' && !!document.querySelector('#lib-main [data-act="uninstall"]')`, "the library detail");
    };
    const uninstall = `#lib-main [data-act="uninstall"][data-slug="${SLUG}"]`;
    const toUninstall = () => tabTo((f) => f.act === "uninstall" && f.slug === SLUG, "Uninstall");
    for (const how of HOW) {
      await showLibrary();
      if (how === "a pointer press") await pointerPress(uninstall);
      else {
        await toUninstall();
        await key("Return");
      }
      await waitJs("return !!document.querySelector('#modal [data-answer]')", "the question");
      let f = await focus();
      assert.deepEqual([f?.answer, f?.ring], ["no", true], `opened by ${how}: Cancel has the focus and its ring`);
      if (how === "a pointer press") await pointerPress('#modal [data-answer="no"]');
      else await key("Return");
      await waitJs("return document.getElementById('modal').hidden", "the question to close");
      f = await focus();
      assert.deepEqual([f?.act, f?.ring], ["uninstall", true], `opened by ${how}: back on Uninstall, with its ring`);
    }

    // Enter, Tab, OK: the game goes, and the focus lands on the detail's heading, not on Install.
    await showLibrary();
    await toUninstall();
    await key("Return");
    await waitJs("return document.activeElement?.dataset.answer === 'no'", "the question");
    await key("Tab");
    assert.equal((await focus())?.answer, "yes");
    await key("Return");
    await waitJs(`return !S.installed.has('${SLUG}')`, "the uninstall", 60000);
    await waitJs("return /^H[1-4]$/.test(document.activeElement?.tagName)", "the focus on a heading");
    const f = await focus();
    assert.deepEqual([f?.view, f?.ring], ["v-library", true]);
  });

  // The account menu and the download panel: opened by keyboard the focus is on the first
  // item that leaves nothing behind (in the menu: not the site's page in the browser; in the
  // panel: no download's Pause or Cancel, so the panel itself); Tab stays inside; Escape
  // closes with the focus back on the button.
  const POPOVERS = [
    { name: "the account menu", opener: "#account", root: "menu", reach: (f) => f.id === "account", first: (f) => f.act === "nav" },
    { name: "the download panel", opener: "#dl-btn", root: "dlpanel", reach: (f) => f.id === "dl-btn", first: (f) => f.id === "dlpanel" },
  ];

  test("the account menu and the download panel keep Tab inside and give the focus back on Escape", async () => {
    // A download that waits on its server: the panel shows its Pause and Cancel.
    await js("go('store')");
    await app.invoke("install_game", { slug: "brass-sprout" });
    await waitJs("const d = S.downloads.get('brass-sprout'); return d?.phase === 'downloading' && d.downloaded > 0", "the download", 60000);
    for (const { name, opener, root, reach, first } of POPOVERS) {
      for (const how of HOW) {
        if (how === "a pointer press") {
          await pointerPress(opener);
        } else {
          await tabTo(reach, name);
          await key("Return");
        }
        await waitJs(`return !document.getElementById('${root}').hidden`, `${name} to open`);
        if (how === "the keyboard") {
          const f = await focus();
          assert.ok(f && first(f) && f.ring, `${name} opened by keyboard: the focus on its first item: ${JSON.stringify(f)}`);
        }
        const inside = root === "menu" ? "inMenu" : "inPanel";
        for (let i = 1; i <= 6; ++i) {
          await key("Tab");
          const f = await focus();
          assert.ok(f?.[inside], `${name} opened by ${how}: Tab ${i} left it for ${JSON.stringify(f)}`);
        }
        await key("Escape");
        await waitJs(`return document.getElementById('${root}').hidden`, `${name} to close`);
        const f = await focus();
        assert.deepEqual([f?.id, f?.ring], [opener.slice(1), true], `${name} opened by ${how}: the focus back on its button`);
      }
    }
    await app.invoke("dl_cancel", { slug: "brass-sprout" });
  });

  test("Tab goes round the library and the settings without a stop that shows nothing", async () => {
    for (const view of ["library", "settings"]) {
      await js(`go('${view}')`);
      await waitJs(`return S.view === '${view}' && !!document.querySelector('#v-${view} button')`, view);
      const stops = await js("return tabStops(document.body).length");
      await tabTo((f) => f.act === "nav", "the logo", 3);
      for (let i = 1; i <= stops + 2; ++i) {
        await key("Tab");
        const f = await focus();
        assert.ok(f, `${view}: Tab ${i} of ${stops + 2} focused nothing`);
        assert.ok(f.ring, `${view}: Tab ${i} focused ${JSON.stringify(f)} without a ring`);
      }
    }
  });
});

// A press on a control that has just appeared under a still pointer does nothing until a
// person has had time to see it; the page's clock is held, so the test decides how much
// time has passed however slow the machine is. The build's last bytes wait until the
// pointer rests where the new control will show.
describe("a pointer press on a control that just appeared", () => {
  const slug = "brass-courier";
  const SIZE = 3 * 1024 * 1024;
  let x;
  const launched = [];
  before(async () => {
    x = await XDisplay.start();
  });
  after(async () => {
    for (const app of launched) await app.close();
    await x?.close();
  });

  async function launch(server, content) {
    const { home, env } = await homeWithBuildAt(slug, server, content);
    const app = await Launcher.start({ home, env: { ...env, DISPLAY: x.display } });
    launched.push(app);
    return app;
  }

  const SCENARIOS = [
    // [what, where the pointer rests while the last bytes wait, the control that shows there]
    ["the main button's Pause becomes Play", "main", `#v-game [data-slot="act"][data-slug="${slug}"][data-kind="play"]`],
    ["the panel closes and the notice's Play shows there", "notice", "#toasts .toast .btn"],
  ];
  for (const [what, where, appears] of SCENARIOS) {
    test(what, async () => {
      const content = randomBytes(SIZE);
      const server = await serveBuild(content, { holds: [SIZE - 64 * 1024] });
      after(() => server.close());
      const app = await launch(server, content);
      const pid = await app.launcherPid();
      const js = (script, args) => app.session.executeScript(script, args);
      const waitJs = (script, w, timeoutMs = 30000) => waitFor(() => js(script), { what: w, timeoutMs });
      await waitJs("return typeof S === 'object' && !!S.boot", "the page");
      await js("go('game', { slug: arguments[0] })", [slug]);
      await waitJs(`return !!document.querySelector('#v-game [data-slot="act"][data-kind="install"]')`, "Install");
      await js(`window.__downs = 0; window.__ups = 0;
        document.addEventListener('pointerdown', () => { window.__downs += 1; }, true);
        document.addEventListener('pointerup', () => { window.__ups += 1; }, true);
        // The notice stays for as long as the test needs it.
        const wait = setTimeout;
        window.setTimeout = (fn, ms, ...rest) => wait(ms >= 6000 ? () => {} : fn, ms, ...rest);`);
      const centreOf = (css) => js(`const r = document.querySelector(arguments[0]).getBoundingClientRect();
        return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];`, [css]);
      const press = async () => {
        const [downs, ups] = await js("return [window.__downs, window.__ups]");
        await x.xdotool("mousedown", "1");
        await waitJs(`return window.__downs > ${downs}`, "the press");
        await sleep(100);
        await x.xdotool("mouseup", "1");
        // A click follows its release in the same dispatch: once the release is seen, any
        // command it ran has been sent.
        await waitJs(`return window.__ups > ${ups}`, "the release");
      };

      await x.pointAt(app.session, pid, ...(await centreOf(`#v-game [data-slot="act"][data-kind="install"]`)));
      await press();
      await waitJs(`const d = S.downloads.get('${slug}'); return d?.phase === 'downloading' && d.downloaded > 0`, "the download");
      if (where === "main") {
        // The pointer rests on the progress button.
        await x.pointAt(app.session, pid, ...(await centreOf(`#v-game [data-slot="act"][data-kind="progress"]`)));
      } else {
        // The panel open; the pointer rests where the notice's Play will show (measured on a
        // notice of the same text, then taken away).
        await x.pointAt(app.session, pid, ...(await centreOf("#dl-btn")));
        await press();
        await waitJs("return !document.getElementById('dlpanel').hidden", "the panel");
        const d = await js(`return S.downloads.get('${slug}')`);
        await js(`toast(arguments[0], arguments[1], '', { label: 'Play', fn: () => {} })`, [`${d.title} is ready to play`, `Version ${d.version}`]);
        const spot = await centreOf("#toasts .toast .btn");
        await js("document.querySelectorAll('#toasts .toast').forEach((t) => t.remove())");
        await x.pointAt(app.session, pid, ...spot);
      }
      // The page's clock stands still from here.
      await js("window.__t = clock.now(); clock.now = () => window.__t; clock.stamp = () => window.__t;");
      await recordCommands(app.session);
      server.release();
      await waitJs(`return S.installed.has('${slug}') && !!document.querySelector('${appears}')`, "the new control", 60000);
      const under = await js(`const el = document.elementFromPoint(spot.x, spot.y); return !!el && el.closest('button') === document.querySelector('${appears}');`);
      assert.ok(under, `${what}: the new control lies under the pointer`);

      // Pressed as it shows: nothing starts.
      await press();
      assert.deepEqual(await sentCommands(app.session), [], `${what}: a press as it shows sends nothing`);
      assert.ok(await js(`return !!document.querySelector('${appears}')`), `${what}: the control stays`);
      // Past half a second the same press acts (a little past: the times are fractions of a
      // millisecond, and the sum of one and 500 can round below the mark).
      await js("window.__t += 501;");
      await press();
      await waitFor(async () => (await sentCommands(app.session)).includes("play_game"), { what: `${what}: the press to play` });
    });
  }
});

// The same press judged on a busy page: the page's script runs a long task after Play
// showed, so the listeners see the press late. What counts is when the press was made
// (its event's stamp), not when the page got round to it. The page's own clock runs.
describe("a press on a page too busy to look at once", () => {
  const slug = "copper-warren";
  let x;
  let app;
  before(async () => {
    x = await XDisplay.start();
    app = await Launcher.start({ env: { DISPLAY: x.display } });
  });
  after(async () => {
    await app?.close();
    await x?.close();
  });

  test("a press within half a second of Play showing never acts, a later one always does, and then it ends in a click", async () => {
    const pid = await app.launcherPid();
    const js = (script, args) => app.session.executeScript(script, args);
    const waitJs = (script, w, timeoutMs = 30000) => waitFor(() => js(script), { what: w, timeoutMs });
    await waitJs("return typeof S === 'object' && !!S.boot", "the page");
    const button = `#v-game [data-slot="act"][data-slug="${slug}"]`;
    // Every press as the page's listeners get it: its stamp, when a listener first ran, and
    // whether its click arrived.
    await js(`window.__presses = [];
      window.addEventListener('pointerdown', (e) => window.__presses.push({ stamp: e.timeStamp, ran: performance.now(), clicked: false }), true);
      document.addEventListener('pointerup', () => { window.__ups = (window.__ups || 0) + 1; }, true);
      document.addEventListener('click', () => { const p = window.__presses.at(-1); if (p) p.clicked = true; }, true);`);
    // A press and release of the resting pointer; `counts` were read before anything that
    // keeps the page busy (a script can't run meanwhile).
    const press = async (counts) => {
      await x.xdotool("mousedown", "1");
      await sleep(60);
      await x.xdotool("mouseup", "1");
      await waitJs(`return window.__presses.length > ${counts[0]} && (window.__ups || 0) > ${counts[1]}`, "the press to reach the page", 60000);
      return js("return window.__presses.at(-1)");
    };
    const counts = () => js("return [window.__presses.length, window.__ups || 0]");
    let judged = false;
    for (let attempt = 0; attempt < 6 && !judged; ++attempt) {
      await recordCommands(app.session);
      await js(`S.installed.delete('${slug}'); go('game', { slug: '${slug}' })`);
      await waitJs(`return document.querySelector('${button}')?.dataset.kind === 'install'`, "Install");
      const centre = await js(`const r = document.querySelector('${button}').getBoundingClientRect();
        return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];`);
      await x.pointAt(app.session, pid, ...centre);
      const before = await counts();
      // Play shows in one task; the next keeps the page busy for 1.5 s, while the press is made.
      await js(`window.__shown = null;
        setTimeout(() => {
          S.installed.set('${slug}', { slug: '${slug}', title: 'Copper Warren', version: '1', dir: '/nonexistent' });
          refreshSlug('${slug}');
          window.__shown = performance.now();
          setTimeout(() => { const t = performance.now(); while (performance.now() - t < 1500); }, 0);
        }, 0);`);
      const p = await press(before);
      const shown = await js("return window.__shown");
      // Only a press made within half a second of Play showing (or before), and seen late,
      // tests the rule; on a machine too slow to press in time, try again.
      if (shown === null || !(p.stamp - shown < 500 && p.ran - shown > 500)) continue;
      judged = true;
      assert.deepEqual(await sentCommands(app.session), [], `a press ${Math.round(p.stamp - shown)} ms after Play showed, seen ${Math.round(p.ran - shown)} ms after, sends nothing`);
      assert.equal(p.clicked, false, "the dropped press's click reaches no handler");
    }
    assert.ok(judged, "no press landed within half a second of Play showing");
    // A press made more than half a second after Play showed acts, and ends in its click.
    await waitJs("return performance.now() - window.__shown > 600", "half a second to pass");
    await recordCommands(app.session);
    const later = await press(await counts());
    await waitFor(async () => (await sentCommands(app.session)).includes("play_game"), { what: "the later press to play" });
    assert.equal(later.clicked, true, "the accepted press ends in a click");
  });
});

// The hero's previous button stays clear of the slide's title.
describe("the hero under the pointer", () => {
  let app;
  after(async () => {
    await app?.close();
  });
  test("the previous button does not cover the title", async () => {
    app = await Launcher.start();
    const js = (script) => app.session.executeScript(script);
    await waitFor(() => js("return !!document.querySelector('#hero .hero-nav.prev')"), { what: "the hero" });
    const [nav, title] = await js(`const r = (el) => { const b = el.getBoundingClientRect(); return [b.left, b.right]; };
      return [r(document.querySelector('#hero .hero-nav.prev')), r(document.querySelector('#hero .slide.on h1'))];`);
    assert.ok(nav[1] <= title[0], `the button ends at ${nav[1]}, the title begins at ${title[0]}`);
  });
});

// A key held down, on a display that repeats it after a quarter of a second as a person's
// keyboard does: the first press acts, its repeats don't reach what that press brought up.
describe("a key held down", () => {
  const slug = "brass-sprout";
  let x;
  let app;
  let held;
  const js = (script, args) => app.session.executeScript(script, args);
  const waitJs = (script, what, timeoutMs = 30000) => waitFor(() => js(script), { what, timeoutMs });

  before(async () => {
    x = await XDisplay.start({ repeatDelayMs: 250 });
    ({ app, held } = await launchWithHeldBuild(x));
    await js("window.__ups = 0; document.addEventListener('keyup', () => { window.__ups += 1; }, true);");
  });
  after(async () => {
    await app?.close();
    await x?.close();
    held?.close();
  });

  // Presses `name` and releases it after `holdMs`; waits until the page has seen the release.
  async function key(name, holdMs = 100) {
    const before = await js("return window.__ups");
    await x.xdotool("keydown", name);
    await sleep(holdMs);
    await x.xdotool("keyup", name);
    await waitJs(`return window.__ups > ${before}`, `the release of ${name}`);
  }
  // The walk to a control: each Tab's press and release go out from one xdotool process, so
  // a loaded machine never holds it past this display's repeat delay (a repeated Tab would
  // step over the control).
  async function tab() {
    const before = await js("return window.__ups");
    await x.xdotool("key", "Tab");
    await waitJs(`return window.__ups > ${before}`, "the release of Tab");
  }
  async function tabTo(probe, what, max = 60) {
    await js(`let mark = document.getElementById('e2e-top');
      if (!mark) { mark = document.createElement('span'); mark.id = 'e2e-top'; mark.tabIndex = -1; document.body.prepend(mark); }
      mark.focus();`);
    for (let i = 0; i < max; ++i) {
      await tab();
      if (await js(`const el = document.activeElement; return !!el && (${probe})(el)`)) return;
    }
    throw new Error(`${max} Tabs never reached ${what}`);
  }

  // The repeats the tests below rely on.
  test("the display repeats a held key: a held letter types many", async () => {
    await js("const q = document.getElementById('q'); q.value = ''; q.focus()");
    await key("a", 1500);
    const typed = await js("return document.getElementById('q').value");
    assert.match(typed, /^a{3,}$/, "the held key repeated in the search field");
    await js("const q = document.getElementById('q'); q.value = ''; q.blur()");
  });

  test("a held Escape closes the screenshot viewer and stays on the game, the focus back on the screenshot", async () => {
    await js("go('game', { slug: 'brass-courier' })");
    await waitJs("return !!document.querySelector('#v-game .shots .main img')", "the game's screenshots");
    await tabTo("(el) => el.dataset.act === 'lightbox'", "the screenshot");
    await key("Return");
    await waitJs("return !document.getElementById('lightbox').hidden", "the viewer");
    await key("Tab");
    await key("Escape", 1500);
    const [hidden, view, act, ring] = await js(`const el = document.activeElement;
      return [document.getElementById('lightbox').hidden, S.view, el?.dataset?.act ?? null, !!el?.matches(':focus-visible')];`);
    assert.deepEqual([hidden, view, act, ring], [true, "game", "lightbox", true]);
  });

  test("a held Enter on Install starts the download once and never pauses it", async () => {
    await js("go('game', { slug: arguments[0] })", [slug]);
    await waitJs(`return !!document.querySelector('#v-game [data-slot="act"][data-slug="${slug}"][data-kind="install"]')`, "Install");
    await tabTo(`(el) => el.dataset.slot === 'act' && el.dataset.slug === '${slug}'`, "Install");
    await recordCommands(app.session);
    await key("Return", 1500);
    await waitJs(`const d = S.downloads.get('${slug}'); return d?.phase === 'downloading' && d.downloaded > 0`, "the download", 60000);
    const sent = await sentCommands(app.session);
    assert.deepEqual(sent.filter((name) => /^(install_game|dl_)/.test(name)), ["install_game"], `sent: ${sent.join(", ")}`);
    const [kind, focused] = await js(`const el = document.activeElement;
      return [el?.dataset?.kind ?? null, !!el?.matches(':focus-visible')];`);
    // Install turned into the progress: the focus on the game's heading, with its ring.
    const heading = await js("return document.activeElement === document.querySelector('#v-game .gd-head h1')");
    assert.deepEqual([heading, kind, focused], [true, null, true], "the focus on the game's heading, with its ring");
    await app.invoke("dl_cancel", { slug });
  });
});
