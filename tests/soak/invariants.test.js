'use strict';
// The soak's invariants on small fixtures: each must catch the fault it names
// and pass what is allowed.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const inv = require('./lib/invariants');

const enqueue = (clip, ts) => ({ kind: 'enqueue', mp3: `/w/${clip}`, ts_ms: ts });
const end = (clip, verdict, ts) => ({ kind: 'clip_end', clip, verdict, ts_ms: ts });

describe('the soak invariants', () => {
  it('one final outcome per clip: lost and doubled clips fail, retries and cancels do not', () => {
    const events = [
      enqueue('lost.mp3', 1),
      enqueue('twice.mp3', 2), end('twice.mp3', 'ok', 10), end('twice.mp3', 'ok', 20),
      enqueue('retried.mp3', 3), end('retried.mp3', 'no-playback', 30), { kind: 'clip_retry', clip: 'retried.mp3' },
      end('retried.mp3', 'ok', 40),
      enqueue('given-up.mp3', 4), end('given-up.mp3', 'no-playback', 50), { kind: 'clip_gave_up', clip: 'given-up.mp3' },
      enqueue('cancelled.mp3', 5), { kind: 'clip_cancelled', clip: 'cancelled.mp3', ts_ms: 6 },
      end('never-handed.mp3', 'ok', 60),   // not ours to judge: no hand-over in this log
    ];
    const clips = inv.outcomes(events);
    assert.deepEqual(inv.checkOutcomes(clips).map((f) => f.clip).sort(), ['lost.mp3', 'twice.mp3']);
    assert.deepEqual(clips.get('retried.mp3').finals.map((f) => f.outcome), ['ok']);
    assert.deepEqual(clips.get('given-up.mp3').finals.map((f) => f.outcome), ['gave-up']);
  });

  it('playing intervals: two tabs at once fail; a reload, a hand-over and back-to-back clips do not', () => {
    const note = (tab, doc, n, at, clip = 'a.mp3') => ({ tab, doc, n, at, clip });
    const record = [
      // tab1 plays a.mp3, is reloaded (no pause noted), and its new document resumes it.
      note('tab1', 'd1', 'playing', 100), note('tab1', 'd2', 'playing', 260), note('tab1', 'd2', 'ended', 400),
      // b.mp3 starts the moment a.mp3 ends.
      note('tab1', 'd2', 'playing', 400, 'b.mp3'), note('tab1', 'd2', 'pause', 500, 'b.mp3'),
      // tab1 closes at 600; tab2 takes c.mp3 over afterwards.
      note('tab1', 'd2', 'playing', 550, 'c.mp3'), note('tab2', 'd3', 'playing', 700, 'c.mp3'),
    ];
    const leaves = [{ tab: 'tab1', at: 250 }, { tab: 'tab1', at: 600 }];
    const fine = inv.playingIntervals(record, leaves, 1000);
    assert.deepEqual(fine.map((i) => [i.tab, i.clip, i.from, i.to]), [
      ['tab1', 'a.mp3', 100, 250], ['tab1', 'a.mp3', 260, 400], ['tab1', 'b.mp3', 400, 500],
      ['tab1', 'c.mp3', 550, 600], ['tab2', 'c.mp3', 700, 1000]]);
    assert.deepEqual(inv.checkOverlaps(fine), []);

    const twice = inv.playingIntervals([...record, note('tab3', 'd4', 'playing', 800, 'c.mp3')], leaves, 1000);
    const overlaps = inv.checkOverlaps(twice);
    assert.equal(overlaps.length, 1);
    assert.match(overlaps[0].why, /tab2 played "c\.mp3" until 1000, tab3 played "c\.mp3" from 800/);
  });

  it('exit statuses: a claim of "played" needs an ok, a "not played" after the fact needs no ok', () => {
    const clips = inv.outcomes([
      enqueue('ok.mp3', 1), end('ok.mp3', 'ok', 100),
      enqueue('partial.mp3', 2), end('partial.mp3', 'partial', 100),
    ]);
    const r = (action, clip, status, started, stderr = '', stdout = '') =>
      ({ agent: 'a1', args: [action.split('-')[0]], action, clip, status, started, stderr, stdout });
    const results = [
      r('say-confirm', 'ok.mp3', 0, 0),
      r('say-confirm', 'partial.mp3', 0, 0),                               // claimed more than happened
      r('say-confirm', 'ok.mp3', 5, 0, '✗ NOT CONFIRMED: "ok.mp3"'),      // said not played of a played clip
      r('say-confirm', 'partial.mp3', 5, 0, '✗ UNCONFIRMED: no playback'), // timed out: claims nothing
      r('check', 'ok.mp3', 0, 50, '', '… QUEUED — "ok.mp3"'),             // before the outcome: "not yet"
      r('check', 'ok.mp3', 5, 150, '', '? UNKNOWN'),                        // after it played: wrong
      r('check', 'partial.mp3', 0, 150, '', '✓ PLAYED — "partial.mp3"'),   // claimed
      r('play-wait', 'partial.mp3', 0, 0, '✓ played "partial.mp3" fully'),  // claimed
      r('play-wait', 'ok.mp3', 0, 0, '✓ played "ok.mp3" fully'),
    ];
    const failures = inv.checkClaims(results, clips).map((f) => f.why);
    assert.equal(failures.length, 6, failures.join('\n'));
    assert.match(failures[0], /say exited 0, but the clip's outcome is partial/);
    assert.match(failures[1], /NOT CONFIRMED of a clip that played/);
    assert.match(failures[2], /check did not say PLAYED \(exit 5\) after the clip had played/);
    assert.match(failures[3], /check said PLAYED, but the clip's outcome is partial/);
    assert.match(failures[4], /check exited 0 after the clip's outcome partial/);
    assert.match(failures[5], /play said it played; the outcome is partial/);
  });

  it('a clip taken out never plays: a start after the take-out or a full play fails, a retry before it does not', () => {
    const start = (clip, ts) => ({ kind: 'clip_start', clip, ts_ms: ts });
    const clips = inv.outcomes([
      enqueue('old.mp3', 1), { kind: 'clip_superseded', clip: 'old.mp3', by: 'new.mp3', ts_ms: 5 },
      enqueue('new.mp3', 2), start('new.mp3', 6), end('new.mp3', 'ok', 9),
      enqueue('late.mp3', 3), { kind: 'clip_expired', clip: 'late.mp3', ts_ms: 10 }, start('late.mp3', 12),
      enqueue('retried.mp3', 4), start('retried.mp3', 5), end('retried.mp3', 'no-playback', 6),
      { kind: 'clip_retry', clip: 'retried.mp3' }, { kind: 'clip_cancelled', clip: 'retried.mp3', ts_ms: 8 },
    ]);
    assert.deepEqual(clips.get('old.mp3').finals.map((f) => f.outcome), ['superseded']);
    assert.deepEqual(clips.get('retried.mp3').finals.map((f) => f.outcome), ['cancelled']);
    assert.deepEqual(inv.checkTakenOut(clips).map((f) => `${f.clip}: ${f.why}`), ['late.mp3: started after it was expired']);
    assert.deepEqual(inv.checkOutcomes(clips), []);
  });

  it('only urgent clips start while held: a normal start inside a hold fails, at its edges and after a release not', () => {
    const start = (clip, ts) => ({ kind: 'clip_start', clip, ts_ms: ts });
    const events = [
      { ...enqueue('u.mp3', 1), priority: 'urgent' },
      enqueue('n1.mp3', 2), enqueue('n2.mp3', 3), enqueue('n3.mp3', 4), enqueue('n4.mp3', 5),
      { kind: 'hold', until_ms: 20000, ts_ms: 10000 },
      start('n1.mp3', 10500),   // decided before the drainer saw the hold
      start('u.mp3', 12000),
      start('n2.mp3', 13000),   // held: must not start
      { kind: 'hold_released', ts_ms: 15000 },
      start('n3.mp3', 15100),
      { kind: 'hold', until_ms: 40000, ts_ms: 30000 },
      start('n4.mp3', 41000),   // the hold ended by itself
    ];
    const holds = inv.holdIntervals(events, 50000);
    assert.deepEqual(holds, [{ from: 10000, to: 15000 }, { from: 30000, to: 40000 }]);
    assert.deepEqual(inv.checkHolds(inv.outcomes(events), holds).map((f) => f.clip), ['n2.mp3']);
  });

  it('names the event log lines that do not parse', () => {
    assert.deepEqual(inv.unreadableLines('{"kind":"a"}\n{"kind":"b"\n[1]\n\n{"kind":"c"}\n').map((b) => b.line), [2, 3]);
  });
});
