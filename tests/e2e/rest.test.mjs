// The page at rest, end to end: the real program on an X display of its own with a window
// manager (focus moves between windows only under one), windows activated and minimized
// with xdotool. While another window is active, or the program's window is minimized,
// nothing on the page moves (document.getAnimations(): the endless animations and the
// hero's zoom are paused, short transitions end); the zoom goes on from where it held when
// the window is active again. With GTK's animations off (prefers-reduced-motion), the hero
// neither zooms nor advances.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";

import { humanClick } from "./lib/input.mjs";
import { Launcher, makeHome, sleep, waitFor } from "./lib/launcher.mjs";
import { findManagedWindow, openOtherWindow } from "./lib/x11.mjs";
import { XDisplay } from "./lib/x_display.mjs";

// An X client that gets no answer from its server would wait for ever: it is stopped, and
// the call fails, after a minute.
const run = (file, args, options = {}) => promisify(execFile)(file, args, { timeout: 60000, ...options });
const xdotool = (...args) => run("xdotool", args);

// Xvfb on a free display with openbox on it; DISPLAY of this process is set to it, so the
// launches and the X tools of this file use it.
async function displayWithWindowManager() {
  for (let n = 250; n < 300; ++n) {
    if (existsSync(`/tmp/.X${n}-lock`) || existsSync(`/tmp/.X11-unix/X${n}`)) continue;
    const xvfb = spawn("Xvfb", [`:${n}`, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"], { stdio: "ignore" });
    await waitFor(() => existsSync(`/tmp/.X11-unix/X${n}`), { what: "Xvfb" });
    process.env.DISPLAY = `:${n}`;
    const wm = spawn("openbox", [], { stdio: "ignore" });
    await waitFor(async () => /window id/.test((await run("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"])).stdout), {
      what: "the window manager",
    });
    return () => {
      wm.kill();
      xvfb.kill();
    };
  }
  throw new Error("no free display number between 250 and 299");
}

// How long the hero's zoom runs (its transform transition).
const ZOOM_MS = 7000;

// Every animation the page lists: what it animates, on what, and whether it runs.
const ANIMATIONS = `return document.getAnimations().map((a) => {
  const t = a.effect && a.effect.target;
  return {
    name: a.transitionProperty || a.animationName,
    on: t ? (t.id ? '#' + t.id : t.tagName.toLowerCase() + '.' + [...t.classList].join('.')) : null,
    zoom: !!(t && t.matches('#hero .slide.on .bg') && a.transitionProperty === 'transform'),
    state: a.playState,
    time: a.currentTime,
  };
});`;

let stopDisplay;
before(async () => {
  stopDisplay = await displayWithWindowManager();
});
after(() => stopDisplay?.());

describe("the page at rest", () => {
  let app;
  let other;
  let window;
  const js = (script, args) => app.session.executeScript(script, args);
  const animations = () => js(ANIMATIONS);
  const zoom = async () => (await animations()).find((a) => a.zoom) ?? null;
  const running = async () => (await animations()).filter((a) => a.state === "running");
  // The held zoom is followed as the page's own animation object: once the window is back
  // it may run to its end between two looks on a busy machine, and then it is "finished",
  // not gone. A zoom started afresh is another object.
  const keepHeldZoom = () =>
    js(`window.__heldZoom = document.getAnimations().find((a) => a.effect && a.effect.target &&
      a.effect.target.matches('#hero .slide.on .bg') && a.transitionProperty === 'transform') ?? null;
      return !!window.__heldZoom;`);
  // The kept zoom's state and time once it has gone on from `time` (running past it, or run
  // to its end); null while it holds.
  const heldZoomGoneOn = (time) =>
    js(`const a = window.__heldZoom;
      return a.playState === 'finished' || (a.playState === 'running' && a.currentTime > arguments[0])
        ? { state: a.playState, time: a.currentTime } : null;`, [time]);

  before(async () => {
    app = await Launcher.start();
    await waitFor(() => js("return !!document.getElementById('hero') && document.querySelectorAll('#v-store .row').length === 4"), {
      what: "the store",
    });
    window = await findManagedWindow(await app.launcherPid());
    other = await openOtherWindow("zv-e2e-other");
    // A spinner and a skeleton block, as a waiting dialog and a loading grid show them.
    await js(`document.querySelector('#v-store .wrap').insertAdjacentHTML('afterbegin',
      '<span class="spinner" id="e2e-spinner"></span><div class="sk sk-line" id="e2e-sk"></div>')`);
  });

  after(async () => {
    other?.close();
    await app?.close();
  });

  // Activates the launcher's window and starts a zoom with a person's click on a slide dot,
  // last, so that the zoom has most of its 7 s left for what the test does next.
  async function activeWithAZoom(dot) {
    await xdotool("windowactivate", "--sync", window);
    await waitFor(() => js("return document.hasFocus() && document.visibilityState === 'visible'"), { what: "the window active" });
    const names = (await running()).map((a) => `${a.name} ${a.on}`);
    assert.ok(names.includes("spin #e2e-spinner"), names.join(", "));
    assert.ok(names.includes("shimmer #e2e-sk"), names.join(", "));
    await humanClick(app.session, `#hero .dots button[data-i="${dot}"]`);
    const shown = await waitFor(zoom, { what: "the zoom of the slide shown" });
    assert.equal(shown.state, "running");
    return js("return performance.now() - arguments[0]", [shown.time]);
  }

  // A zoom running when the window goes out of use by `away`: a machine so busy that the
  // zoom's 7 s ran out, by the page's own clock, before the window went is no answer, and
  // the zoom is started again (on another slide: the shown one's dot starts nothing); a
  // zoom that is gone sooner fails.
  async function awayWithAZoom(dot, away) {
    for (let tries = 1; ; ++tries) {
      const started = await activeWithAZoom(tries % 2 === 1 ? dot : 0);
      await away();
      if (await zoom()) return;
      const ran = await js("return performance.now() - arguments[0]", [started]);
      assert.ok(ran >= ZOOM_MS && tries < 5, `the zoom was gone after ${Math.round(ran)} ms of its ${ZOOM_MS} (try ${tries})`);
    }
  }

  // Nothing moves on: short transitions end (or, in a hidden window, hold with the page),
  // and the rest hold where they are; the zoom is paused.
  async function atRest() {
    const moving = async () => {
      const key = (a) => `${a.name} ${a.on}`;
      const first = new Map((await animations()).map((a) => [key(a), a.time]));
      await sleep(700);
      return (await animations()).filter((a) => a.state === "running" && a.time > (first.get(key(a)) ?? -1));
    };
    let still;
    await waitFor(async () => (still = await moving()).length === 0, { what: "no animation moving", timeoutMs: 15000 })
      .catch((error) => {
        throw new Error(`${error.message}: ${JSON.stringify(still)}`);
      });
    const held = await zoom();
    assert.equal(held?.state, "paused", JSON.stringify(await animations()));
    await sleep(700);
    assert.equal((await zoom()).time, held.time, "the zoom stays where it was");
    assert.deepEqual(
      (await animations()).filter((a) => a.on === "#e2e-spinner" || a.on === "#e2e-sk").map((a) => a.state),
      ["paused", "paused"],
    );
    return held;
  }

  test("another window active: nothing moves; active again: the zoom goes on from where it held", async () => {
    await awayWithAZoom(1, async () => {
      await xdotool("windowactivate", "--sync", other.id);
      await waitFor(() => js("return !document.hasFocus()"), { what: "the launcher's window inactive" });
    });
    const held = await atRest();
    assert.ok(held.time > 0 && held.time < 7000, JSON.stringify(held));

    assert.ok(await keepHeldZoom());
    await xdotool("windowactivate", "--sync", window);
    const resumed = await waitFor(() => heldZoomGoneOn(held.time), { what: "the zoom going on" });
    assert.ok(resumed.time <= ZOOM_MS && resumed.time < held.time + ZOOM_MS, JSON.stringify(resumed));
  });

  test("minimized: nothing moves; shown again, the zoom runs", async () => {
    await awayWithAZoom(2, async () => {
      await xdotool("windowminimize", "--sync", window);
      await waitFor(() => js("return document.visibilityState === 'hidden'"), { what: "the window minimized" });
    });
    const held = await atRest();
    assert.ok(await keepHeldZoom());
    await xdotool("windowactivate", "--sync", window);
    await waitFor(() => heldZoomGoneOn(held.time), { what: "the zoom running again" });
  });
});

// Uncovered while another window is active: the page is at rest and draws no frame of its
// own, so what the window shows again is only what the program repaints for the uncovered
// part, read off the X server's own screen. On X11 without a compositor, with the renderer
// left for the program to choose (the other tests name one).
describe("uncovered at rest", () => {
  let x;
  let app;
  const children = [];
  const js = (script, args) => app.session.executeScript(script, args);

  before(async () => {
    x = await XDisplay.start({ framebuffer: true });
    app = await Launcher.start({ env: { DISPLAY: x.display, WEBKIT_DISABLE_DMABUF_RENDERER: undefined } });
    await waitFor(() => js("return !!document.getElementById('hero') && document.querySelectorAll('#v-store .row').length === 4"), {
      what: "the store",
    });
  });
  after(async () => {
    for (const child of children) child.kill("SIGKILL");
    await app?.close();
    await x?.close();
  });

  // An xmessage window titled `title` at `geometry`, once it is shown: its X id.
  async function xmessage(title, geometry) {
    const child = spawn("xmessage", ["-title", title, "-geometry", geometry, title], { env: x.env(), stdio: "ignore" });
    children.push(child);
    const { stdout } = await x.xdotool("search", "--sync", "--onlyvisible", "--name", `^${title}$`);
    return { id: stdout.trim().split("\n")[0], child };
  }

  // The window's pixels on the screen, row after row, wherever the window manager keeps it.
  let win = null;
  const picture = async () => {
    win = await x.windowOf(await app.launcherPid());
    const screen = x.screen();
    const bytes = [];
    for (let y = win.Y; y < Math.min(win.Y + win.HEIGHT, screen.height); ++y) {
      for (let i = win.X; i < Math.min(win.X + win.WIDTH, screen.width); ++i) bytes.push(...screen.rgb(i, y));
    }
    return Buffer.from(bytes);
  };
  let box = null;
  const differing = (a, b, width = 0) => {
    let n = 0;
    box = null;
    for (let i = 0; i < a.length; i += 3) {
      if (a[i] === b[i] && a[i + 1] === b[i + 1] && a[i + 2] === b[i + 2]) continue;
      ++n;
      if (width) {
        const px = (i / 3) % width;
        const py = Math.floor(i / 3 / width);
        box = box ? [Math.min(box[0], px), Math.min(box[1], py), Math.max(box[2], px), Math.max(box[3], py)] : [px, py, px, py];
      }
    }
    return n;
  };

  test("the whole window is drawn again, not only part of it", async () => {
    // Another window active: the page rests, and nothing on it moves.
    const other = await xmessage("zv-other", "200x60+1380+920");
    await x.xdotool("windowactivate", "--sync", other.id);
    await x.xdotool("mousemove", "1599", "999");
    await waitFor(() => js(`return !document.hasFocus() && document.documentElement.classList.contains('resting') &&
      document.getAnimations().every((a) => a.playState !== 'running')`), { what: "the page at rest, every transition ended" });
    // What the window shows once it has stayed the same for three looks in a row.
    let before = null;
    let same = 0;
    await waitFor(async () => {
      const now = await picture();
      same = before !== null && differing(before, now) === 0 ? same + 1 : 0;
      before = now;
      if (same < 2) await sleep(400);
      return same >= 2;
    }, { what: "the window to stay the same", timeoutMs: 60000 });

    // A window over the middle of it, with the focus given back to the other one.
    await picture();
    const w = Math.round(win.WIDTH * 0.6);
    const h = Math.round(win.HEIGHT * 0.6);
    const cover = await xmessage("zv-cover", `${w}x${h}+${win.X + Math.round(win.WIDTH * 0.2)}+${win.Y + Math.round(win.HEIGHT * 0.2)}`);
    await x.xdotool("windowactivate", "--sync", other.id);
    await waitFor(async () => differing(before, await picture()) > w * h / 2, { what: "the cover on the screen" });

    // Drawn again whole: a part left undrawn is a band of the cover's width at least. Glyphs
    // drawn again on a loaded machine may differ by a few pixels (51 in a row of text seen).
    cover.child.kill("SIGKILL");
    let left = null;
    await waitFor(async () => (left = differing(before, await picture(), win.WIDTH)) < w / 4, { what: "the window drawn again", timeoutMs: 15000 })
      .catch((error) => {
        throw new Error(`${error.message}: ${left} pixels still differ, within ${JSON.stringify(box)} of ${JSON.stringify(win)}`);
      });
    assert.equal(await js("return document.hasFocus()"), false, "the window stayed inactive throughout");
  });
});

describe("reduced motion (GTK's animations off)", () => {
  let app;
  const js = (script, args) => app.session.executeScript(script, args);

  before(async () => {
    const home = await makeHome();
    await mkdir(path.join(home, "config", "gtk-3.0"));
    await writeFile(path.join(home, "config", "gtk-3.0", "settings.ini"), "[Settings]\ngtk-enable-animations=0\n");
    app = await Launcher.start({ home });
    await waitFor(() => js("return !!document.getElementById('hero') && document.querySelectorAll('#hero .slide').length > 1"), {
      what: "the store",
    });
  });

  after(async () => {
    await app?.close();
  });

  test("the hero neither zooms nor advances", async () => {
    assert.equal(await js("return matchMedia('(prefers-reduced-motion: reduce)').matches"), true);
    assert.equal(await js("return heroTimer"), null);
    await humanClick(app.session, '#hero .dots button[data-i="1"]');
    await waitFor(() => js("return heroIndex === 1"), { what: "the second slide" });
    const transforms = await js(`return [
      document.getAnimations().filter((a) => a.transitionProperty === 'transform' && a.effect.target.matches('#hero .bg')).length,
      getComputedStyle(document.querySelector('#hero .slide.on .bg')).transform]`);
    assert.deepEqual(transforms, [0, "matrix(1.02, 0, 0, 1.02, 0, 0)"]);
  });
});
