'use strict';
// A stand-in for a browser editor's port-forwarding proxy: "/proxy/<port>/<rest>"
// is sent on to 127.0.0.1:<port> with the path unchanged (the servers strip the
// prefix themselves). Like the real one, it forwards the Host header as the
// browser typed it and strips nothing; `rewriteHost` makes it name the
// upstream instead. Anything outside the prefix gets 404.
const http = require('node:http');

function startEditorProxy({ rewriteHost = false } = {}) {
  const seen = [];
  const server = http.createServer((req, res) => {
    const m = /^\/proxy\/(\d+)\//.exec(req.url);
    seen.push(req.url);
    if (!m) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('outside the proxy');
      return;
    }
    const headers = rewriteHost ? { ...req.headers, host: `127.0.0.1:${m[1]}` } : req.headers;
    const upstream = http.request({ host: '127.0.0.1', port: Number(m[1]), path: req.url, method: req.method, headers },
      (up) => {
        res.writeHead(up.statusCode, up.headers);
        up.on('error', () => res.destroy());
        up.pipe(res);
      });
    // A browser may drop its end at any moment (a page closed, a refused
    // request abandoned): that ends this exchange, never the test process.
    upstream.on('error', () => { if (!res.headersSent) res.writeHead(502); res.end(); });
    req.on('error', () => upstream.destroy());
    res.on('error', () => upstream.destroy());
    req.pipe(upstream);
  });
  // A WebSocket handshake goes on like any request: the upstream's answer
  // (a refusal, or a page that ignores the Upgrade) comes back as written.
  server.on('upgrade', (req, socket) => {
    socket.on('error', () => socket.destroy());   // the browser resets it after the refusal
    const m = /^\/proxy\/(\d+)\//.exec(req.url);
    seen.push(req.url);
    if (!m) { socket.destroy(); return; }
    const upstream = http.request({ host: '127.0.0.1', port: Number(m[1]), path: req.url, method: req.method, headers: req.headers });
    upstream.on('response', (up) => {
      socket.end(`HTTP/1.1 ${up.statusCode} ${up.statusMessage}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
      up.resume();
    });
    upstream.on('upgrade', (up, upSocket) => { upSocket.destroy(); socket.destroy(); });
    upstream.on('error', () => socket.destroy());
    upstream.end();
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      server, seen, port: server.address().port,
      stop: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
    }));
  });
}

module.exports = { startEditorProxy };
