#!/usr/bin/env node
// Writes the development fixtures: the JSON records the mock serves (home.json,
// catalog.json, library.json, me.json, games/<slug>.json), the small build archives
// under builds/ and the cover, header, screenshot and avatar images under images/.
//
// Everything is derived from the tables below with a seeded generator, so running the
// script again gives the same bytes. Usage: node dev-fixtures/tools/generate-fixtures.mjs
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import crypto from "node:crypto";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const SITE = "https://zorvane.games";

// ---------------------------------------------------------------------------------------
// Deterministic randomness

function mulberry32(seed) {
  return function () {
    seed |= 0;
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const rand = mulberry32(20240501);
const pick = (list) => list[Math.floor(rand() * list.length)];
const between = (lo, hi) => lo + Math.floor(rand() * (hi - lo + 1));

// ---------------------------------------------------------------------------------------
// Byte helpers: CRC-32, ZIP (deflated entries), ustar + gzip, PNG

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// Fixed time stamp of every archive entry: 2024-05-01 12:00:00.
const DOS_TIME = (12 << 11) | (0 << 5) | 0;
const DOS_DATE = ((2024 - 1980) << 9) | (5 << 5) | 1;
const TAR_MTIME = 1714564800;

// entries: [{name, data: Buffer|string, mode}] ; names ending "/" are folders.
function makeZip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const entry of entries) {
    const name = Buffer.from(entry.name, "utf8");
    const isDir = entry.name.endsWith("/");
    const raw = isDir ? Buffer.alloc(0) : Buffer.from(entry.data);
    const packed = isDir ? raw : zlib.deflateRawSync(raw, { level: 9 });
    const method = isDir ? 0 : 8;
    const crc = crc32(raw);
    const mode = (isDir ? 0o040000 : 0o100000) | (entry.mode ?? (isDir ? 0o755 : 0o644));

    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6); // names are UTF-8
    local.writeUInt16LE(method, 8);
    local.writeUInt16LE(DOS_TIME, 10);
    local.writeUInt16LE(DOS_DATE, 12);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(packed.length, 18);
    local.writeUInt32LE(raw.length, 22);
    local.writeUInt16LE(name.length, 26);
    local.writeUInt16LE(0, 28);
    locals.push(local, name, packed);

    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE((3 << 8) | 20, 4); // made on Unix, so the mode below counts
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt16LE(method, 10);
    central.writeUInt16LE(DOS_TIME, 12);
    central.writeUInt16LE(DOS_DATE, 14);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(packed.length, 20);
    central.writeUInt32LE(raw.length, 24);
    central.writeUInt16LE(name.length, 28);
    central.writeUInt16LE(0, 30);
    central.writeUInt16LE(0, 32);
    central.writeUInt16LE(0, 34);
    central.writeUInt16LE(0, 36);
    central.writeUInt32LE(((mode << 16) | (isDir ? 0x10 : 0)) >>> 0, 38);
    central.writeUInt32LE(offset, 42);
    centrals.push(central, name);

    offset += local.length + name.length + packed.length;
  }
  const centralBytes = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(centralBytes.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, centralBytes, end]);
}

function tarHeader(name, size, mode, type) {
  const h = Buffer.alloc(512);
  h.write(name, 0, 100, "utf8");
  h.write(mode.toString(8).padStart(7, "0") + "\0", 100, "ascii");
  h.write("0000000\0", 108, "ascii"); // uid
  h.write("0000000\0", 116, "ascii"); // gid
  h.write(size.toString(8).padStart(11, "0") + "\0", 124, "ascii");
  h.write(TAR_MTIME.toString(8).padStart(11, "0") + "\0", 136, "ascii");
  h.write("        ", 148, "ascii");
  h.write(type, 156, "ascii");
  h.write("ustar\0", 257, "ascii");
  h.write("00", 263, "ascii");
  h.write("player", 265, "ascii");
  h.write("player", 297, "ascii");
  let sum = 0;
  for (const b of h) sum += b;
  h.write(sum.toString(8).padStart(6, "0") + "\0 ", 148, "ascii");
  return h;
}

function makeTarGz(entries) {
  const parts = [];
  for (const entry of entries) {
    const isDir = entry.name.endsWith("/");
    const data = isDir ? Buffer.alloc(0) : Buffer.from(entry.data);
    parts.push(tarHeader(entry.name, data.length, entry.mode ?? (isDir ? 0o755 : 0o644), isDir ? "5" : "0"));
    if (data.length) {
      parts.push(data, Buffer.alloc((512 - (data.length % 512)) % 512));
    }
  }
  parts.push(Buffer.alloc(1024));
  return zlib.gzipSync(Buffer.concat(parts), { level: 9 });
}

function pngChunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// pixel(x, y) -> [r, g, b]
function makePng(width, height, pixel) {
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    row[0] = 0;
    for (let x = 0; x < width; x++) {
      const [r, g, b] = pixel(x, y);
      row[1 + x * 3] = r;
      row[2 + x * 3] = g;
      row[3 + x * 3] = b;
    }
    rows.push(row);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk("IHDR", ihdr),
    pngChunk("IDAT", zlib.deflateSync(Buffer.concat(rows), { level: 9 })),
    pngChunk("IEND", Buffer.alloc(0)),
  ]);
}

// ---------------------------------------------------------------------------------------
// Colours and SVG images

function hexToRgb(hex) {
  const n = parseInt(hex.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}
function mix(a, b, t) {
  return a.map((v, i) => Math.round(v + (b[i] - v) * t));
}
function rgbToHex(rgb) {
  return "#" + rgb.map((v) => v.toString(16).padStart(2, "0")).join("");
}
function hsl(h, s, l) {
  const a = s * Math.min(l, 1 - l);
  const f = (n) => {
    const k = (n + h / 30) % 12;
    return Math.round(255 * (l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1))));
  };
  return [f(0), f(8), f(4)];
}
const xml = (s) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

function coverSvg(game) {
  // Portrait 3:4, the shape of the store's cards; the title in a few lines near the bottom.
  const dark = rgbToHex(mix(hexToRgb(game.accent), [10, 12, 16], 0.75));
  const circle = { cx: between(300, 420), cy: between(30, 90), r: between(40, 90) };
  const bar = between(120, 260);
  const lines = game.title.split(" ");
  const first = 640 - (lines.length - 1) * 62;
  const text = lines
    .map((word, i) => `<tspan x="40" y="${first + i * 62}">${xml(word)}</tspan>`)
    .join("");
  return `<svg xmlns="http://www.w3.org/2000/svg" width="600" height="800" viewBox="0 0 600 800">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="${game.accent}"/><stop offset="1" stop-color="${dark}"/></linearGradient></defs>
<rect width="600" height="800" fill="url(#g)"/>
<circle cx="${circle.cx}" cy="${circle.cy + 120}" r="${circle.r * 2}" fill="#ffffff" opacity="0.12"/>
<text font-family="sans-serif" font-size="56" font-weight="700" fill="#ffffff">${text}</text>
<rect x="40" y="690" width="${bar}" height="8" rx="4" fill="#ffffff" opacity="0.5"/>
</svg>
`;
}

function headerSvg(game) {
  const dark = rgbToHex(mix(hexToRgb(game.accent), [10, 12, 16], 0.85));
  const hills = [];
  for (let i = 0; i < 4; i++) {
    const y = 260 + i * 40;
    hills.push(
      `<path d="M0 ${y} Q ${between(200, 500)} ${y - between(60, 140)} ${between(600, 800)} ${y} T 1280 ${y - between(0, 60)} V 500 H 0 Z" fill="${game.accent}" opacity="${(0.15 + i * 0.12).toFixed(2)}"/>`,
    );
  }
  return `<svg xmlns="http://www.w3.org/2000/svg" width="1280" height="500" viewBox="0 0 1280 500">
<rect width="1280" height="500" fill="${dark}"/>
${hills.join("\n")}
</svg>
`;
}

function avatarSvg(letter, color) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="96" height="96" viewBox="0 0 96 96">
<circle cx="48" cy="48" r="48" fill="${color}"/>
<text x="48" y="62" text-anchor="middle" font-family="sans-serif" font-size="42" font-weight="700" fill="#ffffff">${xml(letter)}</text>
</svg>
`;
}

function screenshotPng(game, index) {
  const base = hexToRgb(game.accent);
  const sky = mix(base, [10, 12, 16], 0.6);
  const ground = mix(base, [255, 255, 255], 0.15 + 0.1 * index);
  const horizon = 70 + index * 12;
  const blocks = [];
  for (let i = 0; i < 5; i++) {
    blocks.push({ x: between(0, 230), y: between(horizon - 40, horizon + 20), w: between(12, 40), h: between(10, 30) });
  }
  // Drawn on a 256 x 144 grid and scaled 5 times, so screenshots fill a 16:9 frame.
  return makePng(1280, 720, (px, py) => {
    const x = Math.floor(px / 5);
    const y = Math.floor(py / 5);
    for (const b of blocks) {
      if (x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h) return [250, 245, 235];
    }
    if (y < horizon) return mix(sky, base, y / horizon / 2);
    return ground;
  });
}

// ---------------------------------------------------------------------------------------
// The sample game every build archive carries: a shell script that runs for a few seconds.

function gameScript(name, seconds) {
  return `#!/bin/sh
# ${name}: sample game of the launcher's development fixtures.
# It prints a line, stays alive for a few seconds so that a play session can be
# measured, and exits.
echo "${name} started for \${ZORVANE_GAME:-an unknown game}"
sleep ${seconds}
echo "${name} finished"
`;
}

// The probe game: a script game that reports how the launcher started it. It writes what
// it saw into "probe-report.txt" in its working folder (environment, arguments, folder,
// process group, standard streams, open descriptors, blocked and ignored signals), then
// stays alive for the seconds written in "probe-seconds" there (3 without that file).
const PROBE_SCRIPT = `#!/bin/sh
# Probe game: sample game of the launcher's development fixtures that reports how it was
# started into probe-report.txt in its working folder, then stays alive for the seconds
# named in probe-seconds (3 when that file is missing) and exits.
stdin=$(readlink /proc/$$/fd/0)
stdout=$(readlink /proc/$$/fd/1)
stderr=$(readlink /proc/$$/fd/2)
if IFS= read -r line; then stdin_read=data; else stdin_read=eof; fi
exec > probe-report.txt.part
echo "launcher=\${ZORVANE_LAUNCHER-unset}"
echo "game=\${ZORVANE_GAME-unset}"
echo "path=\${PATH-unset}"
echo "args=$#"
echo "cwd=$(pwd)"
echo "pid=$$"
echo "pgid=$(cut -d ' ' -f 5 /proc/$$/stat)"
echo "stdin=$stdin"
echo "stdout=$stdout"
echo "stderr=$stderr"
echo "stdin_read=$stdin_read"
# The descriptors a program started by the game holds: its own listing's is one of them.
echo "fds=$(ls /proc/self/fd | sort -n | tr '\\n' ' ')"
grep -E '^Sig(Blk|Ign):' /proc/self/status | tr -d ' \\t' | sed 's/:/=/'
exec > /dev/null
mv probe-report.txt.part probe-report.txt
seconds=$(cat probe-seconds 2>/dev/null || echo 3)
sleep "$seconds"
`;

const LEVEL = "level 1\n#####\n#@ .#\n#####\n";

// file name -> {bytes}
const ARCHIVES = {
  "sample-game.zip": () =>
    makeZip([
      { name: "game.sh", data: gameScript("Sample zip game", 5), mode: 0o755 },
      { name: "data/", mode: 0o755 },
      { name: "data/level1.txt", data: LEVEL },
      { name: "README.txt", data: "Run game.sh to play.\n" },
    ]),
  "sample-nested.zip": () =>
    makeZip([
      { name: "Nested Game/", mode: 0o755 },
      { name: "Nested Game/bin/", mode: 0o755 },
      { name: "Nested Game/bin/launch", data: gameScript("Sample nested game", 4), mode: 0o755 },
      { name: "Nested Game/assets/", mode: 0o755 },
      { name: "Nested Game/assets/readme.txt", data: "Assets of the nested sample game.\n" },
    ]),
  "sample-game.tar.gz": () =>
    makeTarGz([
      { name: "Sample-1.0/", mode: 0o755 },
      { name: "Sample-1.0/start.sh", data: gameScript("Sample tar game", 6), mode: 0o755 },
      { name: "Sample-1.0/data/", mode: 0o755 },
      { name: "Sample-1.0/data/level1.txt", data: LEVEL },
    ]),
  "sample-game.AppImage": () => Buffer.from(gameScript("Sample single-file game", 5)),
  "sample-run.sh": () => Buffer.from(gameScript("Sample script game", 3)),
  "sample-probe.sh": () => Buffer.from(PROBE_SCRIPT),
  "sample-windows.zip": () =>
    makeZip([
      { name: "Game.exe", data: "Placeholder for a Windows build of a sample game.\n" },
      { name: "README.txt", data: "This build is for Windows.\n" },
    ]),
  "sample-macos.dmg": () => Buffer.from("Placeholder for a macOS disk image of a sample game.\n"),
};

// ---------------------------------------------------------------------------------------
// Catalogue content

const TAGS = [
  "action", "adventure", "puzzle", "platformer", "rpg", "strategy", "simulation", "horror",
  "racing", "shooter", "roguelike", "pixel-art", "co-op", "multiplayer", "story-rich",
  "casual", "retro", "sci-fi", "fantasy", "music", "cozy", "card-game",
];

const CREATORS = [
  ["emberfold", "Emberfold Studio", true], ["tinwhistle", "Tinwhistle Games", false],
  ["quillandmoss", "Quill & Moss", true], ["orrery_works", "Orrery Works", false],
  ["lowtidecollective", "Low Tide Collective", true], ["brambleforge", "Bramble Forge", false],
  ["nightjar", "Nightjar Interactive", true], ["pebblepunk", "Pebblepunk", false],
  ["vesper-and-co", "Vesper & Co.", false], ["saltmarsh", "Saltmarsh Arcade", true],
  ["kitecrane", "Kitecrane", false], ["hollowpine", "Hollow Pine Games", true],
  ["marrowlight", "Marrowlight", false], ["cobaltowl", "Cobalt Owl", false],
  ["fernwick", "Fernwick Labs", true], ["ashgrove", "Ashgrove Makers", false],
];

const FIRST = [
  "Copper", "Velvet", "Hollow", "Lantern", "Marble", "Drowsy", "Ember", "Paper", "Salt",
  "Thistle", "Cinder", "Moth", "Brass", "Quiet", "Tangle", "Wander", "Ivory", "Rust",
  "Gloam", "Pocket", "Clover", "Frost", "Static", "Umber",
];
const SECOND = [
  "Orbit", "Harbor", "Circuit", "Warren", "Tides", "Spire", "Courier", "Atlas", "Garden",
  "Relay", "Cartographer", "Gambit", "Hollows", "Signal", "Menagerie", "Foundry", "Parade",
  "Lighthouse", "Ledger", "Rampart", "Sprout", "Carnival", "Voyage", "Engine",
];

// A few titles written out, for the search and the case and Unicode rules.
const SPECIAL_TITLES = [
  { title: "Café Nocturne", slug: "cafe-nocturne" },
  { title: "ΣΕΛΗΝΗ Drift", slug: "selene-drift" },
  { title: "DARK WATER DIVE", slug: "dark-water-dive" },
  { title: "apple orchard idle", slug: "apple-orchard-idle" },
];

const OPENERS = {
  action: "A fast, scrappy brawler", adventure: "A hand-drawn journey", puzzle: "A tidy puzzle box",
  platformer: "A springy platformer", rpg: "A pocket-sized role-playing game",
  strategy: "A turn-based strategy game", simulation: "A calm little simulation",
  horror: "A short, unsettling tale", racing: "A neon-lit racer", shooter: "A twin-stick shooter",
  roguelike: "A roguelike of risky runs", "pixel-art": "A pixel-art romp", "co-op": "A co-op caper",
  multiplayer: "A party game for friends", "story-rich": "A narrative game",
  casual: "A breezy pick-up-and-play game", retro: "A retro throwback", "sci-fi": "A science-fiction tale",
  fantasy: "A fantasy tale", music: "A rhythm game", cozy: "A cosy game", "card-game": "A deck-building duel",
};
const ABOUT = [
  "about mending a broken lighthouse", "set in a city that folds at night",
  "where every door leads somewhere new", "about a courier and a very heavy parcel",
  "in a garden that grows back wrong", "across a sea of floating islands",
  "inside a clockwork beetle", "about the last tram of the evening", "with a talking compass",
  "where the moon keeps a ledger", "in a library with no end", "under a frozen harbour",
];

const ENGINES = ["Custom engine", "Kestrel 2D", "Tinderbox", "Quartzline", "Hand-written JavaScript", "Bramblekit"];
const CONTROLS = ["Keyboard and mouse", "Gamepad recommended", "Keyboard only", "Mouse only", "Touch or mouse"];
const AI_TOOLS = [["Image generator"], ["Code assistant"], ["Image generator", "Voice synthesis"], ["Music generator"]];

// Build plans, cycled over the catalogue. Each gives the release's builds; the last
// element of each tuple marks platforms that the game also lists.
const PLANS = [
  "zip", "tar.gz", "appimage", "web", "zip+web", "tgz-universal", "script-any",
  "desktop-only", "android-only", "nested+android", "gba", "tar.gz+arm",
];

function slugify(title) {
  return title.toLowerCase().replace(/&/g, "and").replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "");
}

function stamp(date) {
  return date.toISOString().replace(/\.\d{3}Z$/, "Z");
}

function version() {
  return `${between(0, 3)}.${between(0, 12)}.${between(0, 9)}`;
}

function makeTitles(count) {
  const seen = new Set(SPECIAL_TITLES.map((t) => t.slug));
  const titles = [];
  let i = 0;
  while (titles.length + SPECIAL_TITLES.length < count) {
    const title = `${FIRST[i % FIRST.length]} ${SECOND[(i * 7 + Math.floor(i / FIRST.length) * 5 + 3) % SECOND.length]}`;
    const slug = slugify(title);
    if (!seen.has(slug)) {
      seen.add(slug);
      titles.push({ title, slug });
    }
    i++;
  }
  // Specials spread through the list.
  SPECIAL_TITLES.forEach((t, k) => titles.splice(10 + k * 23, 0, t));
  return titles;
}

// ---------------------------------------------------------------------------------------
// Writers

function writeFile(rel, data) {
  const full = path.join(ROOT, rel);
  fs.mkdirSync(path.dirname(full), { recursive: true });
  fs.writeFileSync(full, data);
}
function writeJson(rel, value) {
  writeFile(rel, JSON.stringify(value, null, 2) + "\n");
}
function sha256(buf) {
  return crypto.createHash("sha256").update(buf).digest("hex");
}

// ---------------------------------------------------------------------------------------
// Main

for (const dir of ["games", "images", "builds"]) {
  fs.rmSync(path.join(ROOT, dir), { recursive: true, force: true });
}

const archives = {};
for (const [name, make] of Object.entries(ARCHIVES)) {
  const bytes = make();
  writeFile(`builds/${name}`, bytes);
  archives[name] = { size: bytes.length, sha256: sha256(bytes) };
}

let nextBuildId = 1001;
function fileBuild(platform, arch, file, extra = {}) {
  const build = {
    id: nextBuildId++,
    platform,
    arch,
    ...extra,
    size: archives[file].size,
    sha256: archives[file].sha256,
    download_url: `fixture://builds/${file}`,
  };
  return build;
}

function buildsFor(plan, slug) {
  const web = () => ({
    id: nextBuildId++, platform: "web", arch: "any", kind: "html",
    play_url: `https://play.example.com/${slug}/`,
  });
  const android = () => ({
    id: nextBuildId++, platform: "android", arch: "any", kind: "apk", size: 48213337,
    download_url: `https://apps.example.com/store/${slug}`,
  });
  const windows = () => fileBuild("windows", "x64", "sample-windows.zip", { kind: "zip", filename: `${slug}-windows.zip` });
  const macos = () => fileBuild("macos", "universal", "sample-macos.dmg", { kind: "dmg", filename: `${slug}.dmg` });
  switch (plan) {
    case "zip":
      return [fileBuild("linux", "x64", "sample-game.zip", { kind: "zip", filename: `${slug}-linux.zip` }), windows(), macos()];
    case "tar.gz":
      return [fileBuild("linux", "x64", "sample-game.tar.gz", { kind: "tar.gz", filename: `${slug}-linux.tar.gz` })];
    case "appimage":
      return [fileBuild("linux", "x64", "sample-game.AppImage", { kind: "appimage", filename: "SampleGame.AppImage" }), windows()];
    case "web":
      return [web()];
    case "zip+web":
      return [fileBuild("linux", "x64", "sample-game.zip", { kind: "zip", filename: `${slug}-linux.zip` }), web()];
    case "tgz-universal":
      return [macos(), fileBuild("linux", "universal", "sample-game.tar.gz", { kind: "tgz", filename: `${slug}.tgz` })];
    case "script-any":
      // No kind: the file name decides ("exe": placed as one file).
      return [fileBuild("linux", "any", "sample-run.sh", { filename: "run-game.sh" })];
    case "desktop-only":
      return [windows(), macos()];
    case "android-only":
      return [android()];
    case "nested+android":
      return [
        fileBuild("linux", "x64", "sample-nested.zip", { kind: "zip", filename: `${slug}.zip`, exec: "Nested Game/bin/launch" }),
        android(),
      ];
    case "gba":
      return [{
        id: nextBuildId++, platform: "gba", arch: "any", kind: "rom",
        play_url: `https://play.example.com/gba/${slug}/`,
      }];
    case "tar.gz+arm": {
      // The arm64 build comes first and must be passed over.
      const arm = fileBuild("linux", "arm64", "sample-game.tar.gz", { kind: "tar.gz", filename: `${slug}-arm64.tar.gz` });
      const x64 = fileBuild("linux", "x64", "sample-game.tar.gz", { kind: "tar.gz", filename: `${slug}-x64.tar.gz` });
      // The second link is tried when the first fails; here only "url" is given.
      delete x64.download_url;
      x64.url = "fixture://builds/sample-game.tar.gz";
      return [arm, x64, windows()];
    }
  }
  throw new Error(`unknown plan ${plan}`);
}

function platformsOf(builds) {
  const order = ["windows", "macos", "linux", "web", "gba", "android"];
  const set = new Set(builds.map((b) => b.platform));
  return order.filter((p) => set.has(p));
}

function releaseNotes(v, i) {
  const items = [
    ["Fixed a crash when loading a saved game", "Faster start-up", "New level: the Drowned Market"],
    ["Rebalanced the second boss", "Controller support", "Typos fixed in the intro"],
    ["Two new music tracks", "Better colour-blind palette", "Saves now sync between runs"],
  ][i % 3];
  const md = `## ${v}\n\n` + items.map((s) => `- ${s}`).join("\n") + "\n";
  const html = `<h3>${xml(v)}</h3><ul>` + items.map((s) => `<li>${xml(s)}</li>`).join("") + "</ul>";
  return { md, html };
}

const NOW = Date.UTC(2024, 10, 20, 9, 30, 0);
const DAY = 86400000;
const titles = makeTitles(96);
const games = [];

titles.forEach(({ title, slug }, index) => {
  const id = index + 1;
  const plan = PLANS[index % PLANS.length];
  const creator = CREATORS[index % CREATORS.length];
  const hue = (index * 47) % 360;
  const accent = rgbToHex(hsl(hue, 0.65, 0.55));

  const tagCount = between(2, 4);
  const tags = [TAGS[index % TAGS.length]];
  while (tags.length < tagCount) {
    const t = pick(TAGS);
    if (!tags.includes(t)) tags.push(t);
  }

  const builds = buildsFor(plan, slug);
  const platforms = platformsOf(builds);
  const playable = builds.some((b) => (b.platform === "web" || b.platform === "gba") && b.play_url);
  if (playable && !platforms.includes("web")) platforms.push("web");

  const releaseCount = index === 5 ? 10 : between(1, 4); // one game with more than the page shows
  const releases = [];
  const latestDate = NOW - between(0, 300) * DAY - between(0, 86399) * 1000;
  let v = version();
  for (let r = 0; r < releaseCount; r++) {
    const notes = releaseNotes(v, index + r);
    releases.push({
      id: id * 100 + (releaseCount - r),
      version: v,
      channel: r === 0 && index % 9 === 4 ? "beta" : "stable",
      released_at: stamp(new Date(latestDate - r * between(7, 40) * DAY)),
      notes_md: notes.md,
      notes_html: notes.html,
    });
    const [a, b, c] = v.split(".").map(Number);
    v = c > 0 ? `${a}.${b}.${c - 1}` : b > 0 ? `${a}.${b - 1}.9` : `${Math.max(a - 1, 0)}.9.9`;
  }
  const latestRelease = releases[0];
  // One build in six carries a version of its own (a hotfix above the release).
  const linux = builds.find((b) => b.platform === "linux" && b.arch !== "arm64");
  if (linux && index % 6 === 1) {
    const [a, b, c] = latestRelease.version.split(".").map(Number);
    linux.version = `${a}.${b}.${c + 1}`;
  }
  const latest = { ...latestRelease, builds };
  if (index % 10 === 7) delete latest.notes_md; // a release without notes

  const ratingTotal = index % 13 === 6 ? 0 : between(3, 2400);
  const percent = between(35, 99);
  const rating =
    index % 17 === 8 ? undefined
      : { total: ratingTotal, positive: Math.round((ratingTotal * percent) / 100), percent: ratingTotal ? percent : 0 };

  const shots = index % 11 === 3 ? 0 : index % 7 === 2 ? 1 : between(2, 4);
  const screenshots = [];
  for (let s = 1; s <= shots; s++) screenshots.push(`fixture://images/${slug}/shot-${s}.png`);

  const createdAt = latestDate - between(60, 900) * DAY;
  const summary = {
    id,
    slug,
    title,
    tagline: `${OPENERS[tags[0]]} ${ABOUT[index % ABOUT.length]}.`,
    accent,
    cover_url: `fixture://images/${slug}/cover.svg`,
    header_url: `fixture://images/${slug}/header.svg`,
    creator: {
      username: creator[0],
      display_name: creator[1],
      verified: creator[2],
      avatar_url: `fixture://images/avatars/${creator[0]}.svg`,
    },
    ...(rating ? { rating } : {}),
    platforms,
    playable_in_browser: playable,
    tags,
    downloads: index % 19 === 0 ? 1200 : between(40, 250000),
    created_at: stamp(new Date(createdAt)),
    updated_at: latestRelease.released_at,
    latest_version: latestRelease.version,
  };

  const lore = ABOUT[(index + 5) % ABOUT.length];
  const descriptionMd =
    `**${title}** is ${OPENERS[tags[0]].toLowerCase()} ${ABOUT[index % ABOUT.length]}.\n\n` +
    `Explore at your own pace, ${lore}, and find out what the ${SECOND[index % SECOND.length].toLowerCase()} is hiding.\n\n` +
    `### Features\n\n- ${between(3, 12)} handcrafted chapters\n- A soundtrack of ${between(8, 30)} tracks\n- Saves on every screen\n\n` +
    `More at [the creator's page](https://${creator[0]}.example.org/).\n`;
  let descriptionHtml =
    `<p><strong>${xml(title)}</strong> is ${xml(OPENERS[tags[0]].toLowerCase())} ${xml(ABOUT[index % ABOUT.length])}.</p>` +
    `<p>Explore at your own pace, ${xml(lore)}, and find out what the ${xml(SECOND[index % SECOND.length].toLowerCase())} is hiding.</p>` +
    `<h3>Features</h3><ul><li>Handcrafted chapters</li><li>An original soundtrack</li><li>Saves on every screen</li></ul>` +
    `<p>More at <a href="https://${creator[0]}.example.org/">the creator's page</a>.</p>`;
  if (index === 2) {
    // Markup the page must clean before showing it.
    descriptionHtml +=
      `<p onclick="alert(1)" style="color:red">Styled and clickable text.</p><script>alert("not run")</script>` +
      `<p><a href="mailto:team@example.org">Mail link</a> and <a href="/relative">relative link</a>.</p>` +
      `<img src="javascript:alert(1)" srcset="x.png 2x" alt="">`;
  }

  const record = {
    ...summary,
    url: `${SITE}/games/${slug}`,
    description_md: descriptionMd,
    description_html: descriptionHtml,
    screenshots,
    engine: ENGINES[index % ENGINES.length],
    controls: CONTROLS[index % CONTROLS.length],
    multiplayer: tags.includes("multiplayer") || tags.includes("co-op"),
    ...(index % 4 === 1 ? { ai_tools: AI_TOOLS[index % AI_TOOLS.length] } : {}),
    ...(index % 3 === 0 ? { website: `https://${slug}.example.org/` } : {}),
    ...(index % 5 === 0 ? { github_repo: `${creator[0]}/${slug}` } : {}),
    latest,
    releases,
  };

  games.push({ summary, record, plan });
});

// Game files and images.
for (const { summary, record } of games) {
  writeJson(`games/${summary.slug}.json`, record);
  writeFile(`images/${summary.slug}/cover.svg`, coverSvg(summary));
  writeFile(`images/${summary.slug}/header.svg`, headerSvg(summary));
  record.screenshots.forEach((_, k) => writeFile(`images/${summary.slug}/shot-${k + 1}.png`, screenshotPng(summary, k)));
}
CREATORS.forEach(([username, name], k) => {
  writeFile(`images/avatars/${username}.svg`, avatarSvg(name[0], rgbToHex(hsl((k * 67) % 360, 0.5, 0.45))));
});
writeFile("images/avatars/me.svg", avatarSvg("R", "#3aa37a"));

// Catalogue: the short records, in id order.
const summaries = games.map((g) => g.summary);
writeJson("catalog.json", { games: summaries });

// Home page.
const byDownloads = [...summaries].sort((a, b) => b.downloads - a.downloads);
const byNew = [...summaries].sort((a, b) => b.id - a.id);
const byUpdated = [...summaries].sort((a, b) => (a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : 0));
const tagCounts = new Map();
for (const g of summaries) for (const t of g.tags) tagCounts.set(t, (tagCounts.get(t) ?? 0) + 1);
function gameBySlug(slug) {
  const found = games.find((g) => g.summary.slug === slug);
  if (!found) throw new Error(`no game ${slug}`);
  return found;
}
const featuredSlugs = ["copper-warren", "marble-atlas", "cafe-nocturne", "thistle-ledger", "hollow-lighthouse", "lantern-orbit"];
const featured = featuredSlugs.map((s) => gameBySlug(s).summary);
writeJson("home.json", {
  announcement: "Winter jam entries are in: play the finalists in your browser this week.",
  featured,
  new: byNew.slice(0, 12),
  updated: byUpdated.slice(0, 12),
  popular: byDownloads.slice(0, 12),
  browser: summaries.filter((g) => g.playable_in_browser).slice(0, 12),
  tags: [...tagCounts.entries()]
    .sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1))
    .map(([tag, count]) => ({ tag, count })),
});

// The signed-in user.
writeJson("me.json", {
  id: 4242,
  username: "rowan_t",
  display_name: "Rowan Tessaly",
  avatar_url: "fixture://images/avatars/me.svg",
  role: "user",
  created_at: "2023-02-14T18:22:05Z",
});

// The user's library: a few games, newest addition first.
const SUMMARY_DROPS = [
  "description_md", "description_html", "screenshots", "controls", "engine", "website", "github_repo",
  "multiplayer", "latest", "releases", "in_library", "in_wishlist",
];
function summarize(record) {
  const out = { ...record };
  for (const k of SUMMARY_DROPS) delete out[k];
  return out;
}
const owned = [
  ["copper-warren", 5 * DAY, 2 * DAY, 27310],
  ["velvet-cartographer", 12 * DAY, 9 * DAY, 4210],
  ["marble-atlas", 20 * DAY, null, 0],
  ["cafe-nocturne", 33 * DAY, 30 * DAY, 615],
  ["salt-gambit", 41 * DAY, null, 0],
  ["paper-tides", 60 * DAY, 58 * DAY, 98000],
];
writeJson("library.json", {
  games: owned.map(([slug, added, played, seconds]) => {
    const g = gameBySlug(slug);
    return {
      game: summarize(g.record),
      added_at: stamp(new Date(NOW - added)),
      last_played_at: played === null ? null : stamp(new Date(NOW - played)),
      playtime_seconds: seconds,
      latest: g.record.latest,
    };
  }),
});

// A short listing for the README: which slug shows which kind of build.
const byPlan = {};
for (const g of games) (byPlan[g.plan] ??= []).push(g.summary.slug);
console.log(`${games.length} games written to ${ROOT}`);
for (const [plan, slugs] of Object.entries(byPlan)) console.log(`  ${plan.padEnd(15)} ${slugs.slice(0, 3).join(", ")}`);
