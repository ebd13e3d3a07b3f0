'use strict';
// Several threads speaking at once: clips queued by concurrent `say --play`
// play one after another in one page, in enqueue order, never overlapping;
// the header's queue and thread chips follow the queue; the page reads well
// on a phone and on a wide screen.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { PlayerRig, assertPlayedThenEnded, evBeacons } = require('./lib/player_rig');
const { builtVersion } = require('./lib/processes');

const ALL_PLAYED_BOUND_MS = 90000;
const SHOTS_DIR = path.join(__dirname, 'test-results');

// Snapshots the header each time a clip starts playing.
function watchHeader() {
  window.__starts = [];
  const text = (id) => {
    const el = document.getElementById(id);
    return el.hidden ? null : el.textContent;
  };
  document.getElementById('audio').addEventListener('playing', () => {
    window.__starts.push({
      id: curClipId, // eslint-disable-line no-undef
      title: text('title'),
      queue: text('queueChip'),
      thread: text('threadChip'),
    });
  });
}

// Records the clip name of every queue entry that appears in DIR, polled until
// stop(); stop() returns the names in entry-file-name order. An entry stays in
// the queue until its clip has played, so a short poll sees every one.
function watchQueue(dir) {
  const seen = new Map();
  const poll = () => {
    let names = [];
    try { names = fs.readdirSync(dir).filter((n) => n.endsWith('.json')); } catch { return; }
    for (const n of names) {
      if (seen.has(n)) continue;
      try { seen.set(n, JSON.parse(fs.readFileSync(path.join(dir, n), 'utf8')).name); } catch { /* taken meanwhile */ }
    }
  };
  poll();
  const timer = setInterval(poll, 20);
  return {
    stop() {
      clearInterval(timer);
      poll();
      return [...seen.keys()].sort().map((k) => seen.get(k));
    },
  };
}

// Layout facts that a screenshot shows: nothing wider than the viewport, the
// header in one row or two, the meta line shown only on wide screens.
function layoutFacts() {
  const rect = (sel) => document.querySelector(sel).getBoundingClientRect();
  const visible = (sel) => getComputedStyle(document.querySelector(sel)).display !== 'none';
  return {
    scrollWidth: document.documentElement.scrollWidth,
    headerHeight: rect('.bar').height,
    metaShown: visible('#meta'),
    cardRight: rect('.card').right,
    buttonSize: rect('#playBtn').width,
  };
}

describe('concurrent clips in one page', () => {
  let rig;

  before(async () => { rig = await PlayerRig.start(); });
  after(async () => { if (rig) await rig.stop(); });

  it('plays every clip once, in enqueue order, one after another, with the chips of each', async () => {
    // A first, longer clip holds the player while three threads queue theirs at once.
    const first = rig.spawn(['say', 'The first thread speaks a longer sentence, so that the others can queue up behind it.',
      '--out', rig.file('a.mp3'), '--play', '--thread', 'docs thread']);
    const port = await rig.playerPort();
    const { browser, page, sent } = await rig.openPage(rig.playerUrl(port));
    await page.evaluate(watchHeader);
    assert.equal((await first).status, 0);
    await page.waitForFunction(() => document.getElementById('audio').currentTime > 0.2, null, { timeout: 30000 });

    const others = [
      ['b.mp3', 'Second clip.', ['--thread', 'PLIM-TTS']],
      ['c.mp3', 'Third clip here.', []],
      ['d.mp3', 'And the fourth one.', ['--thread', 'release thread']],
    ];
    // Enqueue order is the order of the entries' file names (their stamps); the
    // "enqueue" events of concurrent callers may land in either order, so the
    // entries themselves are watched while they wait.
    const watcher = watchQueue(path.join(rig.stateDir, 'queue'));
    const said = await Promise.all(others.map(([name, text, extra]) =>
      rig.spawn(['say', text, '--out', rig.file(name), '--play', ...extra])));
    for (const s of said) assert.equal(s.status, 0, s.stderr);

    await rig.waitForEvent(() => rig.events().filter((e) => e.kind === 'clip_end').length === 4, ALL_PLAYED_BOUND_MS,
      'four clip_end records');
    const queued = watcher.stop();
    const events = rig.events();
    const enqueued = events.filter((e) => e.kind === 'enqueue').map((e) => path.basename(e.mp3));
    assert.deepEqual([...queued].sort(), ['a.mp3', 'b.mp3', 'c.mp3', 'd.mp3'], 'every entry seen while it waited');
    const started = events.filter((e) => e.kind === 'clip_start');
    const ended = events.filter((e) => e.kind === 'clip_end');
    assert.deepEqual(enqueued.slice(1).sort(), ['b.mp3', 'c.mp3', 'd.mp3']);
    assert.equal(enqueued[0], 'a.mp3');
    assert.deepEqual(started.map((e) => e.clip), queued, 'played in enqueue order');
    assert.deepEqual(started.map((e) => e.id), [1, 2, 3, 4], 'each clip under its own id');
    assert.deepEqual(ended.map((e) => [e.clip, e.verdict]), queued.map((c) => [c, 'ok']));

    // The page's timeline: each clip plays and ends before the next one plays.
    const marks = evBeacons(sent).filter((e) => e.n === 'playing' || e.n === 'ended');
    for (const id of [1, 2, 3, 4]) assertPlayedThenEnded(marks.filter((e) => e.id === id).map((e) => e.n), { what: `clip ${id}` });
    // No clip's marks interleave with another's: the ids, with repeats folded, run 1, 2, 3, 4.
    const runs = marks.map((e) => e.id).filter((id, i, all) => i === 0 || all[i - 1] !== id);
    assert.deepEqual(runs, [1, 2, 3, 4]);
    for (let i = 1; i < marks.length; i++) assert.ok(marks[i].at >= marks[i - 1].at);
    const fetched = sent.filter((s) => s.route === 'audio').map((s) => Number(s.params.id));
    assert.deepEqual(fetched, [1, 2, 3, 4], 'each clip downloaded once');

    // While a clip played, the chips showed who spoke and what waited behind it.
    const labels = { 'a.mp3': 'docs thread', 'b.mp3': null, 'c.mp3': null, 'd.mp3': 'release thread' };
    const starts = await page.evaluate(() => window.__starts);
    assert.deepEqual(starts.map((s) => s.title), queued);
    assert.deepEqual(starts.map((s) => s.thread), queued.map((c) => labels[c]));
    // The first clip waited for the page to appear; the chip then counts nothing behind it.
    assert.deepEqual(starts.map((s) => s.queue), [null, '+2 queued', '+1 queued', null]);
    await page.waitForFunction(() => document.getElementById('queueChip').hidden);
    await browser.close();   // the next pages are the only ones open
  });

  it('reads well at 360 px and at 1280 px (screenshots in test-results/)', async () => {
    const port = await rig.playerPort();
    const shots = {};
    for (const width of [360, 1280]) {
      // A clip of its own for each view: a clip that is over is not played to a page that opens later.
      const said = await rig.run(['say', `Seen at ${width} pixels.`, '--out', rig.file(`w${width}.mp3`), '--play',
        '--thread', 'layout-thread']);
      assert.equal(said.status, 0, said.stderr);
      const { page, browser } = await rig.openPage(rig.playerUrl(port), { viewport: { width, height: 760 } });
      await page.waitForFunction(() => document.getElementById('playBtn').dataset.icon === 'replay', null, { timeout: 30000 });
      shots[width] = await page.evaluate(layoutFacts);
      fs.mkdirSync(SHOTS_DIR, { recursive: true });
      await page.screenshot({ path: path.join(SHOTS_DIR, `player-${width}.png`) });
      await browser.close();
    }
    assert.ok(shots[360].scrollWidth <= 360, `no sideways scrolling at 360 px: ${JSON.stringify(shots[360])}`);
    assert.ok(shots[360].cardRight <= 360);
    assert.equal(shots[360].metaShown, false);
    assert.equal(shots[1280].metaShown, true);
    assert.ok(shots[1280].headerHeight < 80, `one header row at 1280 px: ${shots[1280].headerHeight}`);
    assert.ok(shots[360].buttonSize >= 44, 'a button a thumb can hit');
  });

  it('opens the about box on hover, with the version in the badge and the box', async () => {
    const port = await rig.playerPort();
    const { page } = await rig.openPage(rig.playerUrl(port));
    assert.equal(await page.textContent('.ver'), 'v' + builtVersion());
    assert.equal(await page.isVisible('#about'), false);
    await page.hover('.brand');
    await page.waitForFunction(() => getComputedStyle(document.getElementById('about')).opacity === '1');
    const about = await page.$eval('#about', (el) => el.innerText.split('\n').filter(Boolean));
    assert.deepEqual(about, [
      'plim-ttsv' + builtVersion(),
      "Plim's shared voice service — one player, one queue, shared by every AI thread. Reads your AI's answers aloud and renders demo voiceovers.",
      'service-tts · edge-tts · en-US-AndrewNeural',
    ]);
    await page.screenshot({ path: path.join(SHOTS_DIR, 'player-about.png') });
  });
});
