// Idle CPU of the launcher beside the minimal WebKitGTK program showing the same store
// (bench/store_programs.mjs), in three states of the window: the active window, another
// window active, and minimized. Each figure is the CPU time of the whole process tree (the
// program and its WebKit processes) over ZV_IDLE_SECONDS (default 30), as % of one core,
// measured after the store and its covers are shown and the state has settled.
// Run through bench/idle_cpu.sh, which gives it a display with a window manager.
import { execFile } from "node:child_process";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

const run = promisify(execFile);
const root = path.resolve(fileURLToPath(new URL("..", import.meta.url)));
const build = path.resolve(process.argv[2] ?? "build");
const seconds = Number(process.env.ZV_IDLE_SECONDS ?? 30);
const settleMs = Number(process.env.ZV_IDLE_SETTLE_MS ?? 3000);
process.env.ZV_LAUNCHER ??= path.join(build, "zorvane-launcher");
const { processTree, sleep, waitFor } = await import("../tests/e2e/lib/launcher.mjs");
const { findManagedWindow, openOtherWindow } = await import("../tests/e2e/lib/x11.mjs");
const { recordAnswers, removeAnswers, startProgram, storePrograms } = await import("./store_programs.mjs");

const ticksPerSecond = Number((await run("getconf", ["CLK_TCK"])).stdout.trim()) || 100;

// User and system CPU ticks of a process tree (processes that end meanwhile drop out).
async function cpuTicks(pid) {
  let total = 0;
  for (const member of await processTree(pid)) {
    try {
      const stat = await readFile(`/proc/${member}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      total += Number(fields[11]) + Number(fields[12]);
    } catch {
      // ended meanwhile
    }
  }
  return total;
}

// % of one core the tree used over `seconds`.
async function cpuPercent(pid) {
  const before = await cpuTicks(pid);
  const start = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const ticks = (await cpuTicks(pid)) - before;
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  return (100 * ticks) / ticksPerSecond / elapsed;
}

const xdotool = (...args) => run("xdotool", args);

async function measure(program) {
  const started = await startProgram(program, { quietMs: 1000 });
  const other = await openOtherWindow("zv-idle-other");
  try {
    await started.shown();
    const window = await findManagedWindow(started.child.pid);
    const figures = {};
    await xdotool("windowactivate", "--sync", window);
    await sleep(settleMs);
    figures.active = await cpuPercent(started.child.pid);
    await xdotool("windowactivate", "--sync", other.id);
    await sleep(settleMs);
    figures.inactive = await cpuPercent(started.child.pid);
    await xdotool("windowminimize", "--sync", window);
    await sleep(settleMs);
    figures.minimized = await cpuPercent(started.child.pid);
    return figures;
  } finally {
    other.close();
    await started.stop();
  }
}

const answersDir = await recordAnswers(build);
const { launcher, same } = storePrograms(build, root, answersDir);
console.log(`CPU of the process tree over ${seconds} s in each state, % of one core, after ${settleMs} ms to settle`);
let ours, anchor;
try {
  ours = await measure(launcher);
  anchor = await measure(same);
} finally {
  await removeAnswers(answersDir);
}

const row = (cells) => cells.map((cell, i) => (i === 0 ? String(cell).padEnd(22) : String(cell).padStart(24))).join("");
const pct = (value) => `${value.toFixed(1)} %`;
const states = [
  ["active", "active window", "the lowest the look allows"],
  ["inactive", "another window active", "<= 2 % of one core"],
  ["minimized", "minimized", "<= 2 % of one core"],
];
console.log(row(["program", ...states.map(([, label]) => label)]));
for (const [name, figures] of [[launcher.name, ours], [same.name, anchor]]) {
  console.log(row([name, ...states.map(([key]) => pct(figures[key]))]));
}
const ratio = (a, b) => (b > 0 ? `${(a / b).toFixed(2)}x` : "-");
for (const [key, label, goal] of states) {
  console.log(["FIGURE", `idle CPU, ${label}`, pct(ours[key]), `${pct(anchor[key])} minimal WebKitGTK, same store`,
    ratio(ours[key], anchor[key]), goal].join("\t"));
}
