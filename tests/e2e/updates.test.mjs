// Game updates end to end, in fixtures mode: an installed game whose version is older than
// the fixture's latest build is offered its update by the start-up check, the page's
// Update button installs it through the download worker, the library shows the new
// version and a file the game saved in its folder is still there.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { Launcher, waitFor } from "./lib/launcher.mjs";
import { OLD_SLUG as SLUG, plantOldInstall } from "./lib/old_install.mjs";

const NEW_VERSION = "3.2.5";  // the fixture's latest release, build 1020

describe("a game update from the page", () => {
  let app;
  let gameDir;
  const js = (script, args) => app.session.executeScript(script, args);
  const waitJs = (script, what, timeoutMs = 20000) => waitFor(() => js(script), { what, timeoutMs });
  const click = async (css) => app.session.click(await app.session.findElement(css));
  const status = () => js(`return document.querySelector('#lib-list .st[data-slug="${SLUG}"]')?.textContent ?? null`);

  before(async () => {
    let home;
    ({ home, gameDir } = await plantOldInstall());
    app = await Launcher.start({ home });
  });
  after(async () => {
    await app?.close();
  });

  test("the start-up check offers the update, the page installs it and the save stays", async () => {
    await waitJs(`return typeof S === 'object' && !!S.boot && S.installed.has('${SLUG}')`, "the page to know the installed game");
    await click(".tab[data-tab='library']");
    // The first check runs 4 seconds after start.
    await waitFor(async () => (await status()) === `Update to ${NEW_VERSION}`, { what: "the update offer", timeoutMs: 60000 });
    assert.equal(await js("return document.getElementById('upd-count').textContent"), "1");
    assert.equal(await js("return document.querySelector('#lib-main .lib-stats').innerText.includes('3.2.4')"), true);

    await click(`#lib-main button[data-act='update'][data-slug='${SLUG}']`);
    await waitFor(async () => (await status()) === `Installed - v${NEW_VERSION}`, { what: "the installed update", timeoutMs: 30000 });
    assert.equal(await js(`return S.updates.has(${JSON.stringify(SLUG)})`), false);
    assert.equal(await js("return document.getElementById('upd-count').hidden"), true);

    const record = JSON.parse(await readFile(path.join(gameDir, ".zorvane.json"), "utf8"));
    assert.equal(record.version, NEW_VERSION);
    assert.equal(record.build_id, 1020);
    assert.equal(await readFile(path.join(gameDir, "saves", "slot1.sav"), "utf8"), "level 7");
    // The new build's start file is in place (files neither build lists stay as they were).
    assert.notEqual(await readFile(path.join(gameDir, record.exec), "utf8"), "#!/bin/sh\necho old\n");

    // Asked again, the service has nothing newer; the panel's row was an update.
    const again = await app.invoke("check_game_updates", {});
    assert.deepEqual(again, { ok: true, value: [] });
    const boot = await app.invoke("bootstrap", {});
    assert.deepEqual(boot.value.updates, []);
    const row = boot.value.downloads.find((d) => d.slug === SLUG);
    if (row) assert.equal(row.update, true);
  });
});
