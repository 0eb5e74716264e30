// The shell end to end: the real program under WebKitWebDriver, its window, the page's
// security policy, the bridge, events, the single-instance hand-over and the exit statuses.
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { rm } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { Launcher, NO_BUS, launchEnv, makeHome, runLauncher, sleep, waitFor } from "./lib/launcher.mjs";
import { findWindow, windowInfo } from "./lib/x11.mjs";
import { XDisplay } from "./lib/x_display.mjs";

const STARTUP_FAILURE = "error while running the Zorvane launcher";

// "zimg://localhost/" and the hex of an image address: here one of the fixture images.
function fixtureImageAddress() {
  const images = path.join(process.env.ZV_SOURCE_DIR, "dev-fixtures", "images");
  const game = readdirSync(images).sort()[0];
  const file = readdirSync(path.join(images, game)).sort()[0];
  return `zimg://localhost/${Buffer.from(`fixture://images/${game}/${file}`).toString("hex")}`;
}

describe("one running instance", () => {
  let app;
  before(async () => {
    app = await Launcher.start();
  });
  after(async () => {
    await app?.close();
  });

  test("the window is titled, centred, 1280x800 with a 32x32 icon, and cannot shrink below 960x600", async () => {
    const id = await waitFor(async () => findWindow(await app.launcherPid()), { what: "the main window" });
    // The icon is drawn off the UI thread and may arrive just after the window.
    const info = await waitFor(async () => {
      const current = await windowInfo(id);
      return current.iconSize && current;
    }, { what: "the window icon" });
    assert.equal(info.title, "Zorvane Games");
    assert.deepEqual([info.width, info.height], [1280, 800]);
    assert.deepEqual(info.minSize, { width: 960, height: 600 });
    assert.deepEqual(info.iconSize, { width: 32, height: 32 });
    const [screenWidth, screenHeight] = await app.session.executeScript("return [screen.width, screen.height]");
    assert.ok(Math.abs(info.x - Math.round((screenWidth - 1280) / 2)) <= 1, `x ${info.x}`);
    assert.ok(Math.abs(info.y - Math.round((screenHeight - 800) / 2)) <= 1, `y ${info.y}`);

    const shrunk = await app.session.setWindowRect({ width: 500, height: 400 });
    assert.ok(shrunk.width >= 960 && shrunk.height >= 600, JSON.stringify(shrunk));
    const grown = await app.session.setWindowRect({ width: 1300, height: 820 });
    assert.deepEqual([grown.width, grown.height], [1300, 820]);
  });

  test("the page document is served from the page scheme with the bridge in place", async () => {
    assert.match(await app.session.url(), /^app:\/\/localhost\/index\.html$/);
    const shape = await app.session.executeScript(
      "return [document.readyState !== 'loading', typeof __BRIDGE__.core.invoke, typeof __BRIDGE__.event.listen, Object.isFrozen(__BRIDGE__)]",
    );
    assert.deepEqual(shape, [true, "function", "function", true]);
  });

  test("the security policy stops inline scripts and plain-http images but lets style attributes and zimg images in", async () => {
    let requests = 0;
    const server = http.createServer((request, response) => {
      requests += 1;
      response.writeHead(200, { "Content-Type": "image/gif" });
      response.end(Buffer.from("R0lGODlhAQABAAAAACwAAAAAAQABAAA=", "base64"));
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    try {
      const result = await app.session.executeAsyncScript(
        `const [httpImage, zimgImage, done] = arguments;
         window.__inline = "not run";
         const script = document.createElement("script");
         script.textContent = "window.__inline = 'ran'";
         document.body.appendChild(script);
         const probe = document.createElement("div");
         probe.setAttribute("style", "width: 123px; color: rgb(1, 2, 3)");
         probe.setAttribute("onclick", "window.__inline = 'handler ran'");
         document.body.appendChild(probe);
         probe.click();
         const load = (src) => new Promise((resolve) => {
           const image = new Image();
           image.onload = () => resolve("loaded");
           image.onerror = () => resolve("blocked");
           image.src = src;
         });
         const data = "data:image/gif;base64,R0lGODlhAQABAAAAACwAAAAAAQABAAA=";
         Promise.all([load(httpImage), load(data), load(zimgImage)]).then(([http, data, zimg]) => {
           const style = getComputedStyle(probe);
           done({ inline: window.__inline, width: style.width, color: style.color, http, data, zimg });
         });`,
        [`http://127.0.0.1:${server.address().port}/pixel.gif`, fixtureImageAddress()],
      );
      assert.deepEqual(result, {
        inline: "not run",
        width: "123px",
        color: "rgb(1, 2, 3)",
        http: "blocked",
        data: "loaded",
        zimg: "loaded",
      });
      assert.equal(requests, 0);
    } finally {
      server.close();
    }
  });

  test("bridge calls resolve, or reject with the error object or the shell's text", async () => {
    const cases = [
      { name: "ui_log", args: { msg: "e2e says hello" }, expect: { ok: true, value: null } },
      {
        name: "open_external",
        args: { url: "mailto:x" },
        expect: { ok: false, error: { code: "bad_url", message: "Only web links can be opened", status: 0 } },
      },
      { name: "no_such_command", args: {}, expect: { ok: false, error: "Command no_such_command not found" } },
      {
        name: "ui_log",
        args: {},
        expect: { ok: false, error: "invalid args `msg` for command `ui_log`: command ui_log missing required key msg" },
      },
    ];
    for (const { name, args, expect } of cases) {
      assert.deepEqual(await app.invoke(name, args), expect, `${name} ${JSON.stringify(args)}`);
    }
    const wrongType = await app.invoke("ui_log", { msg: 5 });
    assert.equal(wrongType.ok, false);
    assert.match(wrongType.error, /^invalid args `msg` for command `ui_log`: invalid type: /);
    const bytes = await app.session.executeAsyncScript(
      `const done = arguments[0];
       __BRIDGE__.core.invoke("ui_log", new Uint8Array([104, 105])).then((value) => done({ value }), (error) => done({ error }));`,
    );
    assert.deepEqual(bytes, {
      error: "invalid args `msg` for command `ui_log`: command ui_log expected a value for key msg but the IPC call used a bytes payload",
    });
    await waitFor(() => app.log.includes("[ui] e2e says hello\n"), { what: "the ui_log line" });
  });

  test("messages that do not come through the injected bridge are refused", async () => {
    const result = await app.session.executeAsyncScript(
      `const done = arguments[0];
       const channel = Object.values(window.webkit.messageHandlers)[0] ?? window.webkit.messageHandlers.zvbridge;
       channel.postMessage({ kind: "invoke", cmd: "ui_log", args: { msg: "forged" } })
         .then((value) => done({ value }), (error) => done({ error: String(error) }));`,
    );
    assert.match(result.error ?? "", /not allowed/);
    await sleep(200);
    assert.ok(!app.log.includes("[ui] forged"));
  });

  test("the view never leaves its own origin and opens no window", async () => {
    const result = await app.session.executeAsyncScript(
      `const done = arguments[0];
       const opened = window.open("https://example.com/");
       const link = document.createElement("a");
       link.href = "https://example.com/";
       link.target = "_blank";
       document.body.appendChild(link);
       link.click();
       location.href = "https://example.com/";
       setTimeout(() => done({ opened: opened === null }), 1000);`,
    );
    assert.deepEqual(result, { opened: true });
    assert.equal(await app.session.url(), "app://localhost/index.html");
  });
});

describe("hand-over from a second launch", () => {
  let app;
  let x;
  const sharedDisplay = process.env.DISPLAY;
  before(async () => {
    // A display of its own: on the shared one another test's new window can take the focus
    // that the hand-over gives back.
    x = await XDisplay.start({ windowManager: false });
    process.env.DISPLAY = x.display;
    app = await Launcher.start({ env: { DISPLAY: x.display } });
  });
  after(async () => {
    await app?.close();
    await x?.close();
    process.env.DISPLAY = sharedDisplay;
  });

  test("deep links of second launches arrive as events, in order, until unlistened", async () => {
    assert.equal(await app.listen("deeplink"), true);
    const boot = await app.invoke("bootstrap", {});
    assert.equal(boot.ok, true);
    // "--automation" is taken out before the arguments are handed over.
    for (const args of [["zorvane://game/First"], ["--automation", "zorvane://store"], ["zorvane://install/third"]]) {
      const second = await app.secondLaunch(args);
      assert.equal(second.code, 0, second.stderr);
    }
    const events = await waitFor(async () => {
      const list = await app.events("deeplink");
      return list.length >= 3 && list;
    }, { what: "three deeplink events" });
    assert.deepEqual(
      events.map((envelope) => envelope.payload),
      [{ action: "game", slug: "first" }, { action: "store" }, { action: "install", slug: "third" }],
    );
    for (const envelope of events) {
      assert.equal(envelope.event, "deeplink");
      assert.equal(envelope.id, events[0].id);
    }

    assert.equal(await app.unlisten("deeplink"), true);
    assert.equal((await app.secondLaunch(["zorvane://library"])).code, 0);
    await sleep(500);
    assert.equal((await app.events("deeplink")).length, 3);
  });

  test("a second launch exits 0 and brings the minimised window back to the front", async () => {
    await app.session.minimize();
    await waitFor(async () => {
      const [focused, visibility] = await app.session.executeScript("return [document.hasFocus(), document.visibilityState]");
      return !focused && visibility === "hidden";
    }, { what: "the window to be minimised" });

    const second = await app.secondLaunch([]);
    assert.equal(second.code, 0, second.stderr);
    await waitFor(async () => {
      const [focused, visibility] = await app.session.executeScript("return [document.hasFocus(), document.visibilityState]");
      return focused && visibility === "visible";
    }, { what: "the window to come to the front" });
    assert.equal((await windowInfo(await findWindow(await app.launcherPid()))).viewable, true);
  });

  test("a hand-over that cannot reach the running instance fails with 101 and leaves it running", { timeout: 120000 }, async () => {
    const pid = await app.launcherPid();
    process.kill(pid, "SIGSTOP");
    let second;
    try {
      second = await app.secondLaunch(["zorvane://store"], { timeoutMs: 90000 });
    } finally {
      process.kill(pid, "SIGCONT");
    }
    assert.equal(second.code, 101);
    assert.ok(second.stderr.startsWith(`${STARTUP_FAILURE}: `), second.stderr);
    assert.deepEqual(await app.invoke("ui_log", { msg: "still here" }), { ok: true, value: null });
  });
});

test("without a session bus two instances run side by side", async () => {
  const [first, second] = await Promise.all([Launcher.start({ bus: false }), Launcher.start({ bus: false })]);
  try {
    const pids = [await first.launcherPid(), await second.launcherPid()];
    assert.ok(pids[0] && pids[1] && pids[0] !== pids[1], String(pids));
    for (const app of [first, second]) {
      assert.deepEqual(await app.invoke("ui_log", { msg: "alone" }), { ok: true, value: null });
    }
    // Ending a WebDriver session closes the window, and with it the program.
    await first.session.delete();
    first.session = null;
    await waitFor(async () => !(await first.launcherPid()), { what: "the first instance to end" });
    assert.deepEqual(await second.invoke("ui_log", { msg: "still alone" }), { ok: true, value: null });
  } finally {
    await Promise.all([first.close(), second.close()]);
  }
});

test("without a display the program exits with 101 before any window", async () => {
  const home = await makeHome();
  try {
    const env = launchEnv(home, { DISPLAY: undefined, WAYLAND_DISPLAY: undefined, DBUS_SESSION_BUS_ADDRESS: undefined });
    const result = await runLauncher([], { env, ownBus: true });
    assert.equal(result.code, 101, result.stderr);
    assert.match(result.stderr, /display/);
    const unguarded = await runLauncher([], { env: { ...env, DBUS_SESSION_BUS_ADDRESS: NO_BUS } });
    assert.equal(unguarded.code, 101, unguarded.stderr);
  } finally {
    await rm(home, { recursive: true, force: true });
  }
});
