// The core end to end, in fixtures mode: deep links at launch and from second launches,
// the bootstrap answer, the store, library and cache commands, password and device sign-in,
// the settings command and images through the zimg scheme, all through the page bridge of
// the running program.
import assert from "node:assert/strict";
import { readFileSync, statSync } from "node:fs";
import { access, lstat, readFile, readdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { Launcher, sleep, waitFor } from "./lib/launcher.mjs";

const FIXTURES = path.join(process.env.ZV_SOURCE_DIR, "dev-fixtures");
const fixture = (name) => JSON.parse(readFileSync(path.join(FIXTURES, name), "utf8"));

const APP_ID = "games.zorvane.launcher";
const DEFAULT_API = "https://zorvane.games/api/v1";
const FIXTURE_TOKEN = "qa_sample_bearer";

// The per-user folders of a fixtures-mode launch rooted in `home`.
const dirs = (home) => ({
  config: path.join(home, "config", APP_ID, "fixtures"),
  cache: path.join(home, "cache", APP_ID, "fixtures"),
  installRoot: path.join(home, "data", APP_ID, "fixtures", "games"),
});

const exists = (file) => access(file).then(() => true, () => false);

const ok = (value) => ({ ok: true, value });
const failed = (code, message, status) => ({ ok: false, error: { code, message, status } });

// The value of a command that must succeed.
async function value(app, name, args = {}) {
  const answer = await app.invoke(name, args);
  assert.equal(answer.ok, true, `${name} ${JSON.stringify(args)}: ${JSON.stringify(answer.error)}`);
  return answer.value;
}

// The page's own state once its start has applied the bootstrap answer.
function pageState(app) {
  return waitFor(
    () =>
      app.session.executeScript(
        `return typeof S === "object" && S.boot
           ? { deeplinks: S.boot.deeplinks, view: S.view, gameSlug: S.gameSlug, stack: S.stack.map((place) => place.view) }
           : null;`,
      ),
    { what: "the page to apply its bootstrap answer" },
  );
}

async function inFront(app) {
  const [focused, visibility] = await app.session.executeScript("return [document.hasFocus(), document.visibilityState]");
  return focused && visibility === "visible";
}

async function minimize(app) {
  await app.session.minimize();
  await waitFor(async () => {
    const [focused, visibility] = await app.session.executeScript("return [document.hasFocus(), document.visibilityState]");
    return !focused && visibility === "hidden";
  }, { what: "the window to be minimised" });
}

// Bytes of all regular files under `dir`, links not followed.
async function regularFileBytes(dir) {
  let total = 0;
  let entries;
  try {
    entries = await readdir(dir, { withFileTypes: true });
  } catch {
    return 0;
  }
  for (const entry of entries) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) total += await regularFileBytes(full);
    else if (entry.isFile()) total += (await lstat(full)).size;
  }
  return total;
}

const hex = (text) => Buffer.from(text, "utf8").toString("hex");

describe("deep links", () => {
  let app;
  before(async () => {
    app = await Launcher.start({ args: ["zorvane://store"] });
  });
  after(async () => {
    await app?.close();
  });

  test("a link given at launch reaches the page in the bootstrap answer", async () => {
    // The page calls bootstrap itself as soon as it starts, before a test can, and that call
    // takes the queued link. So the link is looked for where the page keeps that answer
    // (S.boot), and in what the page did with it: going to the store view from the store
    // view leaves the starting place on the page's back stack, which nothing else does at start.
    const state = await pageState(app);
    assert.deepEqual(state.deeplinks, [{ action: "store" }]);
    assert.equal(state.view, "store");
    assert.deepEqual(state.stack, ["store"]);
    // The queue was emptied by the page's call.
    assert.deepEqual((await value(app, "bootstrap")).deeplinks, []);
  });

  test("a second launch with a link brings the window forward and the page receives it", async () => {
    assert.equal(await app.listen("deeplink"), true);
    await minimize(app);
    const second = await app.secondLaunch(["zorvane://library"]);
    assert.equal(second.code, 0, second.stderr);
    await waitFor(() => inFront(app), { what: "the window to come to the front" });
    const events = await waitFor(async () => {
      const list = await app.events("deeplink");
      return list.length > 0 && list;
    }, { what: "the deeplink event" });
    assert.deepEqual(events.map((envelope) => envelope.payload), [{ action: "library" }]);
    assert.equal(events[0].event, "deeplink");
    await waitFor(async () => (await pageState(app)).view === "library", { what: "the page to show the library" });
  });

  test("second launches without one valid link only bring the window forward", async () => {
    const before = (await app.events("deeplink")).length;
    const launches = [
      ["zorvane://game/copper-warren", "zorvane://settings"], // two arguments
      ["https://zorvane.games/games/copper-warren"], // a web address
      ["zorvane://game"], // no slug
      ["zorvane://game/bad%20slug"], // a slug outside the slug rule
      ["zorvane://shop/copper-warren"], // an unknown action
      ["zorvane:"], // nothing after the scheme
    ];
    for (const args of launches) {
      await minimize(app);
      const second = await app.secondLaunch(args);
      assert.equal(second.code, 0, `${args}: ${second.stderr}`);
      await waitFor(() => inFront(app), { what: `the window to come to the front after ${args}` });
    }
    // Hand-overs are handled in the order they arrive: an event from any launch above would
    // come before the one of this valid link.
    assert.equal((await app.secondLaunch(["  zorvane://GAME/Copper-Warren?from=web#top  "])).code, 0);
    const events = await waitFor(async () => {
      const list = await app.events("deeplink");
      return list.length > before && list;
    }, { what: "the deeplink event of the valid link" });
    assert.deepEqual(events.slice(before).map((envelope) => envelope.payload), [{ action: "game", slug: "copper-warren" }]);
    await waitFor(async () => {
      const state = await pageState(app);
      return state.view === "game" && state.gameSlug === "copper-warren";
    }, { what: "the page to open the game" });
  });
});

describe("one signed-out instance", () => {
  let app;
  let paths;
  before(async () => {
    app = await Launcher.start();
    paths = dirs(app.home);
    await pageState(app);
    // The page fetches the home page as it starts; let that land before the cache is looked at.
    await waitFor(async () => (await value(app, "cache_get", { key: "home" })) !== null, { what: "the page's home fetch" });
  });
  after(async () => {
    await app?.close();
  });

  test("bootstrap answers a complete Boot", async () => {
    assert.deepEqual(await app.invoke("api_home", {}), ok(fixture("home.json")));
    assert.deepEqual(
      await app.invoke("bootstrap", {}),
      ok({
        api_base: DEFAULT_API,
        api_env: false,
        arch: "x64",
        cache: { home: fixture("home.json"), library: null },
        deeplinks: [],
        default_install_dir: paths.installRoot,
        downloads: [],
        fixtures: true,
        img_base: "zimg://localhost/",
        install_root: paths.installRoot,
        installed: [],
        notices: [],
        platform: "linux",
        running: [],
        settings: { api_base: "", auto_update_games: true, install_dir: "" },
        site_base: "https://zorvane.games",
        updates: [],
        user: null,
        version: "0.1.0",
      }),
    );
  });

  test("the Boot object reaches the page with its keys in byte order", async () => {
    const keys = await app.session.executeAsyncScript(
      `const done = arguments[0];
       __BRIDGE__.core.invoke("bootstrap", {}).then(
         (boot) => done({ boot: Object.keys(boot), cache: Object.keys(boot.cache), settings: Object.keys(boot.settings) }),
         (error) => done({ error }));`,
    );
    const sorted = (list) => [...list].sort((a, b) => (Buffer.from(a) < Buffer.from(b) ? -1 : 1));
    assert.equal(keys.boot?.length, 19, JSON.stringify(keys));
    for (const [what, list] of Object.entries(keys)) assert.deepEqual(list, sorted(list), what);
  });

  test("store commands answer from the fixture files and keep what they answered", async () => {
    assert.deepEqual(await app.invoke("cache_get", { key: "home" }), ok(fixture("home.json")));

    // The build choice each kind of game gets.
    const cases = [
      { slug: "copper-warren", build: ["linux", "x64"], web: false, android: false, version: "1.6.2" },
      { slug: "velvet-cartographer", build: ["linux", "x64"], web: false, android: false, version: "2.1.9" },
      { slug: "lantern-orbit", build: null, web: true, android: false, version: "3.5.4" },
      { slug: "salt-gambit", build: null, web: false, android: true, version: "1.7.7" },
      { slug: "paper-tides", build: null, web: false, android: false, version: "2.1.8" },
    ];
    for (const { slug, build, web, android, version } of cases) {
      const game = await value(app, "api_game", { slug });
      const { _dl: options, ...record } = game;
      assert.deepEqual(record, fixture(`games/${slug}.json`), slug);
      assert.deepEqual(options.build && [options.build.platform, options.build.arch], build, slug);
      assert.equal(options.web !== null && options.web.play_url.length > 0, web, slug);
      assert.equal(options.android !== null, android, slug);
      assert.equal(options.version, version, slug);
      assert.deepEqual(await app.invoke("cache_get", { key: `game-${slug}` }), ok(game), slug);
    }
  });

  test("the catalogue filters, sorts and pages, and answers a live first page again from the cache", async () => {
    const catalog = fixture("catalog.json").games;
    const searchText = (game) => [game.title, game.tagline, ...game.tags, game.creator.display_name].join(" ").toLowerCase();
    const descending = (numbers) => numbers.every((n, i) => i === 0 || numbers[i - 1] >= n);

    const first = await value(app, "api_catalog", {});
    assert.deepEqual([first.page, first.pages, first.total, first.games.length], [1, 4, catalog.length, 30]);
    assert.ok(descending(first.games.map((game) => game.downloads)), "popular first");

    // Blanks around the search and the "-" of the tag travel encoded and still match.
    const search = await value(app, "api_catalog", { q: "  Lantern Orbit  ", sort: "title" });
    assert.ok(search.games.some((game) => game.slug === "lantern-orbit"));
    assert.ok(search.games.every((game) => searchText(game).includes("lantern orbit")));
    const titles = search.games.map((game) => game.title.toLowerCase());
    assert.deepEqual(titles, [...titles].sort());

    const tagged = await value(app, "api_catalog", { tag: "co-op", sort: "new", page: 1 });
    assert.equal(tagged.total, catalog.filter((game) => game.tags.includes("co-op")).length);
    assert.ok(tagged.games.every((game) => game.tags.includes("co-op")));
    assert.ok(descending(tagged.games.map((game) => game.id)), "newest first");

    const newest = await value(app, "api_catalog", { sort: "new" });
    const second = await value(app, "api_catalog", { sort: "new", page: 2 });
    assert.equal(second.page, 2);
    assert.equal(second.games.length, 30);
    assert.ok(descending([...newest.games, ...second.games].map((game) => game.id)), "page 2 goes on from page 1");

    const cases = [
      { args: { cached: true }, expect: first },
      { args: { q: " Lantern Orbit ", sort: "title", cached: true }, expect: search },
      { args: { tag: "co-op", sort: "new", cached: true }, expect: tagged },
      { args: { sort: "new", page: 2, cached: true }, expect: null }, // only first pages are kept
      { args: { tag: "cozy", cached: true }, expect: null }, // never asked
    ];
    for (const { args, expect } of cases) {
      assert.deepEqual(await app.invoke("api_catalog", args), ok(expect), JSON.stringify(args));
    }
  });

  test("store commands refuse bad input and report the service's errors", async () => {
    const cases = [
      { name: "api_game", args: { slug: "Copper-Warren" }, expect: failed("bad_slug", "Invalid game id", 0) },
      { name: "api_game", args: { slug: "no-such-game" }, expect: failed("not_found", "Not found", 404) },
      { name: "api_library", args: {}, expect: failed("signed_out", "Sign in to see your library", 401) },
      { name: "auth_me", args: {}, expect: failed("signed_out", "Not signed in", 0) },
      { name: "library_set", args: { slug: "copper-warren", owned: true }, expect: failed("unauthorized", "Please sign in", 401) },
    ];
    for (const { name, args, expect } of cases) {
      assert.deepEqual(await app.invoke(name, args), expect, `${name} ${JSON.stringify(args)}`);
    }
    const wrongPage = await app.invoke("api_catalog", { page: "2" });
    assert.equal(wrongPage.ok, false);
    assert.match(wrongPage.error, /^invalid args `page` for command `api_catalog`/);
  });

  test("images load through zimg from the fixture files; bad addresses do not", async () => {
    const base = "zimg://localhost/";
    const cases = [
      { src: base + hex("fixture://images/copper-warren/cover.svg"), loads: true },
      { src: base + hex("fixture://images/copper-warren/shot-1.png"), loads: true },
      { src: base + hex("fixture://images/avatars/me.svg").toUpperCase(), loads: true },
      { src: `${base}//${hex("fixture://images/copper-warren/header.svg")}`, loads: true },
      { src: base + hex("fixture://images/copper-warren/cover.svg").slice(1), loads: false }, // odd length
      { src: `${base}zz${hex("fixture://images/copper-warren/cover.svg")}`, loads: false }, // not hex
      { src: base + hex("fixture://images/../catalog.json"), loads: false },
      { src: base + hex("fixture://images/copper-warren/missing.svg"), loads: false },
      { src: base + hex("file:///etc/hostname"), loads: false },
      { src: base, loads: false },
    ];
    const results = await app.session.executeAsyncScript(
      `const [sources, done] = arguments;
       Promise.all(sources.map((src) => new Promise((resolve) => {
         const image = document.createElement("img");
         image.onload = () => resolve({ loaded: true, width: image.naturalWidth });
         image.onerror = () => resolve({ loaded: false, width: 0 });
         image.src = src;
         document.body.appendChild(image);
       }))).then(done);`,
      [cases.map(({ src }) => src)],
    );
    cases.forEach(({ src, loads }, i) => {
      assert.equal(results[i].loaded, loads, src);
      if (loads) assert.ok(results[i].width > 0, src);
    });
  });

  test("cache_info counts the cache files and cache_clear empties the caches", async () => {
    await value(app, "api_home");
    const size = await value(app, "cache_info");
    assert.equal(typeof size, "number");
    assert.ok(size > 0);
    assert.equal(size, await regularFileBytes(paths.cache));

    assert.deepEqual(await app.invoke("cache_clear", {}), ok(null));
    assert.equal(await exists(path.join(paths.cache, "json")), false);
    assert.deepEqual(await app.invoke("cache_get", { key: "home" }), ok(null));
    assert.deepEqual(await app.invoke("api_catalog", { cached: true }), ok(null));
    assert.equal(await value(app, "cache_info"), await regularFileBytes(paths.cache));
    // Clearing empty caches is fine too.
    assert.deepEqual(await app.invoke("cache_clear", {}), ok(null));
  });

  test("settings_set normalises and stores the settings, refuses bad values and empties the cache on a new API base", async () => {
    const settingsFile = path.join(paths.config, "settings.json");
    const folder = path.join(app.home, "My Games", "launcher");
    await value(app, "api_home");

    assert.deepEqual(
      await app.invoke("settings_set", { patch: { install_dir: `  ${folder}\t`, api_base: "  http://127.0.0.1:9/api/v1///  " } }),
      ok({
        api_base: "http://127.0.0.1:9/api/v1",
        install_root: folder,
        settings: { api_base: "http://127.0.0.1:9/api/v1", auto_update_games: true, install_dir: folder },
      }),
    );
    assert.ok(statSync(folder).isDirectory());
    const stored = { install_dir: folder, auto_update_games: true, api_base: "http://127.0.0.1:9/api/v1" };
    assert.deepEqual(JSON.parse(await readFile(settingsFile, "utf8")), stored);
    assert.deepEqual(await app.invoke("cache_get", { key: "home" }), ok(null));
    const boot = await value(app, "bootstrap");
    assert.deepEqual([boot.api_base, boot.site_base, boot.install_root], ["http://127.0.0.1:9/api/v1", "http://127.0.0.1:9", folder]);

    const plainFile = path.join(app.home, "plain-file");
    await writeFile(plainFile, "not a folder");
    const apiBaseError = failed("api_base", "The API base must start with https:// or http://", 0);
    for (const patch of [{ api_base: "ftp://example.com" }, { api_base: "HTTPS://example.com" }, { api_base: "https://" }]) {
      assert.deepEqual(await app.invoke("settings_set", { patch }), apiBaseError, JSON.stringify(patch));
    }
    const folderError = await app.invoke("settings_set", { patch: { install_dir: path.join(plainFile, "games") } });
    assert.equal(folderError.ok, false);
    assert.equal(folderError.error.code, "install_dir");
    assert.equal(folderError.error.status, 0);
    assert.ok(folderError.error.message.startsWith("Can't use that folder: "), folderError.error.message);
    assert.deepEqual(JSON.parse(await readFile(settingsFile, "utf8")), stored);

    // Back to the defaults: blank values mean the default install root and service.
    assert.deepEqual(
      await app.invoke("settings_set", { patch: { install_dir: "   ", api_base: "" } }),
      ok({ api_base: DEFAULT_API, install_root: paths.installRoot, settings: { api_base: "", auto_update_games: true, install_dir: "" } }),
    );
  });
});

describe("signing in and out", () => {
  let app;
  let authFile;
  before(async () => {
    app = await Launcher.start();
    authFile = path.join(dirs(app.home).config, "auth.json");
    await pageState(app);
    assert.equal(await app.listen("auth://changed"), true);
    assert.equal(await app.listen("auth://device"), true);
  });
  after(async () => {
    await app?.close();
  });

  const changes = async () => (await app.events("auth://changed")).map((envelope) => envelope.payload);
  const deviceEvents = async () => (await app.events("auth://device")).map((envelope) => envelope.payload);

  test("refused password sign-ins store nothing and tell nobody", async () => {
    const missing = failed("missing", "Enter your username and password", 0);
    const cases = [
      { login: "tester", password: "wrong", expect: failed("invalid_credentials", "Wrong username or password", 401) },
      { login: "", password: "secret", expect: missing },
      { login: " \t ", password: "secret", expect: missing },
      { login: "tester", password: "", expect: missing },
    ];
    for (const { login, password, expect } of cases) {
      assert.deepEqual(await app.invoke("auth_login", { login, password }), expect, JSON.stringify({ login, password }));
    }
    assert.equal(await exists(authFile), false);
    assert.deepEqual(await changes(), []);
    assert.equal((await value(app, "bootstrap")).user, null);
  });

  test("a password sign-in stores the session, and the library commands work while signed in", async () => {
    const user = { ...fixture("me.json"), username: "tester" };
    assert.deepEqual(await app.invoke("auth_login", { login: "  tester  ", password: " " }), ok(user));
    await waitFor(async () => (await changes()).length === 1, { what: "auth://changed" });
    assert.deepEqual(await changes(), [{ user }]);
    assert.equal(statSync(authFile).mode & 0o777, 0o600);
    assert.deepEqual(JSON.parse(await readFile(authFile, "utf8")), { token: FIXTURE_TOKEN, user });

    // auth_me replaces the stored user with the service's, quietly.
    const me = fixture("me.json");
    assert.deepEqual(await app.invoke("auth_me", {}), ok(me));
    assert.deepEqual(JSON.parse(await readFile(authFile, "utf8")), { token: FIXTURE_TOKEN, user: me });
    assert.equal((await changes()).length, 1);

    const slugs = (library) => library.games.map((entry) => entry.game.slug);
    const library = await value(app, "api_library");
    assert.deepEqual(slugs(library), fixture("library.json").games.map((entry) => entry.game.slug));
    assert.ok(library.games.every((entry) => "_dl" in entry), "every entry has its build choice");
    assert.deepEqual(await app.invoke("cache_get", { key: "library" }), ok(library));
    const boot = await value(app, "bootstrap");
    assert.deepEqual([boot.user, boot.cache.library], [me, library]);

    assert.deepEqual(await app.invoke("library_set", { slug: "hollow-lighthouse", owned: true }), ok(null));
    assert.equal(slugs(await value(app, "api_library"))[0], "hollow-lighthouse");
    assert.deepEqual(await app.invoke("library_set", { slug: "hollow-lighthouse", owned: false }), ok(null));
    assert.ok(!slugs(await value(app, "api_library")).includes("hollow-lighthouse"));
    assert.deepEqual(await app.invoke("library_set", { slug: "Hollow Lighthouse", owned: true }), failed("bad_slug", "Invalid game id", 0));
  });

  test("signing out forgets the session and the cached library", async () => {
    // The page refreshes the library itself after a sign-in; that answer must be in before signing out.
    await waitFor(async () => (await value(app, "cache_get", { key: "library" })) !== null, { what: "the cached library" });
    assert.deepEqual(await app.invoke("auth_logout", {}), ok(null));
    await waitFor(async () => (await changes()).length === 2, { what: "auth://changed" });
    assert.deepEqual((await changes())[1], { user: null });
    assert.equal(await exists(authFile), false);
    assert.deepEqual(await app.invoke("cache_get", { key: "library" }), ok(null));
    assert.deepEqual(await app.invoke("api_library", {}), failed("signed_out", "Sign in to see your library", 401));
    const boot = await value(app, "bootstrap");
    assert.deepEqual([boot.user, boot.cache.library], [null, null]);
  });

  const deviceCode = {
    expires_in: 600,
    user_code: "KMRT-7061",
    verification_uri: "https://zorvane.games/activate",
    verification_uri_complete: "https://zorvane.games/activate?code=KMRT-7061",
  };

  test("a cancelled device sign-in ends without an event", async () => {
    const changed = (await changes()).length;
    assert.deepEqual(await app.invoke("auth_device_start", {}), ok(deviceCode));
    assert.deepEqual(await app.invoke("auth_device_cancel", {}), ok(null));
    // Left alone, this flow would sign in at its third poll, two seconds apart; nothing can
    // signal that a cancelled poll has ended, so wait well past that point and look.
    await sleep(3 * 2000 + 4000);
    assert.deepEqual(await deviceEvents(), []);
    assert.equal((await changes()).length, changed);
    assert.equal(await exists(authFile), false);
  });

  test("a device sign-in completes after the service's third poll", async () => {
    const changed = (await changes()).length;
    assert.deepEqual(await app.invoke("auth_device_start", {}), ok(deviceCode));
    const events = await waitFor(async () => {
      const list = await deviceEvents();
      return list.length > 0 && list;
    }, { timeoutMs: 60000, what: "auth://device" });
    assert.deepEqual(events, [{ done: true }]);
    const me = fixture("me.json");
    assert.deepEqual((await changes()).slice(changed), [{ user: me }]);
    assert.deepEqual(JSON.parse(await readFile(authFile, "utf8")), { token: FIXTURE_TOKEN, user: me });
    assert.deepEqual(await app.invoke("auth_me", {}), ok(me));
  });
});
