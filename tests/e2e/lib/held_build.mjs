// Launches whose fixtures serve a game's build from a test server of their own, so a
// download can be held at a chosen byte for as long as a test needs it.
import { createHash, randomBytes } from "node:crypto";
import { cp, readFile, writeFile } from "node:fs/promises";
import path from "node:path";

import { serveBuild } from "./build_server.mjs";
import { Launcher, makeHome, waitFor } from "./launcher.mjs";

// A home whose fixtures serve `slug`'s build for this system from `server` as one program
// file with the size and digest of `content`: the launcher's environment for it.
export async function homeWithBuildAt(slug, server, content) {
  const home = await makeHome();
  const fixtures = path.join(home, "fixtures-src");
  await cp(path.join(process.env.ZV_SOURCE_DIR, "dev-fixtures"), fixtures, { recursive: true });
  const gameFile = path.join(fixtures, "games", `${slug}.json`);
  const game = JSON.parse(await readFile(gameFile, "utf8"));
  const builds = game.latest.builds;
  const build = builds.find((b) => b.platform === "linux" && b.arch === "x64") ?? builds.find((b) => b.platform === "linux");
  Object.assign(build, {
    download_url: server.url(`${slug}.AppImage`),
    size: content.length,
    sha256: createHash("sha256").update(content).digest("hex"),
    kind: "appimage",
    filename: `${slug}.AppImage`,
  });
  delete build.url;
  await writeFile(gameFile, JSON.stringify(game));
  return { home, env: { ZORVANE_FIXTURES_DIR: fixtures } };
}

// The launcher on display `x` with its store shown, brass-sprout's build served by `held`, a
// server that stops after a mebibyte for as long as the tests run: { app, held }, for the
// caller to close.
export async function launchWithHeldBuild(x) {
  const content = randomBytes(2 * 1024 * 1024);
  const held = await serveBuild(content, { holds: [1024 * 1024] });
  try {
    const { home, env } = await homeWithBuildAt("brass-sprout", held, content);
    const app = await Launcher.start({ home, env: { ...env, DISPLAY: x.display } });
    await waitFor(() => app.session.executeScript("return typeof S === 'object' && !!S.boot && !!document.getElementById('hero')"),
      { what: "the store" });
    return { app, held };
  } catch (error) {
    held.close();
    throw error;
  }
}
