// Page script, notices.
'use strict';

/* ------------------------------------------------------------------------
 * Toasts
 * --------------------------------------------------------------------- */

function toastMarkup(title, body) {
  return `<div class="tb"><b>${esc(title)}</b>${body ? `<div class="tx">${esc(body)}</div>` : ''}</div>`;
}

function toast(title, body, kind, action) {
  const box = $('toasts');
  if (!box) return;
  const el = document.createElement('div');
  el.className = 'toast' + (kind ? ' ' + kind : '');
  el.innerHTML = toastMarkup(title, body);
  if (action) {
    const b = document.createElement('button');
    b.className = 'btn sm ' + (action.cls || 'primary');
    b.textContent = action.label;
    b.addEventListener('click', () => {
      closeToast(el);
      action.fn();
    });
    el.appendChild(b);
  }
  const x = document.createElement('button');
  x.className = 'x';
  x.setAttribute('aria-label', 'Close');
  x.innerHTML = ic('i-x');
  x.addEventListener('click', () => closeToast(el));
  el.appendChild(x);
  // Where the focus came from when it entered the notice, to go back there when it closes.
  el.addEventListener('focusin', (ev) => {
    const from = ev.relatedTarget;
    if (from && !el.contains(from)) el.focusFrom = openerOf(from);
  });
  box.appendChild(el);
  // A loss the user must read stays until it is closed.
  if (kind !== 'stay') setTimeout(() => closeToast(el), kind === 'err' ? 9000 : 6000);
}

// Removes a notice; one that held the focus hands it back to where it came from (its twin
// when that was redrawn meanwhile).
function closeToast(el) {
  if (!el.isConnected) return;
  const had = el.contains(document.activeElement);
  el.remove();
  const from = el.focusFrom;
  if (!had || !from) return;
  const a = document.activeElement;
  if (a && a !== document.body && a.isConnected) return;
  focusBack(from);
}
