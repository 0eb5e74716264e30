// Start-up figures of the launcher beside a minimal WebKitGTK program showing the same
// page, in fixtures mode without latency, each launch with an empty HOME (nothing cached).
//
// The minimal program answers the page's start-up calls with answers recorded once, at the
// start of this run, from the launcher itself, and serves the same fixture covers through
// a "zimg" scheme of its own: both programs draw the same store with the same covers. It
// runs a second time with no answers at all (every call answers null, the page stays
// empty): the floor of what any WebKitGTK program costs.
//
// Figures per program: exec to the page's first bridge call and to its answer; exec to
// the store shown and to its last image loaded (the store drawn, covers loaded: the last
// image load in the store section before nothing loaded for ZV_BENCH_QUIET_MS); the
// proportional set size (PSS) of the whole process tree (the program and its WebKit
// processes) once the page has settled. Ends with "FIGURE" lines for bench/all.sh.
// Run through bench/startup.sh, which provides the display and the session bus.
import { spawn } from "node:child_process";
import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(fileURLToPath(new URL("..", import.meta.url)));
const build = path.resolve(process.argv[2] ?? "build");
const runs = Number(process.env.ZV_BENCH_RUNS ?? 7);
const settleMs = Number(process.env.ZV_BENCH_SETTLE_MS ?? 2000);
const quietMs = Number(process.env.ZV_BENCH_QUIET_MS ?? 1000);
const answersDir = path.join(build, "bench-answers");
process.env.ZV_LAUNCHER ??= path.join(build, "zorvane-launcher");
const { Launcher, launchEnv, makeHome, processTree, sleep } = await import("../tests/e2e/lib/launcher.mjs");

// The launcher's answers to the page's start-up calls, one "<command>.json" each. The
// recording launch has a long simulated latency, so `bootstrap` is asked before the page's
// own `api_home` has filled the cache: it is the answer of a start with nothing cached,
// like every measured launch.
async function recordAnswers() {
  await rm(answersDir, { recursive: true, force: true });
  await mkdir(answersDir, { recursive: true });
  const app = await Launcher.start({ env: { ZORVANE_FIXTURES_LATENCY_MS: "3000" } });
  try {
    await app.session.setScriptTimeout(30000);
    const record = async (name) => {
      const answer = await app.invoke(name, {});
      if (!answer.ok) throw new Error(`recording ${name}: ${JSON.stringify(answer.error)}`);
      await writeFile(path.join(answersDir, `${name}.json`), JSON.stringify(answer.value));
      return answer.value;
    };
    const boot = await record("bootstrap");
    if (boot?.cache?.home) throw new Error("recording bootstrap: the home page was already cached");
    await record("api_home");
    if (boot?.user) {
      await record("auth_me");
      await record("api_library");
    }
  } finally {
    await app.close();
  }
}

const programs = [
  { name: "launcher", binary: path.join(build, "startup_probe"), store: true },
  {
    name: "minimal, same store",
    binary: path.join(build, "minimal_webview"),
    store: true,
    env: { ZV_BENCH_ANSWERS: answersDir, ZV_BENCH_FIXTURES: path.join(root, "dev-fixtures") },
  },
  { name: "minimal, empty page", binary: path.join(build, "minimal_webview"), store: false },
];
const nullAnswered = new Set();

async function pssKiB(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const rollup = await readFile(`/proc/${pid}/smaps_rollup`, "utf8");
      total += Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
    } catch {
      // gone, or not readable
    }
  }
  return total;
}

async function measure(program) {
  const home = await makeHome();
  const env = launchEnv(home, program.env ?? {});
  const marks = {};
  const covers = [];
  let coverErrors = 0;
  const start = process.hrtime.bigint();
  const child = spawn(program.binary, [], { env, stdio: ["ignore", "pipe", "ignore"] });
  let pending = "";
  child.stdout.on("data", (chunk) => {
    pending += chunk;
    const lines = pending.split("\n");
    pending = lines.pop();
    for (const line of lines) {
      const mark = /^zv-bench (\S+) (\d+)$/.exec(line);
      if (mark && mark[1] === "cover") covers.push(BigInt(mark[2]));
      else if (mark && mark[1] === "cover-error") ++coverErrors;
      else if (mark) marks[mark[1]] ??= BigInt(mark[2]);
      const nullAnswer = /^zv-bench-null (\S+)$/.exec(line);
      if (nullAnswer) nullAnswered.add(nullAnswer[1]);
    }
  });
  let exited = null;
  child.once("exit", (code, signal) => (exited = `${program.binary} exited (${code ?? signal})`));
  const until = Date.now() + 60000;
  const waitUntil = async (done, what) => {
    while (!done()) {
      if (exited) throw new Error(exited);
      if (Date.now() > until) throw new Error(`${program.name}: no ${what} within 60 s`);
      await sleep(10);
    }
  };
  try {
    await waitUntil(() => marks["first-call"] && marks["first-answer"], "answer");
    let storeMs = null;
    let coversMs = null;
    if (program.store) {
      await waitUntil(() => marks["store-shown"], "store");
      // The covers have loaded once no image has loaded for quietMs.
      let seen = -1;
      let since = Date.now();
      await waitUntil(() => {
        if (covers.length !== seen) {
          seen = covers.length;
          since = Date.now();
        }
        return covers.length > 0 && Date.now() - since >= quietMs;
      }, "cover");
      storeMs = Number(marks["store-shown"] - start) / 1e6;
      coversMs = Number(covers[covers.length - 1] - start) / 1e6;
    }
    await sleep(settleMs);
    const tree = await processTree(child.pid);
    return {
      firstCallMs: Number(marks["first-call"] - start) / 1e6,
      firstAnswerMs: Number(marks["first-answer"] - start) / 1e6,
      storeMs,
      coversMs,
      covers: covers.length,
      coverErrors,
      pssMiB: (await pssKiB(tree)) / 1024,
      processes: tree.length,
    };
  } finally {
    const tree = await processTree(child.pid);
    for (const pid of tree.reverse()) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // already gone
      }
    }
    await sleep(200);
    await rm(home, { recursive: true, force: true });
  }
}

const median = (values) => {
  const sorted = values.filter((v) => v !== null && Number.isFinite(v)).sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};
const fixed = (value, digits = 0) => (Number.isFinite(value) ? value.toFixed(digits) : "-");
const row = (cells) => cells.map((cell, i) => (i === 0 ? String(cell).padEnd(22) : String(cell).padStart(12))).join("");

await recordAnswers();
console.log(`recorded the launcher's answers to the start-up calls in ${path.relative(process.cwd(), answersDir) || answersDir}`);
console.log(`runs: ${runs} per program, interleaved, after one warm-up each; quiet ${quietMs} ms, then settle ${settleMs} ms before PSS`);
const results = new Map(programs.map((program) => [program, []]));
for (const program of programs) await measure(program);
for (let i = 0; i < runs; ++i) {
  for (const program of programs) results.get(program).push(await measure(program));
}

const summary = new Map();
console.log(row(["program", "call ms", "answer ms", "store ms", "covers ms", "covers", "PSS MiB", "processes"]));
for (const program of programs) {
  const list = results.get(program);
  const figures = {
    firstCallMs: median(list.map((r) => r.firstCallMs)),
    firstAnswerMs: median(list.map((r) => r.firstAnswerMs)),
    storeMs: median(list.map((r) => r.storeMs)),
    coversMs: median(list.map((r) => r.coversMs)),
    covers: median(list.map((r) => r.covers)),
    coverErrors: Math.max(...list.map((r) => r.coverErrors)),
    pssMiB: median(list.map((r) => r.pssMiB)),
    processes: median(list.map((r) => r.processes)),
  };
  summary.set(program.name, figures);
  console.log(
    row([
      program.name,
      fixed(figures.firstCallMs),
      fixed(figures.firstAnswerMs),
      fixed(figures.storeMs),
      fixed(figures.coversMs),
      program.store ? figures.covers : "-",
      fixed(figures.pssMiB, 1),
      figures.processes,
    ]),
  );
}
console.log("(medians, ms from exec: call = the page's first bridge call, answer = its answer, store = the store shown,");
console.log(" covers = its last image loaded; covers = images loaded in the store; PSS of the process tree, page settled)");

const ours = summary.get("launcher");
const same = summary.get("minimal, same store");
const floor = summary.get("minimal, empty page");
if (ours.covers !== same.covers || ours.coverErrors || same.coverErrors) {
  console.log(
    `note: not the same store: launcher loaded ${ours.covers} images (${ours.coverErrors} failed), ` +
      `the minimal program ${same.covers} (${same.coverErrors} failed)`,
  );
}
if (nullAnswered.size) console.log(`the minimal program answered null to: ${[...nullAnswered].sort().join(", ")}`);

const ratio = (a, b) => (Number.isFinite(a) && Number.isFinite(b) && b > 0 ? `${(a / b).toFixed(2)}x` : "-");
const figure = (name, oursText, anchorText, ratioText, goal) =>
  console.log(["FIGURE", name, oursText, anchorText, ratioText, goal].join("\t"));
const SAME = "minimal WebKitGTK, same store";
const EMPTY = "minimal WebKitGTK, empty page";
figure("start-up: exec -> first answer", `${fixed(ours.firstAnswerMs)} ms`, `${fixed(same.firstAnswerMs)} ms ${SAME}`,
  ratio(ours.firstAnswerMs, same.firstAnswerMs), "<= 1.15x");
figure("start-up: exec -> store drawn, covers loaded", `${fixed(ours.coversMs)} ms`, `${fixed(same.coversMs)} ms ${SAME}`,
  ratio(ours.coversMs, same.coversMs), "<= 1.15x");
figure("PSS of the process tree, store shown", `${fixed(ours.pssMiB, 1)} MiB`, `${fixed(same.pssMiB, 1)} MiB ${SAME}`,
  `${ratio(ours.pssMiB, same.pssMiB)} (${ours.pssMiB >= same.pssMiB ? "+" : ""}${fixed(ours.pssMiB - same.pssMiB, 1)} MiB)`,
  "<= anchor + 25 MiB");
// The floor: the same figures beside a program that draws nothing.
figure("start-up: exec -> first answer, vs the floor", `${fixed(ours.firstAnswerMs)} ms`, `${fixed(floor.firstAnswerMs)} ms ${EMPTY}`,
  ratio(ours.firstAnswerMs, floor.firstAnswerMs), "-");
figure("PSS of the process tree, store shown, vs the floor", `${fixed(ours.pssMiB, 1)} MiB`, `${fixed(floor.pssMiB, 1)} MiB ${EMPTY}`,
  `${ratio(ours.pssMiB, floor.pssMiB)} (${ours.pssMiB >= floor.pssMiB ? "+" : ""}${fixed(ours.pssMiB - floor.pssMiB, 1)} MiB)`, "-");
