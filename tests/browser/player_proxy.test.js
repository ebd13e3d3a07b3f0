'use strict';
// The page reached through an editor's port-forwarding proxy: served under
// "/proxy/<port>/", every request it makes must stay under that prefix.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { PlayerRig } = require('./lib/player_rig');

// A tiny proxy on loopback: "/proxy/<port>/<rest>" goes to 127.0.0.1:<port>
// with the path unchanged (the player strips the prefix itself); anything
// else is refused, so a page asking for "/poll" would get nothing.
function startProxy() {
  const seen = [];
  const server = http.createServer((req, res) => {
    const m = /^\/proxy\/(\d+)\//.exec(req.url);
    seen.push(req.url);
    if (!m) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('outside the proxy');
      return;
    }
    const upstream = http.request({
      host: '127.0.0.1', port: Number(m[1]), path: req.url, method: req.method,
      headers: { ...req.headers, host: `127.0.0.1:${m[1]}` },
    }, (up) => {
      res.writeHead(up.statusCode, up.headers);
      up.pipe(res);
    });
    upstream.on('error', () => { res.writeHead(502); res.end(); });
    req.pipe(upstream);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      server, seen, port: server.address().port,
      stop: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
    }));
  });
}

describe('the page behind a /proxy/<port>/ prefix', () => {
  let rig, proxy;

  before(async () => {
    rig = await PlayerRig.start();
    proxy = await startProxy();
  });
  after(async () => {
    if (proxy) await proxy.stop();
    if (rig) await rig.stop();
  });

  it('plays the clip with every request under the prefix', async () => {
    const say = rig.spawn(['say', 'Spoken through the editor proxy.', '--out', rig.file('p.mp3'), '--play', '--confirm']);
    const port = await rig.playerPort();
    const prefix = `/proxy/${port}/`;
    const { page } = await rig.openPage(`http://127.0.0.1:${proxy.port}${prefix}`);

    const said = await say;
    assert.equal(said.status, 0, said.stderr);
    assert.match(said.stdout, /\n✓ CONFIRMED: "p\.mp3" played fully to the human/);
    assert.equal(await page.textContent('#status'), 'ended');

    const outside = proxy.seen.filter((u) => !u.startsWith(prefix) && u !== '/favicon.ico');
    assert.deepEqual(outside, []);
    const routes = new Set(proxy.seen.map((u) => u.slice(prefix.length).split('?')[0]));
    for (const r of ['', 'poll', 'audio', 'ev', 'meta', 'progress', 'done']) assert.ok(routes.has(r), `${r} went through`);
  });

  it('turns the link LED amber, then red, once the proxy is gone', async () => {
    const page = rig.browsers[0].page;
    // The class without the short pulse each poll gives it.
    const led = () => page.$eval('#led', (el) => [[...el.classList].filter((c) => c !== 'pulse').join(' '), el.title]);
    assert.deepEqual(await led(), ['led ok', 'AI ↔ player link — live']);
    await proxy.stop();
    proxy = null;
    await page.waitForFunction(() => document.getElementById('led').classList.contains('warn'), null, { timeout: 5000 });
    assert.deepEqual(await led(), ['led warn', 'AI ↔ player link — degraded']);
    await page.waitForFunction(() => document.getElementById('led').classList.contains('down'), null, { timeout: 6000 });
    assert.deepEqual(await led(), ['led down', 'AI ↔ player link — disconnected (dead tab)']);
  });
});
