// Play sessions end to end, in fixtures mode: a script game installed in the install root
// is played from the page, "game://running" reports its start and its end with the
// seconds, and the library the page shows afterwards holds the playtime.
import assert from "node:assert/strict";
import { copyFile, chmod, mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { Launcher, makeHome, waitFor } from "./lib/launcher.mjs";

const FIXTURES = path.join(process.env.ZV_SOURCE_DIR, "dev-fixtures");
const APP_ID = "games.zorvane.launcher";
const SLUG = "ember-carnival";  // a Linux "any" shell-script game that runs 3 seconds

async function value(app, name, args = {}) {
  const answer = await app.invoke(name, args);
  assert.equal(answer.ok, true, `${name} ${JSON.stringify(args)}: ${JSON.stringify(answer.error)}`);
  return answer.value;
}

// Puts the game into the fixtures-mode install root of `home`, as an install leaves it.
async function placeInstalledGame(home) {
  const folder = path.join(home, "data", APP_ID, "fixtures", "games", SLUG);
  await mkdir(folder, { recursive: true });
  await copyFile(path.join(FIXTURES, "builds", "sample-run.sh"), path.join(folder, "run-game.sh"));
  await chmod(path.join(folder, "run-game.sh"), 0o755);
  // The release the service offers, so that no update check queues a download of it.
  const latest = JSON.parse(await readFile(path.join(FIXTURES, "games", `${SLUG}.json`), "utf8")).latest;
  const build = latest.builds.find((candidate) => candidate.platform === "linux");
  const record = {
    slug: SLUG, title: "Ember Carnival", version: latest.version, build_id: build.id, platform: "linux", arch: "any",
    kind: "exe", exec: "run-game.sh", installed_at: "2024-11-20T09:30:00Z", size: build.size, dir: folder,
  };
  await writeFile(path.join(folder, ".zorvane.json"), JSON.stringify(record, null, 2));
}

describe("a native game played from the page", () => {
  let app;
  before(async () => {
    const home = await makeHome();
    await placeInstalledGame(home);
    app = await Launcher.start({ home });
  });
  after(() => app?.close());

  test("its session runs, ends with its seconds, and the library shows the playtime", async () => {
    await value(app, "auth_login", { login: "rowan_t", password: "secret" });
    await value(app, "library_set", { slug: SLUG, owned: true });
    const before = (await value(app, "api_library")).games.find((entry) => entry.game.slug === SLUG);
    assert.equal(before.playtime_seconds, 0);

    await app.listen("game://running");
    await app.listen("library://changed");
    // The game page's Play button.
    await app.session.executeScript("go('game', { slug: arguments[0] }); return true;", [SLUG]);
    await waitFor(
      () => app.session.executeScript(
        `const button = document.querySelector('button[data-act="play"][data-slug="' + arguments[0] + '"]');
         if (!button) return false;
         button.click();
         return true;`,
        [SLUG],
      ),
      { what: "the Play button" },
    );
    await waitFor(async () => (await app.events("game://running")).length > 0, { what: "the game to start" });
    const refused = await app.invoke("play_game", { slug: SLUG });
    assert.deepEqual(refused, { ok: false, error: { code: "already_running", message: "The game is already running", status: 0 } });
    assert.deepEqual((await value(app, "bootstrap")).running, [SLUG]);

    const events = await waitFor(async () => {
      const seen = await app.events("game://running");
      return seen.length >= 2 ? seen : null;
    }, { timeoutMs: 20000, what: "the session to end" });
    assert.deepEqual(events[0].payload, { running: true, slug: SLUG });
    assert.equal(events[1].payload.running, false);
    assert.equal(events[1].payload.slug, SLUG);
    const seconds = events[1].payload.seconds;
    assert.ok(seconds >= 3 && seconds <= 6, `seconds ${seconds}`);
    await waitFor(async () => (await app.events("library://changed")).length > 0, { what: "library://changed" });

    const entry = (await value(app, "api_library")).games.find((item) => item.game.slug === SLUG);
    assert.equal(entry.playtime_seconds, seconds);
    assert.ok(entry.last_played_at);
    assert.deepEqual((await value(app, "bootstrap")).running, []);
  });
});
