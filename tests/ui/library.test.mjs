// The library list: merging the service's library with local installs, filtering and sorting.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, plain } from './page.mjs';

// The library view and what it builds on.
const LIBRARY = ['state.js', 'format.js', 'navigation.js', 'library.js'];

const entry = (slug, title, more = {}) => Object.assign({ game: { slug, title } }, more);

// Library: alpha (played recently), beta (never played, added late), gamma (never played, added early),
// delta (installed only, installed between). Installs: beta, delta.
function fixture() {
  const page = loadPage(LIBRARY);
  const { S } = page;
  S.user = { username: 'u' };
  S.library = {
    games: [
      entry('gamma', 'Gamma', { added_at: '2024-01-01T00:00:00Z', playtime_seconds: 50 }),
      entry('alpha', 'alpha', { added_at: '2023-01-01T00:00:00Z', last_played_at: '2024-06-01T00:00:00Z', playtime_seconds: 50 }),
      { added_at: '2024-09-09T00:00:00Z' }, // no game: skipped
      entry('beta', 'Beta  Two', { added_at: '2024-03-01T00:00:00Z', playtime_seconds: 900 }),
    ],
  };
  S.installed.set('beta', { slug: 'beta', title: 'Beta (local)', version: '1', installed_at: '2020-01-01T00:00:00Z' });
  S.installed.set('delta', { slug: 'delta', title: 'Delta', version: '2', installed_at: '2024-02-01T00:00:00Z' });
  S.updates.set('delta', { slug: 'delta', to: '3' });
  S.updates.set('gamma', { slug: 'gamma', to: '9' });
  return page;
}

const slugs = (page) => plain(page.ctx.libItems().map((i) => i.slug));

test('owned games keep the library position; install-only games follow', () => {
  const page = fixture();
  page.S.lib.sort = 'unknown'; // sorts as recent
  const items = page.ctx.libItems();
  const beta = items.find((i) => i.slug === 'beta');
  assert.equal(beta.owned, true);
  assert.equal(beta.title, 'Beta  Two', 'the library title wins over the install title');
  assert.equal(items.filter((i) => i.slug === 'beta').length, 1);
  const delta = items.find((i) => i.slug === 'delta');
  assert.equal(delta.owned, false);
  assert.equal(delta.entry, null);
  assert.equal(delta.title, 'Delta');
  assert.equal(delta.game.slug, 'delta');

  // Without sorting differences the merge order shows: a later duplicate replaces the item in place.
  const p = loadPage(LIBRARY);
  p.S.library = { games: [entry('x', 'X1'), entry('y', 'Y'), entry('x', 'X2')] };
  p.S.installed.set('z', { slug: 'z', title: '' });
  p.S.installed.set('y', { slug: 'y', title: 'Y local' });
  p.S.lib.sort = 'playtime';
  assert.deepEqual(plain(p.ctx.libItems().map((i) => [i.slug, i.title])), [['x', 'X2'], ['y', 'Y'], ['z', 'z']]);
});

test('install-only items take their picture record from what the page knows', () => {
  const page = loadPage(LIBRARY);
  page.S.installed.set('a', { slug: 'a', title: 'A' });
  page.S.installed.set('b', { slug: 'b', title: 'B' });
  page.S.installed.set('c', { slug: 'c', title: 'C' });
  page.S.summaries.set('a', { slug: 'a', title: 'A summary' });
  page.S.games.set('a', { slug: 'a', title: 'A detail' });
  page.S.games.set('b', { slug: 'b', title: 'B detail' });
  const games = Object.fromEntries(page.ctx.libItems().map((i) => [i.slug, i.game.title]));
  assert.deepEqual(games, { a: 'A summary', b: 'B detail', c: 'C' });
});

test('sorts order the merged list', () => {
  const cases = [
    // recent: alpha played; the never-played by added (beta 2024-03, delta installed 2024-02, gamma 2024-01)
    ['recent', ['alpha', 'beta', 'delta', 'gamma']],
    // name: locale collation, so the lower-case "alpha" still comes first
    ['name', ['alpha', 'beta', 'delta', 'gamma']],
    // playtime: beta 900, then gamma and alpha tie at 50 and keep merge order, delta has no entry
    ['playtime', ['beta', 'gamma', 'alpha', 'delta']],
    ['added', ['beta', 'delta', 'gamma', 'alpha']],
  ];
  for (const [sort, want] of cases) {
    const page = fixture();
    page.S.lib.sort = sort;
    assert.deepEqual(slugs(page), want, sort);
  }
});

test('unparsable times count as never', () => {
  const page = loadPage(LIBRARY);
  page.S.library = {
    games: [
      entry('a', 'A', { last_played_at: 'soon', added_at: 'whenever' }),
      entry('b', 'B', { added_at: '2024-01-01T00:00:00Z' }),
      entry('c', 'C', { last_played_at: '2020-01-01T00:00:00Z' }),
    ],
  };
  page.S.installed.set('a', { slug: 'a', installed_at: '2025-01-01T00:00:00Z' });
  // a: played 0, added falls back to its install time (2025); b: added 2024; c: played 2020.
  assert.deepEqual(slugs(page), ['c', 'a', 'b']);
});

test('the filter text and the filters narrow the list', () => {
  const cases = [
    [{ q: 'BETA' }, ['beta']],
    [{ q: '  ' }, ['beta']], // blanks are used as typed: only "Beta  Two" holds two
    [{ q: 'a' }, ['alpha', 'beta', 'delta', 'gamma']],
    [{ q: 'local' }, []], // only the title shown is searched
    [{ filter: 'installed' }, ['beta', 'delta']],
    // gamma has an update but is not installed: still listed under "updates"
    [{ filter: 'updates' }, ['delta', 'gamma']],
    [{ filter: 'updates', q: 'gam' }, ['gamma']],
    [{ filter: 'all' }, ['alpha', 'beta', 'delta', 'gamma']],
  ];
  for (const [lib, want] of cases) {
    const page = fixture();
    Object.assign(page.S.lib, { sort: 'recent' }, lib);
    assert.deepEqual(slugs(page), want, JSON.stringify(lib));
  }
  // The "Updates" count counts installed games only.
  assert.equal(fixture().ctx.updateCount(), 1);
});

test('infoFor prefers the full record, then the library entry, then the summary', () => {
  const page = loadPage(LIBRARY);
  const { S } = page;
  S.library = { games: [{ game: { slug: 'lib', title: 'Lib' }, _dl: { build: { size: 1 } }, latest: { version: '2' } }] };
  S.summaries.set('lib', { slug: 'lib', title: 'Summary' });
  S.summaries.set('sum', { slug: 'sum', title: 'Sum' });
  S.games.set('full', { slug: 'full', title: 'Full' });
  assert.equal(page.ctx.infoFor('full').title, 'Full');
  const fromLib = page.ctx.infoFor('lib');
  assert.equal(fromLib.title, 'Lib');
  assert.equal(fromLib._dl.build.size, 1);
  assert.equal(fromLib.latest.version, '2');
  assert.equal(S.library.games[0].game._dl, undefined, 'the entry game itself is not changed');
  assert.equal(page.ctx.infoFor('sum').title, 'Sum');
  assert.equal(page.ctx.infoFor('none'), null);
});
