// Every way out of a view, walked with real keys and a real pointer (person.mjs): a table
// of rows, each naming a view (or a dialog, menu or panel over one), how the focus reaches a
// control inside it by Tab, and the ways it is left. After each way out the focus is on a
// control a person sees (never the body), with its ring, and one Tab moves to another such
// control.
import assert from "node:assert/strict";

// A row: { name, open, inside, settled } and its `ways`:
//   open():      brings the view (or layer) up, from a known place, and waits for it;
//   inside:      { from, probe } the Tab walk: `from` is the css of what the walk starts
//                just before (a view's section), or null inside a layer that keeps Tab;
//                `probe` tells the control reached;
//   ways:        { name: { leave(), settled, pointer, inside, lands } } each way out: what the
//                person does, and the page's state (a script's condition) once it is done. A
//                pointer press (`pointer` true) gives the pressed control the focus, where
//                the engine shows no ring until a key moves it: the ring is asked of the Tab
//                after. `inside` replaces the row's walk for this way; `lands`, when given,
//                tells where the focus must be after it (a redrawn control's twin).
export function wayOutWalker(p) {
  const { js, key } = p;

  // Tabs from just before `from` (or from where the focus is) until `probe` holds.
  async function tabInto({ from, probe }, what, max = 40) {
    if (from) {
      await js(`let mark = document.getElementById('e2e-from');
        if (!mark) { mark = document.createElement('span'); mark.id = 'e2e-from'; mark.tabIndex = -1; }
        document.querySelector(arguments[0]).before(mark);
        mark.focus();`, [from]);
    }
    for (let i = 0; i < max; ++i) {
      await key("Tab");
      const f = await p.focus();
      if (f && probe(f)) return f;
    }
    throw new Error(`${what}: ${max} Tabs never reached the control`);
  }

  // The focus is on a shown control with its ring (unless a pointer press put it there), and
  // one Tab moves to another one, with its ring.
  async function holdsAndMoves(what, { pointer = false, lands } = {}) {
    const f = await p.focus();
    assert.ok(f, `${what}: the focus is on the body`);
    assert.ok(f.shown, `${what}: the focus is on a control nobody sees: ${JSON.stringify(f)}`);
    assert.ok(f.ring || pointer, `${what}: the focused control shows no ring: ${JSON.stringify(f)}`);
    if (lands) assert.ok(lands(f), `${what}: the focus landed on ${JSON.stringify(f)}`);
    await key("Tab");
    const next = await p.focus();
    assert.ok(next?.shown && next.ring, `${what}: one Tab from ${f.label || f.act || f.id} reaches no shown control with its ring: ${JSON.stringify(next)}`);
    assert.notDeepEqual(next, f, `${what}: Tab moves`);
  }

  // Walks every row and every way out of it; returns the failures in words, so that one
  // run names every way out that loses the focus.
  async function walk(rows, { reset } = {}) {
    const failures = [];
    for (const row of rows) {
      for (const [way, { leave, settled, pointer, inside, lands }] of Object.entries(row.ways)) {
        const what = `${row.name}, left by ${way}`;
        try {
          if (reset) await reset();
          await row.open();
          await tabInto(inside ?? row.inside, what);
          await leave();
          await p.waitJs(`return ${settled}`, `${what}: the page after it`);
          await holdsAndMoves(what, { pointer, lands });
        } catch (error) {
          const first = error.message.split("\n")[0];
          failures.push(first.includes(what) ? first : `${what}: ${first}`);
        }
      }
    }
    assert.deepEqual(failures, [], `ways out that lose the keyboard:\n${failures.join("\n")}`);
  }

  return { tabInto, holdsAndMoves, walk };
}
