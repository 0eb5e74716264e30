// Starting the launcher for end-to-end tests: each launch gets a fresh temporary HOME with
// the XDG folders below it, fixtures mode without latency, and (by default) a D-Bus session
// bus of its own, so launches of different tests never meet. `Launcher.start` runs the
// program under WebKitWebDriver with "--automation" and gives a WebDriver session on its
// main view; `runLauncher` starts a plain launch and waits for it to end.
import { spawn } from "node:child_process";
import { realpathSync } from "node:fs";
import { mkdtemp, mkdir, readFile, readdir, readlink, rm } from "node:fs/promises";
import net from "node:net";
import os from "node:os";
import path from "node:path";

import { Session, waitForDriver } from "./webdriver.mjs";

// The session bus of a launch of its own (see session-bus.conf).
const SESSION_BUS_CONF = new URL("./session-bus.conf", import.meta.url).pathname;

export const LAUNCHER = process.env.ZV_LAUNCHER;
if (!LAUNCHER) throw new Error("ZV_LAUNCHER must name the launcher executable");

// A bus address that no daemon listens on: the program then runs without the guard.
export const NO_BUS = "unix:path=/nonexistent/zorvane-e2e-no-bus";

export async function makeHome() {
  const home = await mkdtemp(path.join(os.tmpdir(), "zv-e2e-"));
  for (const dir of ["config", "data", "cache", "state"]) await mkdir(path.join(home, dir));
  await mkdir(path.join(home, "runtime"), { mode: 0o700 });
  return home;
}

// The environment of a launch rooted in `home`; entries of `extra` set to undefined are removed.
export function launchEnv(home, extra = {}) {
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CACHE_HOME: path.join(home, "cache"),
    XDG_STATE_HOME: path.join(home, "state"),
    XDG_RUNTIME_DIR: path.join(home, "runtime"),
    ZORVANE_FIXTURES: "1",
    ZORVANE_FIXTURES_LATENCY_MS: "0",
    NO_AT_BRIDGE: "1",
    WEBKIT_DISABLE_DMABUF_RENDERER: process.env.WEBKIT_DISABLE_DMABUF_RENDERER ?? "1",
    ...extra,
  };
  for (const [key, value] of Object.entries(env)) if (value === undefined) delete env[key];
  return env;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Runs the program with `args` and waits for it to end: {code, signal, stdout, stderr}.
// With `ownBus` it runs inside a D-Bus session of its own.
export function runLauncher(args, { env, timeoutMs = 60000, ownBus = false } = {}) {
  return new Promise((resolve, reject) => {
    const [command, argv] = ownBus ? ["dbus-run-session", [`--config-file=${SESSION_BUS_CONF}`, "--", LAUNCHER, ...args]] : [LAUNCHER, args];
    const child = spawn(command, argv, { env, stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (chunk) => (stdout += chunk));
    child.stderr.on("data", (chunk) => (stderr += chunk));
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`launcher ${args.join(" ")} did not end within ${timeoutMs} ms\n${stderr}`));
    }, timeoutMs);
    child.once("error", (error) => {
      clearTimeout(timer);
      reject(error);
    });
    child.once("close", (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

// Parent pid of every process, read from /proc.
export async function processParents() {
  const parents = new Map();
  for (const name of await readdir("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = await readFile(`/proc/${name}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parents.set(Number(name), Number(fields[1]));
    } catch {
      // the process ended meanwhile
    }
  }
  return parents;
}

// `pid` and all its descendants.
export async function processTree(pid) {
  const parents = await processParents();
  const tree = [pid];
  for (let i = 0; i < tree.length; ++i) {
    for (const [child, parent] of parents) if (parent === tree[i]) tree.push(child);
  }
  return tree;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it returns a truthy value; returns that value. The limit is generous:
// it only bounds how long a real failure takes to show, and a loaded machine is slow.
export async function waitFor(probe, { timeoutMs = 30000, intervalMs = 50, what = "condition" } = {}) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(intervalMs);
  }
}

export class Launcher {
  constructor({ home, env, driver, port, busAddress, session }) {
    Object.assign(this, { home, env, driver, port, busAddress, session });
    this.log = "";
  }

  // Starts WebKitWebDriver (inside a D-Bus session of its own unless `bus` is false) and
  // creates a session whose browser is the launcher started with `args`, asking for the
  // further WebDriver `capabilities` given. `spawned`, when given, gets the launch as soon
  // as its driver runs, so that a caller can end one whose session never comes.
  static async start({ args = [], env = {}, bus = true, home, capabilities, spawned } = {}) {
    home ??= await makeHome();
    const port = await freePort();
    const environment = launchEnv(home, bus ? env : { DBUS_SESSION_BUS_ADDRESS: NO_BUS, ...env });
    const command = bus
      ? ["dbus-run-session", [`--config-file=${SESSION_BUS_CONF}`, "--", "sh", "-c", 'printf "%s\\n" "$DBUS_SESSION_BUS_ADDRESS"; exec WebKitWebDriver --port="$1"', "sh", String(port)]]
      : ["WebKitWebDriver", [`--port=${port}`]];
    const driver = spawn(command[0], command[1], { env: environment, detached: true, stdio: ["ignore", "pipe", "pipe"] });
    const launcher = new Launcher({ home, env: environment, driver, port, busAddress: bus ? null : NO_BUS });
    driver.stderr.on("data", (chunk) => (launcher.log += chunk));
    spawned?.(launcher);
    if (bus) {
      launcher.busAddress = await new Promise((resolve, reject) => {
        let buffered = "";
        driver.once("error", reject);
        // A bus that never came up: the driver's shell ends without printing its address.
        driver.once("close", (code, signal) =>
          reject(new Error(`dbus-run-session ended (${signal ?? code}) before the driver started\n${launcher.log}`)));
        driver.stdout.on("data", (chunk) => {
          buffered += chunk;
          const end = buffered.indexOf("\n");
          if (end >= 0 && launcher.busAddress === null) resolve(buffered.slice(0, end));
        });
      });
    } else {
      driver.stdout.resume();
    }
    const base = `http://127.0.0.1:${port}`;
    try {
      await waitForDriver(base);
      // A program that ended before its session began leaves the driver waiting for ever:
      // the request's own limit ends that, and the error carries what the program said.
      launcher.session = await Session.create(base, { binary: LAUNCHER, args: ["--automation", ...args], capabilities });
    } catch (error) {
      await launcher.close();
      throw new Error(`${error.message}\n${launcher.log}`);
    }
    return launcher;
  }

  // {ok: true, value} or {ok: false, error} of a bridge call from the page.
  invoke(name, args) {
    return this.session.executeAsyncScript(
      `const [name, args, done] = arguments;
       __BRIDGE__.core.invoke(name, args).then(
         (value) => done({ ok: true, value: value === undefined ? null : value }),
         (error) => done({ ok: false, error }));`,
      [name, args],
    );
  }

  // Subscribes a recorder of event `name` in the page; resolves once subscribed.
  listen(name) {
    return this.session.executeAsyncScript(
      `const [name, done] = arguments;
       const store = (window.__e2eEvents ??= {});
       store[name] ??= [];
       __BRIDGE__.event.listen(name, (envelope) => store[name].push(envelope)).then(
         (unlisten) => { (window.__e2eUnlisten ??= {})[name] = unlisten; done(true); },
         (error) => done({ error }));`,
      [name],
    );
  }

  unlisten(name) {
    return this.session.executeAsyncScript(
      `const [name, done] = arguments; window.__e2eUnlisten[name]().then(() => done(true), (error) => done({ error }));`,
      [name],
    );
  }

  // The envelopes recorded for `name` so far.
  events(name) {
    return this.session.executeScript(`return (window.__e2eEvents ?? {})[arguments[0]] ?? [];`, [name]);
  }

  // A plain launch of the program on this instance's bus and in its HOME.
  secondLaunch(args = [], { env = {}, timeoutMs } = {}) {
    return runLauncher(args, { env: { ...this.env, DBUS_SESSION_BUS_ADDRESS: this.busAddress, ...env }, timeoutMs });
  }

  // The launcher process the driver started.
  async launcherPid() {
    const program = realpathSync(LAUNCHER);
    for (const pid of await processTree(this.driver.pid)) {
      try {
        if ((await readlink(`/proc/${pid}/exe`)) === program) return pid;
      } catch {
        // not ours to read, or gone
      }
    }
    return null;
  }

  // Ends the program and the driver; removes HOME unless `keepHome`.
  async close({ keepHome = false } = {}) {
    if (this.session) {
      await Promise.race([this.session.delete().catch(() => {}), sleep(5000)]);
      this.session = null;
    }
    if (this.driver.exitCode === null && this.driver.signalCode === null) {
      const ended = new Promise((resolve) => this.driver.once("close", resolve));
      try {
        process.kill(-this.driver.pid, "SIGTERM");
      } catch {
        // already gone
      }
      if ((await Promise.race([ended.then(() => true), sleep(5000)])) !== true) {
        try {
          process.kill(-this.driver.pid, "SIGKILL");
        } catch {
          // already gone
        }
      }
    }
    if (!keepHome) await rm(this.home, { recursive: true, force: true });
  }
}
