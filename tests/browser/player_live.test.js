'use strict';
// No idle waits around a clip on a page that is there, and still every wait on
// a page that is not: the page that just played a clip and keeps polling gets
// the next one without the liveness checks; the same page closed right after a
// clip says so as it goes, and the next clip waits for an audience.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { PlayerRig } = require('./lib/player_rig');

const AUDIENCE_BOUND_MS = 15000;
// Long enough for the three checks (1.8 s) and more to have passed.
const STILL_WAITING_MS = 4000;

describe('a live page and a closed one', () => {
  let rig;

  before(async () => { rig = await PlayerRig.start(); });
  after(async () => { if (rig) await rig.stop(); });

  it('hands the next clip to a steady page at once, and holds it while no page is open', async () => {
    const first = rig.spawn(['say', 'The first clip of two.', '--out', rig.file('one.mp3'), '--play', '--confirm']);
    const port = await rig.playerPort();
    const opened = await rig.openPage(rig.playerUrl(port));
    const saidFirst = await first;
    assert.equal(saidFirst.status, 0, saidFirst.stderr);
    assert.match(saidFirst.stdout, /✓ CONFIRMED: "one\.mp3"/);

    // The page kept polling through the first clip: the second goes straight to it.
    const waitsBefore = rig.events().filter((e) => e.kind === 'audience_wait').length;
    const second = await rig.run(['say', 'And the second one.', '--out', rig.file('two.mp3'), '--play', '--confirm']);
    assert.equal(second.status, 0, second.stderr);
    assert.match(second.stdout, /✓ CONFIRMED: "two\.mp3"/);
    assert.equal(rig.events().filter((e) => e.kind === 'audience_wait').length, waitsBefore,
      'no wait for a listener who is there');
    const secondEnd = rig.events().find((e) => e.kind === 'clip_end' && e.clip === 'two.mp3');
    assert.equal(secondEnd.verdict, 'ok');

    // Closed right after: the page says it is leaving as it goes.
    await opened.page.close();
    const deadline = Date.now() + AUDIENCE_BOUND_MS;
    while (!(await rig.playerState(port)).timeline.includes('n=pagehide') && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.match((await rig.playerState(port)).timeline, /n=pagehide/, 'the page said it was leaving');

    const closedAt = Date.now();
    const third = rig.spawn(['say', 'Is anybody there?', '--out', rig.file('three.mp3'), '--play', '--confirm']);
    // Its clip waits for an audience, and nothing of it is handed out.
    const wait = await rig.waitForEvent((e) => e.kind === 'audience_wait' && e.ts_ms >= closedAt,
      AUDIENCE_BOUND_MS, 'audience_wait for the third clip');
    assert.ok(wait.poll_age_ms >= 0);
    await new Promise((r) => setTimeout(r, STILL_WAITING_MS));
    assert.ok(!rig.events().some((e) => e.kind === 'clip_start' && e.clip === 'three.mp3'),
      'not played to a closed page');

    // A page opened again hears it, and only then is it confirmed.
    await rig.openPage(rig.playerUrl(port));
    const saidThird = await third;
    assert.equal(saidThird.status, 0, saidThird.stderr);
    assert.match(saidThird.stdout, /✓ CONFIRMED: "three\.mp3"/);
    const ok = rig.events().find((e) => e.kind === 'audience_ok' && e.ts_ms >= closedAt);
    assert.ok(ok, 'the wait ended when the listener came back');
    const start = rig.events().find((e) => e.kind === 'clip_start' && e.clip === 'three.mp3');
    assert.ok(start.ts_ms >= ok.ts_ms);
  });
});
