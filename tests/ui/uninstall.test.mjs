// What the page says when an uninstall fails: still installed, or gone with only its
// files' removal left for the next start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, withStubs, settle } from './page.mjs';

function failingUninstall(gone) {
  const page = loadPage();
  const events = new Map(page.get('EVENTS'));
  const stubs = withStubs(page, (name, args) => {
    if (name !== 'uninstall_game') return null;
    if (gone) events.get('game://uninstalled')({ slug: args.slug });
    throw { code: 'uninstall_failed', message: 'Some files could not be removed', status: 0 };
  });
  page.S.installed.set('g', { slug: 'g', title: 'Grove', dir: '/games/g' });
  page.ctx.ask = async () => true;
  return { page, ...stubs };
}

test('a failed uninstall names its outcome: still installed, or gone', async () => {
  for (const gone of [false, true]) {
    const { page, el } = failingUninstall(gone);
    await page.get('doUninstall')('g');
    await settle();
    const texts = el('toasts').appended.map((t) => t.innerHTML);
    assert.equal(texts.length, 1);
    if (gone) assert.match(texts[0], /<b>Grove uninstalled<\/b>.*Some files could not be removed/);
    else assert.match(texts[0], /<b>Couldn&#39;t uninstall<\/b>.*Some files could not be removed/);
  }
});
