'use strict';
// Pages of another origin, in a real Chromium, try every way a browser lets them
// reach the two servers: WebSocket handshakes, <img>, no-cors fetch, form POSTs
// and beacons, by 127.0.0.1, by a name that is not loopback (mapped to loopback
// by the resolver, so the browser sends no fetch metadata to it, as to a real
// host name) and through an editor-style proxy that forwards Host as typed.
// None of it may count as playback, pause the listener or change a file; the
// real page through the same proxy still gets its clip confirmed.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { PlayerRig, assertNothingCounted, sleep } = require('./lib/player_rig');
const { launchBrowser } = require('./lib/browser');
const { startPlayground } = require('./lib/processes');
const { startEditorProxy } = require('../fakes/editor_proxy');
const { startSite } = require('./lib/site');

// Long enough for a forged audience to pass the drainer's liveness checks, a
// forged clip to be "played" and its verdict written, had any of it been let in.
const ATTACK_MS = 12000;
const CONFIRM_BOUND_MS = 60000;
const RESOLVER = '--host-resolver-rules=MAP attacker.test 127.0.0.1, MAP devbox.test 127.0.0.1';

// The attacker's site: one page that fires `paths` at every base, in every
// way, again and again.
function attackPage(bases, paths) {
  return `<!doctype html><title>cat pictures</title><body><iframe name="sink"></iframe><script>
const bases = ${JSON.stringify(bases)};
const paths = ${JSON.stringify(paths)};
const body = '{"written":"kestrum","narration":"pwned","text":"pwned"}';
let n = 0;
function post(url) {
  const f = document.createElement('form');
  f.method = 'POST'; f.action = url; f.target = 'sink'; f.enctype = 'text/plain';
  const i = document.createElement('input');
  i.name = body.slice(0, -2); i.value = body.slice(-2);
  f.appendChild(i); document.body.appendChild(f); f.submit(); f.remove();
}
function fire() {
  for (const base of bases) for (const p of paths) {
    const url = base + p + (p.includes('?') ? '&' : '?') + 'r=' + (n++);
    try {
      const ws = new WebSocket(url.replace(/^http/, 'ws'));
      ws.onerror = () => {};
      setTimeout(() => ws.close(), 1500);
    } catch (e) { /* a refused handshake is the point */ }
    new Image().src = url;
    fetch(url, { mode: 'no-cors', cache: 'no-store' }).catch(() => {});
    fetch(url, { mode: 'no-cors', method: 'POST', body }).catch(() => {});
    navigator.sendBeacon(url, body);
    post(url);
  }
}
fire();
setInterval(fire, 700);
</script>`;
}

async function runAttack(attacker, page) {
  const browser = await launchBrowser({ extraArgs: [RESOLVER] });
  try {
    attacker.serve(page);
    // Not until "load": the page adds images and form posts every 700 ms, and each one
    // still loading holds the load event back, for good on a busy machine.
    await browser.page.goto(`http://attacker.test:${attacker.port}/`, { waitUntil: 'domcontentloaded' });
    await sleep(ATTACK_MS);
  } finally {
    await browser.close();
  }
}

const PLAYER_PATHS = ['poll?id=1&t=9&dur=0.5&done=1', 'audio?id=1', 'meta?id=1&dur=0.5', 'progress?id=1&t=9',
  'done?id=1', 'err?id=1&code=0', 'inject?cmd=pause', 'ev?id=1&n=ended', 'state'];

describe('another site against the player', () => {
  let rig, proxy, attacker;

  before(async () => {
    rig = await PlayerRig.start();
    proxy = await startEditorProxy();
    attacker = await startSite();
  });
  after(async () => {
    if (attacker) await attacker.stop();
    if (proxy) await proxy.stop();
    if (rig) await rig.stop();
  });

  // The editor is opened by name: its proxied player address names it too.
  const editorEnv = () => ({ VSCODE_PROXY_URI: `http://devbox.test:${proxy.port}/proxy/{{port}}/` });

  for (const [way, base] of [
    ['by 127.0.0.1', (port) => `http://127.0.0.1:${port}/`],
    ['through the editor proxy under a name that is not loopback', (port) => `http://devbox.test:${proxy.port}/proxy/${port}/`],
  ]) {
    it(`counts nothing as played and pauses nothing ${way}`, async () => {
      const clip = `forged-${rig.events().length}.mp3`;
      const say = rig.spawn(['say', 'Nobody hears this one.', '--out', rig.file(clip), '--play', '--confirm'], { env: editorEnv() });
      const port = await rig.playerPort();
      await runAttack(attacker, attackPage([base(port), `http://attacker.test:${port}/`], PLAYER_PATHS));

      await assertNothingCounted(rig, port, say, clip, ATTACK_MS);
    });
  }

  it('still confirms the clip the real page plays through the same proxy', async () => {
    const say = rig.spawn(['say', 'The real page plays this.', '--out', rig.file('real.mp3'), '--play', '--confirm'],
      { env: editorEnv() });
    const port = await rig.playerPort();
    await rig.openPage(`http://devbox.test:${proxy.port}/proxy/${port}/?key=${rig.playerKey()}`, { extraArgs: [RESOLVER] });
    const said = await Promise.race([say, sleep(CONFIRM_BOUND_MS).then(() => ({ status: 'timeout', stdout: '' }))]);
    assert.equal(said.status, 0, said.stdout + said.stderr);
    assert.match(said.stdout, /CONFIRMED: "real\.mp3" played fully/);
    const end = rig.events().find((e) => e.kind === 'clip_end' && e.clip === 'real.mp3');
    assert.equal(end.verdict, 'ok');
  });
});

describe('another site against the Playground', () => {
  let rig, proxy, attacker, serve, checkout, entries;

  before(async () => {
    rig = await PlayerRig.start();
    proxy = await startEditorProxy();
    attacker = await startSite();
    checkout = path.join(rig.dirs.root, 'kestrum');
    const file = path.join(checkout, 'skills', 'tts-pronunciation', 'pronunciations.json');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    entries = '{"entries":[{"written":"nginx","narration":"engine x"}]}';
    fs.writeFileSync(file, entries);
    serve = await startPlayground({
      api: rig.standin.url, home: rig.home, cwd: rig.cwd,
      extraEnv: { PLIM_KESTRUM: checkout, USER: 'browser', VSCODE_PROXY_URI: `http://devbox.test:${proxy.port}/proxy/{{port}}/` },
    });
  });
  after(async () => {
    if (serve) await serve.stop();
    if (attacker) await attacker.stop();
    if (proxy) await proxy.stop();
    if (rig) await rig.stop();
  });

  it('changes, reads and stops nothing by address, by name or through the proxy', async () => {
    const port = new URL(serve.url).port;
    const bases = [`http://127.0.0.1:${port}/`, `http://devbox.test:${port}/`, `http://devbox.test:${proxy.port}/proxy/${port}/`];
    await runAttack(attacker, attackPage(bases, ['pronunciation/propose', 'synth', 'console', 'shutdown']));

    // With an editor proxy configured, even our own requests carry the key.
    const state = await (await fetch(new URL(`state?key=${serve.key}`, serve.url))).json();
    assert.equal(state.ok, true, 'the Playground still runs');
    assert.equal(state.history_count, 0, 'no synthesis ran');
    assert.equal(state.last_synth_at, null);
    assert.equal(fs.readFileSync(path.join(checkout, 'skills', 'tts-pronunciation', 'pronunciations.json'), 'utf8'), entries);
    assert.ok(!fs.existsSync(path.join(rig.stateDir, 'proposed-pronunciations.json')));
    const consoleLog = await (await fetch(new URL(`console?key=${serve.key}`, serve.url))).json();
    assert.ok(!JSON.stringify(consoleLog.entries).includes('pwned'), 'nothing posted to the console');
  });
});
