// Reads {"urls": [{"input", "base"?}], "queries": [text], "forms": [[[name, value]]]}
// as JSON on stdin and prints what node's URL and URLSearchParams make of each entry.
import { readFileSync } from 'node:fs';

const request = JSON.parse(readFileSync(0, 'utf8'));

const urls = (request.urls ?? []).map(({ input, base }) => {
  let url;
  try {
    url = base === undefined ? new URL(input) : new URL(input, base);
  } catch {
    return { ok: false };
  }
  return {
    ok: true,
    href: url.href,
    protocol: url.protocol,
    username: url.username,
    password: url.password,
    hostname: url.hostname,
    port: url.port,
    pathname: url.pathname,
    search: url.search,
    hash: url.hash,
    origin: url.origin,
  };
});

const queries = (request.queries ?? []).map((text) => [...new URLSearchParams(text)]);
const forms = (request.forms ?? []).map((pairs) => new URLSearchParams(pairs).toString());

process.stdout.write(JSON.stringify({ urls, queries, forms }));
