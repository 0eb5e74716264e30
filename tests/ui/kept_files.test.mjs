// The page tells the user once where an update kept the files of theirs that it displaced.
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
