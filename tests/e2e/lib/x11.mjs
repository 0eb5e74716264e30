// Reading the launcher's top-level X11 window (title, geometry, size hints, icon, map
// state) with the x11-utils tools, found by the process id the window announces; and
// another window to take the focus from it.
import { execFile, spawn } from "node:child_process";
import { promisify } from "node:util";

// An X client that gets no answer from its server would wait for ever: it is stopped, and
// the call fails, after a minute.
const run = (file, args, options = {}) => promisify(execFile)(file, args, { timeout: 60000, ...options });

async function xprop(id, ...atoms) {
  const { stdout } = await run("xprop", ["-id", id, ...atoms]);
  return stdout;
}

// The largest top-level window of process `pid` (GTK also keeps a small leader window), or null.
export async function findWindow(pid) {
  const { stdout } = await run("xwininfo", ["-root", "-children"]);
  let best = null;
  for (const line of stdout.split("\n")) {
    const match = /^\s+(0x[0-9a-f]+) .*\s(\d+)x(\d+)[+-]/.exec(line);
    if (!match) continue;
    const area = Number(match[2]) * Number(match[3]);
    if (best && best.area >= area) continue;
    const props = await xprop(match[1], "_NET_WM_PID").catch(() => "");
    if (new RegExp(`= ${pid}$`, "m").test(props)) best = { id: match[1], area };
  }
  return best?.id ?? null;
}

export async function windowInfo(id) {
  const { stdout } = await run("xwininfo", ["-id", id]);
  const number = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(stdout)?.[1]);
  const props = await xprop(id, "_NET_WM_NAME", "WM_NORMAL_HINTS", "_NET_WM_ICON");
  const min = /minimum size: (\d+) by (\d+)/.exec(props);
  const icon = /Icon \((\d+) x (\d+)\)/.exec(props);
  return {
    title: /_NET_WM_NAME\(UTF8_STRING\) = "(.*)"/.exec(props)?.[1] ?? null,
    x: number("Absolute upper-left X"),
    y: number("Absolute upper-left Y"),
    width: number("Width"),
    height: number("Height"),
    viewable: /Map State:\s+IsViewable/.test(stdout),
    minSize: min ? { width: Number(min[1]), height: Number(min[2]) } : null,
    iconSize: icon ? { width: Number(icon[1]), height: Number(icon[2]) } : null,
  };
}

// Another top-level window (xmessage, titled `title`), to take the focus from the
// launcher's window under a window manager: {id, close}.
export async function openOtherWindow(title) {
  const child = spawn("xmessage", ["-title", title, "-geometry", "300x80+1400+900", title], { stdio: "ignore" });
  try {
    const { stdout } = await run("xdotool", ["search", "--sync", "--name", `^${title}$`], { timeout: 30000 });
    return { id: stdout.trim().split("\n")[0], close: () => child.kill("SIGKILL") };
  } catch (error) {
    child.kill("SIGKILL");
    throw error;
  }
}

// The shown top-level window of process `pid` under a window manager, which puts each
// client window into a frame of its own (findWindow looks only at the root's children).
export async function findManagedWindow(pid) {
  const { stdout } = await run("xdotool", ["search", "--sync", "--onlyvisible", "--pid", String(pid)], { timeout: 30000 });
  return stdout.trim().split("\n")[0];
}
