// Memory benchmark: how much the launcher's process tree (the program and the web engine's
// processes it started) grows in resident memory while it downloads a 1 GiB build and
// installs it, against the peak of what a user would run instead: `curl -o` of the same
// file, then `bsdtar -xf` of it. The build is a zip of 16 stored files of 64 MiB, served
// over loopback; the launcher runs in fixtures mode under WebKitWebDriver, and the page
// asks for the install through the bridge. Both trees are sampled every 50 ms (the sum of
// VmRSS over the tree); the launcher process alone is reported beside the tree, since the
// web engine's processes grow with the page's progress rows. Run through bench/install_rss.sh. Usage:
//   node bench/install_rss.mjs [build dir]      (ZV_BENCH_MIB: the build's size, 1024)
//
// Ends with a "FIGURE" line for bench/all.sh.
import { execFileSync, spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { createReadStream, statSync } from "node:fs";
import { cp, mkdir, mkdtemp, open, readFile, rm, writeFile } from "node:fs/promises";
import http from "node:http";
import os from "node:os";
import path from "node:path";

const build = path.resolve(process.argv[2] ?? "build");
const mib = Number(process.env.ZV_BENCH_MIB ?? 1024);
process.env.ZV_LAUNCHER = path.join(build, "zorvane-launcher");
const { Launcher, makeHome, processTree, sleep, waitFor } = await import("../tests/e2e/lib/launcher.mjs");
const FIXTURES = new URL("../dev-fixtures", import.meta.url).pathname;
const SLUG = "brass-courier";
const APP_ID = "games.zorvane.launcher";

// VmRSS (bytes) of `pid` and its descendants: { total, own } (own: `pid` alone).
async function treeRss(pid) {
  let total = 0;
  let own = 0;
  for (const member of await processTree(pid)) {
    try {
      const status = await readFile(`/proc/${member}/status`, "utf8");
      const kb = /^VmRSS:\s+(\d+) kB/m.exec(status);
      if (kb) total += Number(kb[1]) * 1024;
      if (kb && member === pid) own = Number(kb[1]) * 1024;
    } catch {
      // gone meanwhile
    }
  }
  return { total, own };
}

// Samples the tree of `pid()` every 50 ms until stop() is called; resolves to the peaks
// of the tree and of the root process alone.
function sampler(pid) {
  let running = true;
  const done = (async () => {
    const peak = { total: 0, own: 0 };
    while (running) {
      const root = await pid();
      if (root) {
        const rss = await treeRss(root);
        peak.total = Math.max(peak.total, rss.total);
        peak.own = Math.max(peak.own, rss.own);
      }
      await sleep(50);
    }
    return peak;
  })();
  return { stop: () => ((running = false), done) };
}

const MiB = 1024 * 1024;
const scratch = await mkdtemp(path.join(os.tmpdir(), "zv-install-rss-"));
try {
  // The build: a zip of stored files of random bytes.
  const files = path.join(scratch, "files");
  await mkdir(files);
  const parts = 16;
  for (let i = 0; i < parts; ++i) {
    const handle = await open(path.join(files, `data-${i}.bin`), "w");
    for (let written = 0; written < (mib * MiB) / parts; written += 8 * MiB) {
      await handle.write(randomBytes(Math.min(8 * MiB, (mib * MiB) / parts - written)));
    }
    await handle.close();
  }
  await writeFile(path.join(files, "game.sh"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  const zip = path.join(scratch, "build.zip");
  execFileSync("zip", ["-0", "-q", "-r", zip, "."], { cwd: files });
  await rm(files, { recursive: true });
  const size = statSync(zip).size;
  const digest = await new Promise((resolve, reject) => {
    const hash = createHash("sha256");
    createReadStream(zip).on("data", (chunk) => hash.update(chunk)).on("end", () => resolve(hash.digest("hex"))).on("error", reject);
  });

  const server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "application/zip", "Content-Length": size });
    createReadStream(zip).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const url = `http://127.0.0.1:${server.address().port}/build.zip`;

  // Ours: the launcher, its fixtures pointing the game's build at the server.
  const home = await makeHome();
  const fixtures = path.join(home, "fixtures-src");
  await cp(FIXTURES, fixtures, { recursive: true });
  const gameFile = path.join(fixtures, "games", `${SLUG}.json`);
  const game = JSON.parse(await readFile(gameFile, "utf8"));
  const target = game.latest.builds.find((b) => b.platform === "linux" && b.arch === "x64") ?? game.latest.builds.find((b) => b.platform === "linux");
  Object.assign(target, { download_url: url, size, sha256: digest, kind: "zip", exec: "game.sh" });
  delete target.url;
  await writeFile(gameFile, JSON.stringify(game));

  const app = await Launcher.start({ home, env: { ZORVANE_FIXTURES_DIR: fixtures } });
  let ours, own, baseline, seconds;
  try {
    await waitFor(() => app.session.executeScript("return typeof S === 'object' && !!S.boot"), { what: "the page", timeoutMs: 30000 });
    await app.listen("game://installed");
    await app.listen("dl://progress");
    const pid = await app.launcherPid();
    await sleep(1000);
    baseline = await treeRss(pid);
    const sampling = sampler(() => pid);
    const start = Date.now();
    const answer = await app.invoke("install_game", { slug: SLUG });
    if (!answer.ok) throw new Error(`install_game: ${JSON.stringify(answer.error)}`);
    // Asked in the page, with only the answer sent back: fetching the whole growing list of
    // progress events four times a second made the web process grow by several MiB of its
    // own (the measurement's, not the launcher's).
    await waitFor(async () => {
      const state = await app.session.executeScript(
        `const events = window.__e2eEvents ?? {};
         const failed = (events["dl://progress"] ?? []).find((e) => e.payload.phase === "error");
         return { failed: failed ? String(failed.payload.error) : null, done: (events["game://installed"] ?? []).length > 0 };`,
        [],
      );
      if (state.failed !== null) throw new Error(`the install failed: ${state.failed}`);
      return state.done;
    }, { what: "the install", timeoutMs: 600000, intervalMs: 250 });
    seconds = (Date.now() - start) / 1000;
    const peak = await sampling.stop();
    ours = peak.total - baseline.total;
    own = peak.own - baseline.own;
  } finally {
    await app.close();
  }

  // The anchor: curl -o, then bsdtar -xf, one after the other, as one tree.
  const out = path.join(scratch, "anchor");
  await mkdir(out);
  const child = spawn("sh", ["-c", 'curl -s -o "$1/build.zip" "$2" && mkdir "$1/x" && bsdtar -xf "$1/build.zip" -C "$1/x"', "sh", out, url], { stdio: "inherit" });
  const anchorSampling = sampler(async () => (child.exitCode === null ? child.pid : null));
  const code = await new Promise((resolve) => child.once("close", resolve));
  const anchor = (await anchorSampling.stop()).total;
  server.close();
  if (code !== 0) throw new Error(`curl and bsdtar ended with ${code}`);

  const m = (bytes) => (bytes / MiB).toFixed(1);
  console.log(`install_rss: ${mib} MiB build (${m(size)} MiB zip) downloaded and installed in ${seconds.toFixed(1)} s; ` +
    `launcher tree ${m(baseline.total)} MiB before, +${m(ours)} MiB at its peak (the launcher process alone +${m(own)} MiB, ` +
    `the rest the web engine's processes); curl -o + bsdtar -xf peak ${m(anchor)} MiB`);
  console.log(`FIGURE\tRSS growth, 1 GiB download + install (MiB vs curl -o + bsdtar -xf peak)\t${m(ours)}\t${m(anchor)}\t${(ours / anchor).toFixed(2)}\t<=+20 MiB`);
  console.log(`FIGURE\tRSS growth of the launcher process alone, same run\t${m(own)}\t${m(anchor)}\t${(own / anchor).toFixed(2)}\t<= 1.00x`);
} finally {
  await rm(scratch, { recursive: true, force: true });
}
