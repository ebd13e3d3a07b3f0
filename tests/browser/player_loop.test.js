'use strict';
// The verified loop in a real browser: `say --play --confirm` with the player
// page open, the real drainer, a real MP3 from espeak-ng + lame.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { PlayerRig, assertPlayedThenEnded, evBeacons } = require('./lib/player_rig');

const PLAY_BOUND_MS = 30000;

// Records the transcript's active word index each time it changes.
function watchTranscript() {
  window.__active = [];
  const words = document.getElementById('words');
  new MutationObserver(() => {
    const spans = [...words.querySelectorAll('span')];
    const i = spans.findIndex((s) => s.classList.contains('active'));
    if (i >= 0 && window.__active[window.__active.length - 1] !== i) window.__active.push(i);
  }).observe(words, { subtree: true, attributes: true, attributeFilter: ['class'] });
}

describe('the verified loop', () => {
  let rig;

  before(async () => { rig = await PlayerRig.start(); });
  after(async () => { if (rig) await rig.stop(); });

  it('plays the clip to its end in the page, and say --confirm and check both vouch for it', async () => {
    const text = 'Hello there. The shared player speaks this sentence, one word after another, to the very end.';
    const words = text.split(/\s+/);
    const say = rig.spawn(['say', text, '--out', rig.file('r.mp3'), '--play', '--confirm']);
    const port = await rig.playerPort();
    const { page, sent } = await rig.openPage(rig.playerUrl(port));
    await page.evaluate(watchTranscript);

    // The audio really advances, at the pace of the wall clock.
    const audio = () => page.evaluate(() => {
      const a = document.getElementById('audio');
      return { t: a.currentTime, paused: a.paused, ended: a.ended, dur: a.duration, at: Date.now() };
    });
    await page.waitForFunction(() => document.getElementById('audio').currentTime > 0.3, null, { timeout: PLAY_BOUND_MS });
    const a0 = await audio();
    await page.waitForTimeout(1000);
    const a1 = await audio();
    assert.ok(!a1.paused && !a1.ended, 'playing');
    const advanced = a1.t - a0.t;
    const elapsed = (a1.at - a0.at) / 1000;
    assert.ok(advanced > 0.6 * elapsed && advanced < 1.5 * elapsed, `advanced ${advanced}s in ${elapsed}s`);
    assert.equal(await page.textContent('#status'), 'playing');
    assert.equal(await page.getAttribute('#playBtn', 'data-icon'), 'pause');

    const said = await say;
    assert.equal(said.status, 0, said.stderr);
    // The result line of the synthesis, then the confirmation.
    const confirmed = /^→ \S+\/r\.mp3 \(\d+ bytes, [^)]*\)\n✓ CONFIRMED: "r\.mp3" played fully to the human \(([\d.]+)\/([\d.]+)s\)\n$/
      .exec(said.stdout);
    assert.ok(confirmed, said.stdout);

    // The verdict, from the drainer's log, agrees with what the page did.
    const end = rig.events().find((e) => e.kind === 'clip_end' && e.clip === 'r.mp3');
    assert.equal(end.verdict, 'ok');
    assert.equal(end.ended, true);
    assert.equal(end.err, 0);
    const page1 = await audio();
    assert.ok(page1.ended);
    assert.ok(Math.abs(end.dur_s - page1.dur) < 0.15, `logged ${end.dur_s}s, page ${page1.dur}s`);
    assert.ok(end.dur_s > 3, `a sentence of ${words.length} words lasts ${end.dur_s}s`);
    assert.equal(Number(confirmed[2]), end.dur_s);
    assert.match(end.timeline, /n=playing/);
    assert.match(end.timeline, /n=ended/);

    // The page's own reports for clip 1: the download, then playing, then ended and done.
    const evs = evBeacons(sent).filter((e) => e.id === 1).map((e) => e.n);
    const marks = evs.filter((n) => n === 'playing' || n === 'ended' || n === 'blobready');
    assert.equal(marks[0], 'blobready');
    assert.equal(marks.filter((n) => n === 'blobready').length, 1);
    assertPlayedThenEnded(evs);
    assert.equal(sent.filter((s) => s.route === 'done').length, 1);
    const progress = sent.filter((s) => s.route === 'progress').map((s) => Number(s.params.t));
    assert.ok(progress.length >= 2, 'progress beacons while playing');
    assert.deepEqual([...progress].sort((x, y) => x - y), progress, 'positions only grow');

    // The finished view once nothing else is queued: idle and waiting, with the last clip kept
    // (replay icon, every word spoken, the last one highlighted).
    await page.waitForFunction(() => document.getElementById('status').textContent === 'idle');
    assert.equal(await page.textContent('#title'), 'waiting for a clip…');
    assert.equal(await page.getAttribute('#playBtn', 'data-icon'), 'replay');
    const spans = await page.$$eval('#words span', (ss) => ss.map((s) => [s.textContent, s.className]));
    assert.deepEqual(spans.map((s) => s[0]), words);
    assert.ok(spans.every((s) => s[1].includes('spoken')));
    assert.ok(spans[spans.length - 1][1].includes('active'));
    const active = await page.evaluate(() => window.__active);
    assert.equal(active[active.length - 1], words.length - 1);
    assert.ok(active.length >= words.length / 2, `highlight moved through the words: ${active}`);
    assert.deepEqual([...active].sort((x, y) => x - y), active, 'the highlight only moves forward');

    const check = await rig.run(['check', 'r.mp3']);
    assert.equal(check.status, 0);
    assert.equal(check.stdout, '✓ PLAYED — "r.mp3" played fully to the human. Safe to tell them you spoke it.\n');
  });

  it('judges a clip the browser cannot decode at once, by the media error the page reports', async () => {
    // An MPEG frame sync, then nothing a decoder can use.
    const bad = rig.file('bad.mp3');
    fs.writeFileSync(bad, Buffer.concat([Buffer.from([0xff, 0xfb, 0x90, 0x00]), Buffer.alloc(20000, 0x55)]));
    const started = Date.now();
    const played = rig.spawn(['play', bad, '--wait']);
    const port = await rig.playerPort();
    await rig.openPage(rig.playerUrl(port));
    const waited = await played;
    assert.equal(waited.status, 0, waited.stderr);
    assert.match(waited.stderr, /! "bad\.mp3" did NOT fully play \(verdict=error, /);
    const begun = rig.events().find((e) => e.kind === 'clip_start' && e.clip === 'bad.mp3');
    const end = rig.events().find((e) => e.kind === 'clip_end' && e.clip === 'bad.mp3');
    assert.equal(end.verdict, 'error');
    assert.notEqual(end.err, 0);
    // Judged on the page's report, not after the never-started limit (28 s).
    assert.ok(end.ts_ms - begun.ts_ms < 10000, `judged ${end.ts_ms - begun.ts_ms} ms after its start`);
    assert.ok(Date.now() - started < 25000);
  });
});
