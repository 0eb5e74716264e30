// An earlier build of the fixture game "cinder-harbor" (3.2.4, build 1000), planted in a
// fresh home before the launcher starts: its folder with a start script and a save the
// game wrote, its record, installs.json, and settings with automatic updating off (tests
// start the update themselves). With `fileList`, the old build's file list too.
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";

import { makeHome } from "./launcher.mjs";

export const APP_ID = "games.zorvane.launcher";
export const OLD_SLUG = "cinder-harbor";

export async function plantOldInstall({ fileList = false } = {}) {
  const home = await makeHome();
  const config = path.join(home, "config", APP_ID, "fixtures");
  const data = path.join(home, "data", APP_ID, "fixtures");
  const gameDir = path.join(data, "games", OLD_SLUG);
  await mkdir(config, { recursive: true });
  await mkdir(path.join(gameDir, "saves"), { recursive: true });
  await writeFile(path.join(config, "settings.json"), JSON.stringify({ auto_update_games: false }));
  const script = "#!/bin/sh\necho old\n";
  await writeFile(path.join(gameDir, "start.sh"), script, { mode: 0o755 });
  await writeFile(path.join(gameDir, "saves", "slot1.sav"), "level 7");
  if (fileList) {
    const files = [{ p: "start.sh", s: script.length, h: "0".repeat(64) }];
    await writeFile(path.join(gameDir, ".zorvane-files.json"), JSON.stringify({ files }));
  }
  const record = {
    slug: OLD_SLUG, title: "Cinder Harbor", version: "3.2.4", build_id: 1000, platform: "linux", arch: "x64",
    kind: "tar.gz", exec: "start.sh", installed_at: "2024-01-01T00:00:00Z", size: script.length, dir: gameDir,
  };
  await writeFile(path.join(gameDir, ".zorvane.json"), JSON.stringify(record, null, 2));
  await writeFile(path.join(data, "installs.json"), JSON.stringify({ [OLD_SLUG]: gameDir }));
  return { home, data, gameDir };
}
