// The page tells the user once where an update kept the files of theirs that it displaced,
// and that a browser game plays with nothing kept.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, withStubs, plain } from './page.mjs';

const record = { slug: 'g', title: 'Grove', version: '2', dir: '/games/g' };

test('an update that kept files of the user says how many and where, once', () => {
  const cases = [
    { kept: undefined, toasts: [] },
    { kept: { kept: { count: 1, first: '/games/g/notes.txt.old' } }, toasts: [/1 file of yours .* is kept .*\/games\/g\/notes\.txt\.old/] },
    { kept: { kept: { count: 3, first: '/games/g/a.old' }, left: { count: 2, first: '/games/.trash/g-7-old/x' } },
      toasts: [/3 files of yours .* are kept .*\/games\/g\/a\.old.*2 files of yours couldn&#39;t be put back .*\/games\/\.trash\/g-7-old\/x/] },
  ];
  for (const { kept, toasts } of cases) {
    const page = loadPage();
    const { el } = withStubs(page, () => null);
    const events = new Map(page.get('EVENTS'));
    events.get('game://installed')(kept ? { ...record, kept } : { ...record });
    const texts = el('toasts').appended.map((t) => t.innerHTML);
    assert.equal(texts.length, toasts.length, JSON.stringify(kept));
    toasts.forEach((re, i) => assert.match(texts[i], re));
    // The record the page keeps is the install record alone.
    assert.deepEqual(plain(page.S.installed.get('g')), record);
  }
});

// What the core tells once at start: a file of the user's it did not use, in its words, and
// the files a start-up recovery kept, in the words an install uses. A second boot answer
// (the core hands them over once) shows nothing more.
test('the start-up notices are shown once, as the core and an install word them', async () => {
  const boot = (notices) => ({
    user: null, settings: {}, cache: { home: null, library: null }, installed: [], downloads: [], updates: [], running: [],
    deeplinks: [], platform: 'linux', fixtures: false, img_base: 'zimg://localhost/', notices,
  });
  const answers = [
    boot([
      { title: 'Your settings weren\'t used', text: '/c/settings.json is not a regular file (a FIFO), so the launcher uses its default settings' },
      { kept: { kept: { count: 1, first: '/games/g/notes.txt.old' } }, slug: 'g', title: 'Grove' },
    ]),
    boot([]),
  ];
  const page = loadPage();
  const { el } = withStubs(page, (name) => (name === 'bootstrap' ? answers.shift() : null));
  for (let start = 0; start < 2; start += 1) await page.ctx.start();
  const texts = el('toasts').appended.map((t) => t.innerHTML);
  assert.equal(texts.length, 2, texts.join('\n'));
  assert.match(texts[0], /Your settings weren&#39;t used.*\/c\/settings\.json is not a regular file \(a FIFO\), so the launcher uses its default settings/);
  assert.match(texts[1], /Your files in Grove were kept.*1 file of yours .* is kept .*\/games\/g\/notes\.txt\.old/);
});

// A loss the core tells as one to read (a browser game that keeps nothing, at each of its
// starts; a sign-in that can't be saved) stays on the page until it is closed; other
// notices close on their own.
test('a notice of a loss stays until closed, at every start that tells it', () => {
  const page = loadPage();
  const { el } = withStubs(page, () => null);
  const closing = [];
  page.ctx.setTimeout = (fn, ms) => closing.push(ms);
  const events = new Map(page.get('EVENTS'));
  const notice = {
    stay: true,
    title: 'Your progress in Grove can\'t be kept',
    text: 'The folder /d/web-games is a symbolic link (only real folders are used), so the game plays with nothing kept',
  };
  events.get('game://running')({ running: true, slug: 'g', notice });
  events.get('game://running')({ running: false, slug: 'g', seconds: 3 });
  events.get('game://running')({ running: true, slug: 'g', notice });
  assert.deepEqual(closing, []);
  // The sign-in's own greeting closes on its own; the notice beside it does not.
  events.get('auth://changed')({ user: { username: 'ann' }, notice: { stay: true, title: 'Your sign-in isn\'t saved', text: 'The folder /c …' } });
  assert.equal(closing.length, 1);
  events.get('game://running')({ running: false, slug: 'g', seconds: 3 });
  events.get('game://running')({ running: true, slug: 'g', notice: { title: 'Told in passing', text: '' } });
  assert.equal(closing.length, 2);
  const texts = el('toasts').appended.map((t) => t.innerHTML);
  assert.equal(texts.length, 5, texts.join('\n'));
  for (const i of [0, 1]) assert.match(texts[i], /Your progress in Grove can&#39;t be kept.*\/d\/web-games is a symbolic link/);
  assert.ok(texts.some((t) => /Your sign-in isn&#39;t saved/.test(t)), texts.join('\n'));
  assert.equal(page.S.running.has('g'), true);
});
