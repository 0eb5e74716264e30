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
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(fileURLToPath(new URL("..", import.meta.url)));
const build = path.resolve(process.argv[2] ?? "build");
const runs = Number(process.env.ZV_BENCH_RUNS ?? 7);
const settleMs = Number(process.env.ZV_BENCH_SETTLE_MS ?? 2000);
const quietMs = Number(process.env.ZV_BENCH_QUIET_MS ?? 1000);
process.env.ZV_LAUNCHER ??= path.join(build, "zorvane-launcher");
const { processTree, sleep } = await import("../tests/e2e/lib/launcher.mjs");
const { recordAnswers, removeAnswers, startProgram, storePrograms } = await import("./store_programs.mjs");

const answersDir = await recordAnswers(build);
console.log(`recorded the launcher's answers to the start-up calls in ${path.relative(process.cwd(), answersDir) || answersDir}`);
const compared = storePrograms(build, root, answersDir);
const programs = [compared.launcher, compared.same, compared.empty];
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
  const run = await startProgram(program, { quietMs, nullAnswered });
  try {
    await run.shown();
    await sleep(settleMs);
    const tree = await processTree(run.child.pid);
    return {
      firstCallMs: run.ms(run.marks["first-call"]),
      firstAnswerMs: run.ms(run.marks["first-answer"]),
      storeMs: program.store ? run.ms(run.marks["store-shown"]) : null,
      coversMs: program.store ? run.ms(run.covers[run.covers.length - 1]) : null,
      covers: run.covers.length,
      coverErrors: run.coverErrors(),
      pssMiB: (await pssKiB(tree)) / 1024,
      processes: tree.length,
    };
  } finally {
    await run.stop();
  }
}

const median = (values) => {
  const sorted = values.filter((v) => v !== null && Number.isFinite(v)).sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};
const fixed = (value, digits = 0) => (Number.isFinite(value) ? value.toFixed(digits) : "-");
const row = (cells) => cells.map((cell, i) => (i === 0 ? String(cell).padEnd(22) : String(cell).padStart(12))).join("");

console.log(`runs: ${runs} per program, interleaved, after one warm-up each; quiet ${quietMs} ms, then settle ${settleMs} ms before PSS`);
const results = new Map(programs.map((program) => [program, []]));
try {
  for (const program of programs) await measure(program);
  for (let i = 0; i < runs; ++i) {
    for (const program of programs) results.get(program).push(await measure(program));
  }
} finally {
  await removeAnswers(answersDir);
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
