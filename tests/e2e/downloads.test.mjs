// Downloads end to end in the real program (fixtures mode, one game's build served over
// loopback): a game installed from its page shows a moving bar, pauses, resumes and
// finishes; a press of a real mouse (on a display of the test's own) whose control changes
// under the held button acts on nothing else; and a launcher killed with
// SIGKILL in the middle of a transfer resumes the same build from its partial file on the
// next start and installs it with the right digest.
// The server holds the body where a test needs the transfer to wait for it.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, readFileSync, statSync } from "node:fs";
import { cp, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, describe, test } from "node:test";

import { serveBuild } from "./lib/build_server.mjs";
import { humanClick, recordCommands, sentCommands } from "./lib/input.mjs";
import { Launcher, makeHome, sleep, waitFor } from "./lib/launcher.mjs";
import { XDisplay } from "./lib/x_display.mjs";

const FIXTURES = path.join(process.env.ZV_SOURCE_DIR, "dev-fixtures");
const APP_ID = "games.zorvane.launcher";
const installRoot = (home) => path.join(home, "data", APP_ID, "fixtures", "games");
const fixture = (name) => JSON.parse(readFileSync(path.join(FIXTURES, name), "utf8"));

// The game's build for this system, as the launcher chooses it (linux x64 first).
function linuxBuild(game) {
  const builds = game.latest.builds;
  return builds.find((b) => b.platform === "linux" && b.arch === "x64") ?? builds.find((b) => b.platform === "linux");
}

function pageHelpers(app) {
  const js = (script, args) => app.session.executeScript(script, args);
  return {
    js,
    waitJs: (script, what, timeoutMs = 30000) => waitFor(() => js(script), { what, timeoutMs }),
    click: async (css) => app.session.click(await app.session.findElement(css)),
    // A person's click (press, a pause, release) on a control that progress keeps updating.
    press: (css) => humanClick(app.session, css),
  };
}

// A home whose fixtures serve `slug`'s build for this system from `url` as one program
// file with the size and digest of `content`: {home, env, build}.
async function homeWithBuildAt(slug, url, content) {
  const home = await makeHome();
  const fixtures = path.join(home, "fixtures-src");
  await cp(FIXTURES, fixtures, { recursive: true });
  const gameFile = path.join(fixtures, "games", `${slug}.json`);
  const game = JSON.parse(await readFile(gameFile, "utf8"));
  const build = linuxBuild(game);
  // A single program file: the random bytes need no unpacking.
  Object.assign(build, {
    download_url: url,
    size: content.length,
    sha256: createHash("sha256").update(content).digest("hex"),
    kind: "appimage",
    filename: `${slug}.AppImage`,
  });
  delete build.url;
  await writeFile(gameFile, JSON.stringify(game));
  return { home, env: { ZORVANE_FIXTURES_DIR: fixtures }, build };
}

async function openGame(app, slug) {
  const { js, waitJs } = pageHelpers(app);
  await waitJs("return typeof S === 'object' && !!S.boot", "the page to start");
  await js("go('game', { slug: arguments[0] })", [slug]);
  await waitJs(
    `return S.view === 'game' && !!document.querySelector('#v-game [data-slot="act"][data-kind="install"]')`,
    "the game page's install button",
  );
}

describe("downloads", () => {
  const launched = [];
  after(async () => {
    for (const app of launched) await app.close();
  });

  test("a game installed from its page shows its progress, pauses, resumes and finishes", async () => {
    const slug = "brass-courier";
    // The first answer stops at one and at two mebibytes until the test lets it go on.
    const content = randomBytes(3 * 1024 * 1024);
    const server = await serveBuild(content, { holds: [1024 * 1024, 2 * 1024 * 1024] });
    after(() => server.close());
    const { home, env, build } = await homeWithBuildAt(slug, server.url("courier.AppImage"), content);
    const app = await Launcher.start({ home, env });
    launched.push(app);
    const { js, waitJs, click, press } = pageHelpers(app);
    await openGame(app, slug);
    await app.listen("dl://progress");
    await app.listen("game://installed");

    await click(`#v-game [data-slot="act"][data-kind="install"]`);
    // The bar shows and its fill grows while the build arrives.
    const fill = () => js("return document.getElementById('dlbar').hidden ? -1 : parseFloat(document.getElementById('dl-fill').style.width) || 0");
    const first = await waitFor(async () => {
      const f = await fill();
      return f > 0 && f < 100 ? f : null;
    }, { what: "the bar to start filling", timeoutMs: 60000 });
    server.release();
    const later = await waitFor(async () => {
      const f = await fill();
      return f > first && f < 100 ? f : null;
    }, { what: "the bar to move", timeoutMs: 60000 });
    assert.ok(later > first);

    // Pause from the game's own progress button; the transfer sees it at its next piece,
    // and the worker reports the stop with a second "paused".
    await press(`#v-game [data-slot="act"][data-kind="progress"]`);
    await waitJs(`return S.downloads.get('${slug}')?.phase === 'paused'`, "the download to pause");
    server.release();
    const pausedRows = async () => (await app.events("dl://progress")).filter((e) => e.payload.phase === "paused").length;
    await waitFor(async () => (await pausedRows()) >= 2, { what: "the transfer to stop", timeoutMs: 60000 });
    const part = path.join(installRoot(home), ".downloads", `${slug}-${build.id}.part`);
    const held = statSync(part).size;
    await sleep(600);
    assert.equal(statSync(part).size, held, "nothing is written while paused");
    assert.ok(held > 0 && held < content.length);
    const text = await js("return document.getElementById('dl-text').textContent");
    assert.match(text, /Paused/i);

    // Resume, and it finishes from where it stopped.
    await press(`#v-game [data-slot="act"][data-kind="progress"]`);
    await waitFor(async () => (await app.events("game://installed")).length === 1, { what: "game://installed", timeoutMs: 30000 });
    await waitJs(`return !S.downloads.has('${slug}') && !!document.querySelector('#v-game [data-slot="act"][data-kind="play"]')`,
      "the play button");
    const phases = (await app.events("dl://progress")).map((e) => e.payload.phase);
    for (const phase of ["queued", "downloading", "paused", "verifying", "installing", "done"]) {
      assert.ok(phases.includes(phase), `no "${phase}" in ${phases.join(",")}`);
    }
    const resumedAt = (await app.events("dl://progress"))
      .map((e) => e.payload)
      .filter((p) => p.phase === "downloading")
      .find((p, i, all) => i > 0 && all[i - 1].downloaded > p.downloaded);
    assert.equal(resumedAt, undefined, "the byte count never goes back after the resume");
    assert.deepEqual(server.ranges, [null, `bytes=${held}-`]);

    const record = JSON.parse(await readFile(path.join(installRoot(home), slug, ".zorvane.json"), "utf8"));
    assert.equal(record.slug, slug);
    assert.equal(record.build_id, build.id);
    assert.equal(existsSync(part), false, "the partial file is removed after the install");
    assert.equal(existsSync(`${part}.json`), false);
  });

  test("a button press acts only on what was pressed, when the control changes under the held button", async () => {
    // A display of its own with a real mouse: the X server's press and release, as a person's.
    const x = await XDisplay.start();
    after(() => x.close());
    const slug = "brass-courier";
    const SIZE = 3 * 1024 * 1024;
    const gamePage = `#v-game [data-slot="act"][data-slug="${slug}"][data-kind="progress"]`;
    const panel = (act) => `#dlpanel [data-act="${act}"][data-slug="${slug}"]`;
    const scenarios = [
      // [what, where the transfer waits, what is pressed, what happens under the held button,
      //  what the page then shows]
      ["the download ends and Play replaces the progress button", SIZE - 64 * 1024, gamePage,
        async (app, server) => server.release(),
        `S.installed.has('${slug}') && !S.downloads.has('${slug}') &&
          !!document.querySelector('#v-game [data-slot="act"][data-slug="${slug}"][data-kind="play"]')`],
      ["the download pauses and the progress button's Pause becomes Resume", 1024 * 1024, gamePage,
        (app) => app.invoke("dl_pause", { slug }),
        `S.downloads.get('${slug}')?.phase === 'paused' && document.querySelector('${gamePage}')?.title === 'Resume'`],
      ["the download pauses and the panel's Pause becomes Resume", 1024 * 1024, panel("dl-pause"),
        (app) => app.invoke("dl_pause", { slug }),
        `S.downloads.get('${slug}')?.phase === 'paused' && !!document.querySelector('${panel("dl-resume")}')`],
    ];
    for (const [what, holdAt, target, change, changed] of scenarios) {
      // The transfer stops at `holdAt` until the test lets it go on.
      const content = randomBytes(SIZE);
      const server = await serveBuild(content, { holds: [holdAt] });
      after(() => server.close());
      const { home, env } = await homeWithBuildAt(slug, server.url("press.AppImage"), content);
      const app = await Launcher.start({ home, env: { ...env, DISPLAY: x.display } });
      launched.push(app);
      const { js, waitJs, press } = pageHelpers(app);
      await openGame(app, slug);
      await press(`#v-game [data-slot="act"][data-kind="install"]`);
      await waitJs(`const d = S.downloads.get('${slug}'); return d?.phase === 'downloading' && d.downloaded > 0`, `${what}: the download`);
      if (target.startsWith("#dlpanel")) {
        await press("#dl-btn");
        await waitJs(`return !document.getElementById('dlpanel').hidden`, "the panel");
      }
      await waitJs(`return !!document.querySelector('${target}')`, `${target} to show`);

      // Every command the page sends from here on, and the pointer's presses and releases.
      await recordCommands(app.session);
      await js(`window.__downs = [];
        window.__ups = 0;
        document.addEventListener('pointerdown', (e) => window.__downs.push(e.target.closest('[data-act]')?.dataset.act ?? null), true);
        document.addEventListener('pointerup', () => { window.__ups += 1; }, true);`);
      const centre = await js(`const r = document.querySelector('${target}').getBoundingClientRect();
        return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]`);
      await x.pointAt(app.session, await app.launcherPid(), ...centre);
      await x.xdotool("mousedown", "1");
      await waitJs("return window.__downs.length === 1", "the press");
      const pressedAct = await js("return window.__downs[0]");
      assert.equal(pressedAct, target === gamePage ? "dl-toggle" : "dl-pause", `${what}: the press lands on ${target}`);

      await change(app, server);
      await waitJs(`return ${changed}`, `${what}: the change`);
      await x.xdotool("mouseup", "1");
      // A click follows its release within the same dispatch: once the release is seen, any
      // command it ran has been sent.
      await waitJs("return window.__ups === 1", "the release");
      const sent = await sentCommands(app.session);
      assert.deepEqual(sent.filter((name) => name !== "dl_pause"), [], `${what}: commands sent: ${sent.join(", ")}`);
      assert.equal(await js("return S.running.size"), 0, `${what}: no game runs`);
      await app.close();
    }
  });

  test("a launcher killed in the middle of a transfer resumes the build after a restart", async () => {
    // The first answer stops after two mebibytes and holds the rest until its connection
    // goes with the kill: the transfer is under way when the launcher dies, however slow
    // the machine is.
    const content = randomBytes(3 * 1024 * 1024);
    const holdAt = 2 * 1024 * 1024;
    const server = await serveBuild(content, { holds: [holdAt] });
    after(() => server.close());
    const slug = "brass-sprout";
    const { home, env, build } = await homeWithBuildAt(slug, server.url("big.AppImage"), content);
    const part = path.join(installRoot(home), ".downloads", `${slug}-${build.id}.part`);

    const first = await Launcher.start({ home, env });
    await openGame(first, slug);
    await pageHelpers(first).click(`#v-game [data-slot="act"][data-kind="install"]`);
    await waitFor(() => existsSync(part) && statSync(part).size >= 1024 * 1024, { what: "a megabyte on disk", timeoutMs: 60000 });
    const pid = await first.launcherPid();
    assert.ok(pid, "the launcher's process");
    process.kill(pid, "SIGKILL");
    await first.close({ keepHome: true });
    const kept = statSync(part).size;
    assert.ok(kept > 0 && kept <= holdAt, `kept ${kept} bytes`);

    const second = await Launcher.start({ home, env });
    launched.push(second);
    await openGame(second, slug);
    await second.listen("game://installed");
    await pageHelpers(second).click(`#v-game [data-slot="act"][data-kind="install"]`);
    await waitFor(async () => (await second.events("game://installed")).length === 1, { what: "the install", timeoutMs: 30000 });

    const ranges = server.ranges;
    assert.equal(ranges[0], null);
    const resumed = ranges.at(-1);
    assert.match(resumed ?? "", /^bytes=\d+-$/, `the second start asks for a range: ${ranges.join(",")}`);
    assert.equal(Number(/\d+/.exec(resumed)[0]), kept, "it resumes from the partial file's length");
    const record = JSON.parse(await readFile(path.join(installRoot(home), slug, ".zorvane.json"), "utf8"));
    assert.equal(record.slug, slug);
    const installedFile = path.join(installRoot(home), slug, record.exec);
    assert.equal(createHash("sha256").update(await readFile(installedFile)).digest("hex"), createHash("sha256").update(content).digest("hex"));
    assert.equal(existsSync(part), false);
  });
});
