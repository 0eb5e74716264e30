// A game build served over loopback for end-to-end downloads: "Range: bytes=N-" gets a
// 206 from N, anything else a 200 with the whole file, paced in pieces of 64 KiB every
// 40 ms. The first answer stops at each offset of `holds` until the test calls release(),
// so a test decides when its transfer moves on however slow the machine is; later answers
// send everything. `ranges` keeps every request's Range header (null when there was none).
//
// A held answer is never silent for long: the launcher ends a transfer that gets nothing
// for its read timeout ("timed out"), and a test on a loaded machine can take longer than
// that before it lets the transfer go on. So the answer stops TRICKLE_ROOM bytes short of
// the offset and sends one byte every TRICKLE_MS from there: it reaches the offset only
// after hours, and never passes it.
import http from "node:http";

const TRICKLE_ROOM = 4096;
const TRICKLE_MS = 3000;

export async function serveBuild(content, { holds = [] } = {}) {
  const ranges = [];
  let released = 0;
  const server = http.createServer((req, res) => {
    const range = /^bytes=(\d+)-$/.exec(req.headers.range ?? "");
    const from = range ? Number(range[1]) : 0;
    const first = ranges.length === 0;
    ranges.push(req.headers.range ?? null);
    const headers = { "Content-Type": "application/octet-stream", "Content-Length": content.length - from };
    if (range) headers["Content-Range"] = `bytes ${from}-${content.length - 1}/${content.length}`;
    res.writeHead(range ? 206 : 200, headers);
    const hold = () => (first && released < holds.length ? holds[released] : null);
    let at = from;
    let trickled = 0;
    const timer = setInterval(() => {
      if (res.destroyed) {
        clearInterval(timer);
        return;
      }
      if (at >= content.length) {
        clearInterval(timer);
        res.end();
        return;
      }
      const held = hold();
      let end = Math.min(at + 64 * 1024, held === null ? content.length : Math.max(0, held - TRICKLE_ROOM));
      if (end <= at) {
        // Held: a byte now and then, up to the offset at most.
        const now = Date.now();
        if (at >= held || now - trickled < TRICKLE_MS) return;
        trickled = now;
        end = at + 1;
      }
      res.write(content.subarray(at, end));
      at = end;
    }, 40);
    res.on("close", () => clearInterval(timer));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: (name) => `http://127.0.0.1:${server.address().port}/${name}`,
    ranges,
    release: () => {
      released += 1;
    },
    close: () => {
      server.closeAllConnections();
      server.close();
    },
  };
}
