// Formatting and markup helpers of the page script.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, plain, withStubs } from './page.mjs';

const page = loadPage(['state.js', 'format.js', 'store.js']);
const f = page.ctx;

test('fmtBytes scales by 1024 and keeps one decimal below 100', () => {
  const cases = [
    [0, ''], [undefined, ''], [null, ''],
    [1, '1 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [102400, '100 KB'],
    [150000, '146 KB'], [1048576, '1.0 MB'], [5 * 1024 ** 3, '5.0 GB'], [2048 * 1024 ** 4, '2048 TB'],
  ];
  for (const [n, want] of cases) assert.equal(f.fmtBytes(n), want, `fmtBytes(${n})`);
});

test('fmtPlaytime rounds minutes and hours', () => {
  const cases = [
    [0, 'Never played'], [undefined, 'Never played'], [30, '1 min'], [59, '1 min'], [1800, '30 min'],
    [3600, '1.0 hrs'], [5400, '1.5 hrs'], [35999, '10.0 hrs'], [36000, '10 hrs'], [90000, '25 hrs'],
  ];
  for (const [s, want] of cases) assert.equal(f.fmtPlaytime(s), want, `fmtPlaytime(${s})`);
});

test('fmtEta rounds up seconds and minutes, one decimal for hours', () => {
  const cases = [
    [[0, 100], ''], [[100, 0], ''], [[undefined, 5], ''], [[-50, 10], ''],
    [[1, 1], '1s left'], [[59, 1], '59s left'], [[61, 1], '2 min left'], [[90, 1], '2 min left'],
    [[3600, 1], '1.0 h left'], [[5400, 1], '1.5 h left'],
  ];
  for (const [[left, bps], want] of cases) assert.equal(f.fmtEta(left, bps), want, `fmtEta(${left}, ${bps})`);
});

test('fmtAgo counts back from now and falls back to the date', () => {
  const ago = (s) => new Date(Date.now() - s * 1000).toISOString();
  const cases = [
    ['', ''], [undefined, ''], ['not a time', ''], ['1970-01-01T00:00:00Z', ''],
    [ago(-120), 'just now'], [ago(10), 'just now'], [ago(90), '2 min ago'], [ago(3 * 3600), '3 h ago'],
    [ago(5 * 86400), '5 d ago'],
  ];
  for (const [t, want] of cases) assert.equal(f.fmtAgo(t), want, `fmtAgo(${t})`);
  const old = ago(40 * 86400);
  assert.equal(f.fmtAgo(old), f.fmtDate(old));
});

test('fmtDate writes a locale date and nothing for empty or broken times', () => {
  assert.equal(f.fmtDate(''), '');
  assert.equal(f.fmtDate(undefined), '');
  assert.equal(f.fmtDate('garbage'), '');
  const d = f.fmtDate('2024-05-01T12:00:00Z');
  assert.match(d, /2024/);
  assert.doesNotMatch(d, /:/, 'no time of day');
});

test('esc replaces the five markup characters and blanks null', () => {
  const cases = [
    [null, ''], [undefined, ''], [0, '0'], [false, 'false'],
    [`<a href="x" title='y'>&amp;</a>`, '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;'],
  ];
  for (const [v, want] of cases) assert.equal(f.esc(v), want);
});

test('safeColor keeps whole hex colours only', () => {
  const keep = ['#abc', '#AABBCCDD', '#12345', '#1234567', '#aBc123'];
  const reject = ['red', '', null, 42, '#abcdefgh0', '#ab', '#abcdefabc', 'abc', '#abc;background:url(x)', '#abc\n', ' #abc'];
  for (const c of keep) assert.equal(f.safeColor(c), c);
  for (const c of reject) assert.equal(f.safeColor(c), '#ffb547', `safeColor(${JSON.stringify(c)})`);
});

test('img writes the URL as lower-case hex of its UTF-8 bytes under the image base', () => {
  const cases = [
    ['', ''], [null, ''],
    ['https://a.b/x.png', 'zimg://localhost/' + Buffer.from('https://a.b/x.png').toString('hex')],
    ['https://a.b/\u00e9', 'zimg://localhost/' + Buffer.from('https://a.b/\u00e9').toString('hex')],
    ['https://a.b/\u6f22\ud83c\udfae', 'zimg://localhost/' + Buffer.from('https://a.b/\u6f22\ud83c\udfae').toString('hex')],
  ];
  for (const [url, want] of cases) assert.equal(f.img(url), want);
  assert.ok(f.img('https://a.b/\u00e9').endsWith('c3a9'));
  // The boot answer's base is used for URLs not seen before; seen ones stay memoised.
  const p = loadPage(['state.js', 'format.js', 'store.js']);
  p.S.boot = { img_base: 'zimg://other/' };
  assert.equal(p.ctx.img('fixture://covers/a.png'), 'zimg://other/' + Buffer.from('fixture://covers/a.png').toString('hex'));
  p.S.boot = { img_base: 'zimg://third/' };
  assert.ok(p.ctx.img('fixture://covers/a.png').startsWith('zimg://other/'));
});

test('imgTag builds a lazy fading image unless asked otherwise', () => {
  assert.equal(f.imgTag(''), '');
  const lazy = f.imgTag('https://a.b/c.png');
  assert.match(lazy, /^<img class="fade" src="zimg:\/\/localhost\/[0-9a-f]+" alt="" decoding="async" loading="lazy">$/);
  const eager = f.imgTag('https://a.b/c.png', 'fetchpriority="high"', false, 'bg');
  assert.match(eager, /class="fade bg"/);
  assert.doesNotMatch(eager, /loading=/);
  assert.match(eager, / fetchpriority="high">$/);
});

test('ratingInfo picks the text and class from the percentage and count', () => {
  const cases = [
    [null, 'No reviews yet', 'muted'],
    [{ total: 0, percent: 90 }, 'No reviews yet', 'muted'],
    [{ total: 50, percent: 95 }, 'Overwhelmingly positive', 'good'],
    [{ total: 49, percent: 96 }, 'Very positive', 'good'],
    [{ total: 10, percent: 80 }, 'Very positive', 'good'],
    [{ total: 10, percent: 70 }, 'Mostly positive', 'good'],
    [{ total: 10, percent: 69 }, 'Mixed', 'mixed'],
    [{ total: 10, percent: 40 }, 'Mixed', 'mixed'],
    [{ total: 10, percent: 39 }, 'Mostly negative', 'bad'],
  ];
  for (const [r, t, c] of cases) assert.deepEqual(plain(f.ratingInfo(r)), { t, c }, JSON.stringify(r));
});

test('ratingSpan shows the percentage and the lower-cased rating text', () => {
  assert.equal(f.ratingSpan(null), '');
  assert.equal(f.ratingSpan({ total: 0 }), '');
  assert.equal(f.ratingSpan({ total: 20, percent: 85, positive: 17 }),
    '<span class="good" title="17 of 20 positive">85% very positive</span>');
});

test('platIcons lists known platforms in a fixed order with their titles', () => {
  const titles = (html) => [...html.matchAll(/title="([^"]+)"/g)].map((m) => m[1]);
  const marks = (html) => [...html.matchAll(/href="#(p-[a-z]+)"/g)].map((m) => m[1]);
  const cases = [
    [[[], false], [], []],
    [[null, true], ['Browser'], ['p-web']],
    [[['android', 'linux', 'bogus', 'windows', 'gba', 'macos'], true],
      ['Windows', 'macOS', 'Linux', 'Browser', 'Game Boy Advance', 'Android'],
      ['p-windows', 'p-macos', 'p-linux', 'p-web', 'p-gba', 'p-android']],
    [[['web', 'web'], false], ['Browser'], ['p-web']],
  ];
  for (const [[list, browser], wantTitles, wantMarks] of cases) {
    const html = f.platIcons(list, browser);
    assert.match(html, /^<span class="plats">.*<\/span>$/);
    assert.deepEqual(titles(html), wantTitles);
    assert.deepEqual(marks(html), wantMarks);
  }
  assert.match(f.platIcons(['linux']), /<svg class="pi"/);
});

test('errMsg prefers the message, then the code, then the text', () => {
  const cases = [
    [{ code: 'offline', message: 'No connection', status: 0 }, 'No connection'],
    [{ code: 'offline', message: '' }, 'offline'],
    ['invalid args', 'invalid args'],
    [new Error('boom'), 'boom'],
  ];
  for (const [e, want] of cases) assert.equal(f.errMsg(e), want);
});

test('safeUrl keeps absolute web addresses only, normalised', () => {
  const cases = [
    ['https://example.com/a b', 'https://example.com/a%20b'],
    ['  HTTP://Example.com  ', 'http://example.com/'],
    ['javascript:alert(1)', ''], ['JaVaScRiPt:alert(1)', ''], ['java\nscript:alert(1)', ''],
    ['data:text/html,x', ''], ['mailto:a@b.c', ''], ['/relative', ''], ['//host/x', ''], ['', ''], [null, ''],
    ['fixture://covers/a.png', ''],
  ];
  for (const [u, want] of cases) assert.equal(f.safeUrl(u), want, `safeUrl(${JSON.stringify(u)})`);
});

test('counts and versions as shown: one game in the singular, and the version an install brings', () => {
  const page = loadPage();
  const { el } = withStubs(page);
  page.S.boot = { platform: 'linux' };
  for (const [total, text] of [[1, '1 game'], [2, '2 games'], [41, '41 games']]) {
    Object.assign(page.S.browse, { total, games: [{ slug: 'a', title: 'A' }], page: 1, pages: 1 });
    page.ctx.renderBrowse();
    assert.match(el('v-browse').innerHTML, new RegExp(`<span class="muted small">${text}</span>`), text);
  }
  const version = (g) => {
    const facts = page.ctx.factsOf('v', g);
    const f = facts.find(([k]) => k === 'Version');
    return f ? f[1] : null;
  };
  const cases = [
    // [game record, Version shown]
    [{ latest_version: '2.1.8', latest: { version: '2.1.8' }, _dl: { version: '2.1.9' } }, '2.1.9 <span class="muted">(release 2.1.8)</span>'],
    [{ latest_version: '2.1.8', _dl: { version: '2.1.8' } }, '2.1.8'],
    [{ latest: { version: '1.0' }, _dl: { build: null, version: '' } }, '1.0'],
    [{ latest_version: '3.0' }, '3.0'],
    [{}, null],
  ];
  for (const [g, shown] of cases) assert.equal(version(g), shown, JSON.stringify(g));
});
