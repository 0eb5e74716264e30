// A display of a test's own (Xvfb with the openbox window manager): the program's window
// stays the active one whatever other tests open meanwhile, and a real mouse on it through
// xdotool presses and releases as a person's does, with nothing of WebDriver between them.
// Display numbers 150 to 249 are tried in turn, away from those the test script starts.
import { execFile, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";

import { sleep, waitFor } from "./launcher.mjs";

// An X client that gets no answer from its server would wait for ever: it is stopped, and
// the call fails, after a minute.
const run = (file, args, options = {}) => promisify(execFile)(file, args, { timeout: 60000, ...options });

function ended(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

async function stop(child) {
  if (!child || ended(child)) return;
  const gone = new Promise((resolve) => child.once("close", resolve));
  child.kill("SIGTERM");
  if ((await Promise.race([gone.then(() => true), sleep(5000)])) !== true) child.kill("SIGKILL");
}

export class XDisplay {
  constructor(display, server, framebuffer) {
    this.display = display;
    this.server = server;
    this.wm = null;
    this.framebuffer = framebuffer;
  }

  // Starts Xvfb on the first free number, then openbox on it (unless `windowManager` is
  // false: a bare display, where the focus is only what the program itself asks for).
  // A key held down repeats after `repeatDelayMs`: by default only after a minute, so a
  // test's press (down, 100 ms, up) stays one press however long a busy machine keeps the
  // test from sending the release; a test of held keys asks for a person's delay. With
  // `framebuffer`, the screen's pixels can be read (`screen()`) as the X server shows them.
  static async start({ windowManager = true, repeatDelayMs = 60000, framebuffer = false } = {}) {
    for (let n = 150; n < 250; ++n) {
      if (existsSync(`/tmp/.X${n}-lock`) || existsSync(`/tmp/.X11-unix/X${n}`)) continue;
      const fbdir = framebuffer ? mkdtempSync(path.join(tmpdir(), "zv-fb-")) : null;
      // -noreset: a server that resets when its last client leaves drops a client that
      // connects meanwhile (on a bare display, the program's next launch).
      const server = spawn("Xvfb", [`:${n}`, "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset",
        "-ardelay", String(repeatDelayMs), "-arinterval", "40", ...(fbdir ? ["-fbdir", fbdir] : [])], { stdio: "ignore" });
      // Another starter may have taken the number meanwhile: the lock names the owner.
      const owner = () => {
        try {
          return Number(readFileSync(`/tmp/.X${n}-lock`, "utf8").trim());
        } catch {
          return 0;
        }
      };
      const up = await waitFor(() => ended(server) || (existsSync(`/tmp/.X11-unix/X${n}`) && owner() === server.pid),
        { what: `Xvfb on :${n}`, timeoutMs: 30000 });
      if (up && ended(server)) {
        if (fbdir) rmSync(fbdir, { recursive: true, force: true });
        continue;
      }
      const x = new XDisplay(`:${n}`, server, fbdir);
      if (!windowManager) return x;
      const startWm = () => spawn("openbox", ["--sm-disable"], { env: x.env(), stdio: "ignore" });
      x.wm = startWm();
      try {
        // openbox announces itself on the root window once it manages the screen; one that
        // left before that (it lost a race for the fresh display) is started again.
        await waitFor(async () => {
          if (ended(x.wm)) x.wm = startWm();
          const { stdout } = await run("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { env: x.env() }).catch(() => ({ stdout: "" }));
          return /window id/.test(stdout);
        }, { what: "openbox to start", timeoutMs: 30000 });
      } catch (error) {
        // Nothing of this display outlives the failure: a server left running would keep
        // the test's process alive until its time runs out.
        await x.close();
        throw error;
      }
      return x;
    }
    throw new Error("no free display number between 150 and 249");
  }

  env(extra = {}) {
    return { ...process.env, DISPLAY: this.display, ...extra };
  }

  xdotool(...args) {
    return run("xdotool", args, { env: this.env() });
  }

  // The largest shown window of process `pid`: where it lies on the screen
  // ({ WINDOW, X, Y, WIDTH, HEIGHT }, as xdotool tells).
  async windowOf(pid) {
    const ids = await waitFor(async () => {
      const { stdout } = await this.xdotool("search", "--onlyvisible", "--pid", String(pid)).catch(() => ({ stdout: "" }));
      return stdout.trim() ? stdout.trim().split("\n") : null;
    }, { what: "the program's window" });
    let best = null;
    for (const id of ids) {
      const { stdout } = await this.xdotool("getwindowgeometry", "--shell", id);
      const g = Object.fromEntries(stdout.trim().split("\n").map((line) => line.split("=")).map(([k, v]) => [k, Number(v)]));
      if (!best || g.WIDTH * g.HEIGHT > best.WIDTH * best.HEIGHT) best = g;
    }
    return best;
  }

  // The screen as the X server shows it now (a display started with `framebuffer`): its size
  // and the red, green and blue of a pixel.
  screen() {
    const data = readFileSync(path.join(this.framebuffer, "Xvfb_screen0"));
    // An X window dump: a header of 32-bit big-endian fields, a colour map, then the rows,
    // 32 bits a pixel in the server's little-endian order: blue, green, red.
    const field = (i) => data.readUInt32BE(i * 4);
    const [headerSize, width, height, bytesPerLine, colours] = [field(0), field(4), field(5), field(12), field(19)];
    const start = headerSize + colours * 12;
    return {
      width,
      height,
      rgb: (x, y) => {
        const at = start + y * bytesPerLine + x * 4;
        return [data[at + 2], data[at + 1], data[at]];
      },
    };
  }

  // Moves the pointer over the viewport point (x, y) of the page driven by `session`,
  // whose window is the largest one of process `pid`. Where the page lies on the screen
  // is learnt from the page's own mousemove event at the window's centre.
  async pointAt(session, pid, x, y) {
    const best = await this.windowOf(pid);
    await session.executeScript(
      `window.__xMove = null;
       if (!window.__xMoveWatch) {
         window.__xMoveWatch = true;
         document.addEventListener('mousemove', (e) => { window.__xMove = [e.clientX, e.clientY]; }, true);
       }`,
    );
    const cx = best.X + Math.round(best.WIDTH / 2);
    const cy = best.Y + Math.round(best.HEIGHT / 2);
    // Two moves: the page sees a move only when the pointer changes place.
    let seen = null;
    for (let i = 0; !seen; ++i) {
      await this.xdotool("mousemove", String(cx + (i % 2)), String(cy));
      seen = await waitFor(() => session.executeScript("return window.__xMove"), { what: "the page to see the pointer", timeoutMs: 2000 })
        .catch(() => null);
      if (i > 20) throw new Error("the page never saw the pointer");
    }
    // The pointer has not moved since the page saw it: its screen place less the page's.
    const { stdout } = await this.xdotool("getmouselocation", "--shell");
    const mouse = Object.fromEntries(stdout.trim().split("\n").map((line) => line.split("=")));
    const left = Number(mouse.X) - seen[0];
    const top = Number(mouse.Y) - seen[1];
    await this.xdotool("mousemove", String(left + x), String(top + y));
  }

  async close() {
    await stop(this.wm);
    await stop(this.server);
    if (this.framebuffer) rmSync(this.framebuffer, { recursive: true, force: true });
  }
}
