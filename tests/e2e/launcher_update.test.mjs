// The launcher's self-update end to end. The page's banner and its install button against
// an update endpoint served over https from loopback (a test certificate authority that
// only the self-updater is told to trust): the start-up check shows the banner, the button
// downloads the update and the signature check refuses a file that the launcher's own key
// did not sign, leaving the program file alone. And the restart: a stand-in launcher
// restarts into a small program, which gets the same arguments and finds the
// single-instance name free.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { readFile, rm, writeFile } from "node:fs/promises";
import https from "node:https";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { LAUNCHER, Launcher, launchEnv, makeHome, waitFor } from "./lib/launcher.mjs";

const PROBE = process.env.ZV_RESTART_PROBE;
const BUS_NAME = "games.zorvane.launcher.SingleInstance";

// A certificate authority and a certificate for 127.0.0.1 signed by it, made by openssl.
function makePki(dir) {
  const file = (name) => path.join(dir, name);
  const openssl = (...args) => execFileSync("openssl", args, { stdio: "ignore" });
  openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
    "-subj", "/CN=Zorvane Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
    "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", file("ca.key"), "-out", file("ca.pem"));
  openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1",
    "-keyout", file("server.key"), "-out", file("server.csr"));
  execFileSync("sh", ["-c", `printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > "$1"`, "sh", file("server.ext")]);
  openssl("x509", "-req", "-days", "2", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
    "-CAcreateserial", "-extfile", file("server.ext"), "-out", file("server.pem"));
  return { ca: file("ca.pem"), cert: readFileSync(file("server.pem")), key: readFileSync(file("server.key")) };
}

// The base64 form of a minisign signature over `file`, made with a fresh key of the test.
function signWithTestKey(dir, file) {
  const key = path.join(dir, "test.key");
  execFileSync("minisign", ["-G", "-W", "-f", "-p", path.join(dir, "test.pub"), "-s", key], { stdio: "ignore" });
  execFileSync("minisign", ["-S", "-s", key, "-m", file, "-t", "timestamp:1\tversion:0.2.0"], { stdio: "ignore" });
  return readFileSync(`${file}.minisig`).toString("base64");
}

describe("the launcher update banner", () => {
  let app;
  let server;
  let home;
  const requests = [];
  const UPDATE = "#!/bin/sh\necho not the launcher\n";
  const js = (script, args) => app.session.executeScript(script, args);
  const toasts = () => js("return [...document.querySelectorAll('#toasts .toast')].map((t) => t.innerText.split('\\n').filter(Boolean))");

  before(async () => {
    home = await makeHome();
    const pki = makePki(home);
    const updateFile = path.join(home, "Zorvane.AppImage.update");
    await writeFile(updateFile, UPDATE);
    const signature = signWithTestKey(home, updateFile);
    server = https.createServer({ key: pki.key, cert: pki.cert }, (request, response) => {
      requests.push(request.url);
      const base = `https://127.0.0.1:${server.address().port}`;
      if (request.url === "/api/v1/launcher/update/linux/x86_64/0.1.0") {
        response.writeHead(200, { "Content-Type": "application/json" });
        response.end(JSON.stringify({
          version: "v0.2.0",
          notes: "Faster downloads\nand more",
          pub_date: "2026-01-02T03:04:05Z",
          platforms: { "linux-x86_64": { url: `${base}/files/Zorvane.AppImage`, signature } },
        }));
      } else if (request.url === "/files/Zorvane.AppImage") {
        response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": Buffer.byteLength(UPDATE) });
        response.end(UPDATE);
      } else {
        response.writeHead(404);
        response.end();
      }
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    // The file the update would replace.
    await writeFile(path.join(home, "Zorvane.AppImage"), "the installed launcher", { mode: 0o755 });
    app = await Launcher.start({
      home,
      env: {
        ZORVANE_FIXTURES: undefined,
        ZORVANE_API: `https://127.0.0.1:${server.address().port}/api/v1`,
        ZORVANE_UPDATER_CA_FILE: pki.ca,
        APPIMAGE: path.join(home, "Zorvane.AppImage"),
        // APPIMAGE counts only for a program running out of the AppImage's folder.
        APPDIR: path.dirname(path.resolve(LAUNCHER)),
      },
    });
  });

  after(async () => {
    await app?.close();
    server?.close();
  });

  test("the start-up check shows the offer and the install refuses a file signed with another key", async () => {
    const banner = await waitFor(
      () => js("const b = document.getElementById('banner'); return b && !b.hidden ? b.innerText : null;"),
      { what: "the launcher update banner", timeoutMs: 60000 },
    );
    assert.match(banner, /Zorvane 0\.2\.0 is available\./);
    assert.match(banner, /Faster downloads/);
    assert.ok(requests.includes("/api/v1/launcher/update/linux/x86_64/0.1.0"));

    // The command gives the same offer, with the date as display text.
    const offer = await app.invoke("launcher_check_update", {});
    assert.deepEqual(offer, {
      ok: true,
      value: { current: "0.1.0", date: "2026-01-02 3:04:05.0 +00:00:00", notes: "Faster downloads\nand more", version: "0.2.0" },
    });

    await app.listen("launcher://progress");
    await app.session.click(await app.session.findElement('#banner [data-act="launcher-install"]'));
    const failure = await waitFor(
      async () => (await toasts()).find((t) => t[0] === "Launcher update failed"),
      { what: "the failed install's toast", timeoutMs: 60000 },
    );
    assert.equal(failure[1], "Launcher update failed: The signature was created with a different key than the one provided");
    assert.ok(requests.includes("/files/Zorvane.AppImage"));
    const progress = (await app.events("launcher://progress")).map((envelope) => envelope.payload);
    assert.ok(progress.length >= 1);
    assert.deepEqual(progress.at(-1), { downloaded: Buffer.byteLength(UPDATE), total: Buffer.byteLength(UPDATE) });
    assert.equal(await readFile(path.join(home, "Zorvane.AppImage"), "utf8"), "the installed launcher");
    assert.equal(await js("return document.getElementById('banner').hidden"), true);
  });
});

// The start-up check's offer when the page starts late, as on a machine too busy to run it
// sooner: the page's bridge holds every message of the page (ZORVANE_TEST_HOLD_PAGE) until
// the test lets it go, 8 s after start and after the check has had its answer; the core's
// clock runs as ever.
describe("the launcher update banner on a page that starts late", () => {
  let app;
  let server;
  const js = (script, args) => app.session.executeScript(script, args);

  after(async () => {
    await app?.close();
    server?.close();
  });

  test("a page that starts 8 s after the launcher still shows the offer, once", async () => {
    const home = await makeHome();
    const pki = makePki(home);
    let answered = 0;
    server = https.createServer({ key: pki.key, cert: pki.cert }, (request, response) => {
      if (request.url !== "/api/v1/launcher/update/linux/x86_64/0.1.0") {
        response.writeHead(404);
        response.end();
        return;
      }
      response.on("finish", () => (answered += 1));
      response.writeHead(200, { "Content-Type": "application/json" });
      response.end(JSON.stringify({
        version: "0.2.0",
        notes: "Late but here",
        platforms: { "linux-x86_64": { url: "https://127.0.0.1:1/none", signature: "c2ln" } },
      }));
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    const started = Date.now();
    app = await Launcher.start({
      home,
      env: {
        ZORVANE_FIXTURES: undefined,
        ZORVANE_API: `https://127.0.0.1:${server.address().port}/api/v1`,
        ZORVANE_UPDATER_CA_FILE: pki.ca,
        ZORVANE_TEST_HOLD_PAGE: "1",
      },
    });
    // The page is loaded and waits: nothing subscribed, no bootstrap.
    assert.equal(await js("return typeof __BRIDGE_RELEASE__ === 'function' && S.boot === null"), true);
    await waitFor(() => answered > 0, { what: "the start-up check's answer", timeoutMs: 60000 });
    await waitFor(() => Date.now() - started >= 8000, { what: "8 s after start", timeoutMs: 60000 });
    await js(`window.__shows = 0;
      const show = showLauncherBanner;
      showLauncherBanner = (offer) => { window.__shows += 1; show(offer); };
      __BRIDGE_RELEASE__();`);
    const banner = await waitFor(
      () => js("const b = document.getElementById('banner'); return b && !b.hidden ? b.innerText : null;"),
      { what: "the launcher update banner", timeoutMs: 60000 },
    );
    assert.match(banner, /Zorvane 0\.2\.0 is available\./);
    assert.match(banner, /Late but here/);
    assert.equal(answered, 1, "the start-up check asked once");
    // A reloaded page's bootstrap is not told again.
    assert.equal((await app.invoke("bootstrap", {})).ok, true);
    assert.equal((await app.invoke("cache_info", {})).ok, true);
    assert.equal(await js("return window.__shows"), 1);
  });
});

describe("the restart", () => {
  test("the successor gets the same arguments and becomes the single instance", { skip: !PROBE }, async () => {
    const home = await makeHome();
    const out = path.join(home, "successor.txt");
    const standIn = path.join(home, "successor.sh");
    // Asks the bus for the launcher's name without queueing (1: now the owner, 3: taken).
    await writeFile(standIn, `#!/bin/sh
reply=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \\
  --method org.freedesktop.DBus.RequestName ${BUS_NAME} 4 2>&1)
{ printf '%s\\n' "$reply"; for arg in "$@"; do printf '%s\\n' "$arg"; done; } > "$ZV_PROBE_OUT.tmp"
mv "$ZV_PROBE_OUT.tmp" "$ZV_PROBE_OUT"
`, { mode: 0o755 });
    const args = ["first arg", "--flag=x y", "zorvane://game/demo"];
    // The bus lives until the successor has answered (dbus-run-session ends it with its child).
    const script = 'probe="$1"; shift; "$probe" "$@"; echo "probe exit $?" >&2; i=0; ' +
      'while [ ! -s "$ZV_PROBE_OUT" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done';
    const env = launchEnv(home, { ZV_PROBE_SUCCESSOR: standIn, ZV_PROBE_OUT: out });
    const result = await new Promise((resolve, reject) => {
      const child = spawn("dbus-run-session", ["--", "sh", "-c", script, "sh", PROBE, ...args], { env, stdio: ["ignore", "ignore", "pipe"] });
      let stderr = "";
      child.stderr.on("data", (chunk) => (stderr += chunk));
      const timer = setTimeout(() => child.kill("SIGKILL"), 60000);
      child.once("error", reject);
      child.once("close", (code) => {
        clearTimeout(timer);
        resolve({ code, stderr });
      });
    });
    assert.match(result.stderr, /probe exit 0/, result.stderr);
    const lines = (await readFile(out, "utf8")).split("\n").slice(0, -1);
    assert.equal(lines[0], "(uint32 1,)", result.stderr);
    assert.deepEqual(lines.slice(1), args);
    await rm(home, { recursive: true, force: true });
  });
});
