// Navigation stack, deep links, start-up and the stale-answer guards, run against a
// stub document and a fake bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, withStubs, deferred, settle, plain } from './page.mjs';

const place = (e) => `${e.view}:${e.slug ?? ''}`;

function setup(answer) {
  const page = loadPage();
  const stubs = withStubs(page, answer || ((name, args) => (name === 'api_game' ? { slug: args.slug, title: args.slug.toUpperCase() } : null)));
  page.S.boot = { platform: 'linux', img_base: 'zimg://localhost/', version: '0.1.0' };
  return { page, ...stubs, names: () => stubs.calls.map((c) => c.name) };
}

test('the stack holds one entry per place and skips the shown game on back', async () => {
  const { page } = setup();
  const { ctx, S } = page;
  ctx.go('game', { slug: 'a' });
  ctx.go('game', { slug: 'b' });
  ctx.go('game', { slug: 'b' }); // another link to the game shown
  ctx.go('game', { slug: 'b' }); // and again: the top already holds it
  await settle();
  assert.deepEqual(plain(S.stack.map(place)), ['store:', 'game:a', 'game:b']);
  ctx.back(); // pops game:b (the game shown), then game:a
  await settle();
  assert.equal(S.view, 'game');
  assert.equal(S.gameSlug, 'a');
  assert.deepEqual(plain(S.stack.map(place)), ['store:']);
  ctx.back();
  assert.equal(S.view, 'store');
  ctx.back(); // empty stack: the store again
  assert.equal(S.view, 'store');
  assert.equal(S.stack.length, 0);
});

test('the stack keeps the newest 50 entries', () => {
  const { page } = setup();
  const { ctx, S } = page;
  for (let i = 0; i < 50; i += 1) ctx.go('settings');
  assert.equal(S.stack.length, 50);
  assert.equal(place(S.stack[0]), 'store:');
  ctx.go('settings');
  assert.equal(S.stack.length, 50);
  assert.equal(place(S.stack[0]), 'settings:');
});

test('back to a browse entry restores its query but never lowers the token', async () => {
  const { page, el, calls } = setup();
  const { ctx, S } = page;
  S.browse.q = 'dragons';
  S.browse.tag = 'rpg';
  ctx.go('browse');
  await settle();
  ctx.go('game', { slug: 'a' });
  await settle();
  S.browse.q = 'other';
  S.browse.token = 40;
  calls.length = 0;
  ctx.back();
  await settle();
  assert.equal(S.view, 'browse');
  assert.equal(S.browse.q, 'dragons');
  assert.equal(S.browse.tag, 'rpg');
  assert.equal(el('q').value, 'dragons');
  assert.ok(S.browse.token > 40);
  const live = calls.find((c) => c.name === 'api_catalog' && !c.args.cached);
  assert.deepEqual(plain(live.args), { q: 'dragons', tag: 'rpg', platform: '', sort: 'popular', page: 1 });
});

test('only the latest catalogue request changes the browse state', async () => {
  const pending = {};
  const { page, calls } = setup((name, args) => {
    if (name !== 'api_catalog' || args.cached) return null;
    pending[`${args.q}:${args.page}`] = deferred();
    return pending[`${args.q}:${args.page}`].promise;
  });
  const { ctx, S } = page;
  const shown = () => plain(S.browse.games.map((g) => g.slug));
  S.view = 'browse';
  S.browse.q = 'old';
  ctx.loadBrowse(true);
  await settle();
  S.browse.q = 'new';
  ctx.loadBrowse(true);
  await settle();
  pending['new:1'].resolve({ games: [{ slug: 'n1' }], page: 1, pages: 2, total: 3 });
  await settle();
  pending['old:1'].resolve({ games: [{ slug: 'o1' }], page: 1, pages: 9, total: 90 });
  await settle();
  assert.deepEqual(shown(), ['n1']);
  assert.deepEqual([S.browse.page, S.browse.pages, S.browse.total, S.browse.loading], [1, 2, 3, false]);

  // The next page appends; while it loads no further page is asked for.
  ctx.loadBrowse(false);
  ctx.loadBrowse(false);
  await settle();
  assert.equal(calls.filter((c) => c.name === 'api_catalog' && c.args.page === 2).length, 1);
  pending['new:2'].resolve({ games: [{ slug: 'n2' }], page: 2, pages: 2, total: 3 });
  await settle();
  assert.deepEqual(shown(), ['n1', 'n2']);
  ctx.loadBrowse(false); // last page reached
  await settle();
  assert.equal(calls.filter((c) => c.name === 'api_catalog' && c.args.page === 3).length, 0);

  // A reset supersedes a next page still on its way.
  S.browse.pages = 3;
  ctx.loadBrowse(false);
  await settle();
  ctx.loadBrowse(true);
  await settle();
  pending['new:3'].resolve({ games: [{ slug: 'late' }], page: 3, pages: 3, total: 3 });
  pending['new:1'].resolve({ games: [{ slug: 'fresh' }], page: 1, pages: 1, total: 1 });
  await settle();
  assert.deepEqual(shown(), ['fresh']);
});

test('a cached first page shows at once and the live one replaces it', async () => {
  const live = deferred();
  const { page } = setup((name, args) => {
    if (name !== 'api_catalog') return null;
    return args.cached ? { games: [{ slug: 'cached' }], page: 1, pages: 1, total: 1 } : live.promise;
  });
  const { ctx, S } = page;
  ctx.loadBrowse(true);
  await settle();
  assert.deepEqual(plain(S.browse.games.map((g) => g.slug)), ['cached']);
  assert.equal(S.browse.loading, true);
  live.resolve({ games: [{ slug: 'live' }], page: 1, pages: 1, total: 1 });
  await settle();
  assert.deepEqual(plain(S.browse.games.map((g) => g.slug)), ['live']);
  assert.equal(S.summaries.has('cached') && S.summaries.has('live'), true);
});

test('a failed catalogue with nothing shown reports it; a failed next page keeps the page', async () => {
  let fail = true;
  const { page, el } = setup((name, args) => {
    if (name !== 'api_catalog' || args.cached) return null;
    if (fail) throw { code: 'offline', message: 'No connection', status: 0 };
    return { games: [{ slug: 'a' }], page: 1, pages: 2, total: 2 };
  });
  const { ctx, S } = page;
  const toasts = () => el('toasts').appended.map((t) => t.innerHTML);
  ctx.loadBrowse(true);
  await settle();
  assert.equal(toasts().length, 1);
  assert.match(toasts()[0], /Couldn&#39;t load games.*No connection/);
  assert.equal(S.browse.games.length, 0);
  fail = false;
  ctx.loadBrowse(true);
  await settle();
  fail = true;
  ctx.loadBrowse(false);
  await settle();
  assert.equal(S.browse.page, 1);
  assert.equal(S.browse.loading, false);
  assert.equal(toasts().length, 1, 'silent with games shown');
});

test('a game answer that arrives after another game was opened is stored, not drawn', async () => {
  const live = {};
  const { page, el } = setup((name, args) => {
    if (name !== 'api_game') return null;
    live[args.slug] = deferred();
    return live[args.slug].promise;
  });
  const { ctx, S } = page;
  ctx.go('game', { slug: 'a' });
  await settle();
  ctx.go('game', { slug: 'b' });
  await settle();
  live.a.resolve({ slug: 'a', title: 'Alpha Quest' });
  await settle();
  assert.doesNotMatch(el('v-game').innerHTML, /Alpha Quest/);
  assert.equal(S.games.get('a').title, 'Alpha Quest');
  live.b.resolve({ slug: 'b', title: 'Beta Run' });
  await settle();
  assert.match(el('v-game').innerHTML, /Beta Run/);
});

test('a game that cannot be loaded says why', async () => {
  const cases = [
    [{ code: 'not_found', message: 'No such game', status: 404 }, /Game not found.*No such game/],
    [{ code: 'offline', message: '', status: 0 }, /Couldn't load this game.*offline/],
  ];
  for (const [err, want] of cases) {
    const { page, el } = setup((name) => {
      if (name === 'api_game') throw err;
      return null;
    });
    page.ctx.openGame('lost');
    await settle();
    assert.match(el('v-game').innerHTML, want);
  }
  // With a cached record shown, a failure changes nothing.
  const { page, el } = setup((name) => {
    if (name === 'cache_get') return { slug: 'kept', title: 'Kept Record' };
    throw { code: 'offline', status: 0 };
  });
  page.ctx.openGame('kept');
  await settle();
  assert.match(el('v-game').innerHTML, /Kept Record/);
});

test('deep links wait for the boot answer and follow its own links', async () => {
  const boot = deferred();
  const { page } = setup((name) => (name === 'bootstrap' ? boot.promise : null));
  const { ctx, S } = page;
  S.boot = null;
  const run = ctx.start();
  ctx.handleDeepLink({ action: 'settings' });
  assert.equal(S.view, 'store');
  assert.equal(S.pendingLinks.length, 1);
  boot.resolve({
    user: null, settings: {}, cache: { home: null, library: null }, installed: [], downloads: [], updates: [], running: [],
    deeplinks: [{ action: 'library' }], platform: 'linux', fixtures: false, img_base: 'zimg://localhost/',
  });
  await run;
  assert.equal(S.view, 'settings');
  assert.deepEqual(plain(S.stack.map(place)), ['store:', 'library:']);
  assert.equal(S.pendingLinks.length, 0);
});

test('install and play links act by the game state', async () => {
  const cases = [
    ['install, not installed', { action: 'install', slug: 'g' }, {}, ['install_game'], 'game'],
    ['install with an update', { action: 'install', slug: 'g' }, { installed: true, update: true }, ['update_game'], 'game'],
    ['install, installed and current', { action: 'install', slug: 'g' }, { installed: true }, [], 'game'],
    ['play, installed', { action: 'play', slug: 'g' }, { installed: true }, ['play_game'], 'store'],
    ['play, not installed', { action: 'play', slug: 'g' }, {}, [], 'game'],
    ['unknown action', { action: 'launch', slug: 'g' }, { installed: true }, [], 'store'],
  ];
  const acting = ['install_game', 'update_game', 'play_game'];
  for (const [name, link, state, wantCalls, wantView] of cases) {
    const { page, names } = setup((cmd) => (cmd === 'install_game' ? { action: 'installed' } : null));
    if (state.installed) page.S.installed.set('g', { slug: 'g', title: 'G', version: '1' });
    if (state.update) page.S.updates.set('g', { slug: 'g', to: '2' });
    page.ctx.handleDeepLink(link);
    await settle();
    assert.deepEqual(names().filter((n) => acting.includes(n)), wantCalls, name);
    assert.equal(page.S.view, wantView, name);
  }
});

test('a failing start leaves one permanent failure notice', async () => {
  const { page, body } = setup((name) => {
    if (name === 'bootstrap') throw { code: 'boom', message: 'Core went away', status: 0 };
    return null;
  });
  page.S.boot = null;
  await page.ctx.start();
  assert.equal(body.appended.length, 1);
  const box = body.appended[0];
  assert.equal(box.className, 'toasts');
  assert.match(box.innerHTML, /class="toast err".*Launcher failed to start.*Core went away/);
  assert.doesNotMatch(box.innerHTML, /Close/);
  assert.equal(page.S.boot, null);
});

test('install events keep the installed and update maps in step', () => {
  const { page } = setup();
  const { S } = page;
  const events = new Map(page.get('EVENTS'));
  events.get('updates://available')([{ slug: 'a', to: '2' }, { slug: 'b', to: '3' }]);
  events.get('game://installed')({ slug: 'a', title: 'A', version: '2' });
  assert.deepEqual(plain([...S.updates.keys()]), ['b']);
  assert.equal(page.ctx.updateCount(), 0);
  events.get('game://installed')({ slug: 'b', title: 'B', version: '1' });
  events.get('updates://available')([{ slug: 'b', to: '4' }]);
  assert.equal(page.ctx.updateCount(), 1);
  events.get('game://uninstalled')({ slug: 'b' });
  assert.deepEqual([S.installed.size, S.updates.size], [1, 0]);
  events.get('game://running')({ slug: 'a', running: true });
  assert.equal(S.running.has('a'), true);
  events.get('game://running')({ slug: 'a', running: false, seconds: 5 });
  assert.equal(S.running.has('a'), false);
});

test('download events: one failure notice per failure, a notice when done', () => {
  const { page, el } = setup();
  const { S } = page;
  const texts = () => el('toasts').appended.map((t) => t.innerHTML);
  const entry = (phase, more) => Object.assign({ slug: 'g', title: 'Grove', version: '1.2', phase, downloaded: 0, total: 10, bps: 0, error: null, update: false }, more);
  page.ctx.onProgress(entry('downloading'));
  page.ctx.onProgress(entry('error', { error: 'Disk full' }));
  page.ctx.onProgress(entry('error', { error: 'Disk full' }));
  assert.equal(texts().length, 1);
  assert.match(texts()[0], /Grove download failed.*Disk full/);
  assert.equal(S.downloads.get('g').phase, 'error');
  page.ctx.onProgress(entry('queued'));
  page.ctx.onProgress(entry('done', { update: true }));
  assert.equal(S.downloads.has('g'), false);
  assert.match(texts()[1], /Grove updated.*Version 1\.2/);
  page.ctx.onProgress(entry('done'));
  assert.match(texts()[2], /Grove is ready to play/);
});

test('a service link that cannot be opened shows a toast instead of an unhandled rejection', async () => {
  const { page, el, calls } = setup((name) => {
    if (name === 'open_external') throw { code: 'open_failed', message: 'No handler for https', status: 0 };
    return null;
  });
  class Element {}
  page.ctx.Element = Element;
  const links = Object.assign(new Element(), { contains: () => true });
  const link = Object.assign(new Element(), { getAttribute: (name) => (name === 'href' ? 'https://example.com/page' : null) });
  const target = Object.assign(new Element(), {
    closest: (selector) => ({ '[data-links]': links, 'a[href]': link })[selector] || null,
  });
  let prevented = false;
  page.ctx.onClick({ target, preventDefault: () => { prevented = true; } });
  await settle();
  assert.equal(prevented, true);
  assert.deepEqual(plain(calls.filter((c) => c.name === 'open_external').map((c) => c.args)), [{ url: 'https://example.com/page' }]);
  const texts = el('toasts').appended.map((t) => t.innerHTML);
  assert.equal(texts.length, 1);
  assert.match(texts[0], /Can&#39;t open the link.*No handler for https/);
});
