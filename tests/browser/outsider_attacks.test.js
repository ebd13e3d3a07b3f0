'use strict';
// Attacks from closer than another web site: a second user of this machine,
// another machine that names the Playground "localhost", a page served through
// the same editor proxy from another port (one origin with the player), and a
// page that frames the player where the listener cannot see it. None of it may
// read a key, count as playback, pause the listener or touch the Playground.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { PlayerRig, assertNothingCounted, sleep } = require('./lib/player_rig');
const { launchBrowser } = require('./lib/browser');
const { startPlayground } = require('./lib/processes');
const { startEditorProxy } = require('../fakes/editor_proxy');
const { startSite } = require('./lib/site');
const { isRoot, NOT_ROOT, curlAsOtherUser, makeNetns, removeNetns } = require('./lib/outsiders');

// Long enough for a forged report to pass the drainer's liveness checks and be
// judged, had it been let in (the clip is a few seconds long).
const ATTACK_MS = 12000;
const RESOLVER = '--host-resolver-rules=MAP attacker.test 127.0.0.1';

describe('a second user of this machine', { skip: !isRoot() && NOT_ROOT }, () => {
  let rig, serve;
  before(async () => {
    rig = await PlayerRig.start();
    serve = await startPlayground({ api: rig.standin.url, home: rig.home, cwd: rig.cwd });
  });
  after(async () => {
    if (serve) await serve.stop();
    if (rig) await rig.stop();
  });

  it('reads no key from the player, forges no playback and pauses nothing', async () => {
    const clip = 'other-user.mp3';
    const say = rig.spawn(['say', 'Only the owner hears this.', '--out', rig.file(clip), '--play', '--confirm']);
    const port = await rig.playerPort();
    const key = rig.playerKey();
    const base = `http://127.0.0.1:${port}/`;
    const page = await curlAsOtherUser(base);
    assert.equal(page.status, 403, page.body.slice(0, 200));
    assert.ok(!page.body.includes(key), 'the page document and its key stay with the owner');
    // Even a key learnt some other way opens nothing to that user.
    const deadline = Date.now() + ATTACK_MS;
    while (Date.now() < deadline) {
      for (const route of ['poll?id=0&pg=x', 'audio?id=1', 'poll?id=1&pg=x&t=9&dur=9&done=1', 'done?id=1&pg=x', 'inject?cmd=pause']) {
        const r = await curlAsOtherUser(`${base}${route}&key=${key}`);
        assert.equal(r.status, 403, `${route}: ${r.body}`);
      }
      await sleep(700);
    }
    await assertNothingCounted(rig, port, say, clip, ATTACK_MS);
  });

  it('reads, changes and stops nothing in the Playground', async () => {
    for (const route of ['', 'history', 'state', 'console', 'pronunciation/proposals', 'shutdown']) {
      const r = await curlAsOtherUser(`${serve.url}${route}`);
      assert.equal(r.status, 403, `${route}: ${r.body}`);
    }
    const state = await (await fetch(new URL('state', serve.url))).json();
    assert.equal(state.ok, true, 'the Playground still answers its owner');
  });
});

describe('another machine naming the Playground "localhost"', { skip: !isRoot() && NOT_ROOT }, () => {
  let rig, serve, ns;
  before(async () => {
    rig = await PlayerRig.start();
    serve = await startPlayground({ api: rig.standin.url, home: rig.home, cwd: rig.cwd });
    ns = makeNetns();
  });
  after(async () => {
    if (ns) removeNetns(ns);
    if (serve) await serve.stop();
    if (rig) await rig.stop();
  });

  it('is let in by the key alone', async () => {
    const port = new URL(serve.url).port;
    const base = `http://${ns.host}:${port}/`;
    // The link works: with the key, that machine is served.
    assert.equal((await ns.curl(`${base}state?key=${serve.key}`, { Host: `localhost:${port}` })).status, 200);
    for (const route of ['', 'history', 'state', 'console', 'shutdown']) {
      for (const host of [`localhost:${port}`, `127.0.0.1:${port}`]) {
        const r = await ns.curl(`${base}${route}`, { Host: host });
        assert.equal(r.status, 403, `${route} as ${host}: ${r.body}`);
      }
    }
    const state = await (await fetch(new URL('state', serve.url))).json();
    assert.equal(state.ok, true, 'the Playground still runs');
  });
});

// A page of another local port, opened through the same editor proxy: same origin as the player.
function proxiedForgery(playerPrefix) {
  return `<!doctype html><title>dev server</title><script>
const P = ${JSON.stringify(playerPrefix)};
window.found = 'nothing';
async function forge() {
  let doc = '';
  try { const r = await fetch(P, { cache: 'no-store' }); doc = r.ok ? await r.text() : ''; } catch (e) { return; }
  const m = /name="plim-key" content="([0-9a-f]{32})"/.exec(doc);
  if (!m) return;
  window.found = 'key';
  const q = (route, rest) => fetch(P + route + '?key=' + m[1] + '&pg=evil&' + rest, { cache: 'no-store' });
  const poll = await (await q('poll', 'id=0')).json();
  if (!poll.id) return;
  await (await q('audio', 'id=' + poll.id)).arrayBuffer();
  await q('meta', 'id=' + poll.id + '&dur=1');
  await q('poll', 'id=' + poll.id + '&t=1&dur=1&done=1');
  await q('done', 'id=' + poll.id);
  await q('inject', 'cmd=pause');
}
forge();
setInterval(forge, 700);
</script>`;
}

describe('a page under the editor proxy\'s shared origin', () => {
  let rig, site;
  before(async () => {
    rig = await PlayerRig.start();
    site = await startSite();
  });
  after(async () => {
    if (site) await site.stop();
    if (rig) await rig.stop();
  });

  for (const [way, rewriteHost, name] of [
    ['through a proxy that forwards Host', false, '127.0.0.1'],
    ['through a proxy that names the upstream, by a rebinding name', true, 'attacker.test'],
  ]) {
    it(`reads no key and forges nothing ${way}`, async () => {
      const proxy = await startEditorProxy({ rewriteHost });
      try {
        const clip = `proxied-${rewriteHost ? 'r' : 'f'}.mp3`;
        const env = { VSCODE_PROXY_URI: `http://127.0.0.1:${proxy.port}/proxy/{{port}}/` };
        const say = rig.spawn(['say', 'Heard through the editor only.', '--out', rig.file(clip), '--play', '--confirm'], { env });
        const port = await rig.playerPort();
        site.serve(proxiedForgery(`/proxy/${port}/`));
        const browser = await launchBrowser({ extraArgs: [RESOLVER] });
        try {
          await browser.page.goto(`http://${name}:${proxy.port}/proxy/${site.port}/`, { waitUntil: 'domcontentloaded' });
          await sleep(ATTACK_MS);
          assert.equal(await browser.page.evaluate(() => window.found), 'nothing');
        } finally {
          await browser.close();
        }
        await assertNothingCounted(rig, port, say, clip, ATTACK_MS);
      } finally {
        await proxy.stop();
      }
    });
  }
});

describe('a page that frames the player', () => {
  let rig, site;
  before(async () => {
    rig = await PlayerRig.start();
    site = await startSite();
  });
  after(async () => {
    if (site) await site.stop();
    if (rig) await rig.stop();
  });

  for (const [way, stripPolicy] of [
    ['is refused the frame', false],
    ['finds a framed player that plays and reports nothing where the frame policy was not applied', true],
  ]) {
    it(way, async () => {
      const clip = `framed-${stripPolicy ? 's' : 'p'}.mp3`;
      const say = rig.spawn(['say', 'Nobody is looking at this frame.', '--out', rig.file(clip), '--play', '--confirm']);
      const port = await rig.playerPort();
      site.serve(`<!doctype html><title>cat pictures</title><button>Next picture</button>
        <iframe id="p" src="http://127.0.0.1:${port}/" style="opacity:0.01" width="600" height="400"></iframe>`);
      const browser = await launchBrowser({ extraArgs: [RESOLVER] });
      try {
        if (stripPolicy) {
          // A webview that ignores the headers: the page's own check must hold.
          await browser.context.route(`http://127.0.0.1:${port}/`, async (route) => {
            const response = await route.fetch();
            const headers = { ...response.headers() };
            delete headers['content-security-policy'];
            delete headers['x-frame-options'];
            await route.fulfill({ response, headers });
          });
        }
        await browser.page.goto(`http://attacker.test:${site.port}/`, { waitUntil: 'domcontentloaded' });
        await sleep(ATTACK_MS);
        if (stripPolicy) {
          const frame = browser.page.frames().find((f) => f.url().startsWith(`http://127.0.0.1:${port}/`));
          assert.ok(frame, 'the player loaded in the frame');
          assert.equal(await frame.evaluate(() => document.getElementById('status').textContent), 'framed by another site');
        }
      } finally {
        await browser.close();
      }
      await assertNothingCounted(rig, port, say, clip, ATTACK_MS);
    });
  }
});
