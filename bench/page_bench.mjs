// Page benchmark, in fixtures mode without latency: time from exec to the store drawn
// from the cache and to the store drawn from the live home page, and the time to draw a
// browse page of 30 cards. Run through bench/page_bench.sh, which provides the display
// and the session bus. Usage: node bench/page_bench.mjs [build dir]
//
// The launcher runs under WebKitWebDriver, started through a small wrapper that notes
// the wall-clock time just before it execs the program. Asked not to wait for the page
// to load, the driver hands over its session some 40 ms after the page's navigation
// began, long before the store is drawn (checked below), so a mutation observer placed
// on the store section at that point sees every render; each render is timed at the
// animation frame that paints it, converted to wall-clock time in the page.
//
// Ends with "FIGURE" lines (no anchor) for bench/all.sh.
//
// A busy machine: a script the driver sends while the first navigation replaces the blank
// document fails with "no such frame" (its callback never ran before the unload): it is
// sent again. Each launch is bounded (ZV_BENCH_LAUNCH_BOUND_S, 120 s): one that has not
// given its figures by then is ended and counted as hung, and the round is run again. After
// ZV_BENCH_MAX_FAILED (3) failed launches the benchmark gives up, saying why each failed.
//
// Cold start: empty HOME, so the store is first drawn from the live answer of the home
// page. Warm start: HOME kept from an earlier run, with the cached home page changed so
// that it differs from the live one: the store is drawn from the cache first and drawn
// again when the live answer arrives (as when the service changed since the last run).
import { chmod, readFile, readdir, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

const build = path.resolve(process.argv[2] ?? "build");
const runs = Number(process.env.ZV_BENCH_RUNS ?? 7);
const launchBoundMs = Number(process.env.ZV_BENCH_LAUNCH_BOUND_S ?? 120) * 1000;
const maxFailed = Number(process.env.ZV_BENCH_MAX_FAILED ?? 3);
const realLauncher = path.join(build, "zorvane-launcher");

// The wrapper the driver starts in place of the program.
const wrapper = path.join(os.tmpdir(), `zv-page-bench-${process.pid}.sh`);
await writeFile(wrapper, '#!/bin/bash\nprintf "%s\\n" "$EPOCHREALTIME" > "$ZV_BENCH_EXEC_MARK"\nexec "$ZV_BENCH_LAUNCHER" "$@"\n');
await chmod(wrapper, 0o755);
process.env.ZV_LAUNCHER = wrapper;
const { Launcher, makeHome, waitFor } = await import("../tests/e2e/lib/launcher.mjs");

const STALE_NOTICE = "page benchmark: cached announcement";
const LIVE_NOTICE = JSON.parse(await readFile(new URL("../dev-fixtures/home.json", import.meta.url), "utf8")).announcement;

async function findFile(dir, name) {
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      const found = await findFile(full, name);
      if (found) return found;
    } else if (entry.name === name) {
      return full;
    }
  }
  return null;
}

// Watches the store section; __bench.renders gets {paint (wall-clock ms), notice} per render.
const PROBE = `
  const sec = document.getElementById('v-store');
  if (!sec) return null;
  if (!window.__bench) {
    const bench = (window.__bench = {
      origin: Date.now() - performance.now(),
      drawnBefore: !!document.getElementById('hero'),
      renders: [],
    });
    new MutationObserver(() => {
      if (!document.getElementById('hero')) return;
      const notice = sec.querySelector('.notice')?.textContent ?? '';
      requestAnimationFrame(() => bench.renders.push({ paint: bench.origin + performance.now(), notice }));
    }).observe(sec, { childList: true });
  }
  return window.__bench;`;

// A script the navigation interrupted: the document it was sent to went away before it ran.
const interrupted = (error) => error?.error === "no such frame" || /unload event/.test(error?.message ?? "");

// Runs `source` in the page, again when the navigation interrupted it.
async function script(app, source) {
  for (let attempt = 1; ; ++attempt) {
    try {
      return await app.session.executeScript(source);
    } catch (error) {
      if (!interrupted(error) || attempt >= 50) throw error;
    }
  }
}

// A launch that has not given its figures within the bound.
class Hung extends Error {}

// Runs `measure(spawned)` bounded by `launchBoundMs`; `spawned` is handed to Launcher.start,
// so that a launch that hangs, its session included, is ended when the bound passes.
async function bounded(measure) {
  const launches = [];
  const running = measure((launch) => launches.push(launch));
  running.catch(() => {}); // settles after the bound, once its launch is ended
  let timer;
  const bound = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Hung(`hung: no figures within ${launchBoundMs / 1000} s, ended`)), launchBoundMs);
  });
  try {
    return await Promise.race([running, bound]);
  } catch (error) {
    if (error instanceof Hung) for (const launch of launches) await launch.close({ keepHome: true });
    throw error;
  } finally {
    clearTimeout(timer);
  }
}

// One launch: {navigation, cached, live} in ms after exec (cached is null on a cold start)
// and the page's own first-paint figure.
async function measureStart(home, { warm }, spawned) {
  const mark = path.join(home, "exec-mark");
  if (warm) {
    const file = await findFile(path.join(home, "cache"), "home.json");
    const cached = JSON.parse(await readFile(file, "utf8"));
    cached.announcement = STALE_NOTICE;
    await writeFile(file, JSON.stringify(cached));
  }
  const app = await Launcher.start({
    home,
    env: { ZV_BENCH_EXEC_MARK: mark, ZV_BENCH_LAUNCHER: realLauncher },
    capabilities: { pageLoadStrategy: "none" },
    spawned,
  });
  try {
    // The document may still be parsing: the probe goes in once the store section exists.
    const probe = await waitFor(() => script(app, PROBE), { what: "the store section", intervalMs: 1 });
    if (probe.drawnBefore) throw new Error("the session came after the store was drawn: no figure");
    const renders = await waitFor(
      async () => {
        const list = (await script(app, "return window.__bench.renders")) ?? [];
        return list.some((r) => r.notice === LIVE_NOTICE) && list;
      },
      { what: "the live store", timeoutMs: 30000 },
    );
    const line = await waitFor(() => /\[ui\] first paint (\d+)ms after navigation start/.exec(app.log), { what: "the first-paint line" });
    const exec = Number((await readFile(mark, "utf8")).trim()) * 1000;
    const cachedRender = renders.find((r) => r.notice === STALE_NOTICE);
    return {
      cached: warm ? (cachedRender ? cachedRender.paint - exec : NaN) : null,
      live: renders.find((r) => r.notice === LIVE_NOTICE).paint - exec,
      navigation: probe.origin - exec,
      firstPaint: Number(line[1]),
    };
  } finally {
    await app.close({ keepHome: true });
  }
}

// In a running page: a browse page of 30 cards, loaded (catalogue request included) and
// rendered alone (markup, DOM and layout). Medians of `times` rounds, in ms.
async function measureBrowse(app, times) {
  await app.session.setScriptTimeout(60000);
  return app.session.executeAsyncScript(
    `const [times, done] = arguments;
     const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
     const median = (list) => list.slice().sort((a, b) => a - b)[Math.floor(list.length / 2)];
     (async () => {
       show('browse');
       const loads = [];
       for (let i = 0; i < times; ++i) {
         const t0 = performance.now();
         await loadBrowse(true);
         await frame();
         loads.push(performance.now() - t0);
         if (document.querySelectorAll('#v-browse .grid .card').length !== 30) throw new Error('not 30 cards');
       }
       const sec = document.getElementById('v-browse');
       const renders = [];
       for (let i = 0; i < times; ++i) {
         const t0 = performance.now();
         renderBrowse();
         void sec.offsetHeight;
         renders.push(performance.now() - t0);
       }
       return { load: median(loads), render: median(renders) };
     })().then(done, (error) => done({ error: String(error) }));`,
    [times],
  );
}

const median = (values) => {
  const sorted = values.filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};

// The launches that gave no figures, and why: the benchmark goes on (the round runs again)
// until more than `maxFailed` have failed, and then gives up with these reasons.
const failed = [];
function noteFailure(what, error) {
  failed.push({ what, why: error.message.split("\n")[0], hung: error instanceof Hung });
  console.error(`page benchmark: ${what} gave no figures: ${failed.at(-1).why}`);
  if (failed.length > maxFailed) {
    const hung = failed.filter((f) => f.hung).length;
    const lines = failed.map((f) => `  ${f.what}: ${f.why}`).join("\n");
    throw new Error(`page benchmark gave up after ${failed.length} failed launches (${hung} hung):\n${lines}`);
  }
}

try {
  const cold = [];
  const warm = [];
  // The first round warms the system's file caches and is not counted.
  for (let round = 0, good = 0; good <= runs; ++round) {
    const home = await makeHome();
    try {
      const kind = good === 0 ? "warm-up round" : `round ${good}`;
      const first = await bounded((spawned) => measureStart(home, { warm: false }, spawned)).catch((error) => {
        noteFailure(`${kind}, cold start (launch ${round * 2 + 1})`, error);
        return null;
      });
      if (!first) continue;
      const second = await bounded((spawned) => measureStart(home, { warm: true }, spawned)).catch((error) => {
        noteFailure(`${kind}, warm start (launch ${round * 2 + 2})`, error);
        return null;
      });
      if (!second) continue;
      if (good > 0) {
        cold.push(first);
        warm.push(second);
      }
      good += 1;
    } finally {
      await rm(home, { recursive: true, force: true });
    }
  }

  let browse;
  for (let attempt = 1; !browse; ++attempt) {
    browse = await bounded(async (spawned) => {
      const app = await Launcher.start({ env: { ZV_BENCH_EXEC_MARK: "/dev/null", ZV_BENCH_LAUNCHER: realLauncher }, spawned });
      try {
        await waitFor(() => script(app, "return !!document.getElementById('hero')"), { what: "the store" });
        const figures = await measureBrowse(app, 15);
        if (figures.error) throw new Error(figures.error);
        return figures;
      } finally {
        await app.close();
      }
    }).catch((error) => {
      noteFailure(`browse launch ${attempt}`, error);
      return null;
    });
  }

  const row = (cells) => cells.map((cell, i) => (i === 0 ? cell.padEnd(28) : cell.padStart(16))).join("");
  const ms = (list, key) => {
    const value = median(list.map((r) => r[key]));
    return Number.isFinite(value) ? `${value.toFixed(0)} ms` : "-";
  };
  console.log(`page benchmark, fixtures mode, latency 0: ${runs} launches of each kind after one warm-up; medians`);
  if (failed.length) {
    const hung = failed.filter((f) => f.hung).length;
    console.log(`(${failed.length} launches gave no figures and were run again, ${hung} of them hung past ${launchBoundMs / 1000} s: ` +
      `${failed.map((f) => `${f.what}: ${f.why}`).join("; ")})`);
  }
  console.log(row(["start", "navigation", "cached store", "live store", "first paint"]));
  console.log(row(["cold (nothing cached)", ms(cold, "navigation"), "-", ms(cold, "live"), ms(cold, "firstPaint")]));
  console.log(row(["warm (cached home differs)", ms(warm, "navigation"), ms(warm, "cached"), ms(warm, "live"), ms(warm, "firstPaint")]));
  console.log("(navigation, cached store, live store: ms from exec to the page's navigation start and to the frame");
  console.log(" that paints the store from the cached and from the live home page; first paint: the page's own");
  console.log(" figure, ms from navigation start)");
  console.log(`browse page of 30 cards: ${browse.load.toFixed(1)} ms from loadBrowse to painted (catalogue requests included),`);
  console.log(`  ${browse.render.toFixed(1)} ms for the render alone (markup, DOM, layout); medians of 15`);
  const figure = (name, ours) => console.log(["FIGURE", `page: ${name}`, ours, "-", "-", "-"].join("\t"));
  figure("cold start, exec -> store drawn from the live home page", ms(cold, "live"));
  figure("warm start, exec -> store drawn from the cache", ms(warm, "cached"));
  figure("warm start, exec -> store drawn again from the live home page", ms(warm, "live"));
  figure("browse page of 30 cards, loadBrowse to painted", `${browse.load.toFixed(1)} ms`);
  figure("browse page of 30 cards, render alone", `${browse.render.toFixed(1)} ms`);
} catch (error) {
  console.error(error.message);
  process.exitCode = 1;
} finally {
  await rm(wrapper, { force: true });
}
