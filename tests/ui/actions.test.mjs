// The main button of a game, its progress label, card badges, library status lines,
// and the click table the markup relies on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, pageSource, plain } from './page.mjs';

// A page with the given install, download, update and running state.
function pageWith({ installed = [], downloads = [], updates = [], running = [], platform = 'linux' } = {}) {
  const page = loadPage();
  const { S } = page;
  S.boot = { platform, img_base: 'zimg://localhost/' };
  for (const r of installed) S.installed.set(r.slug, Object.assign({ version: '1.0', title: r.slug }, r));
  for (const d of downloads) S.downloads.set(d.slug, Object.assign({ downloaded: 0, total: 0, bps: 0 }, d));
  for (const u of updates) S.updates.set(u.slug, u);
  for (const s of running) S.running.add(s);
  return page;
}

const BUILD = { _dl: { build: { size: 1536 }, web: { play_url: 'https://play/x' }, android: { url: 'https://store/x' } } };

test('actionFor answers the first matching question', () => {
  const cases = [
    // [name, state, record, expected]
    ['running beats everything', { running: ['g'], installed: [{ slug: 'g' }], updates: [{ slug: 'g', to: '2' }], downloads: [{ slug: 'g', phase: 'downloading' }] }, BUILD,
      { kind: 'running', label: 'Running', cls: 'teal', icon: '', sub: '', disabled: true }],
    ['an active download shows progress', { installed: [{ slug: 'g' }], downloads: [{ slug: 'g', phase: 'paused', downloaded: 40, total: 100 }] }, BUILD,
      { kind: 'progress', label: 'Paused 40%', cls: '', icon: '', sub: '', disabled: false }],
    ['a failed download does not', { downloads: [{ slug: 'g', phase: 'error' }] }, BUILD,
      { kind: 'install', label: 'Install', cls: 'primary', icon: 'i-download', sub: '1.5 KB', disabled: false }],
    ['installed with an update', { installed: [{ slug: 'g' }], updates: [{ slug: 'g', to: '2' }] }, null,
      { kind: 'update', label: 'Update', cls: 'primary', icon: 'i-up', sub: '', disabled: false }],
    ['installed', { installed: [{ slug: 'g' }], updates: [{ slug: 'other' }] }, null,
      { kind: 'play', label: 'Play', cls: 'primary', icon: 'i-play', sub: '', disabled: false }],
    ['a build wins over web and android', {}, BUILD,
      { kind: 'install', label: 'Install', cls: 'primary', icon: 'i-download', sub: '1.5 KB', disabled: false }],
    ['a build without a size', {}, { _dl: { build: {} } },
      { kind: 'install', label: 'Install', cls: 'primary', icon: 'i-download', sub: '', disabled: false }],
    ['only a browser build', {}, { _dl: { web: { play_url: 'https://p' }, android: {} }, platforms: ['linux'] },
      { kind: 'web', label: 'Play in browser', cls: 'teal', icon: 'i-play', sub: '', disabled: false }],
    ['only a phone build', {}, { _dl: { android: { url: 'https://s' } } },
      { kind: 'android', label: 'Get it on Android', cls: '', icon: 'i-ext', sub: '', disabled: false }],
    ['the build choice found nothing', {}, { _dl: { build: null }, platforms: ['linux'], playable_in_browser: true },
      { kind: 'none', label: 'Not available on Linux', cls: '', icon: '', sub: '', disabled: true }],
    ['a short record listing this platform', {}, { platforms: ['windows', 'linux'], playable_in_browser: true },
      { kind: 'install', label: 'Install', cls: 'primary', icon: 'i-download', sub: '', disabled: false }],
    ['a short record playable in the browser', {}, { platforms: ['windows', 'android'], playable_in_browser: true },
      { kind: 'web', label: 'Play in browser', cls: 'teal', icon: 'i-play', sub: '', disabled: false }],
    ['a short record for phones', {}, { platforms: ['windows', 'android'] },
      { kind: 'android', label: 'Get it on Android', cls: '', icon: 'i-ext', sub: '', disabled: false }],
    ['a short record for other platforms', {}, { platforms: ['windows'], playable_in_browser: 'yes' },
      { kind: 'game', label: 'View game', cls: '', icon: '', sub: '', disabled: false }],
    ['no record', {}, null,
      { kind: 'game', label: 'View game', cls: '', icon: '', sub: '', disabled: false }],
  ];
  for (const [name, state, record, want] of cases) {
    const page = pageWith(state);
    const got = plain(page.ctx.actionFor('g', record));
    delete got.d;
    assert.deepEqual(got, want, name);
  }
  // The platform names the "not available" label.
  const mac = pageWith({ platform: 'macos' });
  assert.equal(mac.ctx.actionFor('g', { _dl: {} }).label, 'Not available on macOS');
});

test('phaseLabel and the progress button follow the download entry', () => {
  const cases = [
    [{ phase: 'queued', downloaded: 5, total: 10 }, 'Queued'],
    [{ phase: 'paused', downloaded: 40, total: 100 }, 'Paused 40%'],
    [{ phase: 'paused', downloaded: 999, total: 1000 }, 'Paused 99%'],
    [{ phase: 'verifying', downloaded: 1, total: 1 }, 'Verifying...'],
    [{ phase: 'installing', downloaded: 1, total: 1 }, 'Installing...'],
    [{ phase: 'downloading', downloaded: 50, total: 0 }, 'Downloading 0%'],
    [{ phase: 'downloading', downloaded: 1, total: 3 }, 'Downloading 33%'],
  ];
  const page = loadPage();
  for (const [d, want] of cases) assert.equal(page.ctx.phaseLabel(d), want);

  const paused = pageWith({ downloads: [{ slug: 'g', phase: 'paused', downloaded: 40, total: 100 }] });
  const btn = paused.ctx.actionButton('g', null, 'lg');
  assert.match(btn, /class="btn act progress lg"/);
  assert.match(btn, /data-act="dl-toggle"/);
  assert.match(btn, /data-kind="progress"/);
  assert.match(btn, /title="Resume"/);
  assert.match(btn, /style="width:40%"/);
  assert.match(btn, /<span class="lbl">Paused 40%<\/span>/);

  // A byte count past the announced size never draws wider than the button.
  const over = pageWith({ downloads: [{ slug: 'g', phase: 'downloading', downloaded: 300, total: 100 }] });
  const wide = over.ctx.actionButton('g', null);
  assert.match(wide, /title="Pause"/);
  assert.match(wide, /style="width:100%"/);
});

test('actionButton marks its slot, action and state', () => {
  const page = pageWith({ running: ['r'] });
  const running = page.ctx.actionButton('r', null);
  assert.match(running, /^<button class="btn act teal" data-slot="act" data-slug="r" data-size="" data-kind="running" data-act="running" aria-disabled="true">/);
  const install = page.ctx.actionButton('a"b', { _dl: { build: { size: 2048 } } }, 'lg');
  assert.match(install, /data-slug="a&quot;b"/);
  assert.match(install, /class="btn act primary lg"/);
  assert.match(install, /href="#i-download"/);
  assert.match(install, /<small>2\.0 KB<\/small>/);
  assert.doesNotMatch(install, / (aria-)?disabled/);
});

test('badgeInner tells running, downloading, update and installed apart', () => {
  const cases = [
    [{ running: ['g'], installed: [{ slug: 'g' }] }, '<span class="badge dl">Running</span>'],
    [{ downloads: [{ slug: 'g', phase: 'queued' }] }, '<span class="badge dl">Downloading</span>'],
    [{ downloads: [{ slug: 'g', phase: 'paused' }] }, '<span class="badge dl">Paused</span>'],
    [{ downloads: [{ slug: 'g', phase: 'error' }], installed: [{ slug: 'g' }] }, '<span class="badge inst">Installed</span>'],
    [{ installed: [{ slug: 'g' }], updates: [{ slug: 'g' }] }, '<span class="badge upd">Update</span>'],
    [{ installed: [{ slug: 'g' }] }, '<span class="badge inst">Installed</span>'],
    [{}, ''],
  ];
  for (const [state, want] of cases) assert.equal(pageWith(state).ctx.badgeInner('g'), want, JSON.stringify(state));
});

test('libStatus gives the library line of a game', () => {
  const cases = [
    [{ running: ['g'], downloads: [{ slug: 'g', phase: 'downloading' }] }, 'Running', 'run'],
    [{ downloads: [{ slug: 'g', phase: 'downloading', downloaded: 25, total: 100 }] }, 'Downloading 25%', 'dl'],
    [{ downloads: [{ slug: 'g', phase: 'queued' }], installed: [{ slug: 'g' }] }, 'Queued', 'dl'],
    [{ downloads: [{ slug: 'g', phase: 'error' }], installed: [{ slug: 'g' }] }, 'Download failed', 'upd'],
    [{ installed: [{ slug: 'g', version: '1.2' }], updates: [{ slug: 'g', to: '1.3' }] }, 'Update to 1.3', 'upd'],
    [{ installed: [{ slug: 'g', version: '1.2' }], updates: [{ slug: 'g', to: '' }] }, 'Update to latest', 'upd'],
    [{ installed: [{ slug: 'g', version: '1.2' }] }, 'Installed - v1.2', 'inst'],
    [{ updates: [{ slug: 'g', to: '2' }] }, 'Not installed', ''],
  ];
  for (const [state, t, c] of cases) assert.deepEqual(plain(pageWith(state).ctx.libStatus('g')), { t, c }, t);
});

test('verify results become the right notice', () => {
  const page = pageWith({ installed: [{ slug: 'g', title: 'Grove' }] });
  const cases = [
    [{ ok: true, checked: 12, bad: [], bad_count: 0 }, 'All files verified', '12 files match.', '', false],
    [{ ok: false, checked: 0, bad: [], error: 'No file list for this install. Reinstall to repair.' },
      "Can't verify", 'No file list for this install. Reinstall to repair.', 'warn', true],
    [{ ok: false, checked: 5, bad: ['a'], bad_count: 1 }, '1 file damaged or missing', 'Grove', 'warn', true],
    [{ ok: false, checked: 5, bad: ['a', 'b'], bad_count: 2 }, '2 files damaged or missing', 'Grove', 'warn', true],
  ];
  for (const [r, title, body, kind, repair] of cases) {
    const [t, b, k, action] = page.ctx.verifyToast('g', r);
    assert.deepEqual([t, b, k, !!action], [title, body, kind, repair], title);
    if (action) assert.equal(action.label, 'Repair');
  }
  assert.equal(pageWith().ctx.verifyToast('other', { ok: false, bad_count: 3 })[1], 'other');
});

test('every click action written in the markup has a handler', () => {
  const page = loadPage();
  const actions = page.get('ACTIONS');
  const named = new Set([...pageSource().matchAll(/data-act="([a-z-]+)"/g)].map((m) => m[1]));
  // The main button's action is its kind; the disabled kinds have no handler.
  for (const kind of ['install', 'web', 'android', 'play', 'update', 'game']) named.add(kind);
  assert.ok(named.size > 40);
  for (const name of named) assert.equal(typeof actions[name], 'function', `no handler for ${name}`);
  for (const kind of ['running', 'none']) assert.equal(actions[kind], undefined);
});
