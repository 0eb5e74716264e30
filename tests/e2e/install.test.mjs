// Installation end to end, in fixtures mode: a zip, a tar.gz and a single-file build
// installed from the page (its own install action), the library listing them, every
// installed file listed in ".zorvane-files.json" with its digest; then verification of a
// clean and of a damaged install, and uninstall removing the folder.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { appendFile, access, readFile, readdir, lstat } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { Launcher, waitFor } from "./lib/launcher.mjs";

const APP_ID = "games.zorvane.launcher";
const FIXTURES = path.join(process.env.ZV_SOURCE_DIR, "dev-fixtures");
const installRoot = (home) => path.join(home, "data", APP_ID, "fixtures", "games");
const exists = (file) => access(file).then(() => true, () => false);

// One game of each kind of build, taken from the fixtures themselves.
const GAMES = ["brass-courier", "brass-foundry", "drowsy-rampart"];
const kindOf = (slug) =>
  JSON.parse(readFileSync(path.join(FIXTURES, "games", `${slug}.json`), "utf8")).latest.builds.find((b) => b.platform === "linux");

async function value(app, name, args = {}) {
  const answer = await app.invoke(name, args);
  assert.equal(answer.ok, true, `${name} ${JSON.stringify(args)}: ${JSON.stringify(answer.error)}`);
  return answer.value;
}

// Every file under `dir` (links included, folders walked), relative, "/"-separated.
async function listFiles(dir, prefix = "") {
  const out = [];
  for (const entry of await readdir(path.join(dir, prefix), { withFileTypes: true })) {
    const rel = prefix ? `${prefix}/${entry.name}` : entry.name;
    if (entry.isDirectory()) out.push(...(await listFiles(dir, rel)));
    else out.push(rel);
  }
  return out;
}

describe("installing, verifying and uninstalling from the page", () => {
  let app;
  before(async () => {
    app = await Launcher.start();
    await waitFor(() => app.session.executeScript(`return typeof S === "object" && !!S.boot`), { what: "the page's start" });
    await app.listen("game://installed");
    await app.listen("game://uninstalled");
  });
  after(async () => {
    await app?.close();
  });

  test("the fixtures hold a zip, a tar.gz and a single-file build", () => {
    assert.deepEqual(
      GAMES.map((slug) => kindOf(slug).kind ?? "exe"),
      ["zip", "tar.gz", "exe"],
    );
  });

  test("the page installs each build and the library lists them", async () => {
    for (const slug of GAMES) {
      await app.session.executeAsyncScript(`const [slug, done] = arguments; doInstall(slug).then(() => done(true));`, [slug]);
    }
    const installed = await waitFor(
      async () => {
        const slugs = await app.session.executeScript(`return [...S.installed.keys()].sort();`);
        return GAMES.every((slug) => slugs.includes(slug)) ? slugs : null;
      },
      { what: "three installs", timeoutMs: 60000 },
    );
    assert.deepEqual(installed, [...GAMES].sort());
    const events = (await app.events("game://installed")).map((e) => e.payload?.slug ?? e.slug);
    for (const slug of GAMES) assert.ok(events.includes(slug), `game://installed for ${slug}: ${JSON.stringify(events)}`);

    const library = await app.session.executeScript(
      `go('library'); S.lib.filter = 'installed'; renderLibrary(); return [libItems().map((i) => i.slug), document.getElementById('lib-list').textContent];`,
    );
    for (const slug of GAMES) assert.ok(library[0].includes(slug), `${slug} in the library: ${library[0]}`);

    const boot = await value(app, "bootstrap");
    for (const slug of GAMES) {
      const record = boot.installed.find((r) => r.slug === slug);
      assert.ok(record, `${slug} in bootstrap`);
      assert.equal(record.dir, path.join(installRoot(app.home), slug));
      assert.ok(record.exec, `${slug} has an executable`);
      assert.ok(((await lstat(path.join(record.dir, record.exec))).mode & 0o111) !== 0, `${slug}'s exec is executable`);
    }
  });

  test("every installed file is listed with its digest", async () => {
    for (const slug of GAMES) {
      const dir = path.join(installRoot(app.home), slug);
      const manifest = JSON.parse(await readFile(path.join(dir, ".zorvane-files.json"), "utf8"));
      const listed = manifest.files.map((f) => f.p).sort();
      const onDisk = (await listFiles(dir)).filter((p) => p !== ".zorvane.json" && p !== ".zorvane-files.json").sort();
      assert.deepEqual(listed, onDisk, slug);
      let total = 0;
      for (const entry of manifest.files) {
        if (entry.l !== undefined) continue;
        const bytes = await readFile(path.join(dir, entry.p));
        assert.equal(entry.s, bytes.length, `${slug}/${entry.p} size`);
        assert.equal(entry.h, createHash("sha256").update(bytes).digest("hex"), `${slug}/${entry.p} digest`);
        total += entry.s;
      }
      const record = JSON.parse(await readFile(path.join(dir, ".zorvane.json"), "utf8"));
      assert.equal(record.size, total, `${slug} record size`);
    }
  });

  test("verify finds a clean install, then the damaged file", async () => {
    const slug = GAMES[0];
    const dir = path.join(installRoot(app.home), slug);
    const clean = await value(app, "verify_game", { slug });
    assert.equal(clean.ok, true);
    assert.equal(clean.bad_count, 0);
    assert.ok(clean.checked > 0);

    const manifest = JSON.parse(await readFile(path.join(dir, ".zorvane-files.json"), "utf8"));
    const victim = manifest.files.find((f) => f.l === undefined).p;
    await appendFile(path.join(dir, victim), "x");
    const damaged = await value(app, "verify_game", { slug });
    assert.deepEqual(damaged, { bad: [victim], bad_count: 1, checked: clean.checked, ok: false });
  });

  test("uninstall removes the folder and the page forgets the game", async () => {
    const slug = GAMES[0];
    const dir = path.join(installRoot(app.home), slug);
    assert.equal(await value(app, "uninstall_game", { slug }), null);
    assert.equal(await exists(dir), false);
    await waitFor(async () => !(await app.session.executeScript(`return S.installed.has(arguments[0]);`, [slug])), {
      what: "the page to drop the install",
    });
    const events = (await app.events("game://uninstalled")).map((e) => e.payload?.slug ?? e.slug);
    assert.ok(events.includes(slug));
    const again = await app.invoke("uninstall_game", { slug });
    assert.equal(again.ok, false);
    assert.equal(again.error.code, "not_installed");
  });
});
