// Page script, markup and formatting helpers.
'use strict';

/* ------------------------------------------------------------------------
 * Markup and formatting helpers
 * --------------------------------------------------------------------- */

function esc(v) {
  if (v === null || v === undefined) return '';
  return String(v).replace(/[&<>"']/g, (c) => ESC[c]);
}

// The accent colour goes into a style attribute: only a complete hex colour passes.
function safeColor(c) {
  return typeof c === 'string' && /^#[0-9a-fA-F]{3,8}$/.test(c) ? c : DEFAULT_ACCENT;
}

// A percentage for a style attribute: a finite number within 0..100.
function clampPct(v) {
  const n = Number(v);
  if (!Number.isFinite(n)) return 0;
  return Math.min(100, Math.max(0, n));
}

// An absolute http(s) address in its normalised form, or the empty text.
function safeUrl(u) {
  if (typeof u !== 'string' || !u.trim()) return '';
  try {
    const url = new URL(u.trim());
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : '';
  } catch (e) {
    return '';
  }
}

function ic(id, cls) {
  return `<svg class="${esc(cls || 'i')}" aria-hidden="true"><use href="#${esc(id)}"></use></svg>`;
}

// Sets an element's text by changing its text node in place. Replacing the node (as setting
// textContent does) under a pressed pointer makes the engine drop the click that follows.
function setText(el, text) {
  if (!el) return;
  const s = String(text);
  const n = el.firstChild;
  if (n && n.nodeType === 3 && !n.nextSibling) {
    if (n.data !== s) n.data = s;
  } else if (el.textContent !== s) {
    el.textContent = s;
  }
}

function utf8Hex(text) {
  let out = '';
  const hex = (b) => (b < 16 ? '0' : '') + b.toString(16);
  for (const ch of text) {
    let cp = ch.codePointAt(0);
    if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd; // lone surrogate
    if (cp < 0x80) out += hex(cp);
    else if (cp < 0x800) out += hex(0xc0 | (cp >> 6)) + hex(0x80 | (cp & 63));
    else if (cp < 0x10000) out += hex(0xe0 | (cp >> 12)) + hex(0x80 | ((cp >> 6) & 63)) + hex(0x80 | (cp & 63));
    else out += hex(0xf0 | (cp >> 18)) + hex(0x80 | ((cp >> 12) & 63)) + hex(0x80 | ((cp >> 6) & 63)) + hex(0x80 | (cp & 63));
  }
  return out;
}

// Image-scheme address of an image URL (memoised per URL).
function img(url) {
  if (!url) return '';
  const key = String(url);
  let addr = imgMemo.get(key);
  if (addr === undefined) {
    addr = ((S.boot && S.boot.img_base) || IMG_BASE) + utf8Hex(key);
    imgMemo.set(key, addr);
  }
  return addr;
}

function imgTag(url, extra, lazy, cls) {
  if (!url) return '';
  const lazyAttr = lazy === false ? '' : ' loading="lazy"';
  return `<img class="fade${cls ? ' ' + cls : ''}" src="${esc(img(url))}" alt="" decoding="async"${lazyAttr}${extra ? ' ' + extra : ''}>`;
}

function fmtBytes(n) {
  if (!n) return '';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = Number(n);
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u += 1;
  }
  return `${v >= 100 || u === 0 ? Math.round(v) : v.toFixed(1)} ${units[u]}`;
}

function fmtPlaytime(s) {
  if (!s) return 'Never played';
  if (s < 3600) return `${Math.max(1, Math.round(s / 60))} min`;
  const h = s / 3600;
  return `${h < 10 ? h.toFixed(1) : Math.round(h)} hrs`;
}

function parseTime(t) {
  if (!t) return 0;
  const ms = Date.parse(t);
  return Number.isFinite(ms) ? ms : 0;
}

function fmtDate(t) {
  if (!t) return '';
  const d = new Date(t);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
}

function fmtAgo(t) {
  const ms = parseTime(t);
  if (!ms) return '';
  const age = (Date.now() - ms) / 1000;
  if (age < 60) return 'just now';
  if (age < 3600) return `${Math.round(age / 60)} min ago`;
  if (age < 86400) return `${Math.round(age / 3600)} h ago`;
  if (age < 30 * 86400) return `${Math.round(age / 86400)} d ago`;
  return fmtDate(t);
}

function fmtEta(left, bps) {
  if (!(left > 0) || !(bps > 0)) return '';
  const s = left / bps;
  if (s < 60) return `${Math.ceil(s)}s left`;
  if (s < 3600) return `${Math.ceil(s / 60)} min left`;
  return `${(s / 3600).toFixed(1)} h left`;
}

function ratingInfo(r) {
  if (!r || !r.total) return { t: 'No reviews yet', c: 'muted' };
  const p = Number(r.percent) || 0;
  let t;
  if (p >= 95 && r.total >= 50) t = 'Overwhelmingly positive';
  else if (p >= 80) t = 'Very positive';
  else if (p >= 70) t = 'Mostly positive';
  else if (p >= 40) t = 'Mixed';
  else t = 'Mostly negative';
  return { t, c: p >= 70 ? 'good' : p >= 40 ? 'mixed' : 'bad' };
}

function platIcons(list, browser) {
  const have = new Set(Array.isArray(list) ? list : []);
  if (browser === true) have.add('web');
  let h = '';
  for (const [key, title] of PLATFORMS) {
    if (have.has(key)) h += `<span title="${title}">${ic('p-' + key, 'pi')}</span>`;
  }
  return `<span class="plats">${h}</span>`;
}

function debounce(fn, ms) {
  let timer = null;
  return (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => fn(...args), ms);
  };
}

function errMsg(e) {
  return (e && e.message) || (e && e.code) || String(e);
}

function remember(list) {
  if (!Array.isArray(list)) return;
  for (const g of list) if (g && g.slug) S.summaries.set(g.slug, g);
}
