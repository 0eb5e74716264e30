// A game build served over loopback for end-to-end downloads: "Range: bytes=N-" gets a
// 206 from N, anything else a 200 with the whole file, paced in pieces of 64 KiB every
// 40 ms. The first answer stops at each offset of `holds` until the test calls release(),
// so a test decides when its transfer moves on however slow the machine is; later answers
// send everything. `ranges` keeps every request's Range header (null when there was none).
import http from "node:http";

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
    const limit = () => (first && released < holds.length ? holds[released] : content.length);
    let at = from;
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
      const end = Math.min(at + 64 * 1024, limit());
      if (end <= at) return;  // held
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
