'use strict';
// Another site on 127.0.0.1: one page, whatever it is asked for, which the
// test sets with `serve(html)` (an attacker's page, a dev server's).
const http = require('node:http');

function startSite() {
  let html = '';
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      port: server.address().port,
      serve(page) { html = page; },
      stop: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
    }));
  });
}

module.exports = { startSite };
