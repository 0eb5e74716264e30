// Page script, service HTML written out through an allowlist.
'use strict';

/* ------------------------------------------------------------------------
 * Service HTML
 *
 * Descriptions and release notes come from the service as HTML. They are
 * parsed into an inert template (nothing runs or loads) and written out again
 * from an allowlist: only plain text markup survives, with no ids, classes,
 * styles, data attributes or handlers. Links keep only absolute http(s)
 * targets (opened in the browser by the click router); images load through
 * the image scheme.
 * --------------------------------------------------------------------- */

const HTML_NS = 'http://www.w3.org/1999/xhtml';

// Elements removed together with everything inside them.
const SANITIZE_DROP = new Set([
  'script', 'style', 'iframe', 'object', 'embed', 'form', 'input', 'button', 'link', 'meta', 'base',
  'svg', 'math', 'template', 'noscript', 'textarea', 'select', 'option', 'optgroup', 'datalist', 'output',
  'video', 'audio', 'source', 'track', 'picture', 'canvas', 'map', 'area', 'frame', 'frameset', 'noframes',
  'noembed', 'applet', 'param', 'title', 'head', 'dialog', 'slot', 'xmp', 'plaintext', 'portal',
]);

// Elements kept, with the attributes each may keep besides `title`.
const SANITIZE_KEEP = {
  a: ['href'], abbr: [], b: [], blockquote: [], br: [], caption: [], cite: [], code: [], dd: [], del: [],
  details: [], div: [], dl: [], dt: [], em: [], figcaption: [], figure: [], h1: [], h2: [], h3: [], h4: [],
  h5: [], h6: [], hr: [], i: [], img: ['src', 'alt', 'width', 'height'], ins: [], kbd: [], li: [], mark: [],
  ol: ['start'], p: [], pre: [], q: [], s: [], samp: [], small: [], span: [], strong: [], sub: [], summary: [],
  sup: [], table: [], tbody: [], td: ['colspan', 'rowspan'], tfoot: [], th: ['colspan', 'rowspan'], thead: [],
  tr: [], u: [], ul: [], var: [], wbr: [],
};
const SANITIZE_VOID = new Set(['br', 'hr', 'img', 'wbr']);

function cleanAttrs(tag, el) {
  const allowed = SANITIZE_KEEP[tag];
  const kept = {};
  for (const a of Array.from(el.attributes || [])) {
    const name = String(a.name).toLowerCase();
    if (name !== 'title' && !allowed.includes(name)) continue;
    const value = String(a.value);
    if (name === 'href') {
      const url = safeUrl(value);
      if (url) kept.href = url;
    } else if (name === 'src') {
      const url = safeUrl(value);
      if (url) kept.src = img(url);
    } else if (['width', 'height', 'start', 'colspan', 'rowspan'].includes(name)) {
      if (/^\d{1,4}$/.test(value.trim())) kept[name] = value.trim();
    } else {
      kept[name] = value;
    }
  }
  if (tag === 'img') {
    if (!kept.src) return null;
    kept.loading = 'lazy';
    kept.decoding = 'async';
  }
  return Object.keys(kept).map((k) => ` ${k}="${esc(kept[k])}"`).join('');
}

function cleanNodes(nodes) {
  let out = '';
  for (const n of Array.from(nodes || [])) out += cleanNode(n);
  return out;
}

function cleanNode(n) {
  if (n.nodeType === 3) return esc(n.nodeValue);
  if (n.nodeType !== 1) return '';
  if (n.namespaceURI && n.namespaceURI !== HTML_NS) return '';
  const tag = String(n.localName || n.nodeName || '').toLowerCase();
  if (SANITIZE_DROP.has(tag)) return '';
  const inner = cleanNodes(n.childNodes);
  if (!Object.prototype.hasOwnProperty.call(SANITIZE_KEEP, tag)) return inner;
  const attrs = cleanAttrs(tag, n);
  if (attrs === null) return '';
  if (SANITIZE_VOID.has(tag)) return `<${tag}${attrs}>`;
  return `<${tag}${attrs}>${inner}</${tag}>`;
}

function sanitize(html) {
  if (html === null || html === undefined || html === '') return '';
  const t = document.createElement('template');
  t.innerHTML = String(html);
  return cleanNodes(t.content.childNodes);
}
