// The page end to end: the real program in fixtures mode, driven through WebKitWebDriver
// the way a person uses it: the store, search and browse with infinite scrolling, a game
// page with its screenshots and lightbox, the back keys, both ways of signing in, the
// library, the settings, and the cleaning of service HTML in the real engine. One
// program runs for the whole file, so the content-security check at the end covers
// every view and action before it. A screenshot of each view is saved into the build
// folder (e2e-screenshots/).
import assert from "node:assert/strict";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { Launcher, sleep, waitFor } from "./lib/launcher.mjs";
import { Keys } from "./lib/webdriver.mjs";
import { SANITIZE_CASES } from "../ui/sanitize_cases.mjs";

const FIXTURES = path.join(process.env.ZV_SOURCE_DIR, "dev-fixtures");
const SHOTS = path.join(process.env.ZV_BUILD_DIR ?? ".", "e2e-screenshots");
const fixture = (file) => JSON.parse(readFileSync(path.join(FIXTURES, file), "utf8"));
const HOME_PAGE = fixture("home.json");
const LIBRARY = fixture("library.json");
const ME = fixture("me.json");

// The image-scheme address the page uses for an image URL.
const zimg = (url) => `zimg://localhost/${Buffer.from(url).toString("hex")}`;

// A file below `dir` by name, or null.
function findFile(dir, name) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      const found = findFile(full, name);
      if (found) return found;
    } else if (entry.name === name) {
      return full;
    }
  }
  return null;
}

describe("the page in fixtures mode", () => {
  let app;
  const js = (script, args) => app.session.executeScript(script, args);
  const waitJs = (script, what, timeoutMs = 30000) => waitFor(() => js(script), { what, timeoutMs });
  const find = (css) => app.session.findElement(css);
  const click = async (css) => app.session.click(await find(css));
  const type = async (css, text) => app.session.sendKeys(await find(css), text);
  const press = (key, modifiers) => app.session.pressKey(key, modifiers);
  const view = () => js("return S.view");
  const toasts = () => js("return [...document.querySelectorAll('#toasts .toast')].map((t) => t.innerText.split('\\n').filter(Boolean))");
  // Toasts stack over the lower right corner; clear them before clicking near it.
  const clearToasts = () => js("document.querySelectorAll('#toasts .toast').forEach((t) => t.remove())");
  const configFile = (name) => findFile(path.join(app.home, "config"), name);

  // Waits until every image of `scope` that lies in the window has finished loading, and
  // returns them: {src, width, broken} (width is the natural width).
  const shownImages = (scope) =>
    waitFor(
      () =>
        js(
          `const list = [];
           for (const im of document.querySelectorAll(arguments[0] + ' img')) {
             const r = im.getBoundingClientRect();
             if (r.width === 0 || r.bottom <= 0 || r.right <= 0 || r.top >= innerHeight || r.left >= innerWidth) continue;
             if (!im.complete) return null;
             list.push({ src: im.getAttribute('src'), width: im.naturalWidth, broken: im.classList.contains('broken') });
           }
           return list;`,
          [scope],
        ),
      { what: `the images of ${scope} to load` },
    );
  const assertImagesLoaded = (images, min) => {
    assert.ok(images.length >= min, `${images.length} images shown, expected at least ${min}`);
    for (const image of images) {
      assert.ok(image.width > 0 && !image.broken, `image not drawn: ${JSON.stringify(image)}`);
    }
  };

  async function screenshot(name) {
    await mkdir(SHOTS, { recursive: true });
    await writeFile(path.join(SHOTS, `${name}.png`), await app.session.screenshot());
  }

  before(async () => {
    app = await Launcher.start();
    // Violations of the page's security policy are recorded from here on. The session is
    // handed over while the page script is still waiting for its first answer, so what
    // loaded before this point is only the document, its style sheet, its script and the
    // brand mark: the store test checks that each of those took effect, which a blocked
    // one would not (WebKitWebDriver offers no console log to read the reports from).
    // The page is never reloaded, so this listener sees the rest of the run.
    await js(`window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(
        { directive: e.violatedDirective, blocked: e.blockedURI, source: e.sourceFile, line: e.lineNumber, sample: e.sample }), true);
      window.__alerts = [];
      window.alert = (m) => window.__alerts.push(String(m));`);
  });
  after(async () => {
    await app?.close();
  });

  test("the store renders from the fixtures with its covers, under the page's own styles", async () => {
    await waitJs("return !!document.getElementById('hero') && document.querySelectorAll('#v-store .row').length === 4", "the store");
    const store = await js(`const sec = document.getElementById('v-store');
      const card = sec.querySelector('.row .card');
      return {
        slides: [...sec.querySelectorAll('#hero .slide h1')].map((h) => h.textContent),
        dots: sec.querySelectorAll('#hero .dots button').length,
        notice: sec.querySelector('.notice')?.textContent,
        chips: [...sec.querySelectorAll('.chips .chip')].map((c) => c.textContent),
        rows: [...sec.querySelectorAll('.row')].map((r) => [r.querySelector('h2').textContent, r.querySelectorAll('.card').length]),
        card: { slug: card.dataset.slug, title: card.querySelector('.ct').textContent, accent: getComputedStyle(card).getPropertyValue('--acc').trim() },
        skeleton: !!sec.querySelector('.sk'),
        body: getComputedStyle(document.body).backgroundColor,
        logo: document.querySelector('.brand img').naturalWidth,
        icon: document.querySelector('.search svg').getBoundingClientRect().width,
      };`);
    assert.deepEqual(store.slides, HOME_PAGE.featured.slice(0, 6).map((g) => g.title));
    assert.equal(store.dots, store.slides.length);
    assert.equal(store.notice, HOME_PAGE.announcement);
    assert.deepEqual(store.chips, [...HOME_PAGE.tags.slice(0, 12).map((t) => `${t.tag} ${t.count}`), "All games"]);
    assert.deepEqual(store.rows, [
      ["New & noteworthy", HOME_PAGE.new.length],
      ["Recently updated", HOME_PAGE.updated.length],
      ["Popular", HOME_PAGE.popular.length],
      ["Play in your browser", HOME_PAGE.browser.length],
    ]);
    const first = HOME_PAGE.new[0];
    assert.deepEqual(store.card, { slug: first.slug, title: first.title, accent: first.accent });
    assert.equal(store.skeleton, false);
    // The style sheet, the script, the brand mark, the icon sprite and style attributes all took effect.
    assert.equal(store.body, "rgb(10, 12, 16)");
    assert.ok(store.logo > 0, "brand mark not drawn");
    assert.equal(store.icon, 18);

    const images = await shownImages("#v-store");
    assertImagesLoaded(images, 8);
    for (const image of images) assert.match(image.src, /^zimg:\/\/localhost\/[0-9a-f]+$/);
    assert.ok(images.some((image) => image.src === zimg(first.cover_url)), "the first card's cover is drawn");
    await waitFor(() => /\[ui\] first paint \d+ms after navigation start\n/.test(app.log), { what: "the first-paint log line" });
    await screenshot("store");
  });

  test("a search opens the browse view, and scrolling to the end loads the next page", async () => {
    await type("#q", "game");
    // The keys may reach the page far enough apart for a prefix of the query ("ga") to be
    // searched first, and its results fill the grid too: only the full query's title, with
    // its count, and its answer in say that its results are shown.
    await waitJs(`return S.view === 'browse' && !S.browse.loading &&
      document.querySelector('#v-browse h1')?.textContent === 'Results for \u201cgame\u201d 46 games'`, "the results for the whole query");
    // The sentinel lies far below the window: nothing more loads until the user scrolls.
    await sleep(300);
    const head = await js(`const sec = document.getElementById('v-browse');
      return {
        title: sec.querySelector('h1').textContent,
        selects: [...sec.querySelectorAll('select')].map((s) => s.selectedOptions[0].textContent),
        cards: sec.querySelectorAll('.grid .card').length,
        sentinel: !!document.getElementById('sentinel'),
        tab: document.querySelector('.tab.active').dataset.tab,
      };`);
    assert.deepEqual(head, {
      title: "Results for \u201cgame\u201d 46 games",
      selects: ["All platforms", "Most popular"],
      cards: 30,
      sentinel: true,
      tab: "store",
    });
    assertImagesLoaded(await shownImages("#v-browse"), 6);
    await screenshot("browse");

    await js("const sec = document.getElementById('v-browse'); sec.scrollTop = sec.scrollHeight;");
    await waitJs("return document.querySelectorAll('#v-browse .grid .card').length === 46 && !document.getElementById('sentinel')", "the second page");
    const slugs = await js("return [...document.querySelectorAll('#v-browse .grid .card')].map((c) => c.dataset.slug)");
    assert.equal(new Set(slugs).size, 46, "a game is shown twice");
    assert.ok((await js("return document.getElementById('v-browse').scrollTop")) > 0, "appending kept the scroll position");
  });

  test("a game page shows its screenshots, and the lightbox steps through them", async () => {
    // A game of the results with several screenshots and releases.
    const shown = await js("return [...document.querySelectorAll('#v-browse .grid .card')].map((c) => c.dataset.slug)");
    const game = shown
      .map((slug) => fixture(`games/${slug}.json`))
      .find((g) => g.screenshots.length >= 3 && g.releases.length >= 2);
    assert.ok(game, "no game with three screenshots among the results");
    const shots = game.screenshots;
    await js("document.getElementById('v-browse').scrollTop = 0");
    await click(`#v-browse .card[data-slug="${game.slug}"]`);
    await waitJs(
      `return S.view === 'game' && document.querySelectorAll('#v-game .thumbs button').length === ${shots.length} && !!document.querySelector('#v-game .prose')`,
      "the full game record",
    );
    const page = await js(`const sec = document.getElementById('v-game');
      return {
        title: sec.querySelector('.gd-head h1').textContent,
        by: sec.querySelector('.gd-head .by')?.textContent,
        sections: [...sec.querySelectorAll('.sec-title')].map((h) => h.textContent),
        releases: [...sec.querySelectorAll('details.release')].map((d) => [d.open, d.querySelector('summary').textContent]),
        side: [...sec.querySelectorAll('.side-card h4')].map((h) => h.textContent),
        shot: document.getElementById('shot-main').getAttribute('src'),
      };`);
    assert.equal(page.title, game.title);
    assert.equal(page.by, `by ${game.creator.display_name}`);
    assert.deepEqual(page.sections, ["About this game", "Versions"]);
    assert.equal(page.releases.length, Math.min(8, game.releases.length));
    assert.equal(page.releases[0][0], true);
    assert.ok(page.releases[0][1].startsWith(`v${game.releases[0].version}Latest`), page.releases[0][1]);
    assert.ok(page.releases.slice(1).every(([open]) => !open));
    assert.deepEqual(page.side.slice(0, 2), ["Reviews", "Details"]);
    assert.equal(page.shot, zimg(shots[0]));
    assertImagesLoaded(await shownImages("#v-game"), 2);
    await screenshot("game");

    // A thumbnail shows its screenshot large; the large one opens the lightbox there.
    await click("#v-game .thumbs button[data-i='1']");
    assert.deepEqual(
      await js("return [document.getElementById('shot-main').getAttribute('src'), [...document.querySelectorAll('#v-game .thumbs button.on')].map((b) => b.dataset.i)]"),
      [zimg(shots[1]), ["1"]],
    );
    await click("#v-game .shots .main");
    const lightbox = () =>
      js("const lb = document.getElementById('lightbox'); return [lb.hidden, lb.dataset.i, lb.querySelector('img')?.getAttribute('src') ?? null]");
    assert.deepEqual(await lightbox(), [false, "1", zimg(shots[1])]);
    await waitJs("const im = document.querySelector('#lightbox img'); return im.complete && im.naturalWidth > 0", "the lightbox image");
    assert.equal(await js("return document.querySelectorAll('#lightbox .hero-nav').length"), 2);
    await screenshot("lightbox");

    await press(Keys.RIGHT);
    assert.deepEqual(await lightbox(), [false, "2", zimg(shots[2])]);
    await press(Keys.LEFT);
    await press(Keys.LEFT);
    await press(Keys.LEFT);
    const last = shots.length - 1;
    assert.deepEqual(await lightbox(), [false, String(last), zimg(shots[last])], "stepping back from the first wraps to the last");
    await click("#lightbox .hero-nav.next");
    assert.deepEqual(await lightbox(), [false, "0", zimg(shots[0])]);
    // Escape closes the lightbox only.
    await press(Keys.ESCAPE);
    assert.equal((await lightbox())[0], true);
    assert.equal(await view(), "game");
  });

  test("Escape and Alt+Left go back through the views, restoring the search", async () => {
    // From the game opened out of the results: back to the results of the same search.
    await js("document.activeElement?.blur()");
    await press(Keys.ESCAPE);
    await waitJs("return S.view === 'browse' && document.querySelectorAll('#v-browse .grid .card').length === 30", "the results again");
    assert.equal(await js("return document.querySelector('#v-browse h1').textContent"), "Results for \u201cgame\u201d 46 games");
    assert.equal(await js("return document.getElementById('q').value"), "game");
    await press(Keys.LEFT, [Keys.ALT]);
    assert.equal(await view(), "store");
    // Nothing further back: Escape leaves the store as it is.
    await press(Keys.ESCAPE);
    await sleep(100);
    assert.equal(await view(), "store");
    assert.equal(await js("return !!document.getElementById('hero')"), true);

    // In a search box with text, Escape empties it without searching; in the empty box it does nothing.
    await js("document.getElementById('q').value = ''");
    await type("#q", "lantern");
    await waitJs("return S.view === 'browse' && document.querySelector('#v-browse h1').textContent.startsWith('Results for \u201clantern\u201d')", "the lantern results");
    await press(Keys.ESCAPE);
    await sleep(400);
    assert.deepEqual(
      await js("return [S.view, document.getElementById('q').value, document.querySelector('#v-browse h1').textContent.startsWith('Results for \u201clantern\u201d')]"),
      ["browse", "", true],
    );
    await press(Keys.ESCAPE);
    await sleep(100);
    assert.equal(await view(), "browse");
    // Alt+Left goes back even from inside the field. (The mouse's back button is not
    // tried: WebKitWebDriver does not pass that button on to the page.)
    await press(Keys.LEFT, [Keys.ALT]);
    assert.equal(await view(), "store");
  });

  test("a deep link opens a game whose service HTML is cleaned and runs nothing", async () => {
    const game = fixture("games/hollow-lighthouse.json");
    const second = await app.secondLaunch([`zorvane://game/${game.slug}`]);
    assert.equal(second.code, 0, second.stderr);
    // The section still holds the game shown before until the new one is drawn.
    await waitJs(
      `return S.view === 'game' && document.querySelector('#v-game h1')?.textContent === ${JSON.stringify(game.title)} && !!document.querySelector('#v-game .prose')`,
      "the deep-linked game",
    );
    const prose = await js(`const p = document.querySelector('#v-game .prose');
      return {
        html: p.innerHTML,
        links: [...p.querySelectorAll('a')].map((a) => [a.textContent, a.getAttribute('href')]),
        attributes: [...p.querySelectorAll('*')].flatMap((el) => [...el.attributes].map((a) => a.name)),
        elements: [...new Set([...p.querySelectorAll('*')].map((el) => el.localName))].sort(),
      };`);
    assert.ok(prose.html.includes("<strong>Hollow Lighthouse</strong>"), prose.html);
    assert.ok(prose.html.includes("Styled and clickable text."));
    assert.deepEqual(prose.links, [
      ["the creator's page", "https://quillandmoss.example.org/"],
      ["Mail link", null],
      ["relative link", null],
    ]);
    assert.deepEqual([...new Set(prose.attributes)], ["href"]);
    assert.ok(!prose.elements.includes("script") && !prose.elements.includes("img"), prose.elements.join());
    // A link without a web address does nothing when clicked.
    await js("[...document.querySelectorAll('#v-game .prose a')].find((a) => a.textContent === 'Mail link').click()");
    await sleep(200);
    assert.equal(await app.session.url(), "app://localhost/index.html");
    assert.equal(await view(), "game");
    assert.deepEqual(await js("return window.__alerts"), []);
  });

  test("signing in with a password: the form's checks, a refused password, then success and sign-out", async () => {
    await click("#account");
    await waitJs("return !document.getElementById('modal').hidden && document.activeElement?.id === 'lg-login'", "the sign-in card with the focus in the login field");
    const card = await js(`const c = document.getElementById('signin-card');
      return {
        heading: c.querySelector('h2').textContent,
        sub: c.querySelector('.sub').textContent,
        browser: c.querySelector('[data-act="device-login"]').textContent,
        or: c.querySelector('.or').textContent,
        labels: [...c.querySelectorAll('label')].map((l) => l.textContent),
        submit: document.getElementById('lg-submit').textContent,
      };`);
    assert.deepEqual(card, {
      heading: "Sign in to Zorvane",
      sub: "Sync your library and playtime with Zorvane Games",
      browser: "Sign in with browser",
      or: "or use your password",
      labels: ["Username or email", "Password"],
      submit: "Sign in",
    });
    assertImagesLoaded(await shownImages("#modal"), 1);
    await screenshot("signin");
    // Escape closes the card.
    await press(Keys.ESCAPE);
    assert.equal(await js("return document.getElementById('modal').hidden"), true);

    await click("#account");
    await waitJs("return !!document.getElementById('lg-login')", "the sign-in card");
    // Empty fields: the browser's form check keeps the form from being sent.
    await click("#lg-submit");
    await sleep(300);
    assert.deepEqual(
      await js("return [document.getElementById('lg-submit').disabled, document.getElementById('lg-err').textContent, document.getElementById('account').textContent]"),
      [false, "", "Sign in"],
    );

    await type("#lg-login", ME.username);
    await type("#lg-pass", "wrong");
    await click("#lg-submit");
    await waitJs("return document.getElementById('lg-err').textContent !== ''", "the refusal");
    assert.deepEqual(
      await js("const f = document.getElementById('login-form'); return [document.getElementById('lg-err').textContent, document.getElementById('lg-submit').disabled, document.getElementById('lg-submit').textContent, f.login.value, f.password.value]"),
      ["Wrong username or password", false, "Sign in", ME.username, "wrong"],
    );
    assert.equal(configFile("auth.json"), null);

    await app.session.clear(await find("#lg-pass"));
    await type("#lg-pass", "lantern-keeper");
    await click("#lg-submit");
    await waitJs(
      `return document.getElementById('modal').hidden && document.getElementById('account').textContent === ${JSON.stringify(ME.display_name)}`,
      "the signed-in account button",
    );
    assert.ok((await toasts()).some((t) => t[0] === `Signed in as ${ME.display_name}`));
    await waitJs("const im = document.querySelector('#account .avatar img'); return im && im.complete && im.naturalWidth > 0", "the avatar");
    const auth = configFile("auth.json");
    assert.ok(auth, "auth.json written");
    assert.equal(statSync(auth).mode & 0o777, 0o600);

    // The account menu, and signing out from it.
    await click("#account");
    const menu = await js(`const m = document.getElementById('menu');
      return [m.hidden, [...m.querySelectorAll('.who b, .who .muted')].map((e) => e.textContent), [...m.querySelectorAll('button')].map((b) => b.textContent)];`);
    assert.deepEqual(menu, [false, [ME.display_name, `@${ME.username}`], ["Account on Zorvane Games", "Library", "Settings", "Sign out"]]);
    await click("#menu [data-act='signout']");
    await waitJs("return document.getElementById('account').textContent === 'Sign in'", "the signed-out account button");
    assert.equal(await js("return document.getElementById('menu').hidden"), true);
    assert.ok((await toasts()).some((t) => t[0] === "Signed out"));
    assert.equal(configFile("auth.json"), null);
  });

  test("signing in with a device code: the code card waits, then closes on approval", async () => {
    await clearToasts();
    await click("#account");
    await waitJs("return !!document.querySelector('#signin-card [data-act=\"device-login\"]')", "the sign-in card");
    await click("#signin-card [data-act='device-login']");
    await waitJs("return document.querySelector('#signin-card h2')?.textContent === 'Approve in your browser'", "the code card");
    const card = await js(`const c = document.getElementById('signin-card');
      return [c.querySelector('.sub').textContent, c.querySelector('.code').textContent, c.querySelector('.waiting').textContent,
              [...c.querySelectorAll('.modal-row button')].map((b) => b.textContent)];`);
    assert.deepEqual(card, [
      "We opened Zorvane Games. Check that it shows this code:",
      "KMRT-7061",
      "Waiting for approval...",
      ["Open browser again", "Cancel"],
    ]);
    await screenshot("signin-device");
    // The service answers "pending" twice before it approves (a poll every two seconds).
    await waitJs(
      `return document.getElementById('modal').hidden && document.getElementById('account').textContent === ${JSON.stringify(ME.display_name)}`,
      "the device sign-in to finish",
      30000,
    );
    assert.ok((await toasts()).some((t) => t[0] === `Signed in as ${ME.display_name}`));
  });

  test("the library of the signed-in user lists, sorts, filters and selects its games", async () => {
    await clearToasts();
    await click(".tab[data-tab='library']");
    const items = () => js("return [...document.querySelectorAll('#lib-list .lib-item')].map((i) => [i.querySelector('.nm').textContent, i.classList.contains('on')])");
    await waitJs(`return document.querySelectorAll('#lib-list .lib-item').length === ${LIBRARY.games.length}`, "the library list");
    // Most recently played first; the never-played ones after, newest addition first.
    assert.deepEqual(await items(), [
      ["Copper Warren", true],
      ["Velvet Cartographer", false],
      ["Café Nocturne", false],
      ["Paper Tides", false],
      ["Marble Atlas", false],
      ["Salt Gambit", false],
    ]);
    const detail = () =>
      js(`const m = document.getElementById('lib-main');
        return { title: m.querySelector('h1').textContent,
                 stats: [...m.querySelectorAll('.lib-stats .stat span')].map((s) => s.textContent),
                 tools: [...m.querySelectorAll('.gd-actions button')].map((b) => b.title || b.textContent) };`);
    const first = await detail();
    assert.equal(first.title, "Copper Warren");
    assert.deepEqual(first.stats, ["Playtime", "Last played", "Version", "Added"]);
    assert.deepEqual(first.tools.slice(1), ["Remove from library"]);
    assert.equal(await js("return document.querySelector('#lib-main .lib-stats .stat b').textContent"), "7.6 hrs");
    assert.equal(await js("return document.querySelector('.tab.active').dataset.tab"), "library");
    assertImagesLoaded(await shownImages("#v-library"), LIBRARY.games.length + 1);
    await screenshot("library");

    await click("#lib-list .lib-item[data-slug='paper-tides']");
    assert.deepEqual((await items()).filter(([, on]) => on), [["Paper Tides", true]]);
    assert.equal((await detail()).title, "Paper Tides");

    await js("const s = document.querySelector('#v-library select'); s.value = 'name'; s.dispatchEvent(new Event('change', { bubbles: true }));");
    assert.deepEqual((await items()).map(([name]) => name), ["Café Nocturne", "Copper Warren", "Marble Atlas", "Paper Tides", "Salt Gambit", "Velvet Cartographer"]);
    assert.equal((await detail()).title, "Paper Tides", "the selection survives a new order");

    await type("#lib-q", "NOCT");
    assert.deepEqual(await items(), [["Café Nocturne", false]]);
    assert.equal(await js("return document.activeElement.id"), "lib-q");
    await type("#lib-q", "x");
    assert.equal(await js("return [document.querySelectorAll('#lib-list .lib-item').length, document.querySelector('#lib-list .empty-note').textContent].join()"), "0,Nothing matches.");
    await js("const f = document.getElementById('lib-q'); f.value = ''; f.dispatchEvent(new Event('input', { bubbles: true }));");
  });

  test("the settings show the account and the mode, save the update switch and check the API field", async () => {
    await clearToasts();
    await click(".icon-btn[data-tab='settings']");
    await waitJs("return S.view === 'settings' && /^Using .+\\. Store pages and images are cached for instant loading\\.$/.test(document.getElementById('cache-size').textContent)", "the settings with the cache size");
    const page = await js(`const sec = document.getElementById('v-settings');
      const rows = [...sec.querySelectorAll('.set-row .lbl b')].map((b) => b.textContent);
      const field = sec.querySelector('#api-form input');
      return {
        heading: sec.querySelector('h1').textContent,
        cards: [...sec.querySelectorAll('.card-s h3')].map((h) => h.textContent),
        rows,
        account: sec.querySelector('.card-s .lbl span').textContent,
        switch: sec.querySelector('[data-change="auto-update"]').checked,
        reset: !!sec.querySelector('[data-act="reset-dir"]'),
        api: sec.querySelector('.fx-flag')?.closest('.lbl').querySelector('span').textContent,
        placeholder: field.placeholder,
        value: field.value,
        current: sec.querySelector('#api-form + p').textContent,
        installRoot: sec.querySelector('.set-row .mono').textContent,
        tab: document.querySelector('.icon-btn.active')?.dataset.tab,
      };`);
    assert.equal(page.heading, "Settings");
    assert.deepEqual(page.cards, ["Account", "Games", "Launcher", "Advanced"]);
    assert.deepEqual(page.rows, [ME.display_name, "Install folder", "Update games automatically", "Check for game updates", "Zorvane 0.1.0", "Cache", "API server"]);
    assert.equal(page.account, `@${ME.username}`);
    assert.equal(page.switch, true);
    assert.equal(page.reset, false);
    assert.equal(page.value, "");
    assert.equal(page.tab, "settings");
    assert.ok(page.installRoot.startsWith(app.home), page.installRoot);
    // The default server the page names is the one the core uses when the field is empty.
    const [, base] = /^Leave empty for (\S+)\. FIXTURES MODE$/.exec(page.api) ?? [];
    assert.ok(base, page.api);
    assert.equal(page.placeholder, base);
    assert.equal(page.current, `Current: ${base} - Linux x64`);
    await screenshot("settings");

    const settingsFile = async () => JSON.parse(await readFile(configFile("settings.json"), "utf8"));
    await click("#v-settings .switch");
    await waitFor(async () => configFile("settings.json") && (await settingsFile()).auto_update_games === false, { what: "the switch to be saved" });
    assert.equal(await js("return document.querySelector('[data-change=\"auto-update\"]').checked"), false);

    const apiField = "#api-form input[name='api']";
    await type(apiField, "ftp://files.example.invalid");
    await click("#api-form button[type='submit']");
    await waitFor(async () => (await toasts()).length > 0, { what: "the refusal" });
    assert.deepEqual(await toasts(), [["Couldn't save settings", "The API base must start with https:// or http://"]]);
    assert.equal((await settingsFile()).api_base ?? "", "");
    await clearToasts();

    const server = "http://127.0.0.1:9/api/v1";
    await app.session.clear(await find(apiField));
    await type(apiField, server);
    await click("#api-form button[type='submit']");
    await waitFor(async () => (await toasts()).length > 0, { what: "the saved server" });
    assert.deepEqual(await toasts(), [["API server saved", server]]);
    assert.equal((await settingsFile()).api_base, server);
    assert.equal(await js("return document.querySelector('#api-form + p').textContent"), `Current: ${server} - Linux x64`);
    assert.equal(await js("return document.querySelector('#api-form input').value"), server);
    // The page fetched the store again: fixtures mode answers whatever the server.
    await click(".brand");
    await waitJs("return S.view === 'store' && S.home !== null && !!document.getElementById('hero')", "the store from the new server");

    await clearToasts();
    await click(".icon-btn[data-tab='settings']");
    await app.session.clear(await find(apiField));
    await click("#api-form button[type='submit']");
    await waitFor(async () => (await toasts()).length > 0, { what: "the emptied server" });
    assert.deepEqual(await toasts(), [["API server saved", base]]);
    assert.equal((await settingsFile()).api_base ?? "", "");
  });

  test("hostile service HTML is cleaned by the page's sanitize in the real engine", async () => {
    const results = await js(
      `const out = {};
       for (const c of arguments[0]) out[c.name] = sanitize(c.html);
       return out;`,
      [SANITIZE_CASES.map(({ name, html }) => ({ name, html }))],
    );
    for (const c of SANITIZE_CASES) {
      const got = results[c.name];
      assert.equal(typeof got, "string", c.name);
      for (const text of c.has) assert.ok(got.includes(text), `${c.name}: ${JSON.stringify(got)} lacks ${JSON.stringify(text)}`);
      for (const text of c.hasNot) {
        assert.ok(!got.toLowerCase().includes(text.toLowerCase()), `${c.name}: ${JSON.stringify(got)} holds ${JSON.stringify(text)}`);
      }
    }
    assert.deepEqual(await js("return window.__alerts"), []);
  });

  test("no content-security violation and no page error during the whole run", async () => {
    assert.deepEqual(await js("return window.__violations"), []);
    const pageLines = app.log.split("\n").filter((line) => line.startsWith("[ui] ") && !/^\[ui\] first paint \d+ms after navigation start$/.test(line));
    assert.deepEqual(pageLines, []);
  });
});
