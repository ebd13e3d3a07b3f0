'use strict';
// Steering the live page from the command line: `control pause` and `replay`
// reach it on its next poll (a long pause does not cost the clip), and a page
// opened after a command was injected runs that command once.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { PlayerRig, assertPlayedThenEnded, evBeacons, sleep } = require('./lib/player_rig');

// The page polls every 700 ms: a command lands within a second.
const COMMAND_REACH_MS = 1000;
const POLL_MS = 700;
const PLAY_BOUND_MS = 30000;
// The drainer ends a clip whose position stands still this long, unless the page says it is paused.
const STALL_MS = 14000;
// A page whose last poll is younger than this counts as a listener.
const LIVE_POLL_AGE_MS = 2500;

const audioState = () => {
  const a = document.getElementById('audio');
  return { t: a.currentTime, paused: a.paused, ended: a.ended, status: document.getElementById('status').textContent };
};

describe('control from the command line', () => {
  let rig, port;

  before(async () => { rig = await PlayerRig.start(); });
  after(async () => { if (rig) await rig.stop(); });

  it('pauses and replays the playing clip within a second of the command', async (t) => {
    const text = 'This slow sentence keeps playing for a good while, so that the listener can pause it and start it again.';
    const said = await rig.run(['say', text, '--out', rig.file('long.mp3'), '--rate=-40%', '--play']);
    assert.equal(said.status, 0, said.stderr);
    port = await rig.playerPort();
    const { browser, page, sent } = await rig.openPage(rig.playerUrl(port));
    await page.waitForFunction(() => document.getElementById('audio').currentTime > 1.5, null, { timeout: PLAY_BOUND_MS });

    const paused = await rig.run(['control', 'pause']);
    assert.equal(paused.status, 0, paused.stderr);
    assert.equal(paused.stdout.split('\n')[0], `→ sent 'pause' to live player on :${port}`);
    await page.waitForFunction(() => document.getElementById('audio').paused, null, { timeout: COMMAND_REACH_MS });
    t.diagnostic(`pause reached the page ${Date.now() - paused.endedAt} ms after the command`);
    const atPause = await page.evaluate(audioState);
    assert.equal(atPause.status, 'paused');
    assert.equal(await page.getAttribute('#playBtn', 'data-icon'), 'play');
    await sleep(2 * POLL_MS);
    const stillPaused = await page.evaluate(audioState);
    assert.ok(stillPaused.paused && stillPaused.t === atPause.t, 'the command ran once: it stays paused where it stopped');

    // A pause is not a stall: held past the drainer's stall limit, the clip stays current and unjudged,
    // and `check` keeps calling it playing.
    assert.equal((await rig.playerState(port)).paused, true);
    const during = await rig.run(['check', 'long.mp3']);
    assert.equal(during.status, 0, during.stdout);
    assert.match(during.stdout, /^▶ PLAYING — "long\.mp3" is at the front of the shared player now\.\n/);
    await sleep(STALL_MS + 2 * POLL_MS);
    assert.deepEqual(rig.events().filter((e) => e.kind === 'clip_end'), []);
    assert.equal((await rig.playerState(port)).paused, true);

    const replayed = await rig.run(['control', 'replay']);
    assert.equal(replayed.status, 0, replayed.stderr);
    await page.waitForFunction((before) => {
      const a = document.getElementById('audio');
      return !a.paused && a.currentTime < before;
    }, atPause.t, { timeout: COMMAND_REACH_MS });
    t.diagnostic(`replay reached the page ${Date.now() - replayed.endedAt} ms after the command`);
    await page.waitForFunction(() => document.getElementById('status').textContent === 'playing');

    const end = await rig.waitForEvent((e) => e.kind === 'clip_end' && e.clip === 'long.mp3', PLAY_BOUND_MS, 'clip_end');
    assert.equal(end.verdict, 'ok');
    const controls = rig.events().filter((e) => e.kind === 'control').map((e) => [e.action, e.ok]);
    assert.deepEqual(controls, [['pause', true], ['replay', true]]);
    // Played, played again after the replay, ended last.
    assertPlayedThenEnded(evBeacons(sent).filter((e) => e.id === 1).map((e) => e.n), { minPlays: 2 });
    await browser.close();   // the listener closes the tab
  });

  it('runs the command injected before the page opened once, on its first poll', async () => {
    // The first clip is over; its command channel keeps the last command. The
    // next clip waits for a listener, and a replay is injected before one comes.
    const before = await rig.playerState(port);
    assert.equal(before.served, 1);
    const text = 'Another slow sentence, which waits for the listener to open the page again before it plays.';
    // The closed tab must have stopped counting as a listener first: queued within a
    // moment of the close, the clip would find the page's last polls still young and start.
    for (let i = 0; i < 50 && (await rig.playerState(port)).poll_age_ms <= LIVE_POLL_AGE_MS; i++) await sleep(POLL_MS);
    const waits = rig.events().filter((e) => e.kind === 'audience_wait').length;
    const queued = await rig.run(['say', text, '--out', rig.file('next.mp3'), '--rate=-40%', '--play']);
    assert.equal(queued.status, 0, queued.stderr);
    await rig.waitForEvent((e) => e.kind === 'audience_wait' && rig.events().filter((x) => x.kind === e.kind).length > waits,
      PLAY_BOUND_MS, 'audience_wait');
    const injected = await rig.run(['control', 'replay']);
    assert.equal(injected.status, 0, injected.stderr);

    const { page, sent } = await rig.openPage(rig.playerUrl(port));
    // The first poll hands over command #3 with the waiting clip, which then plays on:
    // run again on a later poll, the replay would send it back to the start.
    await page.waitForFunction(() => lastCmdSeq === 3); // eslint-disable-line no-undef
    await page.waitForFunction(() => document.getElementById('audio').currentTime > 0.3, null, { timeout: PLAY_BOUND_MS });
    const positions = [];
    for (let i = 0; i < 4; i++) {
      positions.push((await page.evaluate(audioState)).t);
      await sleep(POLL_MS);
    }
    for (let i = 1; i < positions.length; i++) assert.ok(positions[i] > positions[i - 1], `${positions}`);
    // Played on from where it was (the positions above only grew): never sent back to the start.
    assert.ok(evBeacons(sent).some((e) => e.n === 'playing'));

    // A newer command still reaches this page.
    const again = await rig.run(['control', 'replay']);
    assert.equal(again.status, 0);
    const last = positions[positions.length - 1];
    await page.waitForFunction((t) => document.getElementById('audio').currentTime < t - 1, last,
      { timeout: COMMAND_REACH_MS });
    assert.equal(await page.evaluate(() => lastCmdSeq), 4); // eslint-disable-line no-undef
  });
});
