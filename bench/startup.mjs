// Start-up figures of the launcher beside a minimal WebKitGTK program showing the same
// page: time from exec to the page's first bridge call reaching the native side (the
// page's script runs) and to that call's answer, and the proportional set size (PSS) of
// the whole process tree (the program and its WebKit processes) once the page is shown.
// Run through bench/startup.sh, which provides the display and the session bus.
import { spawn } from "node:child_process";
import { readFile, rm } from "node:fs/promises";
import path from "node:path";

const build = path.resolve(process.argv[2] ?? "build");
const runs = Number(process.env.ZV_BENCH_RUNS ?? 7);
const settleMs = Number(process.env.ZV_BENCH_SETTLE_MS ?? 2000);
process.env.ZV_LAUNCHER ??= path.join(build, "zorvane-launcher");
const { launchEnv, makeHome, processTree, sleep } = await import("../tests/e2e/lib/launcher.mjs");

const programs = [
  { name: "launcher", binary: path.join(build, "startup_probe") },
  { name: "minimal WebKitGTK", binary: path.join(build, "minimal_webview") },
];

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

async function measure(binary) {
  const home = await makeHome();
  const env = launchEnv(home);
  const marks = {};
  const start = process.hrtime.bigint();
  const child = spawn(binary, [], { env, stdio: ["ignore", "pipe", "ignore"] });
  let buffered = "";
  const marked = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${binary}: no answer within 60 s`)), 60000);
    child.stdout.on("data", (chunk) => {
      buffered += chunk;
      for (const [, what, ns] of buffered.matchAll(/^zv-bench (\S+) (\d+)$/gm)) marks[what] = BigInt(ns);
      if (marks["first-call"] && marks["first-answer"]) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.once("exit", (code) => reject(new Error(`${binary} exited with ${code}`)));
  });
  try {
    await marked;
    await sleep(settleMs);
    const tree = await processTree(child.pid);
    return {
      firstCallMs: Number(marks["first-call"] - start) / 1e6,
      firstAnswerMs: Number(marks["first-answer"] - start) / 1e6,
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
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const row = (cells) => cells.map((cell, i) => String(cell).padStart(i === 0 ? 0 : 12).padEnd(i === 0 ? 20 : 0)).join("");

console.log(`runs: ${runs} per program, interleaved, after one warm-up each; settle ${settleMs} ms before PSS`);
const results = new Map(programs.map((program) => [program, []]));
for (const program of programs) await measure(program.binary);
for (let i = 0; i < runs; ++i) {
  for (const program of programs) results.get(program).push(await measure(program.binary));
}
console.log(row(["program", "script ms", "answer ms", "PSS MiB", "processes"]));
for (const program of programs) {
  const list = results.get(program);
  console.log(
    row([
      program.name,
      median(list.map((r) => r.firstCallMs)).toFixed(0),
      median(list.map((r) => r.firstAnswerMs)).toFixed(0),
      median(list.map((r) => r.pssMiB)).toFixed(1),
      median(list.map((r) => r.processes)),
    ]),
  );
}
console.log("(medians; script = exec to the page's first bridge call, answer = exec to its answer)");
