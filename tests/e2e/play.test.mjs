// Play sessions end to end, in fixtures mode: a script game installed from the page is
// played from its Play button, "game://running" reports its start and its end with the
// seconds, and the library the page shows afterwards holds the playtime.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { Launcher, waitFor } from "./lib/launcher.mjs";

const SLUG = "ember-carnival";  // a Linux "any" shell-script game that runs 3 seconds

async function value(app, name, args = {}) {
  const answer = await app.invoke(name, args);
  assert.equal(answer.ok, true, `${name} ${JSON.stringify(args)}: ${JSON.stringify(answer.error)}`);
  return answer.value;
}

describe("a native game played from the page", () => {
  let app;
  before(async () => {
    app = await Launcher.start();
    await waitFor(() => app.session.executeScript(`return typeof S === "object" && !!S.boot`), { what: "the page's start" });
  });
  after(() => app?.close());

  test("its session runs, ends with its seconds, and the library shows the playtime", async () => {
    await value(app, "auth_login", { login: "rowan_t", password: "secret" });
    // Installed from the page; signed in, the install also adds the game to the library.
    await app.session.executeAsyncScript(`const [slug, done] = arguments; doInstall(slug).then(() => done(true));`, [SLUG]);
    await waitFor(() => app.session.executeScript(`return S.installed.has(arguments[0]);`, [SLUG]), {
      what: "the install", timeoutMs: 60000,
    });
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
    }, { timeoutMs: 60000, what: "the session to end" });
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

    // The page refreshed its library on "library://changed" and shows the playtime.
    await waitFor(
      () => app.session.executeScript(`const entry = libEntry(arguments[0]); return !!entry && entry.playtime_seconds === arguments[1];`, [SLUG, seconds]),
      { what: "the page's library to hold the playtime" },
    );
    assert.equal(await app.session.executeScript(`return fmtPlaytime(libEntry(arguments[0]).playtime_seconds);`, [SLUG]), "1 min");
  });
});
