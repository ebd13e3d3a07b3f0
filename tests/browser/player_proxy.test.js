'use strict';
// The page reached through an editor's port-forwarding proxy: served under
// "/proxy/<port>/", every request it makes must stay under that prefix.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { PlayerRig, sleep } = require('./lib/player_rig');
const { startEditorProxy } = require('../fakes/editor_proxy');

describe('the page behind a /proxy/<port>/ prefix', () => {
  let rig, proxy;

  before(async () => {
    rig = await PlayerRig.start();
    // Naming the upstream in Host, as a proxy the player is not told about would.
    proxy = await startEditorProxy({ rewriteHost: true });
  });
  after(async () => {
    if (proxy) await proxy.stop();
    if (rig) await rig.stop();
  });

  it('plays the clip with every request under the prefix', async () => {
    const say = rig.spawn(['say', 'Spoken through the editor proxy.', '--out', rig.file('p.mp3'), '--play', '--confirm']);
    const port = await rig.playerPort();
    const prefix = `/proxy/${port}/`;
    // Through a proxy the page is served only with its key, as the surface is handed it.
    const { page } = await rig.openPage(`http://127.0.0.1:${proxy.port}${prefix}?key=${rig.playerKey()}`);

    const said = await say;
    assert.equal(said.status, 0, said.stderr);
    assert.match(said.stdout, /\n✓ CONFIRMED: "p\.mp3" played fully to the human/);
    await page.waitForFunction(() => document.getElementById('status').textContent === 'idle');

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

  it('tells a person who opened the editor under another name where to open the player, and the waiting say too', async () => {
    // No page is open now (the last one lost its proxy): nobody hears the clip.
    for (const b of rig.browsers.splice(0)) await b.close();
    // The editor's proxy address names 127.0.0.1; the person typed localhost, and this
    // proxy forwards Host as typed.
    const typed = await startEditorProxy();
    const env = { VSCODE_PROXY_URI: `http://127.0.0.1:${typed.port}/proxy/{{port}}/` };
    const drainer = rig.lockPid();
    const offers = () => rig.events().filter((e) => e.kind === 'open_surface_failed').length;
    const offered = offers();
    const say = rig.spawn(['say', 'Opened under another name.', '--out', rig.file('named.mp3'), '--play', '--confirm'], { env });
    const port = await rig.playerPort();
    // The drainer started without the editor's address offers the page at the one this say names.
    const deadline = Date.now() + 10000;
    while (offers() === offered && Date.now() < deadline) await sleep(100);
    assert.ok(offers() > offered, 'the page was offered at the address of the say');
    const { page } = await rig.openPage(`http://localhost:${typed.port}/proxy/${port}/?key=${rig.playerKey()}`);
    assert.equal(await page.textContent('h1'), 'Not this address');
    // The refusal names the addresses the player answers at.
    assert.match(await page.textContent('p'), new RegExp(
      `Open it at the address the editor's player tab was given \\(run plim-tts reopen\\); it answers at http://127\\.0\\.0\\.1:${typed.port}/proxy/${port}/\\.`));
    assert.ok(!(await page.content()).includes(rig.playerKey()), 'the refusal names no key');
    await rig.waitForEvent((e) => e.kind === 'page_refused' && e.reason === 'unknown host', 10000, 'page_refused');
    await sleep(2000);   // a look or two of the waiting command
    process.kill(say.pid, 'SIGTERM');
    const said = await say;
    assert.match(said.stderr, new RegExp(`! the player refused a page opened as localhost:${typed.port} \\(unknown host\\)\n`));
    assert.equal((await rig.run(['cancel', 'named.mp3'])).status, 0);

    // A terminal that names the editor as the person opened it: the same drainer serves the page there.
    const asTyped = { VSCODE_PROXY_URI: `http://localhost:${typed.port}/proxy/{{port}}/` };
    const before = offers();
    const again = rig.spawn(['say', 'Opened as typed.', '--out', rig.file('typed.mp3'), '--play', '--confirm'], { env: asTyped });
    const until = Date.now() + 30000;
    while (offers() === before && Date.now() < until) await sleep(100);
    assert.ok(offers() > before, 'the page was offered at the address as typed');
    await page.goto(`http://localhost:${typed.port}/proxy/${port}/?key=${rig.playerKey()}`);
    const heard = await again;
    assert.equal(heard.status, 0, heard.stdout + heard.stderr);
    assert.match(heard.stdout, /CONFIRMED: "typed\.mp3" played fully/);
    assert.equal(rig.lockPid(), drainer, 'one drainer served both addresses');
    await typed.stop();
  });
});
