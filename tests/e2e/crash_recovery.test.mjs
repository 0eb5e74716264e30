// An update killed during its placement, end to end in fixtures mode: the test seam
// ZORVANE_TEST_KILL_AT makes the launcher SIGKILL itself right after the first file of the
// new build has moved into the game's folder (a known point, no timer race). The next
// start finds the placement's journal and finishes it before anything else runs: the game
// is the new build everywhere, verify finds nothing wrong, the save file is still there
// and nothing is left in the install root.
import assert from "node:assert/strict";
import { access, readFile, readdir } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { Launcher, processTree, waitFor } from "./lib/launcher.mjs";
import { OLD_SLUG as SLUG, plantOldInstall } from "./lib/old_install.mjs";

const NEW_BUILD = 1020;

const exists = (file) => access(file).then(() => true, () => false);

describe("an update killed during placement", () => {
  let home;
  let app;
  let data;
  let gameDir;

  before(async () => {
    ({ home, data, gameDir } = await plantOldInstall({ fileList: true }));
  });
  after(async () => {
    await app?.close();
  });

  test("the next start finishes the update and keeps the save", async () => {
    app = await Launcher.start({ home, env: { ZORVANE_TEST_KILL_AT: "move:1" } });
    const js = (script) => app.session.executeScript(script);
    await waitFor(() => js(`return typeof S === 'object' && !!S.boot && S.installed.has('${SLUG}')`), { what: "the page", timeoutMs: 60000 });
    const pid = await app.launcherPid();
    assert.ok(pid, "the launcher's process");
    assert.deepEqual((await app.invoke("check_game_updates", {})).ok, true);
    assert.deepEqual(await app.invoke("update_game", { slug: SLUG }), { ok: true, value: null });
    await waitFor(async () => !(await processTree(app.driver.pid)).includes(pid), { what: "the kill during placement", timeoutMs: 30000 });

    // Killed half-way: the journal is there, the record still names the old build.
    assert.equal(await exists(path.join(data, "games", ".staging", `${SLUG}.journal`)), true);
    assert.equal(JSON.parse(await readFile(path.join(gameDir, ".zorvane.json"), "utf8")).build_id, 1000);
    await app.close({ keepHome: true });

    app = await Launcher.start({ home });
    await waitFor(() => js(`return typeof S === 'object' && !!S.boot && S.installed.has('${SLUG}')`), { what: "the page again", timeoutMs: 60000 });
    const record = JSON.parse(await readFile(path.join(gameDir, ".zorvane.json"), "utf8"));
    assert.equal(record.build_id, NEW_BUILD);
    const listed = JSON.parse(await readFile(path.join(gameDir, ".zorvane-files.json"), "utf8")).files.map((f) => f.p);
    assert.equal(listed.includes("start.sh"), false);
    assert.equal(await exists(path.join(gameDir, "start.sh")), false, "the old build's own file is gone");
    assert.equal(await readFile(path.join(gameDir, "saves", "slot1.sav"), "utf8"), "level 7");
    const verified = await app.invoke("verify_game", { slug: SLUG });
    assert.equal(verified.ok, true);
    assert.equal(verified.value.ok, true, JSON.stringify(verified.value));
    assert.equal(verified.value.checked, listed.length);
    const boot = await app.invoke("bootstrap", {});
    assert.equal(boot.value.installed.find((r) => r.slug === SLUG)?.build_id, NEW_BUILD);
    assert.deepEqual(JSON.parse(await readFile(path.join(data, "installs.json"), "utf8")), { [SLUG]: gameDir });
    // The finished build's download went with the recovery; nothing else is left over.
    const root = await readdir(path.join(data, "games"));
    // The install root keeps its lock file.
    assert.deepEqual(root.filter((name) => name.startsWith(".") && name !== ".downloads" && name !== ".zorvane.lock"), []);
    if (root.includes(".downloads")) assert.deepEqual(await readdir(path.join(data, "games", ".downloads")), []);
  });
});

// Killed once the new build is recorded, with its journal still there or already gone,
// before its download is deleted: no queued download names that download, and the next
// start deletes it.
for (const step of ["installs", "journal-removed"]) {
  describe(`an update killed at "${step}", before its download is deleted`, () => {
    let home;
    let app;
    let data;

    before(async () => {
      ({ home, data } = await plantOldInstall({ fileList: true }));
    });
    after(async () => {
      await app?.close();
    });

    test("the next start deletes the installed build's download", async () => {
      app = await Launcher.start({ home, env: { ZORVANE_TEST_KILL_AT: step } });
      const js = (script) => app.session.executeScript(script);
      await waitFor(() => js(`return typeof S === 'object' && !!S.boot && S.installed.has('${SLUG}')`), { what: "the page", timeoutMs: 60000 });
      const pid = await app.launcherPid();
      assert.ok(pid, "the launcher's process");
      assert.deepEqual((await app.invoke("check_game_updates", {})).ok, true);
      assert.deepEqual(await app.invoke("update_game", { slug: SLUG }), { ok: true, value: null });
      await waitFor(async () => !(await processTree(app.driver.pid)).includes(pid), { what: `the kill at ${step}`, timeoutMs: 30000 });

      const downloads = path.join(data, "games", ".downloads");
      const part = `${SLUG}-${NEW_BUILD}.part`;
      assert.equal(await exists(path.join(downloads, part)), true, "the download is left by the kill");
      await app.close({ keepHome: true });

      app = await Launcher.start({ home });
      await waitFor(() => js(`return typeof S === 'object' && !!S.boot && S.installed.has('${SLUG}')`), { what: "the page again", timeoutMs: 60000 });
      const boot = await app.invoke("bootstrap", {});
      assert.equal(boot.value.installed.find((r) => r.slug === SLUG)?.build_id, NEW_BUILD);
      assert.deepEqual(await readdir(downloads), []);
    });
  });
}
