// The allowlist that service HTML is written out through, run on small node trees
// shaped like a parsed document (parsing itself needs the web view: see sanitize_cases.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './page.mjs';
import { SANITIZE_CASES } from './sanitize_cases.mjs';

const HTML = 'http://www.w3.org/1999/xhtml';
const SVG = 'http://www.w3.org/2000/svg';
const MATHML = 'http://www.w3.org/1998/Math/MathML';

const T = (text) => ({ nodeType: 3, nodeValue: text });
const C = (text) => ({ nodeType: 8, nodeValue: text });
const E = (tag, attrs = {}, kids = [], ns = HTML) => ({
  nodeType: 1,
  localName: tag,
  namespaceURI: ns,
  attributes: Object.entries(attrs).map(([name, value]) => ({ name, value })),
  childNodes: kids,
});

const page = loadPage(['state.js', 'format.js', 'sanitize.js']);
const clean = (...nodes) => page.ctx.cleanNodes(nodes);
const zimg = (url) => 'zimg://localhost/' + Buffer.from(url).toString('hex');

test('dangerous elements go with their content', () => {
  const cases = [
    ['script', [E('p', {}, [T('a'), E('script', {}, [T('alert(1)')]), T('b')])], '<p>ab</p>'],
    ['style, link, meta, base', [E('style', {}, [T('*{}')]), E('link', { href: 'https://x' }), E('meta', {}), E('base', { href: 'https://x' }), T('ok')], 'ok'],
    ['frames and plugins', [E('iframe', { src: 'https://x' }), E('object', {}, [T('o')]), E('embed', {}), T('ok')], 'ok'],
    ['forms and fields', [E('form', { action: 'https://x' }, [E('input', {}), E('label', {}, [T('l')])]), E('button', {}, [T('b')]), E('textarea', {}, [T('t')]), T('ok')], 'ok'],
    ['media', [E('video', {}, [E('source', { src: 'https://x' }), T('fallback')]), E('audio', {}, []), E('picture', {}, [E('img', { src: 'https://x' })]), T('ok')], 'ok'],
    ['template', [E('template', {}, [E('img', { src: 'https://x/y.png' })]), T('ok')], 'ok'],
    ['svg and math by namespace', [E('svg', {}, [E('a', { href: 'https://x' }, [T('s')], SVG)], SVG), E('math', {}, [T('m')], MATHML), T('ok')], 'ok'],
    ['html-namespace svg by name', [E('svg', {}, [T('s')]), T('ok')], 'ok'],
    ['comments', [C('<script>alert(1)</script>'), T('ok')], 'ok'],
  ];
  for (const [name, nodes, want] of cases) assert.equal(clean(...nodes), want, name);
});

test('only allowlisted attributes stay, and never the page own ones', () => {
  const cases = [
    ['handlers, style, ids, classes, data', E('p', { onclick: 'x()', OnMouseOver: 'y()', style: 'position:fixed', id: 'account', class: 'btn', 'data-act': 'signout', 'data-ext': 'https://evil', 'data-slot': 'act', 'data-links': '', title: 'hint' }, [T('x')]),
      '<p title="hint">x</p>'],
    ['title is escaped', E('abbr', { title: 'a" onmouseover="alert(1)' }, [T('x')]), '<abbr title="a&quot; onmouseover=&quot;alert(1)">x</abbr>'],
    ['numbers only where numbers belong', E('td', { colspan: '2', rowspan: '2;x' }, [T('d')]), '<td colspan="2">d</td>'],
    ['list start', E('ol', { start: ' 3 ', type: 'a' }, [E('li', { value: '9' }, [T('i')])]), '<ol start="3"><li>i</li></ol>'],
  ];
  for (const [name, node, want] of cases) assert.equal(clean(node), want, name);
});

test('links keep absolute web targets only', () => {
  const cases = [
    [{ href: 'https://example.com/a b', target: '_blank', rel: 'opener' }, '<a href="https://example.com/a%20b">t</a>'],
    [{ HREF: ' HTTP://Example.com ' }, '<a href="http://example.com/">t</a>'],
    [{ href: 'javascript:alert(1)' }, '<a>t</a>'],
    [{ href: 'java\tscript:alert(1)' }, '<a>t</a>'],
    [{ href: 'mailto:a@b.c' }, '<a>t</a>'],
    [{ href: '/relative' }, '<a>t</a>'],
    [{ href: 'data:text/html,<script>x</script>' }, '<a>t</a>'],
  ];
  for (const [attrs, want] of cases) assert.equal(clean(E('a', attrs, [T('t')])), want, JSON.stringify(attrs));
});

test('images load through the image scheme, lazily', () => {
  const cases = [
    [{ src: 'http://cdn.example/p.png', alt: 'pic', width: '300', height: '100%', srcset: 'https://evil 2x', onerror: 'x()' },
      `<img src="${zimg('http://cdn.example/p.png')}" alt="pic" width="300" loading="lazy" decoding="async">`],
    [{ src: 'data:image/png;base64,AAAA' }, ''],
    [{ src: 'fixture://covers/a.png' }, ''],
    [{}, ''],
  ];
  for (const [attrs, want] of cases) assert.equal(clean(E('img', attrs)), want, JSON.stringify(attrs));
});

test('text is escaped and unknown elements are unwrapped', () => {
  assert.equal(clean(T('<img src=x onerror=alert(1)> & "q"')), '&lt;img src=x onerror=alert(1)&gt; &amp; &quot;q&quot;');
  assert.equal(clean(E('font', { color: 'red' }, [E('center', {}, [T('c')])]), E('x-widget', { onclick: 'a()' }, [E('b', {}, [T('bold')]), E('script', {}, [T('x')])])),
    'c<b>bold</b>');
  assert.equal(clean(E('blockquote', {}, [E('ul', {}, [E('li', {}, [E('strong', {}, [T('deep')])])]), E('br'), E('hr')])),
    '<blockquote><ul><li><strong>deep</strong></li></ul><br><hr></blockquote>');
});

test('the in-page case table is well formed', () => {
  const names = new Set();
  for (const c of SANITIZE_CASES) {
    assert.equal(typeof c.html, 'string');
    assert.ok(Array.isArray(c.has) && Array.isArray(c.hasNot), c.name);
    assert.ok(!names.has(c.name), `duplicate case ${c.name}`);
    names.add(c.name);
  }
});
