// A person at the launcher's window on a display of the test's own (x_display.mjs): real
// keys and a real pointer through xdotool, pressed and released 100 ms apart, each step
// waiting until the page has seen its release; and what the focused control is and shows.
import { sleep, waitFor } from "./launcher.mjs";

// The person at `app`'s page, whose window shows on display `x`.
export async function personAt(x, app) {
  const pid = await app.launcherPid();
  const js = (script, args) => app.session.executeScript(script, args);
  const waitJs = (script, what, timeoutMs = 30000) => waitFor(() => js(script), { what, timeoutMs });
  // Every key and pointer release the page sees, so a step knows its input has arrived.
  await js(`window.__ups = 0;
    document.addEventListener('keyup', () => { window.__ups += 1; }, true);
    document.addEventListener('pointerup', () => { window.__ups += 1; }, true);`);
  const ups = () => js("return window.__ups");
  // Waits until the page has seen `n` more key or pointer releases than `before`.
  const seen = async (before, n = 1) => waitJs(`return window.__ups >= ${before + n}`, "the page to see the input");

  // One key (an xdotool key name, with modifiers as "shift+Tab") pressed and released. A
  // key that opens another window (the folder chooser) has its release go there: with
  // `released` false the page is not waited on.
  async function key(name, { released = true } = {}) {
    const keys = name.split("+");
    const before = await ups();
    await x.xdotool("keydown", name);
    await sleep(100);
    await x.xdotool("keyup", ...keys.reverse());
    if (released) await seen(before, keys.length);
  }

  // Types `text` into the focused field, and waits until the field holds it.
  async function type(text) {
    await x.xdotool("type", "--delay", "60", text);
    await waitJs(`return document.activeElement?.value === ${JSON.stringify(text)}`, `the field to hold ${text}`);
  }

  // A pointer press on the centre of `css` (scrolled into view), released 100 ms later.
  async function pointerPress(css) {
    const centre = await js(`const el = document.querySelector(arguments[0]);
      el.scrollIntoView({ block: 'nearest' });
      const r = el.getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];`, [css]);
    await x.pointAt(app.session, pid, ...centre);
    const before = await ups();
    await x.xdotool("mousedown", "1");
    await sleep(100);
    await x.xdotool("mouseup", "1");
    await seen(before);
  }

  // The focused control: what it is, whether a person sees it, and whether its ring shows.
  const focus = () => js(`const el = document.activeElement;
    if (!el || el === document.body) return null;
    const r = el.getBoundingClientRect();
    return { id: el.id || null, act: el.dataset.act || null, slot: el.dataset.slot || null, slug: el.dataset.slug || null,
             answer: el.dataset.answer || null, v: el.dataset.v || null, tag: el.tagName,
             label: (el.getAttribute('aria-label') || el.title || el.textContent || el.placeholder || '').trim().replace(/\\s+/g, ' ').slice(0, 40),
             inMenu: !!el.closest('#menu'), inPanel: !!el.closest('#dlpanel'), inModal: !!el.closest('#modal'),
             view: el.closest('.view')?.id ?? null,
             shown: r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth &&
               !el.closest('[hidden], [inert]'),
             ring: el.matches(':focus-visible') };`);

  // Tabs from the top of the document until `probe` holds for the focused control.
  async function tabTo(probe, what, max = 60) {
    await js(`let mark = document.getElementById('e2e-top');
      if (!mark) { mark = document.createElement('span'); mark.id = 'e2e-top'; mark.tabIndex = -1; document.body.prepend(mark); }
      mark.focus();`);
    for (let i = 0; i < max; ++i) {
      await key("Tab");
      const f = await focus();
      if (f && probe(f)) return f;
    }
    throw new Error(`${max} Tabs never reached ${what}`);
  }
  return { pid, js, waitJs, key, type, pointerPress, focus, tabTo };
}
