'use strict';
// The listener's hand on the queue, in a real page: the skip button ends the
// playing clip (from the keyboard, announced), an urgent clip queued behind a
// normal one plays first, and while the player is held the page says so and
// starts nothing until the hold is released.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { PlayerRig, sleep } = require('./lib/player_rig');

const PLAY_BOUND_MS = 60000;
const POLL_MS = 700;

describe('priorities, skip and hold in the player page', () => {
  let rig, page;

  before(async () => { rig = await PlayerRig.start(); });
  after(async () => { if (rig) await rig.stop(); });

  it('skips the playing clip from the keyboard, then plays the urgent clip before the earlier normal one', async () => {
    const long = 'This slow sentence plays for a long while, long enough for the listener to decide to skip it.';
    const said = await rig.run(['say', long, '--out', rig.file('long.mp3'), '--rate=-40%', '--play']);
    assert.equal(said.status, 0, said.stderr);
    const port = await rig.playerPort();
    ({ page } = await rig.openPage(rig.playerUrl(port)));
    await page.waitForFunction(() => document.getElementById('audio').currentTime > 0.5, null, { timeout: PLAY_BOUND_MS });

    // Queued while long.mp3 plays: a normal clip, then an urgent one.
    for (const [name, extra] of [['normal.mp3', []], ['urgent.mp3', ['--priority', 'urgent']]]) {
      const r = await rig.run(['say', `This is the ${name.split('.')[0]} clip.`, '--out', rig.file(name), '--play', ...extra]);
      assert.equal(r.status, 0, r.stderr);
    }
    const status = await rig.run(['status']);
    assert.match(status.stdout, /  1\. urgent\.mp3  · urgent  \(waiting #1\)\n  2\. normal\.mp3  \(waiting #2\)\n/);

    const skip = page.locator('#skipBtn');
    assert.equal(await skip.getAttribute('aria-label'), 'Skip this clip');
    assert.equal(await skip.isEnabled(), true);
    await skip.focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('announce').textContent === 'Skipped: long.mp3');
    const after = await page.evaluate(() => ({
      paused: document.getElementById('audio').paused,
      status: document.getElementById('status').textContent,
      skipDisabled: document.getElementById('skipBtn').disabled,
    }));
    assert.deepEqual(after, { paused: true, status: 'skipped', skipDisabled: true });

    const skipped = await rig.waitForEvent((e) => e.kind === 'clip_end' && e.clip === 'long.mp3', PLAY_BOUND_MS, 'clip_end');
    assert.equal(skipped.verdict, 'skipped');
    const checked = await rig.run(['check', 'long.mp3']);
    assert.equal(checked.status, 5);
    assert.match(checked.stdout, /^✗ SKIPPED — "long\.mp3" was skipped while it played/);

    // The next clips start as usual, the urgent one first, and both play to the end.
    for (const name of ['urgent.mp3', 'normal.mp3']) {
      const end = await rig.waitForEvent((e) => e.kind === 'clip_end' && e.clip === name, PLAY_BOUND_MS, `${name} clip_end`);
      assert.equal(end.verdict, 'ok');
    }
    const starts = rig.events().filter((e) => e.kind === 'clip_start').map((e) => e.clip);
    assert.deepEqual(starts, ['long.mp3', 'urgent.mp3', 'normal.mp3']);
  });

  it('says the player is on hold and how many clips wait, and plays them once released', async () => {
    const held = await rig.run(['hold', '10m']);
    assert.equal(held.status, 0, held.stderr);
    const queued = await rig.run(['say', 'This clip waits for the hold to end.', '--out', rig.file('held.mp3'), '--play']);
    assert.equal(queued.status, 0, queued.stderr);

    await page.waitForFunction(() => !document.getElementById('holdNotice').hidden, null, { timeout: PLAY_BOUND_MS });
    const notice = await page.locator('#holdNotice').textContent();
    assert.match(notice, /^On hold until \d{1,2}:\d{2}.*: only urgent clips play\. 1 clip waits\.$/);
    assert.equal(await page.locator('#holdNotice').getAttribute('role'), 'status');
    // Held: nothing starts, however long the page is there to listen.
    await sleep(4 * POLL_MS);
    assert.ok(!rig.events().some((e) => e.kind === 'clip_start' && e.clip === 'held.mp3'), 'a held clip started');
    assert.match((await rig.run(['check', 'held.mp3'])).stdout, /^… QUEUED — "held\.mp3" is next, but the shared player is ON HOLD/);

    const released = await rig.run(['release']);
    assert.equal(released.status, 0, released.stderr);
    await page.waitForFunction(() => document.getElementById('holdNotice').hidden, null, { timeout: PLAY_BOUND_MS });
    const end = await rig.waitForEvent((e) => e.kind === 'clip_end' && e.clip === 'held.mp3', PLAY_BOUND_MS, 'clip_end');
    assert.equal(end.verdict, 'ok');
  });
});
