// Page script, the downloads bar and panel.
'use strict';

/* ------------------------------------------------------------------------
 * Downloads bar and panel
 * --------------------------------------------------------------------- */

function onProgress(p) {
  if (!p || !p.slug) return;
  const prev = S.downloads.get(p.slug);
  if (p.phase === 'done' || p.phase === 'cancelled') S.downloads.delete(p.slug);
  else S.downloads.set(p.slug, p);
  if (p.phase === 'done') {
    toast(p.update ? `${p.title} updated` : `${p.title} is ready to play`, `Version ${p.version}`, '',
      { label: 'Play', fn: () => doPlay(p.slug) });
    // What the installation set aside in the install folder, said once.
    if (p.error) toast('Folder set aside', p.error, '');
  }
  if (p.phase === 'error' && (!prev || prev.phase !== 'error')) {
    toast(`${p.title} download failed`, p.error || '', 'err', { label: 'Retry', fn: () => doInstall(p.slug) });
  }
  refreshSlug(p.slug);
  renderDownloads();
}

// The entry the bar follows: the first one being worked on, else the first waiting one.
function currentDownload() {
  const active = [...S.downloads.values()].filter((d) => ACTIVE.has(d.phase));
  return active.find((d) => d.phase === 'downloading' || d.phase === 'verifying' || d.phase === 'waiting' || d.phase === 'installing') || active[0] || null;
}

function speedText(d) {
  return ` - ${fmtBytes(d.bps)}/s - ${fmtEta(d.total - d.downloaded, d.bps)}`;
}

// What the bar shows: visibility, the header dot, fill width, summary and queue texts.
function dlBar() {
  const all = [...S.downloads.values()];
  const active = all.filter((d) => ACTIVE.has(d.phase));
  const cur = currentDownload();
  const bar = { show: all.length > 0, dot: active.length > 0, fill: 0, text: '', extra: '' };
  if (cur) {
    bar.fill = cur.phase === 'installing' || cur.phase === 'verifying' ? 100 : clampPct(pctOf(cur));
    bar.text = `${cur.title}: ${phaseLabel(cur)}`;
    if (cur.phase === 'downloading' && cur.bps) bar.text += speedText(cur);
  } else {
    const failed = all.find((d) => d.phase === 'error');
    bar.text = failed ? `${failed.title}: download failed` : 'Downloads';
  }
  const more = active.length - (cur ? 1 : 0);
  bar.extra = more > 0 ? `${more} more in queue` : '';
  return bar;
}

function renderDownloads() {
  const bar = dlBar();
  const dot = document.querySelector('#dl-btn .dot');
  if (dot) dot.hidden = !bar.dot;
  const el = $('dlbar');
  const panel = $('dlpanel');
  if (!bar.show) {
    hidePopover(panel);
    el.hidden = true;
    $('dl-btn').classList.remove('active');
    return;
  }
  el.hidden = false;
  $('dl-fill').style.width = bar.fill + '%';
  setText($('dl-text'), bar.text);
  setText($('dl-extra'), bar.extra);
  if (!panel.hidden) renderDlPanel();
}

const DL_CANCEL = ['Cancel', 'i-x', 'dl-cancel'];
const DL_BUTTONS = {
  error: [['Retry', 'i-refresh', 'install'], ['Dismiss', 'i-x', 'dl-dismiss']],
  paused: [['Resume', 'i-play', 'dl-resume'], DL_CANCEL],
  installing: [],
  verifying: [DL_CANCEL],
  waiting: [DL_CANCEL],
};
const DL_BUTTONS_DEFAULT = [['Pause', 'i-pause', 'dl-pause'], DL_CANCEL];

function dlButtons(phase) {
  return Object.prototype.hasOwnProperty.call(DL_BUTTONS, phase) ? DL_BUTTONS[phase] : DL_BUTTONS_DEFAULT;
}

// The status line of a panel entry: its text and whether it reports a failure.
function dlStatus(d) {
  if (d.phase === 'error') return { text: d.error || 'Failed', err: true };
  if (d.phase === 'downloading') {
    return { text: `${fmtBytes(d.downloaded)} of ${fmtBytes(d.total)}` + (d.bps ? speedText(d) : ''), err: false };
  }
  return { text: phaseLabel(d) + (d.total ? ` - ${fmtBytes(d.total)}` : ''), err: false };
}

// What a panel entry shows: its classes, texts, buttons and bar width.
function dlRow(d) {
  const st = dlStatus(d);
  return {
    cls: `dl-item ${d.phase}`,
    title: `${d.title} `,
    version: `v${d.version}`,
    buttons: dlButtons(d.phase),
    status: st.text,
    statusCls: st.err ? 's err' : 's',
    width: (d.phase === 'installing' ? 100 : clampPct(Math.floor(pctOf(d)))) + '%',
  };
}

function dlButtonMarkup(slug, [title, icon, act]) {
  return `<button class="btn sm ghost icon" title="${title}" data-act="${act}" data-slug="${esc(slug)}">${ic(icon)}</button>`;
}

// Brings one panel entry up to date without replacing its elements: the panel is patched
// at every progress event, and a button replaced between a press and its release would
// never receive the click.
function patchDlRow(row, d) {
  const r = dlRow(d);
  if (row.className !== r.cls) row.className = r.cls;
  const t = row.querySelector('.t');
  const name = t.firstChild;
  if (name && name.nodeType === 3) {
    if (name.data !== r.title) name.data = r.title;
  } else {
    t.prepend(r.title);
  }
  setText(t.querySelector('span'), r.version);
  const acts = row.querySelector('.acts');
  const buttons = acts.children;
  if (buttons.length !== r.buttons.length) {
    acts.innerHTML = r.buttons.map((b) => dlButtonMarkup(d.slug, b)).join('');
  } else {
    r.buttons.forEach(([title, icon, act], i) => {
      const b = buttons[i];
      if (b.title !== title) b.title = title;
      if (b.dataset.act !== act) b.dataset.act = act;
      if (b.dataset.slug !== d.slug) b.dataset.slug = d.slug;
      const use = b.querySelector('use');
      if (use && use.getAttribute('href') !== '#' + icon) use.setAttribute('href', '#' + icon);
    });
  }
  const st = row.querySelector('.s');
  if (st.className !== r.statusCls) st.className = r.statusCls;
  setText(st, r.status);
  const fill = row.querySelector('.bar i');
  if (fill.style.width !== r.width) fill.style.width = r.width;
}

function renderDlPanel() {
  const panel = $('dlpanel');
  const refocus = focusKeeper(panel);
  const entries = [...S.downloads.values()];
  let head = panel.firstElementChild;
  if (!head || head.tagName !== 'H3') {
    panel.innerHTML = '<h3>Downloads</h3>';
    head = panel.firstElementChild;
  }
  const note = panel.querySelector(':scope > .empty-note');
  if (entries.length && note) note.remove();
  if (!entries.length && !note) head.insertAdjacentHTML('afterend', '<div class="empty-note small muted">Nothing downloading.</div>');
  const rows = new Map();
  for (const row of panel.querySelectorAll(':scope > .dl-item')) rows.set(row.dataset.slug, row);
  let prev = head;
  for (const d of entries) {
    let row = rows.get(d.slug);
    rows.delete(d.slug);
    if (!row) {
      row = document.createElement('div');
      row.dataset.slug = d.slug;
      row.innerHTML = '<div class="t"> <span class="muted small"></span></div><div class="acts"></div>' +
        '<div class="s"></div><div class="bar"><i></i></div>';
    }
    patchDlRow(row, d);
    if (prev.nextElementSibling !== row) prev.after(row);
    prev = row;
  }
  for (const row of rows.values()) row.remove();
  refocus();
  // A focused control gone without a twin (its row dismissed, or done): the focus stays in
  // the open panel, on the panel itself. Every control left there acts on another download.
  const a = document.activeElement;
  if (!panel.hidden && (!a || a === document.body)) placeFocus(panel);
}
