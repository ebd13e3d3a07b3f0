'use strict';
// The faults of the soak, each on its own seeded stream: a speech service that
// fails and stalls some requests (a proxy in front of the stand-in), drainers
// killed without warning, and a state directory on a small tmpfs that fills
// up for a while.
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { commandLine } = require('../../browser/lib/player_rig');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const FAIL_SHARE = 0.08;
const STALL_SHARE = 0.04;

// Forwards to `target` (http://127.0.0.1:P); some /tts/say requests fail with
// 503 and some are held first. Resolves to { url, counts, close() }.
function startFlakyService(target, rng, faults) {
  const to = new URL(target);
  const server = http.createServer((req, res) => {
    // A client that gives up (its own timeout) ends its exchange, not the soak.
    req.on('error', () => {});
    res.on('error', () => {});
    const body = [];
    req.on('data', (d) => body.push(d));
    req.on('end', async () => {
      if (req.method === 'POST' && req.url.startsWith('/tts/say') && !faults.calm) {
        const roll = rng.next();
        const stallMs = rng.int(4000, 25000);
        if (roll < FAIL_SHARE) {
          faults.count('service 503');
          res.writeHead(503, { 'Content-Type': 'application/json' });
          res.end('{"error":"soak: service unavailable"}');
          return;
        }
        if (roll < FAIL_SHARE + STALL_SHARE) {
          faults.count('service stall');
          await sleep(stallMs);
        }
      }
      const fwd = http.request({ host: to.hostname, port: to.port, method: req.method, path: req.url, headers: req.headers },
        (up) => {
          up.on('error', () => res.destroy());
          res.writeHead(up.statusCode, up.headers);
          up.pipe(res);
        });
      fwd.on('error', () => { if (!res.headersSent) res.writeHead(502); res.end(); });
      fwd.end(Buffer.concat(body));
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        close: () => new Promise((r) => { server.closeAllConnections(); server.close(() => r()); }),
      });
    });
  });
}

// The pid the drainer lock names, when that process is a drainer.
function drainerPid(stateDir) {
  try {
    const pid = Number.parseInt(fs.readFileSync(path.join(stateDir, 'drainer.lock'), 'utf8'), 10);
    return pid > 0 && commandLine(pid).includes('__drain') ? pid : 0;
  } catch (_) {
    return 0;
  }
}

// SIGKILL to the drainer at random moments, while the run is on.
async function killDrainers(run, rng, faults) {
  while (true) {
    const waitMs = rng.int(35000, 100000);
    if (Date.now() + waitMs >= run.stopAt) return;
    await sleep(waitMs);
    const pid = drainerPid(run.stateDir);
    if (!pid) continue;
    try {
      process.kill(pid, 'SIGKILL');
      faults.count('drainer SIGKILL');
    } catch (_) { /* gone meanwhile */ }
  }
}

// The state directory on a tmpfs of its own, so it can be filled; false when
// this machine will not mount one (not root).
function mountSmallDisk(dir, megabytes) {
  fs.mkdirSync(dir, { recursive: true });
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${megabytes}m,mode=0700`, 'tmpfs', dir], { stdio: 'ignore' });
    return true;
  } catch (_) {
    return false;
  }
}

function unmountSmallDisk(dir) {
  try { execFileSync('umount', ['-l', dir], { stdio: 'ignore' }); } catch (_) { /* not mounted */ }
}

// Fills the disk now and then for a few seconds: every write there fails
// meanwhile. The filler is removed before the run ends.
async function fillDisk(run, rng, faults, dir) {
  const filler = path.join(dir, 'soak-filler');
  while (true) {
    const waitMs = rng.int(60000, 150000);
    const holdMs = rng.int(4000, 12000);
    if (Date.now() + waitMs + holdMs >= run.stopAt) return;
    await sleep(waitMs);
    try {
      const fd = fs.openSync(filler, 'w');
      const block = Buffer.alloc(1 << 20);
      try {
        for (;;) fs.writeSync(fd, block);
      } catch (_) { /* full */ }
      try {
        for (;;) fs.writeSync(fd, block, 0, 4096);
      } catch (_) { /* full to the last page */ }
      fs.closeSync(fd);
      faults.count('disk full');
      await sleep(holdMs);
    } finally {
      fs.rmSync(filler, { force: true });
    }
  }
}

module.exports = { startFlakyService, killDrainers, mountSmallDisk, unmountSmallDisk, fillDisk, drainerPid };
