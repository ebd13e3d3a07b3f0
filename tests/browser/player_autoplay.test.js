'use strict';
// A browser that refuses autoplay (started without the autoplay flag): the
// page asks the listener to press play, the drainer judges the silent attempt
// "no-playback" and retries it, and a click then plays the retried clip.
// The page is only read here through quietEval: a Playwright evaluate counts
// as a user gesture and would let the page play by itself.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { PlayerRig, evBeacons, quietEval, quietWaitFor, waitForBeacon } = require('./lib/player_rig');

// The drainer gives a clip that never starts 28 s, then decides and retries.
const RETRY_BOUND_MS = 50000;
const PLAYED_BOUND_MS = 30000;
const PAGE_BOUND_MS = 15000;

describe('autoplay refused', () => {
  let rig;

  before(async () => { rig = await PlayerRig.start(); });
  after(async () => { if (rig) await rig.stop(); });

  it('shows "tap play ▶", is judged no-playback and retried, and plays after a click', async () => {
    const said = await rig.run(['say', 'Press play to hear me.', '--out', rig.file('x.mp3'), '--play']);
    assert.equal(said.status, 0, said.stderr);
    const port = await rig.playerPort();
    const { page, sent } = await rig.openPage(rig.playerUrl(port), { autoplay: false });
    const read = (expr) => quietEval(page, expr);
    const view = `({
      status: document.getElementById('status').textContent,
      style: document.getElementById('status').dataset.style,
      attn: document.getElementById('playBtn').classList.contains('attn'),
      icon: document.getElementById('playBtn').dataset.icon,
      diag: document.getElementById('diag').textContent,
      id: curClipId,
    })`;

    await quietWaitFor(page, `document.getElementById('status').textContent === 'tap play ▶'`, PAGE_BOUND_MS);
    const refused = await read(view);
    assert.deepEqual([refused.id, refused.style, refused.attn, refused.icon], [1, 'paused', true, 'play']);
    assert.match(refused.diag, /^clip#1 ready=\d net=\d err=none · NotAllowedError: /);
    const reject = await waitForBeacon(sent, (e) => e.n === 'playreject', PAGE_BOUND_MS, 'playreject');
    assert.equal(reject.id, 1);
    assert.match(decodeURIComponent(reject.params.msg), /^NotAllowedError /);

    const end = await rig.waitForEvent((e) => e.kind === 'clip_end' && e.clip === 'x.mp3', RETRY_BOUND_MS, 'clip_end');
    assert.equal(end.verdict, 'no-playback');
    assert.equal(end.reached_s, 0);
    const retry = await rig.waitForEvent((e) => e.kind === 'clip_retry', RETRY_BOUND_MS, 'clip_retry');
    assert.deepEqual([retry.clip, retry.attempt], ['x.mp3', 1]);

    // The retry arrives under a new id and is refused again, until the listener clicks.
    await quietWaitFor(page, `curClipId === 2 && document.getElementById('status').textContent === 'tap play ▶'`,
      PLAYED_BOUND_MS);
    assert.equal(evBeacons(sent).filter((e) => e.n === 'playing').length, 0, 'nothing played before the click');
    await page.click('#playBtn');
    await quietWaitFor(page, `document.getElementById('status').textContent === 'playing'`, PAGE_BOUND_MS);
    assert.equal((await read(view)).attn, false);

    const ok = await rig.waitForEvent((e) => e.kind === 'clip_end' && e.clip === 'x.mp3' && e.verdict === 'ok',
      PLAYED_BOUND_MS, 'clip_end ok');
    assert.equal(ok.ended, true);
    const starts = rig.events().filter((e) => e.kind === 'clip_start').map((e) => [e.clip, e.id]);
    assert.deepEqual(starts, [['x.mp3', 1], ['x.mp3', 2]]);
    const check = await rig.run(['check', 'x.mp3']);
    assert.equal(check.status, 0);
    assert.match(check.stdout, /^✓ PLAYED — "x\.mp3"/);
  });
});
