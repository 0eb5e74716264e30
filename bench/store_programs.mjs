// The two programs the page benchmarks compare, drawing the same store: the launcher
// (startup_probe, the launcher with time marks) and the minimal WebKitGTK program
// answering the page's start-up calls with answers recorded once from the launcher. Used by
// bench/startup.mjs and bench/idle_cpu.mjs; expects ZV_LAUNCHER set before it is imported
// (the recording drives the launcher through WebKitWebDriver).
import { spawn } from "node:child_process";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import path from "node:path";

import { Launcher, launchEnv, makeHome, processTree, sleep } from "../tests/e2e/lib/launcher.mjs";

// The launcher's answers to the page's start-up calls, one "<command>.json" each, in a
// fresh folder of this run's own in the build folder ("bench-answers-XXXXXX"), so that two
// benchmarks can run at once; returns its path. The caller removes it (removeAnswers). The
// recording launch has a long simulated latency, so `bootstrap` is asked before the page's
// own `api_home` has filled the cache: it is the answer of a start with nothing cached,
// like every measured launch.
export async function recordAnswers(build) {
  const answersDir = await mkdtemp(path.join(build, "bench-answers-"));
  try {
    await recordInto(answersDir);
  } catch (error) {
    await removeAnswers(answersDir);
    throw error;
  }
  return answersDir;
}

export async function removeAnswers(answersDir) {
  await rm(answersDir, { recursive: true, force: true });
}

async function recordInto(answersDir) {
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

// The launcher and the minimal program with the same store; `store` false: the minimal
// program answering nothing (the empty page).
export function storePrograms(build, root, answersDir) {
  return {
    launcher: { name: "launcher", binary: path.join(build, "startup_probe"), store: true },
    same: {
      name: "minimal, same store",
      binary: path.join(build, "minimal_webview"),
      store: true,
      env: { ZV_BENCH_ANSWERS: answersDir, ZV_BENCH_FIXTURES: path.join(root, "dev-fixtures") },
    },
    empty: { name: "minimal, empty page", binary: path.join(build, "minimal_webview"), store: false },
  };
}

// Starts `program` with an empty HOME and follows its time marks ("zv-bench <what> <ns>").
// `shown()` waits for the first answer and, for a store, the store drawn and its covers
// loaded (no image loaded for `quietMs`); `stop()` kills the process tree and removes HOME.
export async function startProgram(program, { quietMs, nullAnswered = new Set() }) {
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
  const shown = async () => {
    await waitUntil(() => marks["first-call"] && marks["first-answer"], "answer");
    if (!program.store) return;
    await waitUntil(() => marks["store-shown"], "store");
    let seen = -1;
    let since = Date.now();
    await waitUntil(() => {
      if (covers.length !== seen) {
        seen = covers.length;
        since = Date.now();
      }
      return covers.length > 0 && Date.now() - since >= quietMs;
    }, "cover");
  };
  const stop = async () => {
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
  };
  const ms = (mark) => (mark === undefined ? null : Number(mark - start) / 1e6);
  return { child, marks, covers, shown, stop, ms, coverErrors: () => coverErrors };
}
