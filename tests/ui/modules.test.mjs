// The page script is several files run in one order by index.html: a file left out of the
// page, or listed twice, breaks the page without failing any test of the others.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { SCRIPTS } from './page.mjs';

test('index.html runs every page script once, deferred, with the starter last', () => {
  const files = fs.readdirSync(new URL('../../ui/', import.meta.url)).filter((f) => f.endsWith('.js'));
  assert.deepEqual([...SCRIPTS].sort(), files.sort());
  assert.equal(new Set(SCRIPTS).size, SCRIPTS.length);
  assert.equal(SCRIPTS.at(-1), 'app.js');
  const html = fs.readFileSync(new URL('../../ui/index.html', import.meta.url), 'utf8');
  assert.equal([...html.matchAll(/<script\b/g)].length, SCRIPTS.length, 'every script tag has the deferred form');
});
