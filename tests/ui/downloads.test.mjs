// The download bar (current entry, texts, fill) and the panel's status lines and buttons.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, plain } from './page.mjs';

// The downloads bar and panel and what they build on.
const DOWNLOADS = ['state.js', 'format.js', 'game_actions.js', 'downloads.js'];

function pageWith(entries) {
  const page = loadPage(DOWNLOADS);
  for (const d of entries) page.S.downloads.set(d.slug, Object.assign({ title: d.slug.toUpperCase(), version: '1', downloaded: 0, total: 0, bps: 0, error: null, update: false }, d));
  return page;
}

const MB = 1024 * 1024;

test('the bar follows the first entry being worked on, else the first waiting one', () => {
  const cases = [
    ['nothing', [], { show: false, dot: false, fill: 0, text: 'Downloads', extra: '' }],
    ['paused before queued', [{ slug: 'p', phase: 'paused', downloaded: 40, total: 100 }, { slug: 'q', phase: 'queued' }],
      { show: true, dot: true, fill: 40, text: 'P: Paused 40%', extra: '1 more in queue' }],
    ['a later downloading entry wins', [{ slug: 'q', phase: 'queued' }, { slug: 'd', phase: 'downloading', downloaded: MB, total: 4 * MB, bps: MB }],
      { show: true, dot: true, fill: 25, text: 'D: Downloading 25% - 1.0 MB/s - 3s left', extra: '1 more in queue' }],
    ['no speed, no speed text', [{ slug: 'd', phase: 'downloading', downloaded: 1, total: 3 }],
      { show: true, dot: true, fill: 100 / 3, text: 'D: Downloading 33%', extra: '' }],
    ['verifying fills the line', [{ slug: 'v', phase: 'verifying', downloaded: 1, total: 10, bps: 5 }],
      { show: true, dot: true, fill: 100, text: 'V: Verifying...', extra: '' }],
    ['installing fills the line', [{ slug: 'i', phase: 'installing', downloaded: 0, total: 0 }, { slug: 'q', phase: 'queued' }, { slug: 'r', phase: 'paused' }],
      { show: true, dot: true, fill: 100, text: 'I: Installing...', extra: '2 more in queue' }],
    ['waiting for another launcher is worked on', [{ slug: 'q', phase: 'queued' }, { slug: 'w', phase: 'waiting', downloaded: 10, total: 10 }],
      { show: true, dot: true, fill: 100, text: 'W: Waiting for another program using this install folder', extra: '1 more in queue' }],
    ['only a failure left', [{ slug: 'e', phase: 'error', error: 'Disk full' }],
      { show: true, dot: false, fill: 0, text: 'E: download failed', extra: '' }],
    ['over-full counts draw at most 100', [{ slug: 'd', phase: 'downloading', downloaded: 500, total: 100 }],
      { show: true, dot: true, fill: 100, text: 'D: Downloading 500%', extra: '' }],
  ];
  for (const [name, entries, want] of cases) {
    assert.deepEqual(plain(pageWith(entries).ctx.dlBar()), want, name);
  }
  assert.equal(pageWith([{ slug: 'q', phase: 'queued' }, { slug: 'd', phase: 'downloading' }]).ctx.currentDownload().slug, 'd');
  assert.equal(pageWith([{ slug: 'e', phase: 'error' }]).ctx.currentDownload(), null);
});

test('panel status lines', () => {
  const cases = [
    [{ phase: 'error', error: 'Checksum mismatch' }, 'Checksum mismatch', true],
    [{ phase: 'error', error: null }, 'Failed', true],
    [{ phase: 'downloading', downloaded: MB, total: 3 * MB, bps: 0 }, '1.0 MB of 3.0 MB', false],
    [{ phase: 'downloading', downloaded: MB, total: 3 * MB, bps: MB }, '1.0 MB of 3.0 MB - 1.0 MB/s - 2s left', false],
    [{ phase: 'paused', downloaded: MB, total: 4 * MB }, 'Paused 25% - 4.0 MB', false],
    [{ phase: 'queued', downloaded: 0, total: 0 }, 'Queued', false],
    [{ phase: 'installing', downloaded: MB, total: MB }, 'Installing... - 1.0 MB', false],
    [{ phase: 'waiting', downloaded: MB, total: MB }, 'Waiting for another program using this install folder - 1.0 MB', false],
  ];
  const page = loadPage(DOWNLOADS);
  for (const [d, text, err] of cases) assert.deepEqual(plain(page.ctx.dlStatus(d)), { text, err }, text);
});

test('panel buttons by phase', () => {
  const cases = [
    ['error', [['Retry', 'install'], ['Dismiss', 'dl-dismiss']]],
    ['paused', [['Resume', 'dl-resume'], ['Cancel', 'dl-cancel']]],
    ['installing', []],
    ['verifying', [['Cancel', 'dl-cancel']]],
    ['waiting', [['Cancel', 'dl-cancel']]],
    ['queued', [['Pause', 'dl-pause'], ['Cancel', 'dl-cancel']]],
    ['downloading', [['Pause', 'dl-pause'], ['Cancel', 'dl-cancel']]],
    ['toString', [['Pause', 'dl-pause'], ['Cancel', 'dl-cancel']]],
  ];
  const page = loadPage(DOWNLOADS);
  for (const [phase, want] of cases) {
    assert.deepEqual(plain(page.ctx.dlButtons(phase).map(([title, , act]) => [title, act])), want, phase);
  }
});
