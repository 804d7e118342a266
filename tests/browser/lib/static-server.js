// Serves a folder over HTTP on a free loopback port, so a page loaded from it has an origin of
// its own, different from the node's. Its refusals are HTML pages, as most web servers' are, so
// it also stands in for the wrong server a mistyped Node URL reaches.
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

function refuse(res, status, message) {
  res.writeHead(status, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(`<!doctype html>\n<html lang="en">\n<head><title>${status} ${message}</title></head>\n` +
    `<body>\n<h1>${message}</h1>\n<p>Error code: ${status}</p>\n</body>\n</html>\n`);
}

export async function serveStatic(root) {
  const server = http.createServer(async (req, res) => {
    const { pathname } = new URL(req.url, 'http://localhost');
    const relative = decodeURIComponent(pathname === '/' ? '/index.html' : pathname);
    const file = path.join(root, relative);
    if (req.method !== 'GET') {
      refuse(res, 501, 'Unsupported method');
      return;
    }
    try {
      if (!file.startsWith(root + path.sep)) throw new Error('outside the folder');
      const body = await fs.readFile(file);
      res.writeHead(200, {
        'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
        'Cache-Control': 'no-store',
      });
      res.end(body);
    } catch {
      refuse(res, 404, 'File not found');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
