'use strict';
// The Playground page against the real `serve` and the local speech stand-in.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { launchBrowser } = require('./lib/browser');
const { startPlayground, makeHome } = require('./lib/processes');
const { startPlaygroundPage } = require('./lib/playground_rig');

const STEP_BOUND_MS = 15000;

async function api(base, route, init) {
  const r = await fetch(new URL(route, base), init);
  return { status: r.status, body: await r.json() };
}

describe('Playground with the speech stand-in', () => {
  let rig, dirs, serve, page;

  before(async () => {
    rig = await startPlaygroundPage({ stepBoundMs: STEP_BOUND_MS });
    ({ dirs, serve, page } = rig);
  });

  after(async () => { if (rig) await rig.stop(); });

  it('fills the voice selector from the bare-array answer, English only, sorted', async () => {
    await page.waitForFunction(() => document.querySelectorAll('#voice option').length > 1);
    const options = await page.$$eval('#voice option', (os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [
      ['en-GB-SoniaNeural', 'Sonia (en-GB-SoniaNeural) · Female'],
      ['en-US-AndrewNeural', 'Andrew (en-US-AndrewNeural) · Male'],
      ['en-US-AriaNeural', 'Aria (en-US-AriaNeural) · Female'],
    ]);
    assert.equal(await page.inputValue('#voice'), 'en-US-AndrewNeural');
    await page.waitForFunction(() => document.getElementById('pill-text').textContent === 'service-tts ok');
  });

  it('answers Enter on blank text with "type something first" and sends nothing', async () => {
    let synths = 0;
    const count = (req) => { if (new URL(req.url()).pathname.endsWith('/synth')) synths++; };
    page.on('request', count);
    await page.fill('#text', '  \n ');
    await page.press('#text', 'Enter');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'type something first');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'text');
    page.off('request', count);
    assert.equal(synths, 0);
  });

  it('speaks a sentence into a new row that plays, survives refreshes, and deletes', async () => {
    await page.selectOption('#voice', 'en-GB-SoniaNeural');
    await page.fill('#rate', '-10');
    await page.fill('#text', 'This sentence is long enough to keep playing while the history list refreshes twice, ' +
      'so the row must stay the very same element the whole time.');
    await page.press('#text', 'Enter');

    await page.waitForSelector('#clips .clip.playing');
    await page.waitForFunction(() => document.getElementById('audio').currentTime > 0.3);
    const listed = await api(serve.url, 'history');
    assert.equal(listed.body.clips.length, 1);
    const clip = listed.body.clips[0];
    assert.equal(clip.source, 'ui');
    assert.equal(clip.voice, 'en-GB-SoniaNeural');
    assert.equal(clip.rate, '-10%');
    assert.equal(await page.getAttribute('#clips .clip', 'data-id'), clip.id);
    assert.match(await page.textContent('#clips .clip .meta'), /Sonia.*-10%.*ui.*s ago.*KB/);
    assert.equal(await page.textContent('#counts'), '3 pronunciations · 1 clip');

    // An unchanged list is not redrawn: the playing row stays the same node.
    await page.$eval('#clips .clip', (row) => { row.dataset.marker = 'kept'; });
    for (let i = 0; i < 2; i++) await page.waitForResponse((r) => new URL(r.url()).pathname.endsWith('/history'));
    assert.equal(await page.getAttribute('#clips .clip', 'data-marker'), 'kept');
    assert.ok(await page.$('#clips .clip.playing'), 'still marked as playing');

    // A copied link opens this clip's MP3 for anyone it is given to, and nothing else: no key in it.
    await rig.browser.context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await page.click('#clips .clip [data-act="copy"]');
    await page.waitForFunction(() => /^copied /.test(document.getElementById('toast').textContent));
    const copied = new URL(await page.evaluate(() => navigator.clipboard.readText()));
    assert.equal(copied.searchParams.get('key'), null, copied.href);
    assert.equal(copied.searchParams.get('share'), clip.share);
    const fromTheNetwork = (route) => new Promise((resolve, reject) => {
      http.get({ host: '127.0.0.1', port: copied.port, path: route, headers: { Host: `192.0.2.7:${copied.port}` } },
        (r) => { r.resume(); r.on('end', () => resolve(r.statusCode)); }).on('error', reject);
    });
    assert.equal(await fromTheNetwork(copied.pathname + copied.search), 200);
    assert.equal(await fromTheNetwork(`/history${copied.search}`), 403);
    assert.equal(await fromTheNetwork(`/shutdown${copied.search}`), 403);

    await page.click('#clips .clip [data-act="delete"]');
    await page.waitForSelector('#delete-dialog[open]');
    assert.equal(await page.textContent('#delete-title'), 'Delete this clip?');
    await page.click('#delete-dialog button[value="delete"]');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'clip deleted');
    await page.waitForSelector('#clips .empty h3:text("No clips yet")');
    assert.equal(await page.evaluate(() => document.getElementById('audio').paused), true);
    assert.deepEqual((await api(serve.url, 'history')).body.clips, []);
    assert.equal((await fetch(new URL(`history/${clip.id}.mp3`, serve.url))).status, 404);
  });

  it('shows the pronunciation hint and proposes an entry to the local queue', async () => {
    await page.fill('#text', 'Ask Wendral about kestrum, then PLIM-TTS.');
    await page.waitForSelector('#hint:not([hidden])');
    assert.equal(
      await page.textContent('#hint'),
      'plim-tts will be voiced as plim T T S · kestrum will be voiced as kess trum · ' +
        'Wendral will be voiced as wen drall · global override',
    );
    await page.fill('#text', 'nothing to rewrite');
    await page.waitForSelector('#hint[hidden]', { state: 'attached' });

    await page.fill('#p-search', 'DRALL');
    assert.deepEqual(await page.$$eval('#p-table .prow', (rs) => rs.map((r) => r.textContent)), ['Wendral→wen drall']);
    await page.click('#p-table .prow');
    assert.equal(await page.inputValue('#p-written'), 'Wendral');
    assert.equal(await page.inputValue('#p-narration'), 'wen drall');

    await page.fill('#p-written', '  nginx ');
    await page.fill('#p-narration', 'engine x');
    await page.click('#p-propose');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'queued locally (1 pending)');
    assert.equal(await page.inputValue('#p-written'), '');
    assert.equal(await page.inputValue('#p-narration'), '');

    const queued = await api(serve.url, 'pronunciation/proposals');
    assert.equal(queued.body.proposals.length, 1);
    assert.equal(queued.body.proposals[0].written, 'nginx');
    assert.equal(queued.body.proposals[0].reason, 'Added via TTS Playground.');
    assert.equal(queued.body.proposals[0].added_by, 'browser');
    assert.ok(fs.existsSync(path.join(dirs.home, '.plim', 'tts', 'proposed-pronunciations.json')));
  });

  it('previews a pair as two raw clips played one after the other', async () => {
    const before = (await api(serve.url, 'history')).body.clips.length;
    await page.fill('#p-written', 'nginx');
    await page.fill('#p-narration', 'engine x');
    await page.click('#preview');
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('preview'));
    assert.equal(await page.textContent('#toast'), 'preview: "nginx" then "engine x"');
    // Heard, not kept: the history is as it was.
    assert.equal((await api(serve.url, 'history')).body.clips.length, before);
    assert.equal((await api(serve.url, 'state')).body.history_count, before);
    // The narration plays once the written form has ended: two previews, the second one last.
    await page.waitForFunction(
      () => /\/preview\/p2\.mp3$/.test(new URL(document.getElementById('audio').src).pathname),
    );
    assert.equal(await page.textContent('#preview'), 'Preview');
  });

  it('forwards console output to the server', async () => {
    await fetch(new URL('console', serve.url), { method: 'DELETE' });
    await page.evaluate(() => console.info('hello', { a: 1 }, 7));
    let entries = [];
    for (const t0 = Date.now(); entries.length === 0 && Date.now() - t0 < STEP_BOUND_MS;) {
      entries = (await api(serve.url, 'console')).body.entries;
    }
    assert.equal(entries.length, 1);
    assert.equal(entries[0].level, 'info');
    assert.equal(entries[0].msg, 'hello {"a":1} 7');
    assert.match(entries[0].t, /^\d{4}-\d\d-\d\dT/);
  });
});

// A scripted speech service for answers the stand-in never gives.
function startScriptedService(routes) {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      const route = routes[`${req.method} ${req.url}`];
      const [status, body] = route || [404, '{}'];
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(body);
    });
    server.listen(0, '127.0.0.1', () => resolve({ url: `http://127.0.0.1:${server.address().port}`, server }));
  });
}

describe('Playground with a scripted service and a kestrum checkout', () => {
  let service, dirs, serve, browser, page, skillFile;

  before(async () => {
    service = await startScriptedService({
      'GET /tts/voices': [200, JSON.stringify({ voices: [
        { short_name: 'fr-FR-DeniseNeural', gender: 'Female', locale: 'fr-FR' },
        { short_name: 'en-US-AndrewNeural' },
        { short_name: 'en-AU-NatashaNeural', gender: 'Female', locale: 'en-AU' },
        { ShortName: 'en-IE-<b>ConnorNeural', Gender: 'Male' },
      ] })],
      'GET /tts/pronunciations': [200, JSON.stringify({ overrides: [{ from: '<i>x</i>', to: 'ex & co' }] })],
      'POST /tts/say': [502, '{"detail":"upstream down"}'],
      'GET /health': [200, '{"ok":true}'],
    });
    dirs = makeHome();
    const checkout = path.join(dirs.root, 'kestrum');
    skillFile = path.join(checkout, 'skills', 'tts-pronunciation', 'pronunciations.json');
    fs.mkdirSync(path.dirname(skillFile), { recursive: true });
    fs.writeFileSync(skillFile, JSON.stringify({ entries: [{ written: 'Plim', narration: 'plim' }] }));
    serve = await startPlayground({
      api: service.url, home: dirs.home, cwd: dirs.cwd, extraEnv: { PLIM_KESTRUM: checkout },
    });
    browser = await launchBrowser();
    page = browser.page;
    page.setDefaultTimeout(STEP_BOUND_MS);
    await page.goto(serve.url);
  });

  after(async () => {
    if (browser) await browser.close();
    if (serve) await serve.stop();
    if (service) service.server.close();
    if (dirs) dirs.cleanup();
  });

  it('reads a wrapped voices answer with either key spelling and escapes server text', async () => {
    await page.waitForFunction(() => document.querySelectorAll('#voice option').length > 1);
    const options = await page.$$eval('#voice option', (os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [
      ['en-AU-NatashaNeural', 'Natasha (en-AU-NatashaNeural) · Female'],
      ['en-IE-<b>ConnorNeural', '<b>Connor (en-IE-<b>ConnorNeural) · Male'],
      ['en-US-AndrewNeural', 'Andrew (en-US-AndrewNeural)'],
    ]);
    await page.waitForSelector('#p-table .prow');
    assert.equal(await page.textContent('#p-table .prow'), '<i>x</i>→ex & co');
    assert.equal(await page.$('#p-table i'), null);
  });

  it('shows the server\'s error when synthesis fails', async () => {
    await page.fill('#text', 'this will fail');
    await page.click('#speak');
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('synth failed'));
    assert.equal(await page.textContent('#toast'), 'synth failed: service-tts HTTP 502');
    assert.equal(await page.textContent('#speak'), 'Speak');
    assert.equal(await page.isEnabled('#speak'), true);
  });

  it('proposes into the kestrum checkout', async () => {
    await page.fill('#p-written', 'PLIM');
    await page.fill('#p-narration', 'plimm');
    await page.fill('#p-reason', 'stress');
    await page.click('#p-propose');
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('added'));
    assert.equal(await page.textContent('#toast'), 'added to kestrum skill (1 entries)');
    const saved = JSON.parse(fs.readFileSync(skillFile, 'utf8'));
    assert.equal(saved.entries.length, 1);
    assert.equal(saved.entries[0].written, 'PLIM');
    assert.equal(saved.entries[0].reason, 'stress');
  });
});
