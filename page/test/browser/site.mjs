// The built page on the loopback, with the shell's security policy. A server of its own rather than
// request routing: routing keeps the browser from caching anything, so every load of the page fetched its
// script, styles and fonts through the test process anew, a third of what loading it cost.

import http from "node:http";
import { readFile } from "node:fs/promises";
import path from "node:path";

// What the shell sends with the page's document (platform/page_security.hpp and the script directive).
const POLICY =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; " +
  "connect-src 'self'; script-src 'self'";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
};

// An empty document of the page's origin.
export const BLANK_PATH = "/--blank--";

// Serves `dist` until closed. The loopback is a secure context, as the shell's page is. The built page
// stays the same while the tests run, so what it loads may be kept; the document itself is asked for anew.
export async function serveSite(dist) {
  const root = path.resolve(dist);
  const server = http.createServer((request, response) => {
    answer(root, request).then(({ status, headers = {}, body = "" }) => {
      response.writeHead(status, headers);
      response.end(body);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

async function answer(root, request) {
  const { pathname } = new URL(request.url, "http://127.0.0.1");
  // The browser asks for an icon of its own accord; the shell's web view never does.
  if (pathname === "/favicon.ico") return { status: 204 };
  if (pathname === BLANK_PATH) return { status: 200, headers: { "content-type": TYPES[".html"], "cache-control": "no-store" } };
  let file;
  try {
    file = pathname === "/" ? "/index.html" : decodeURIComponent(pathname);
  } catch {
    return { status: 400 };
  }
  const full = path.join(root, path.normalize(file));
  if (!full.startsWith(root + path.sep)) return { status: 404 };
  try {
    const body = await readFile(full);
    const type = TYPES[path.extname(full)] ?? "application/octet-stream";
    const document = type.startsWith("text/html");
    const headers = { "content-type": type, "cache-control": document ? "no-store" : "max-age=86400" };
    if (document) headers["content-security-policy"] = POLICY;
    return { status: 200, headers, body };
  } catch {
    return { status: 404 };
  }
}
